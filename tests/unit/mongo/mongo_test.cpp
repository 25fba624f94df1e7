/*
 * Tests the MongoDB wrapper in two layers. The Records and Doc tests need no server: they turn
 * records into documents and back, and check that one refused append makes the whole document
 * unusable. The Ops tests run the operations against a shared test server; SetUp connects, pings
 * and picks a database per test, and TearDown closes the client. The Client tests cover connecting
 * without a usable server. The kUnbuilt error links the layers, since an operation given an
 * unusable document must refuse it before anything is sent.
 */
#include "pkg/mongo/mongo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "tests/unit/mongo/standin.h"
#include "tests/unit/support/huge_view.h"

namespace fv::mongo {
namespace {

// At namespace scope, so it is constructed before the first test runs and destroyed after the last
// one has closed its client.
const Global driver;

// A record with every field kind and flag the stored records use.
struct Item {
  std::string Name;
  int64_t N = 0;
  // This name turns up in decode errors, where a mismatch on a field of this type reads "into a
  // models.Item".
  static constexpr std::string_view kName = "Item";
  static constexpr auto Fields() { return std::tuple{json::F("name", &Item::Name), json::F("n", &Item::N)}; }
  // Memberwise comparison, needed so that whole lists of items can be compared after a round trip.
  bool operator==(const Item&) const = default;
};

struct Fixture {
  json::ObjectID ID;
  std::string Text;
  std::string Secret;
  std::string Code;
  json::Time Expires;
  bool Flag = false;
  int64_t Count = 0;
  double Score = 0;
  json::Time CreatedAt;
  json::List<std::string> Tags;
  json::List<Item> Items;
  std::vector<int64_t> Nums;
  std::optional<Item> Maybe;
  Item Nested;
  std::string Shown;
  std::string Ref;

  static constexpr std::string_view kName = "Fixture";
  static constexpr auto Fields() {
    using namespace json;
    // The arguments are the JSON key, the member, the flags and the stored key; without a fourth
    // argument the JSON key serves for both. ID is "id" in JSON and "_id" in the document. kSkip
    // concerns only the JSON side, so Secret is still stored under "secret", while kNotStored
    // keeps Shown out of the document. Document keys follow the order of this tuple.
    return std::tuple{
        F("id", &Fixture::ID, kBsonOmitEmpty, "_id"),
        F("text", &Fixture::Text),
        F("-", &Fixture::Secret, kSkip, "secret"),
        F("-", &Fixture::Code, kSkip | kBsonOmitEmpty, "code"),
        F("-", &Fixture::Expires, kSkip | kBsonOmitEmpty, "expires"),
        F("flag", &Fixture::Flag),
        F("count", &Fixture::Count),
        F("score", &Fixture::Score),
        F("created_at", &Fixture::CreatedAt, kNone, "createdAt"),
        F("tags", &Fixture::Tags),
        F("items", &Fixture::Items, kOmitEmpty, "items"),
        F("nums", &Fixture::Nums),
        F("maybe", &Fixture::Maybe),
        F("nested", &Fixture::Nested),
        F("shown", &Fixture::Shown, kNotStored),
        F("ref", &Fixture::Ref),
    };
  }
};

// Items is omitted when empty in the document only through kBsonOmitEmpty; the JSON flag
// alone must not leave it out of the document.
struct OmitItems {
  json::List<Item> Items;
  json::Value Any;
  static constexpr auto Fields() {
    return std::tuple{json::F("items", &OmitItems::Items, json::kBsonOmitEmpty),
                      json::F("any", &OmitItems::Any, json::kBsonOmitEmpty)};
  }
};

// extraNanos adds a part below one millisecond, so that tests can show it is lost when a date is
// stored.
json::Time At(int64_t ms, int64_t extraNanos = 0) {
  return json::Time(json::Time::TimePoint(std::chrono::milliseconds(ms)) + std::chrono::nanoseconds(extraNanos));
}

// The result is dereferenced unchecked, so hex must be a valid id of 24 hex digits.
json::ObjectID OID(const char* hex) { return *json::ObjectID::FromHex(hex); }

Doc FromJSON(std::string_view text) {
  auto d = Doc::FromJSON(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  // After a parse failure the test carries on with an empty document instead of reading a value
  // that is not there.
  return d ? d.value() : Doc();
}

TEST(Records, EmptyRecordStoresEveryFieldButOmittedAndNotStored) {
  Fixture f;
  // _id, code and expires are absent because of kBsonOmitEmpty. items has only the JSON flag
  // kOmitEmpty and is stored as null. A json::List that was not set gives null, but the plain
  // vector nums gives an empty array. The zero time is stored as -62135596800000 milliseconds,
  // which is the start of year 1.
  EXPECT_EQ(
      ToDoc(f).ToJSON(),
      R"({ "text" : "", "secret" : "", "flag" : false, "count" : { "$numberLong" : "0" }, )"
      R"("score" : { "$numberDouble" : "0.0" }, "createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
      R"("tags" : null, "items" : null, "nums" : [  ], "maybe" : null, )"
      R"("nested" : { "name" : "", "n" : { "$numberLong" : "0" } }, "ref" : "" })");
}

TEST(Records, FilledRecordKeepsTypesAndOrder) {
  Fixture f;
  f.ID = OID("65a1b2c3d4e5f60718293a4b");
  f.Text = "t";
  f.Secret = "hash";
  f.Code = "123456";
  f.Expires = At(1700000000123);
  f.Flag = true;
  // 2^40 does not fit into 32 bits, so a narrowed count would show up in the expected text.
  f.Count = 1LL << 40;
  f.Score = 7.5;
  f.CreatedAt = At(1700000000123, 456789);  // below a millisecond: dropped
  f.Tags = std::vector<std::string>{"a", "b"};
  f.Items = std::vector<Item>{{"x", 1}};
  f.Nums = {3};
  f.Maybe = Item{"m", 2};
  f.Nested = {"n", -1};
  // Filled on purpose: the key "shown" must not appear in the expected text even when the field
  // has a value.
  f.Shown = "never stored";
  f.Ref = "r";
  EXPECT_EQ(ToDoc(f).ToJSON(),
            R"({ "_id" : { "$oid" : "65a1b2c3d4e5f60718293a4b" }, "text" : "t", "secret" : "hash", "code" : "123456", )"
            R"("expires" : { "$date" : { "$numberLong" : "1700000000123" } }, "flag" : true, )"
            R"("count" : { "$numberLong" : "1099511627776" }, "score" : { "$numberDouble" : "7.5" }, )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1700000000123" } }, "tags" : [ "a", "b" ], )"
            R"("items" : [ { "name" : "x", "n" : { "$numberLong" : "1" } } ], "nums" : [ { "$numberLong" : "3" } ], )"
            R"("maybe" : { "name" : "m", "n" : { "$numberLong" : "2" } }, )"
            R"("nested" : { "name" : "n", "n" : { "$numberLong" : "-1" } }, "ref" : "r" })");
}

