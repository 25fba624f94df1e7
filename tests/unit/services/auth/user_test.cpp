/*
 * Checks how the user record, its refresh tokens and the request and answer bodies are written and
 * read. The two forms of a user differ: JSON for clients leaves out the password, the verification
 * data and the refresh tokens and uses names such as id and created_at, while the stored document
 * holds them and uses _id and createdAt. The user tests start from one filled-in record, change
 * the fields they are about, and compare the text or read the document back.
 */
#include "pkg/models/user.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/mongo/mongo.h"

namespace fv::models {
namespace {

json::Time at(int64_t ms) { return json::Time::FromUnixMillis(ms); }

// The secrets have values that are easy to find in the output. Provider, Google id and the count
// of attempts stay unset, so tests that need them set them.
User fullUser() {
  User u;
  u.ID = *json::ObjectID::FromHex("64b7f0c2a1b2c3d4e5f60718");
  u.Email = "a@example.com";
  u.Password = "$2b$10$hashhashhashhashhashhu";
  u.Name = "Ann";
  u.Avatar = "";
  // A list that is present but empty is not the same as none: it is written as [], while a reset
  // one is written as null.
  u.Favorites = std::vector<std::string>{};
  u.Verified = false;
  u.VerificationCode = "123456";
  // This is ten minutes after the second in which the record was created: 600,000 ms more than
  // 1'700'000'000'000.
  u.VerificationExpires = at(1'700'000'600'000);
  u.CreatedAt = at(1'700'000'000'123);
  u.UpdatedAt = at(1'700'000'000'123);
  // The token lasts 2,592,000,000 ms, which is 30 days.
  u.RefreshTokens = {RefreshToken{"rt-1", at(1'702'592'000'000), at(1'700'000'000'000), "ua", "1.2.3.4:5"}};
  return u;
}

TEST(UserJSON, NeverHoldsTheSecrets) {
  const std::string out = json::Marshal(fullUser());
  // Both names and values are searched for, so a secret written under another name would be found
  // too.
  for (const char* key : {"\"password\"", "\"verificationCode\"", "\"verificationExpires\"", "\"refreshTokens\"",
                          "hashhash", "123456", "rt-1"}) {
    EXPECT_EQ(out.find(key), std::string::npos) << key << " in " << out;
  }
  // The full text also pins the order of the members and the three digits of milliseconds in the
  // times.
  EXPECT_EQ(out, R"({"id":"64b7f0c2a1b2c3d4e5f60718","email":"a@example.com","name":"Ann","avatar":"","favorites":[],)"
                 R"("verified":false,"isAdmin":false,"adminVerified":false,"created_at":"2023-11-14T22:13:20.123Z",)"
                 R"("updated_at":"2023-11-14T22:13:20.123Z"})");
}

TEST(UserJSON, ProviderAndGoogleIDOnlyWhenSet) {
  User u = fullUser();
  u.Favorites.reset();
  std::string out = json::Marshal(u);
  EXPECT_EQ(out.find("provider"), std::string::npos);
  EXPECT_EQ(out.find("googleId"), std::string::npos);
  EXPECT_NE(out.find("\"favorites\":null"), std::string::npos) << out;
  u.Provider = "google";
  u.GoogleID = "g-1";
  out = json::Marshal(u);
  // The two members are matched as one piece, so they must stand side by side in this order.
  EXPECT_NE(out.find(R"("provider":"google","googleId":"g-1")"), std::string::npos) << out;
}

TEST(UserBSON, StoredNamesAndOrder) {
  const mongo::Doc d = mongo::ToDoc(fullUser());
  const std::string ext = d.ToJSON();
  const char* keys[] = {"\"_id\"",
                        "\"email\"",
                        "\"password\"",
                        "\"name\"",
                        "\"avatar\"",
                        "\"favorites\"",
                        "\"verified\"",
                        "\"verificationCode\"",
                        "\"verificationExpires\"",
                        "\"isAdmin\"",
                        "\"adminVerified\"",
                        "\"createdAt\"",
                        "\"updatedAt\"",
                        "\"refreshTokens\""};
  size_t last = 0;
  for (const char* k : keys) {
    // find gives the first match. createdAt also occurs inside the refresh token, but the user's
    // own one comes earlier, so that is the one measured.
    size_t pos = ext.find(k);
    ASSERT_NE(pos, std::string::npos) << k << " missing: " << ext;
    // Starting from 0 works for the first key too, because the opening brace puts it after
    // position 0.
    EXPECT_GT(pos, last) << k << " out of order: " << ext;
    last = pos;
  }
  // These are the names of the JSON form and the fields that aren't set. The quotes around id keep
  // it from matching inside _id.
  for (const char* k : {"created_at", "updated_at", "\"id\"", "provider", "googleId"}) {
    EXPECT_EQ(ext.find(k), std::string::npos) << k << " stored: " << ext;
  }
  // object id as an object id, times as dates in milliseconds, the empty list as an array
  EXPECT_EQ(ext,
            R"({ "_id" : { "$oid" : "64b7f0c2a1b2c3d4e5f60718" }, "email" : "a@example.com", )"
            R"("password" : "$2b$10$hashhashhashhashhashhu", "name" : "Ann", "avatar" : "", "favorites" : [  ], )"
            R"("verified" : false, "verificationCode" : "123456", )"
            R"("verificationExpires" : { "$date" : { "$numberLong" : "1700000600000" } }, "isAdmin" : false, )"
            R"("adminVerified" : false, "createdAt" : { "$date" : { "$numberLong" : "1700000000123" } }, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "1700000000123" } }, "refreshTokens" : [ { "token" : )"
            R"("rt-1", "expiresAt" : { "$date" : { "$numberLong" : "1702592000000" } }, "createdAt" : { "$date" : )"
            R"({ "$numberLong" : "1700000000000" } }, "userAgent" : "ua", "ipAddress" : "1.2.3.4:5" } ] })");
}

TEST(UserBSON, EmptyOptionalFieldsAreLeftOut) {
  User u = fullUser();
  // A zero id, a zero time, an empty code and an empty token list each count as not set, so no
  // field is written for them.
  u.ID = json::ObjectID{};
  u.VerificationCode.clear();
  u.VerificationExpires = json::Time{};
  u.RefreshTokens.clear();
  const mongo::Doc d = mongo::ToDoc(u);
  for (const char* k : {"_id", "verificationCode", "verificationExpires", "refreshTokens", "provider", "googleId"}) {
    EXPECT_FALSE(d.Has(k)) << k;
  }
  // an empty avatar and an empty favourites list are stored
  EXPECT_TRUE(d.Has("avatar"));
  EXPECT_TRUE(d.Has("favorites"));
}

TEST(UserBSON, VerificationTriesStoredBesideTheCodeAndNeverShown) {
  User u = fullUser();
  u.VerificationAttempts = 3;
  const std::string ext = mongo::ToDoc(u).ToJSON();
  // The match begins at the expiry and ends at isAdmin, which pins the place of the count between
  // them and its storage as a 64-bit number.
  EXPECT_NE(ext.find(R"("verificationExpires" : { "$date" : { "$numberLong" : "1700000600000" } }, )"
                     R"("verificationAttempts" : { "$numberLong" : "3" }, "isAdmin")"),
            std::string::npos)
      << ext;
  EXPECT_EQ(json::Marshal(u).find("verificationAttempts"), std::string::npos);
  User back;
  ASSERT_TRUE(mongo::FromDoc(mongo::ToDoc(u), back));
  EXPECT_EQ(back.VerificationAttempts, 3);
  // none taken is no field, as after registration
  u.VerificationAttempts = 0;
  // Zero is written as a missing field, so documents without the field and users with no attempts
  // look the same in the store.
  EXPECT_FALSE(mongo::ToDoc(u).Has("verificationAttempts"));
  // a count the server stored as a 32-bit number reads the same
  auto doc = mongo::Doc::FromJSON(R"({"email":"a@example.com","verificationAttempts":5})");
  ASSERT_TRUE(doc.has_value());
  // The record still holds 3 from the reading above, so getting 5 shows that the stored number
  // replaced it.
  ASSERT_TRUE(mongo::FromDoc(*doc, back));
  EXPECT_EQ(back.VerificationAttempts, 5);
}

TEST(UserBSON, RoundTripKeepsMillisecondsAndTokens) {
  User u = fullUser();
  // The time has 123,456,789 ns after the second; storing it keeps 123 ms and drops the other
  // 456,789 ns. That is why the value read back is compared with the shorter time and not with
  // u.CreatedAt.
  u.CreatedAt = json::Time(json::Time::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  // With no agent or address, those fields are not written, and they must come back as empty
  // strings.
  u.RefreshTokens.push_back(RefreshToken{"rt-2", at(5), at(4), "", ""});
  User back;
  ASSERT_TRUE(mongo::FromDoc(mongo::ToDoc(u), back));
  EXPECT_EQ(back.ID, u.ID);
  EXPECT_EQ(back.Password, u.Password);
  EXPECT_EQ(back.VerificationCode, "123456");
  EXPECT_EQ(back.VerificationExpires, u.VerificationExpires);
  EXPECT_EQ(back.CreatedAt, at(1'700'000'000'123));  // a MongoDB date holds milliseconds
  ASSERT_EQ(back.RefreshTokens.size(), 2u);
  EXPECT_EQ(back.RefreshTokens[0].Token, "rt-1");
  EXPECT_EQ(back.RefreshTokens[0].IPAddress, "1.2.3.4:5");
  EXPECT_EQ(back.RefreshTokens[1].UserAgent, "");
  // The empty list has to come back as a present list, or the user's JSON would change from [] to
  // null after a visit to the store.
  ASSERT_TRUE(back.Favorites.has_value());
  EXPECT_TRUE(back.Favorites->empty());
}

TEST(RefreshTokenRecord, NoAgentOrAddressIsLeftOutOnBothSides) {
  // Whole seconds are written without a fraction: 2000 ms becomes 00:00:02Z.
  RefreshToken rt{"t", at(2000), at(1000), "", ""};
  EXPECT_EQ(json::Marshal(rt),
            R"({"token":"t","expiresAt":"1970-01-01T00:00:02Z","createdAt":"1970-01-01T00:00:01Z"})");
  const mongo::Doc d = mongo::ToDoc(rt);
  EXPECT_FALSE(d.Has("userAgent"));
  EXPECT_FALSE(d.Has("ipAddress"));
  rt.UserAgent = "curl";
  rt.IPAddress = "10.0.0.1";
  EXPECT_TRUE(mongo::ToDoc(rt).Has("userAgent"));
  EXPECT_NE(json::Marshal(rt).find(R"("userAgent":"curl","ipAddress":"10.0.0.1")"), std::string::npos);
}

TEST(RequestBodies, ReadLeniently) {
  RegisterRequest reg;
  // Keys match in any case, the unknown member is skipped, and reading stops after the first
  // value, so the text behind it does no harm.
  ASSERT_TRUE(json::DecodeFirst(R"({"Email":"a@b","PASSWORD":"p","name":"n","extra":1} trailing)", reg));
  EXPECT_EQ(reg.Email, "a@b");
  EXPECT_EQ(reg.Password, "p");
  EXPECT_EQ(reg.Name, "n");
  RefreshTokenRequest rt;
  // A null body is accepted and leaves the fields as they were, here empty, so success alone
  // doesn't mean that a token was sent.
  ASSERT_TRUE(json::DecodeFirst("null", rt));
  EXPECT_EQ(rt.RefreshToken, "");
  LoginRequest login;
  // The leniency ends at types: a number where a string belongs is an error.
  EXPECT_FALSE(json::DecodeFirst(R"({"email":5})", login));
  // The first 35 characters reach just into the name of the next member, which is enough to pin
  // the two tokens and their order without repeating the whole user.
  EXPECT_EQ(json::Marshal(AuthResponse{"a", "r", User{}}).substr(0, 35), R"({"token":"a","refreshToken":"r","us)");
  // The access token is called accessToken here but token in AuthResponse, so the two answers
  // can't be swapped.
  EXPECT_EQ(json::Marshal(TokenPair{"a", "r"}), R"({"accessToken":"a","refreshToken":"r"})");
}

}  // namespace
}  // namespace fv::models