TEST(Records, BsonOmitEmptyLeavesOutEmptyAndAbsentLists) {
  // Neither field was set; an unset JSON value counts as empty just as an absent list does.
  OmitItems absent;
  EXPECT_EQ(ToDoc(absent).ToJSON(), "{ }");
  OmitItems empty;
  empty.Items = std::vector<Item>{};
  EXPECT_EQ(ToDoc(empty).ToJSON(), "{ }");
  OmitItems one;
  one.Items = std::vector<Item>{{"a", 1}};
  // Nested JSON values keep their types in the document: the int64 becomes a 64-bit number, and
  // the array holds a string and a boolean.
  one.Any = json::Value(json::Object{{"k", json::Value(int64_t{5})}, {"l", json::Value(json::Array{"x", true})}});
  EXPECT_EQ(ToDoc(one).ToJSON(), R"({ "items" : [ { "name" : "a", "n" : { "$numberLong" : "1" } } ], )"
                                 R"("any" : { "k" : { "$numberLong" : "5" }, "l" : [ "x", true ] } })");
}

TEST(Records, AnyValueReadsEveryBsonKind) {
  OmitItems o;
  // "b" stands before "a" in this document and after it in the expected text, so the keys of a
  // JSON object are written sorted, not in document order. An object id turns into its hex text
  // and a date into a UTC timestamp with milliseconds.
  ASSERT_TRUE(FromDoc(FromJSON(R"({"any": {"b": [{"$numberInt": "1"}, "x", true, null, {"$numberDouble": "1.5"}],
                                            "a": {"$oid": "65a1b2c3d4e5f60718293a4b"},
                                            "t": {"$date": {"$numberLong": "1700000000123"}}}})"),
                      o));
  EXPECT_EQ(json::Marshal(o.Any),
            R"({"a":"65a1b2c3d4e5f60718293a4b","b":[1,"x",true,null,1.5],"t":"2023-11-14T22:13:20.123Z"})");
}

TEST(Records, RoundTripGivesTheRecordBackAtMillisecondPrecision) {
  Fixture f;
  f.ID = OID("65a1b2c3d4e5f60718293a4b");
  f.Text = "ünïcode";
  f.Secret = "hash";
  f.Flag = true;
  f.Count = -42;
  f.Score = 0.1;
  // One nanosecond short of the next millisecond, so this tells cutting from rounding: the
  // expected value below is ...123, not ...124.
  f.CreatedAt = At(1700000000123, 999999);
  // Present but empty. It has to come back as an empty list and not as an absent one, which is why
  // has_value is asserted further down before the list is read.
  f.Tags = std::vector<std::string>{};
  f.Items = std::vector<Item>{{"x", 1}, {"y", 2}};
  f.Nums = {1, 2, 3};
  f.Nested = {"n", 9};
  f.Shown = "dropped";

  Fixture back;
  ASSERT_TRUE(FromDoc(ToDoc(f), back));
  EXPECT_EQ(back.ID, f.ID);
  EXPECT_EQ(back.Text, f.Text);
  EXPECT_EQ(back.Secret, "hash");
  // code and expires were empty and thus not written, so reading leaves them at their defaults.
  // Maybe was written as null and reads back as absent.
  EXPECT_TRUE(back.Code.empty());
  EXPECT_TRUE(back.Expires.IsZero());
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Count, -42);
  EXPECT_EQ(back.Score, 0.1);
  EXPECT_EQ(back.CreatedAt, At(1700000000123));
  ASSERT_TRUE(back.Tags.has_value());
  EXPECT_TRUE(back.Tags->empty());
  EXPECT_EQ(back.Items, f.Items);
  EXPECT_EQ(back.Nums, f.Nums);
  EXPECT_FALSE(back.Maybe.has_value());
  EXPECT_EQ(back.Nested, f.Nested);
  // The field had text before storing; it is not part of the document, so the fresh record keeps
  // its empty default.
  EXPECT_TRUE(back.Shown.empty());
}

TEST(Records, ReadingIsLenientOnNumbersUnknownKeysAndNull) {
  Fixture f;
  // Both fields are set beforehand so that the outcome shows who wrote last: a null in the
  // document must clear Text, while Shown must keep its value even though the document has a key
  // "shown".
  f.Shown = "kept";
  f.Text = "was set";
  ASSERT_TRUE(FromDoc(FromJSON(R"({
      "count": {"$numberInt": "7"}, "score": {"$numberInt": "2"}, "extra": {"deep": [1, 2]},
      "text": null, "tags": null, "shown": "from the document", "ref": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "nums": [{"$numberDouble": "4.0"}, {"$numberLong": "5"}],
      "createdAt": {"$date": {"$numberLong": "-62135596800000"}}})"),
                      f));
  EXPECT_EQ(f.Count, 7);
  EXPECT_EQ(f.Score, 2.0);
  EXPECT_EQ(f.Text, "");
  EXPECT_FALSE(f.Tags.has_value());
  EXPECT_EQ(f.Shown, "kept");  // never read from documents
  // An object id is accepted by a text field and read as its hex digits.
  EXPECT_EQ(f.Ref, "65a1b2c3d4e5f60718293a4b");
  // A double with a whole value is taken as an integer, so 4.0 gives 4; the next test shows 1.5
  // being refused.
  EXPECT_EQ(f.Nums, (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(f.CreatedAt.IsZero());
}

TEST(Records, WrongTypeFailsNamingTheKey) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // The message gives the path to the bad value, with list positions counted from zero:
  // "items.1.n" is field n of the second item. The stored key is named, as with _id and createdAt,
  // not the member. Conversions that lose nothing are allowed elsewhere, but a fraction into an
  // integer or a number into text is not.
  const Case cases[] = {
      {R"({"text": {"$numberInt": "1"}})", "error decoding key text: cannot decode 32-bit integer into a string"},
      {R"({"flag": "yes"})", "error decoding key flag: cannot decode string into a bool"},
      {R"({"count": {"$numberDouble": "1.5"}})", "error decoding key count: cannot decode double into a int64"},
      {R"({"_id": "65a1b2c3d4e5f60718293a4b"})", "error decoding key _id: cannot decode string into a ObjectID"},
      {R"({"createdAt": "2024-01-01T00:00:00Z"})",
       "error decoding key createdAt: cannot decode string into a time.Time"},
      {R"({"tags": "a"})", "error decoding key tags: cannot decode string into a []string"},
      {R"({"items": [{"name": "a"}, {"n": "two"}]})",
       "error decoding key items.1.n: cannot decode string into a int64"},
      {R"({"nested": [1]})", "error decoding key nested: cannot decode array into a models.Item"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = FromDoc(FromJSON(c.doc), f);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().message(), c.message) << c.doc;
  }
}

TEST(Doc, CopiesAreIndependentAndMovedFromIsEmpty) {
  Doc a;
  a.Append("k", "v");
  // A deep copy: the append to b on the next line must not show up in a.
  Doc b = a;
  b.Append("k2", int64_t{1});
  EXPECT_EQ(a.Keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(b.Keys(), (std::vector<std::string>{"k", "k2"}));
  Doc c = std::move(b);
  EXPECT_TRUE(b.Empty());  // NOLINT: reading a moved-from Doc is defined
  // A moved-from document has to be usable again, and the append must not reach c, which now owns
  // the old content.
  b.Append("again", true);
  EXPECT_TRUE(b.Has("again"));
  EXPECT_TRUE(c.Has("k2"));
  EXPECT_FALSE(c.Has("again"));
}

TEST(Doc, FromJSONReportsTheParserError) {
  auto d = Doc::FromJSON("{not json");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().message().empty());
}

// libbson refuses a key holding a NUL byte when it is given with its length.
constexpr std::string_view kNulKey("to\0ken", 6);

// The keys of a map field become document keys at run time, so here a bad key can come from data
// rather than from the code that declares the fields.
struct Tagged {
  std::string Name;
  std::map<std::string, std::string> Tags;
  static constexpr auto Fields() { return std::tuple{json::F("name", &Tagged::Name), json::F("tags", &Tagged::Tags)}; }
};

TEST(Doc, RefusedAppendFailsTheWholeDocument) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> add;
  };
  // One row per kind of value, since each Append overload has to notice a refused key itself. The
  // last three rows hide the bad key one or two levels down, where the failure must rise to the
  // outer document.
  const std::vector<Case> cases = {
      {"text", [](Doc& d) { d.Append(kNulKey, "x"); }},
      {"int", [](Doc& d) { d.Append(kNulKey, int64_t{1}); }},
      {"bool", [](Doc& d) { d.Append(kNulKey, true); }},
      {"double", [](Doc& d) { d.Append(kNulKey, 1.5); }},
      {"object id", [](Doc& d) { d.Append(kNulKey, OID("65a1b2c3d4e5f60718293a4b")); }},
      {"date", [](Doc& d) { d.Append(kNulKey, json::Time::Now()); }},
      {"null", [](Doc& d) { d.AppendNull(kNulKey); }},
      {"document", [](Doc& d) { d.Append(kNulKey, Doc().Append("a", 1)); }},
      {"array", [](Doc& d) { d.Append(kNulKey, Array().Push(1)); }},
      {"JSON value", [](Doc& d) { d.Append(kNulKey, json::Value(std::string("x"))); }},
      {"inside a sub-document", [](Doc& d) { d.Append("$set", Doc().Append("ok", 1).Append(kNulKey, "x")); }},
      {"inside an array", [](Doc& d) { d.Append("list", Array().Push(Doc().Append(kNulKey, "x"))); }},
      {"inside a JSON object",
       [](Doc& d) {
         d.Append("v", json::Value(json::Object{{std::string(kNulKey), json::Value(1)}}));
       }},
  };
  for (const auto& c : cases) {
    Doc d;
    // A good append before the refusal and another after it: neither may make the document count
    // as built.
    d.Append("token", "kept?");
    c.add(d);
    d.Append("after", "ignored");
    auto st = d.Built();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kUnbuilt)) << c.name;
    // The NUL appears as a question mark in the message, so the text stays printable and is not
    // cut short at the NUL.
    EXPECT_EQ(st.error().message(), "mongo: cannot add \"to?ken\" to a document") << c.name;
    // Nothing reads what went in before the refusal as the document.
    EXPECT_TRUE(d.Keys().empty()) << c.name << ": " << d.ToJSON();
    EXPECT_FALSE(d.Has("token")) << c.name;
    // Walking the document fails as well; an empty walk reported as success would look like a
    // document without fields.
    EXPECT_FALSE(d.ForEach([](const Elem&) -> Status { return {}; })) << c.name;
    Item rec;
    EXPECT_FALSE(FromDoc(d, rec)) << c.name;
    // The failure travels with copies and into whatever holds the document.
    const Doc copy = d;
    EXPECT_EQ(copy.Built().error().message(), st.error().message()) << c.name;
    // The refused document sits two levels deep here, in the shape of a real $pull update.
    const Doc outer = Doc().Append("$pull", Doc().Append("refreshTokens", d));
    EXPECT_EQ(outer.Built().error().message(), st.error().message()) << c.name;
    EXPECT_TRUE(outer.Keys().empty()) << c.name;
    Array arr;
    arr.Push(d);
    // The refusal also passes through an array: Push takes the bad document, and the document
    // holding the array then fails.
    EXPECT_FALSE(Doc().Append("a", arr).Built()) << c.name;
  }

  // A record whose map holds such a key fails as a whole too.
  Tagged t{"n", {{std::string(kNulKey), "v"}}};
  EXPECT_TRUE(ToDoc(t).Built().error().Is(kUnbuilt));
  // The same record with a harmless key builds, so the failure above came from the key and not
  // from the map field.
  t.Tags = {{"plain", "v"}};
  EXPECT_TRUE(ToDoc(t).Built());
}

TEST(Doc, TextsLongerThanLibbsonLengthsAreRefusedNotCut) {
  // libbson takes lengths as int: cast down, 2^32 + 5 bytes would go in as their first 5
  // and -1 as "up to the first NUL".
  fv::testing::HugeView huge((size_t{1} << 32) + 5);
  // Puts a plausible word into those first five bytes: with a cut length the append would store
  // "token" and look like a success.
  std::memcpy(huge.data(), "token", 5);
  Doc value;
  value.Append("token", huge.view());
  EXPECT_TRUE(value.Built().error().Is(kUnbuilt));
  Doc key;
  key.Append(huge.view(), "v");
  EXPECT_TRUE(key.Built().error().Is(kUnbuilt));
  // 2^32 - 1 is the length that becomes -1 when cast to a 32-bit int.
  fv::testing::HugeView minusOne(size_t{0xFFFFFFFF});
  Doc negative;
  negative.Append("token", minusOne.view());
  EXPECT_TRUE(negative.Built().error().Is(kUnbuilt));
}

TEST(Doc, BuiltDocumentsPassTheCheck) {
  Doc d;
  d.Append("a", "x").Append("b", Doc().Append("c", Array().Push(1))).AppendNull("n");
  EXPECT_TRUE(d.Built());
  // A document with nothing appended counts as built, so an empty filter can be passed to Find.
  EXPECT_TRUE(Doc().Built());
  Doc moved = std::move(d);
  EXPECT_TRUE(d.Built());  // NOLINT: a moved-from Doc is an empty one
  EXPECT_TRUE(moved.Built());
}

// ---------------------------------------------------------------------------------------
// Operations against the stand-in

class Ops : public ::testing::Test {
 protected:
  // Connect alone does not show that a server answers, as the Client tests demonstrate, so the
  // ping comes before any test body. The database takes the name of the test, which keeps
  // documents on the shared server apart between tests.
  void SetUp() override {
    auto c = Client::Connect(fv::testing::MongoStandIn::Shared().URI());
    ASSERT_TRUE(c) << c.error().message();
    client_ = c.value();
    ASSERT_TRUE(client_->Ping(std::chrono::seconds(10)));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = client_->DB(std::string("t_") + info->name());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then client_ may still be
    // null.
    if (client_) {
      EXPECT_TRUE(client_->Close(std::chrono::seconds(5)));
    }
  }
  // Makes a new handle on each call; the data lives on the server, so separate handles with the
  // same name see the same documents.
  Collection C(const std::string& name = "c") { return db_.Coll(name); }

  std::shared_ptr<Client> client_;
  Database db_;
};

TEST_F(Ops, InsertThenFindOneGivesTheStoredRecord) {
  Fixture f;
  f.ID = OID("65a1b2c3d4e5f60718293a4b");
  f.Text = "hello";
  f.CreatedAt = At(1700000000123, 5);
  f.Items = std::vector<Item>{{"a", 1}};
  ASSERT_TRUE(C().InsertOne(ToDoc(f)));

  auto back = C().FindOneAs<Fixture>(Doc().Append("_id", f.ID));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Text, "hello");
  // The extra five nanoseconds are gone after the trip through the server, because dates are
  // stored in whole milliseconds.
  EXPECT_EQ(back->CreatedAt, At(1700000000123));
  EXPECT_EQ(back->Items, f.Items);

  auto raw = C().FindOne(Doc().Append("text", "hello"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Keys().front(), "_id");
}

TEST_F(Ops, FindOneWithoutMatchIsNoDocument) {
  ASSERT_TRUE(C().InsertOne(Doc().Append("a", 1)));
  auto r = C().FindOne(Doc().Append("a", 2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoDocument));
  EXPECT_EQ(r.error().message(), "mongo: no documents in result");
  // The typed lookup must pass the no-document error on unchanged instead of returning a default
  // record.
  auto typed = C().FindOneAs<Fixture>(Doc().Append("a", 2));
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().Is(kNoDocument));
}

TEST_F(Ops, FindReadsEveryResultAcrossBatches) {
  // MongoDB's default first batch holds 101 documents, so reading 250 from a server that keeps to
  // it means asking for more. The extra document of another user shows that the filter holds
  // across batches.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(C().InsertOne(Doc().Append("user", "u").Append("i", i)));
  ASSERT_TRUE(C().InsertOne(Doc().Append("user", "other").Append("i", 0)));
  auto all = C().Find(Doc().Append("user", "u"));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 250u);
  struct Row {
    std::string User;
    int64_t I = 0;
    static constexpr auto Fields() { return std::tuple{json::F("user", &Row::User), json::F("i", &Row::I)}; }
  };
  auto rows = C().FindAs<Row>(Doc().Append("user", "u"));
  ASSERT_TRUE(rows);
  for (size_t i = 0; i < rows->size(); ++i) {
    // No sort is requested; the check relies on the results coming back in the order of insertion.
    EXPECT_EQ((*rows)[i].I, static_cast<int64_t>(i));
  }

  // For Find, no match is an empty list and a success, unlike FindOne, which reports kNoDocument.
  auto none = C().Find(Doc().Append("user", "nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Ops, UpdateOperatorsChangeTheFirstMatch) {
  const auto id = OID("65a1b2c3d4e5f60718293a4b");
  // Cut to milliseconds up front, since a finer value would not equal the one read back from
  // storage.
  const auto now = json::Time::Now().TruncateMillis();
  Array tokens;
  // One token expired an hour ago and one is good for another hour, so the $pull below must remove
  // exactly the first.
  tokens.Push(Doc().Append("token", "old").Append("expiresAt", now.Add(-std::chrono::hours(1))));
  tokens.Push(Doc().Append("token", "live").Append("expiresAt", now.Add(std::chrono::hours(1))));
  ASSERT_TRUE(C().InsertOne(
      Doc().Append("_id", id).Append("email", "a@b").Append("code", "123").Append("refreshTokens", tokens)));

  // $set and $unset (the operand of $unset is an empty text)
  auto r =
      C().UpdateOne(Doc().Append("email", "a@b"),
                    Doc().Append("$set", Doc().Append("verified", true)).Append("$unset", Doc().Append("code", "")));
  // The asserts guard the reads of r that follow; the same variable is reused for the later
  // updates.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->matched, 1);
  EXPECT_EQ(r->modified, 1);
  EXPECT_FALSE(r->upsertedID.has_value());

  // $pull of every element whose expiresAt is earlier than now
  r = C().UpdateOne(
      Doc().Append("_id", id),
      Doc().Append("$pull", Doc().Append("refreshTokens", Doc().Append("expiresAt", Doc().Append("$lt", now)))));
  ASSERT_TRUE(r) << r.error().message();

  // $push and $set in one update
  r = C().UpdateOne(
      Doc().Append("_id", id),
      Doc()
          .Append("$push", Doc().Append("refreshTokens", Doc().Append("token", "new").Append("expiresAt", now)))
          .Append("$set", Doc().Append("updatedAt", now)));
  ASSERT_TRUE(r) << r.error().message();

  auto doc = C().FindOne(Doc().Append("_id", id));
  ASSERT_TRUE(doc);
  // Comparing whole texts checks the order as well: code is gone, the old token is gone, the new
  // one follows the live one, and the fields added by $set stand at the end in the order they were
  // set.
  EXPECT_EQ(doc->ToRelaxedJSON(),
            Doc()
                .Append("_id", id)
                .Append("email", "a@b")
                .Append("refreshTokens",
                        Array()
                            .Push(Doc().Append("token", "live").Append("expiresAt", now.Add(std::chrono::hours(1))))
                            .Push(Doc().Append("token", "new").Append("expiresAt", now)))
                .Append("verified", true)
                .Append("updatedAt", now)
                .ToRelaxedJSON());

  // $elemMatch with $gt finds the account by a live token only
  auto byToken = [&](const char* token) {
    // $elemMatch requires one array element to meet both conditions. Two separate conditions could
    // be met by different elements, so an expired token would pass next to a live one.
    return C().FindOne(Doc().Append(
        "refreshTokens",
        Doc().Append("$elemMatch",
                     Doc().Append("token", token).Append("expiresAt", Doc().Append("$gt", json::Time::Now())))));
  };
  EXPECT_TRUE(byToken("live"));
  EXPECT_TRUE(byToken("old").error().Is(kNoDocument));

  // $set of an empty array keeps an empty array
  ASSERT_TRUE(C().UpdateOne(Doc().Append("_id", id), Doc().Append("$set", Doc().Append("refreshTokens", Array()))));
  // Read back to see that the empty array was stored as an array, neither as null nor as an absent
  // field.
  doc = C().FindOne(Doc().Append("_id", id));
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->ToJSON().find(R"("refreshTokens" : [  ])"), std::string::npos) << doc->ToJSON();

  // no match is no failure
  r = C().UpdateOne(Doc().Append("email", "nobody"), Doc().Append("$set", Doc().Append("x", 1)));
  ASSERT_TRUE(r);
  // Callers that need to know whether a record existed must look at matched, because the operation
  // itself succeeds.
  EXPECT_EQ(r->matched, 0);
  EXPECT_EQ(r->modified, 0);
}

TEST_F(Ops, UpsertCreatesFromFilterAndSetThenOverwrites) {
  auto filter = Doc().Append("userId", "u1").Append("mediaType", "movie").Append("mediaId", "550");
  // The last argument asks for an upsert. Nothing matches yet, so the server creates a document
  // from the equality conditions of the filter plus the $set fields and reports its new id.
  auto r = C().UpdateOne(filter, Doc().Append("$set", Doc().Append("type", "fire")), true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->upsertedID.has_value());
  const auto id = json::ObjectID::FromHex(*r->upsertedID);
  ASSERT_TRUE(id.has_value()) << *r->upsertedID;

  // The same filter now matches, so the call changes the document instead of adding one: matched
  // is 1, no new id is reported, and the search below finds a single document.
  r = C().UpdateOne(filter, Doc().Append("$set", Doc().Append("type", "nice")), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->matched, 1);
  EXPECT_FALSE(r->upsertedID.has_value());

  auto all = C().Find(Doc().Append("userId", "u1"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  struct Reaction {
    std::string ID, UserID, MediaType, MediaID, Type;
    static constexpr auto Fields() {
      // The id is declared as text here, not as ObjectID, to check that a stored object id can be
      // read into a string field.
      return std::tuple{json::F("id", &Reaction::ID, json::kBsonOmitEmpty, "_id"), json::F("userId", &Reaction::UserID),
                        json::F("mediaType", &Reaction::MediaType), json::F("mediaId", &Reaction::MediaID),
                        json::F("type", &Reaction::Type)};
    }
  };
  Reaction rec;
  ASSERT_TRUE(FromDoc(all->front(), rec));
  EXPECT_EQ(rec.ID, id->Hex());  // the object id read into a text field
  EXPECT_EQ(rec.UserID, "u1");
  EXPECT_EQ(rec.MediaType, "movie");
  EXPECT_EQ(rec.MediaID, "550");
  EXPECT_EQ(rec.Type, "nice");
}

TEST_F(Ops, DeleteOneAndManyRemoveMatchesOnly) {
  // Three documents for u: DeleteOne takes one, DeleteMany the remaining two, and the repeated
  // call finds none. The counts show this, and a count of 0 is a success.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(C().InsertOne(Doc().Append("userId", "u").Append("i", i)));
  ASSERT_TRUE(C().InsertOne(Doc().Append("userId", "v")));
  auto n = C().DeleteOne(Doc().Append("userId", "u"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  n = C().DeleteMany(Doc().Append("userId", "u"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  n = C().DeleteMany(Doc().Append("userId", "u"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  n = C().DeleteOne(Doc().Append("userId", "nobody"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto left = C().Find(Doc());
  // An empty filter matches the whole collection; what is left is the document of v.
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

TEST_F(Ops, UniqueIndexTurnsDuplicatesIntoDuplicateKeyErrors) {
  // The index has to exist before the inserts, since it is what makes the server refuse the second
  // equal address.
  ASSERT_TRUE(C("users").CreateIndex(Doc().Append("email", 1), true));
  ASSERT_TRUE(C("users").CreateIndex(Doc().Append("email", 1), true));  // again: no error
  ASSERT_TRUE(C("users").InsertOne(Doc().Append("email", "a@b")));
  auto dup = C("users").InsertOne(Doc().Append("email", "a@b"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kDuplicateKey));
  EXPECT_EQ(dup.error().message().rfind("E11000 duplicate key error", 0), 0u) << dup.error().message();

  // An update can collide too: this account is stored under a free address and then changed to the
  // taken one, which must give the same error kind as an insert.
  ASSERT_TRUE(C("users").InsertOne(Doc().Append("email", "c@d")));
  auto upd = C("users").UpdateOne(Doc().Append("email", "c@d"), Doc().Append("$set", Doc().Append("email", "a@b")));
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(kDuplicateKey));

  auto other = C("users").InsertOne(Doc().Append("email", "e@f"));
  EXPECT_TRUE(other);
}

TEST_F(Ops, FindOneAndUpdateLetsOneOfManyRacersWin) {
  // All threads look for used == false and set it to true. If finding and changing were two
  // separate steps, several could see false and win; as one step, the first change hides the
  // document from the others.
  ASSERT_TRUE(C().InsertOne(Doc().Append("token", "t").Append("used", false)));
  // Losing the race and a real failure are counted apart, so a connection error cannot pass for a
  // lost race.
  std::atomic<int> wins{0}, none{0}, failed{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      auto r = C().FindOneAndUpdate(Doc().Append("token", "t").Append("used", false),
                                    Doc().Append("$set", Doc().Append("used", true)));
      if (r)
        ++wins;
      else if (r.error().Is(kNoDocument))
        ++none;
      else
        ++failed;
    });
  }
  // Joined before the counters are read, and before the locals captured by reference go away.
  for (auto& t : racers) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(none.load(), 7);
  EXPECT_EQ(failed.load(), 0);

  // The last argument asks for the document as it is after the update, which is why the field n
  // just set is already in it.
  auto after = C().FindOneAndUpdate(Doc().Append("token", "t"), Doc().Append("$set", Doc().Append("n", 1)), true);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Has("n"));
  auto gone = C().FindOneAndDelete(Doc().Append("token", "t"));
  ASSERT_TRUE(gone);
  // The first delete returned the document, so a second one has nothing left to match.
  EXPECT_TRUE(C().FindOneAndDelete(Doc().Append("token", "t")).error().Is(kNoDocument));
}

TEST_F(Ops, ConcurrentWritesThroughThePoolAllLand) {
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 8; ++w) {
    // w is copied because the loop changes it while the threads run; failed is shared by reference
    // and is atomic.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        if (!C().InsertOne(Doc().Append("w", w).Append("i", i))) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto all = C().Find(Doc());
  ASSERT_TRUE(all);
  // 8 threads with 20 inserts each make 160, so a lower number would mean a write was reported as
  // done but lost.
  EXPECT_EQ(all->size(), 160u);
}

TEST_F(Ops, ServerAndDriverErrorsComeBackAsErrors) {
  // An update without operators is refused by the driver before it is sent.
  auto bad = C().UpdateOne(Doc().Append("a", 1), Doc().Append("a", 2));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_FALSE(bad.error().Is(kNoDocument));
  // An unknown operator is refused by the server.
  auto unknown = C().UpdateOne(Doc().Append("a", 1), Doc().Append("$frobnicate", Doc().Append("a", 2)), true);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message().empty());
}

TEST_F(Ops, UnbuiltDocumentsAreNeverSent) {
  // Two accounts with live tokens: a refresh filter that lost its token condition would
  // match either, and its $pull would empty their token lists.
  const auto later = json::Time::Now().TruncateMillis().Add(std::chrono::hours(1));
  for (const char* token : {"t1", "t2"}) {
    ASSERT_TRUE(C().InsertOne(
        Doc()
            .Append("owner", token)
            .Append("refreshTokens", Array().Push(Doc().Append("token", token).Append("expiresAt", later)))));
  }
  // A snapshot of the first account, compared at the end to show that no refused call changed it.
  const std::string before = C().Find(Doc()).value().front().ToJSON();

  // The bad key sits inside $elemMatch, two levels below the filter, next to a valid expiry
  // condition that both accounts would meet.
  Doc filter;
  filter.Append("refreshTokens",
                Doc().Append("$elemMatch",
                             Doc().Append(kNulKey, "t9").Append("expiresAt", Doc().Append("$gt", json::Time::Now()))));
  Doc pull;
  pull.Append("$pull", Doc().Append("refreshTokens", Doc().Append(kNulKey, "t9")));
  const Doc good = Doc().Append("owner", "t1");
  const Doc set = Doc().Append("$set", Doc().Append("owner", "x"));

  // Generic because the operations return different result types; it requires the kUnbuilt error,
  // so a failure from the server would not count.
  const auto refused = [](const auto& r) { return !r.has_value() && r.error().Is(kUnbuilt); };
  // The calls below put a bad document in turn into the filter, the update, the inserted document
  // and the index keys. The two that pair the good filter with pull show that the update is
  // checked as well, not just the filter.
  EXPECT_TRUE(refused(C().FindOne(filter)));
  EXPECT_TRUE(refused(C().FindOneAs<Item>(filter)));
  EXPECT_TRUE(refused(C().Find(filter)));
  EXPECT_TRUE(refused(C().UpdateOne(filter, set)));
  EXPECT_TRUE(refused(C().UpdateOne(good, pull)));
  EXPECT_TRUE(refused(C().UpdateOne(filter, set, true)));
  EXPECT_TRUE(refused(C().FindOneAndUpdate(good, pull)));
  EXPECT_TRUE(refused(C().FindOneAndUpdate(filter, set)));
  EXPECT_TRUE(refused(C().FindOneAndDelete(filter)));
  EXPECT_TRUE(refused(C().DeleteOne(filter)));
  EXPECT_TRUE(refused(C().DeleteMany(filter)));
  EXPECT_TRUE(refused(C().InsertOne(Doc().Append("owner", "t3").Append(kNulKey, "x"))));
  EXPECT_TRUE(refused(C().CreateIndex(Doc().Append(kNulKey, 1), true)));

  // The stand-in saw none of them: both accounts are as they were and nothing was added.
  auto all = C().Find(Doc());
  ASSERT_TRUE(all) << all.error().message();
  // Two documents rule out both the insert of t3 and a document created by the upsert.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().ToJSON(), before);
  for (const char* token : {"t1", "t2"}) EXPECT_TRUE(C().FindOne(Doc().Append("refreshTokens.token", token))) << token;
}

TEST_F(Ops, OperationsAfterCloseFail) {
  // Closed inside the test while the fixture still holds the client; TearDown closes it again, so
  // repeated closing has to succeed there too.
  ASSERT_TRUE(client_->Close(std::chrono::seconds(5)));
  auto r = C().FindOne(Doc());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client is disconnected");
  EXPECT_FALSE(client_->Ping(std::chrono::seconds(1)));
  EXPECT_TRUE(client_->Close(std::chrono::seconds(1)));  // closing twice is harmless
}

TEST(Client, ConnectRejectsBadURIs) {
  // An empty text, a foreign scheme and a scheme without a host: all three must fail at Connect,
  // before any operation is tried.
  for (const char* uri : {"", "http://127.0.0.1:27017", "mongodb://"}) {
    auto c = Client::Connect(uri);
    ASSERT_FALSE(c) << uri;
    EXPECT_FALSE(c.error().message().empty()) << uri;
  }
}

TEST(Client, UnbuiltDocumentFailsBeforeAnyServerIsSought) {
  // No server listens: an operation that went as far as the driver would fail with the
  // driver's selection error; a refused filter fails before that with its own.
  const int port = fv::testing::FreePort();
  // Connect succeeds although nothing listens, so an unreachable server shows up only with the
  // first operation. The 300 ms limit keeps a search for a server short.
  auto c = Client::Connect("mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300");
  ASSERT_TRUE(c) << c.error().message();
  auto r = c.value()->DB("d").Coll("c").DeleteMany(Doc().Append(kNulKey, "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kUnbuilt)) << r.error().message();
  EXPECT_TRUE(c.value()->Close(std::chrono::seconds(5)));
}

TEST(Client, PingOfAnUnreachableServerFailsWithTheDriversError) {
  const int port = fv::testing::FreePort();
  auto c = Client::Connect("mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300",
                           std::chrono::seconds(10));
  ASSERT_TRUE(c) << c.error().message();
  // The ping may take ten seconds, but the 300 ms selection limit in the URI ends first, so the
  // driver's own error is what arrives.
  auto st = c.value()->Ping(std::chrono::seconds(10));
  ASSERT_FALSE(st);
  // The driver's message names the address it tried; finding it here shows that the text was
  // passed on and not replaced by a general one.
  EXPECT_NE(st.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << st.error().message();
  EXPECT_TRUE(c.value()->Close(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace fv::mongo
