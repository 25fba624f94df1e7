// Doc, Array and Elem over libbson.

#include <bson/bson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "pkg/mongo/handles.h"
#include "pkg/mongo/mongo.h"

namespace fv::mongo {

namespace {

// The zero time (0001-01-01T00:00:00Z) as a MongoDB date, so that an unset time that is
// stored anyway reads back as unset rather than as 1970.
constexpr int64_t kZeroTimeMillis = -62135596800000;

// The empty document is made on first use, shared by all callers and not freed, so a moved-from
// Doc can be read without allocating. It is handed out as const because a write to it would show
// up in every other moved-from Doc.
const bson_t* emptyDoc() {
  static const bson_t* empty = bson_new();
  return empty;
}

// libbson takes lengths as int, and a negative one means "up to the first NUL"; a longer
// text is refused here rather than cut short or read as a C string.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int32_t>::max()); }

// The narrowing keeps the size only once fitsInt has accepted it, so callers test
// fitsInt(key.size()) first in the same && chain.
int keyLen(std::string_view key) { return static_cast<int>(key.size()); }

// refusal words a value that could not be added; the key is shown short and printable.
Error refusal(std::string_view key) {
  // The limit counts bytes, not characters. A NUL or a byte above ASCII comes out as one question
  // mark, so a key of a, NUL, b is shown as a?b, and a two-byte UTF-8 letter as two question
  // marks.
  constexpr size_t kShownKey = 64;
  std::string shown;
  for (unsigned char c : key.substr(0, kShownKey)) shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  if (key.size() > kShownKey) shown += "...";
  return Error("mongo: cannot add \"" + shown + "\" to a document", kUnbuilt);
}

// Elem keeps its iterator as a void pointer so that mongo.h needs no libbson header; this turns it
// back.
const bson_iter_t* iter(const void* it) { return static_cast<const bson_iter_t*>(it); }

}  // namespace

namespace {

// appendNode writes parsed JSON keeping integers as integers.
Doc& appendNode(Doc& d, std::string_view key, const json::Node& n) {
  using K = json::Node::Kind;
  switch (n.kind) {
    case K::Null:
      return d.AppendNull(key);
    case K::Bool:
      return d.Append(key, n.b);
    case K::Int:
      return d.Append(key, n.i);
    case K::Uint:
      // BSON has no unsigned 64-bit integer, so a value up to 9223372036854775807 is stored as
      // int64.
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return d.Append(key, static_cast<int64_t>(n.u));
      // Above the int64 range the value is rounded to the nearest double: 18446744073709551615 is
      // stored as 18446744073709551616.0. A cast to int64 would turn it negative instead.
      return d.Append(key, static_cast<double>(n.u));
    case K::Double:
      return d.Append(key, n.d);
    case K::String:
      return d.Append(key, std::string_view(n.s));
    case K::Array: {
      Array arr;
      // The lambda writes straight into the array's own document under the key PushWith picked. If
      // a nested item is refused, that document fails, and the Append below carries its error up
      // into d.
      for (const auto& item : n.items) arr.PushWith([&](Doc& sub, std::string_view k) { appendNode(sub, k, item); });
      return d.Append(key, arr);
    }
    case K::Object: {
      Doc sub;
      for (const auto& [k, item] : n.members) appendNode(sub, k, item);
      return d.Append(key, sub);
    }
  }
  // Reached only when n.kind matches none of the cases, so that the key is still written.
  return d.AppendNull(key);
}

}  // namespace

// A null impl_ marks a moved-from Doc. When failure is set, fail() has also swapped b for an empty
// document, so a failed Doc reads as empty through the C handle and only failure tells the two
// apart.
struct Doc::Impl {
  BsonPtr b;
  std::optional<Error> failure;  // the first append that was refused
};

Doc::Doc() : impl_(std::make_unique<Impl>(Impl{BsonPtr(bson_new()), std::nullopt})) {}
Doc::~Doc() = default;
// Copying reads o through the const raw(), so a moved-from source gives a fresh empty document
// with its own Impl. A failure in the source is copied too, which keeps a broken document from
// turning into a valid empty one.
Doc::Doc(const Doc& o)
    : impl_(std::make_unique<Impl>(
          Impl{BsonPtr(bson_copy(static_cast<const bson_t*>(o.raw()))), o.impl_ ? o.impl_->failure : std::nullopt})) {
  if (!impl_->b) {
    // This cannot be left to fail(), which returns at once when a failure was already copied from
    // o and would then leave b null.
    impl_->b.reset(bson_new());
    fail(Error("mongo: cannot copy a document", kUnbuilt));
  }
}
// The copy is finished before impl_ is replaced, so the old contents stay in place until the new
// ones exist. This also works when the target is a moved-from Doc.
Doc& Doc::operator=(const Doc& o) {
  if (this != &o) {
    Doc copy(o);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}
// Moving leaves the source with a null impl_, which is why raw() and failed() test for it before
// use.
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

// A moved-from Doc reads as empty and becomes a fresh empty document when written to.
const void* Doc::raw() const { return impl_ ? impl_->b.get() : emptyDoc(); }
// The writable overload must not hand out the shared empty document, so it makes an Impl when
// there is none. The pointer it returns goes stale once fail() replaces the document or the Doc is
// assigned to.
void* Doc::raw() {
  if (!impl_) impl_ = std::make_unique<Impl>(Impl{BsonPtr(bson_new()), std::nullopt});
  return impl_->b.get();
}

bool Doc::failed() const { return impl_ && impl_->failure.has_value(); }

Status Doc::Built() const {
  if (failed()) return *impl_->failure;
  return {};
}

Doc& Doc::fail(const Error& err) {
  raw();  // a moved-from Doc gets its Impl first
  if (impl_->failure) return *this;
  impl_->failure = err;
  // What went in before the refusal is no document the caller asked for; nothing may read it.
  impl_->b.reset(bson_new());
  // The Doc is returned rather than an error, so a chain of Append calls runs on harmlessly and
  // the caller asks Built() once at the end.
  return *this;
}

// The message is only worded on a refusal. It names the key even when the value was the part that
// was refused.
Doc& Doc::added(std::string_view key, bool appended) { return appended ? *this : fail(refusal(key)); }

namespace {
// Constness picks the overload: this one gives a moved-from Doc its own document before a write,
// while the const one below reads the shared empty document and changes nothing.
bson_t* B(Doc& d) { return static_cast<bson_t*>(d.raw()); }
const bson_t* B(const Doc& d) { return static_cast<const bson_t*>(d.raw()); }
}  // namespace

// Each append first skips a document that already failed and a key too long to pass, so
// that nothing is added after a gap.

Doc& Doc::Append(std::string_view key, std::string_view v) {
  if (failed()) return *this;
  // The order of the && chain matters: both lengths are checked before either is narrowed to int,
  // and libbson is not called at all when one is too long.
  return added(key, fitsInt(key.size()) && fitsInt(v.size()) &&
                        bson_append_utf8(B(*this), key.data(), keyLen(key), v.data(), static_cast<int>(v.size())));
}

Doc& Doc::Append(std::string_view key, int64_t v) {
  if (failed()) return *this;
  return added(key, fitsInt(key.size()) && bson_append_int64(B(*this), key.data(), keyLen(key), v));
}

Doc& Doc::Append(std::string_view key, bool v) {
  if (failed()) return *this;
  return added(key, fitsInt(key.size()) && bson_append_bool(B(*this), key.data(), keyLen(key), v));
}

Doc& Doc::Append(std::string_view key, double v) {
  if (failed()) return *this;
  return added(key, fitsInt(key.size()) && bson_append_double(B(*this), key.data(), keyLen(key), v));
}

Doc& Doc::Append(std::string_view key, const json::ObjectID& v) {
  if (failed()) return *this;
  bson_oid_t oid;
  // The size comes from libbson's 12-byte id, so v.bytes must hold at least that many.
  // Elem::AsObjectID copies the other way by the size of the json id, so the two sizes have to
  // agree.
  std::memcpy(oid.bytes, v.bytes.data(), sizeof oid.bytes);
  return added(key, fitsInt(key.size()) && bson_append_oid(B(*this), key.data(), keyLen(key), &oid));
}

Doc& Doc::Append(std::string_view key, const json::Time& v) {
  if (failed()) return *this;
  // A zero time is written as -62135596800000, the one number that detail::TimeFromDateMillis maps
  // back to a default Time.
  return added(key, fitsInt(key.size()) && bson_append_date_time(B(*this), key.data(), keyLen(key),
                                                                 v.IsZero() ? kZeroTimeMillis : v.UnixMillis()));
}

// A part that failed fails the document it goes into, with the part's own error.
Doc& Doc::Append(std::string_view key, const Doc& sub) {
  if (failed()) return *this;
  if (sub.failed()) return fail(*sub.impl_->failure);
  return added(key, fitsInt(key.size()) && bson_append_document(B(*this), key.data(), keyLen(key), B(sub)));
}

Doc& Doc::Append(std::string_view key, const Array& arr) {
  if (failed()) return *this;
  // An Array has no failure of its own: a refused Push is recorded in its underlying document, so
  // that is where to look.
  if (arr.AsDoc().failed()) return fail(*arr.AsDoc().impl_->failure);
  // libbson takes the elements as an ordinary document and expects the keys "0", "1" and so on,
  // which PushWith supplies.
  return added(key, fitsInt(key.size()) && bson_append_array(B(*this), key.data(), keyLen(key), B(arr.AsDoc())));
}

Doc& Doc::Append(std::string_view key, const json::Value& v) {
  if (v.IsUndefined() || v.IsNull()) return AppendNull(key);
  if (v.IsBool()) return Append(key, v.AsBool());
  if (v.IsInt()) return Append(key, v.AsInt());
  if (v.IsDouble()) return Append(key, v.AsDouble());
  if (v.IsString()) return Append(key, std::string_view(v.AsString()));
  if (v.IsArray()) {
    Array arr;
    for (const auto& e : v.AsArray()) {
      // Since e is itself a json::Value, this calls the same overload again, so arrays and objects
      // nest to whatever depth the value has.
      arr.PushWith([&](Doc& d, std::string_view k) { d.Append(k, e); });
    }
    return Append(key, arr);
  }
  if (v.IsObject()) {
    Doc sub;
    for (const auto& [k, e] : v.AsObject()) sub.Append(k, e);
    return Append(key, sub);
  }
  // Times, spans and raw JSON have no accessor of their own in Value; go through their text.
  std::string text;
  v.Encode(text);
  auto node = json::Parse(text);
  // Text that does not parse is recorded as a refusal of this key, like a value libbson would not
  // take.
  if (!node) return added(key, false);
  if (node->kind == json::Node::Kind::String) {
    json::Time t;
    // Text that reads as a time becomes a date; other text falls through to appendNode and stays a
    // string. A plain string value has already returned above, so text that merely looks like a
    // date is not converted.
    if (json::ParseTimeInto(node->s, t)) return Append(key, t);
  }
  return appendNode(*this, key, *node);
}

Doc& Doc::AppendNull(std::string_view key) {
  if (failed()) return *this;
  return added(key, fitsInt(key.size()) && bson_append_null(B(*this), key.data(), keyLen(key)));
}

Result<Doc> Doc::FromJSON(std::string_view text) {
  bson_error_t err;
  // The length is passed explicitly because a string_view need not end in a NUL.
  BsonPtr b(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err));
  if (!b) return Error(err.message);
  Doc d;
  // The parsed document replaces the empty one the constructor made, and the Doc owns it from here
  // on.
  d.impl_->b = std::move(b);
  return d;
}

bool Doc::Has(std::string_view key) const {
  bson_iter_t it;
  if (!bson_iter_init(&it, B(*this))) return false;
  while (bson_iter_next(&it)) {
    // Length and bytes are both compared, so "user" does not match "userId". Only top-level keys
    // are seen: "a.b" matches a key spelled that way, not b inside a.
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == key) return true;
  }
  return false;
}

// A document that failed to build is empty as well, so ask Built() to tell it from one that
// nothing was added to.
bool Doc::Empty() const { return bson_empty(B(*this)); }

// Append does not look for duplicates, so a key added twice is listed twice.
std::vector<std::string> Doc::Keys() const {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (!bson_iter_init(&it, B(*this))) return keys;
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
  return keys;
}

namespace {

Status walk(bson_iter_t& it, const std::function<Status(const Elem&)>& fn) {
  while (bson_iter_next(&it)) {
    // The Elem points at this loop's iterator, which moves on after each call. One kept past the
    // callback would see a later element or a dead iterator.
    auto st = fn(Elem(&it));
    if (!st) return st;
  }
  return {};
}

// Takes ownership of a string allocated by libbson, which has to go back through bson_free. A
// null, libbson's sign that the conversion failed, becomes empty text.
std::string takeJSON(char* s) {
  if (!s) return {};
  std::string out(s);
  bson_free(s);
  return out;
}

}  // namespace

Status Doc::ForEach(const std::function<Status(const Elem&)>& fn) const {
  // A failed document holds nothing, so without this check the walk would visit no elements and
  // report success.
  if (failed()) return *impl_->failure;
  bson_iter_t it;
  if (!bson_iter_init(&it, B(*this))) return Error("corrupt BSON document");
  return walk(it, fn);
}

std::string Doc::ToJSON() const { return takeJSON(bson_as_canonical_extended_json(B(*this), nullptr)); }
std::string Doc::ToRelaxedJSON() const { return takeJSON(bson_as_relaxed_extended_json(B(*this), nullptr)); }

// ---------------------------------------------------------------------------------------
// Array

Array::Array() = default;
Array::~Array() = default;
Array::Array(const Array&) = default;
// The count is reset along with the document. Had a moved-from array of three kept its count, the
// next Push would write key "3" into an empty document instead of "0".
Array::Array(Array&& o) noexcept : doc_(std::move(o.doc_)), n_(o.n_) { o.n_ = 0; }
Array& Array::operator=(const Array&) = default;
Array& Array::operator=(Array&& o) noexcept {
  doc_ = std::move(o.doc_);
  n_ = o.n_;
  o.n_ = 0;
  return *this;
}

// Each Push goes through PushWith, which takes the next index as the key and raises the count
// before the append runs. Size() therefore counts refused elements too; the refusal itself shows
// in AsDoc().Built().
Array& Array::Push(std::string_view v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(int64_t v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(bool v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(double v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(const json::ObjectID& v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(const json::Time& v) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, v); });
}
Array& Array::Push(const Doc& sub) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, sub); });
}
Array& Array::Push(const Array& a) {
  return PushWith([&](Doc& d, std::string_view k) { d.Append(k, a); });
}

// The reference points into this Array and is good only as long as the Array is.
const Doc& Array::AsDoc() const { return doc_; }

// ---------------------------------------------------------------------------------------
// Elem

std::string_view Elem::Key() const { return {bson_iter_key(iter(it_)), bson_iter_key_len(iter(it_))}; }

BType Elem::Type() const {
  switch (bson_iter_type(iter(it_))) {
    case BSON_TYPE_DOUBLE:
      return BType::kDouble;
    case BSON_TYPE_UTF8:
      return BType::kString;
    case BSON_TYPE_DOCUMENT:
      return BType::kDocument;
    case BSON_TYPE_ARRAY:
      return BType::kArray;
    case BSON_TYPE_BINARY:
      return BType::kBinary;
    case BSON_TYPE_OID:
      return BType::kObjectID;
    case BSON_TYPE_BOOL:
      return BType::kBool;
    case BSON_TYPE_DATE_TIME:
      return BType::kDate;
    case BSON_TYPE_NULL:
      return BType::kNull;
    case BSON_TYPE_INT32:
      return BType::kInt32;
    case BSON_TYPE_INT64:
      return BType::kInt64;
    default:
      // Regexes, timestamps, decimals and the remaining types share kOther; TypeName still tells
      // them apart for error texts.
      return BType::kOther;
  }
}

// The names are string literals, so the view outlives the element, unlike Key() and AsString(),
// which point into the document's own bytes.
std::string_view Elem::TypeName() const {
  switch (bson_iter_type(iter(it_))) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MINKEY:
      return "min key";
    case BSON_TYPE_MAXKEY:
      return "max key";
    default:
      return "unknown";
  }
}

// The plain accessors do not convert between types. On an element of another type libbson gives
// false or 0, so check Type() first where a real zero must be told from a mismatch.
bool Elem::AsBool() const { return bson_iter_bool(iter(it_)); }
int32_t Elem::AsInt32() const { return bson_iter_int32(iter(it_)); }
int64_t Elem::AsInt64() const {
  // libbson's int64 reader gives 0 for an int32 element, so a stored int32 of 5 would read as 0
  // without this branch.
  return BSON_ITER_HOLDS_INT32(iter(it_)) ? bson_iter_int32(iter(it_)) : bson_iter_int64(iter(it_));
}
double Elem::AsDouble() const { return bson_iter_double(iter(it_)); }

std::string_view Elem::AsString() const {
  uint32_t len = 0;
  // The length comes from the element, so a NUL inside the text does not cut it short. An element
  // that is not a string gives an empty view.
  const char* s = bson_iter_utf8(iter(it_), &len);
  return s ? std::string_view(s, len) : std::string_view();
}

json::ObjectID Elem::AsObjectID() const {
  json::ObjectID id;
  // The pointer is null unless the element is an object id; the result is then a default ObjectID.
  if (const bson_oid_t* oid = bson_iter_oid(iter(it_))) std::memcpy(id.bytes.data(), oid->bytes, id.bytes.size());
  return id;
}

// This is the raw stored number, with the zero time still as its large negative value; ToValue
// passes it through TimeFromDateMillis.
int64_t Elem::AsDateMillis() const { return bson_iter_date_time(iter(it_)); }

Doc Elem::AsDoc() const {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  // These give no result: data stays null unless the element holds that kind.
  if (BSON_ITER_HOLDS_DOCUMENT(iter(it_))) {
    bson_iter_document(iter(it_), &len, &data);  // void: data is checked below
  } else if (BSON_ITER_HOLDS_ARRAY(iter(it_))) {
    bson_iter_array(iter(it_), &len, &data);  // void: data is checked below
  }
  Doc d;
  if (data) {
    bson_t view;
    // The view only borrows the parent's bytes and needs no destroy. Concatenating it into d
    // copies them, so the result outlives the element and its document. A scalar element skips
    // this and gives an empty Doc.
    if (!bson_init_static(&view, data, len) || !bson_concat(static_cast<bson_t*>(d.raw()), &view)) {
      d.fail(Error("mongo: cannot copy a sub-document", kUnbuilt));
    }
  }
  return d;
}

Status Elem::ForEachChild(const std::function<Status(const Elem&)>& fn) const {
  bson_iter_t child;
  // An element that is neither a document nor an array has no children, so this counts as success
  // without a call to fn.
  if (!bson_iter_recurse(iter(it_), &child)) return {};
  return walk(child, fn);
}

json::Value Elem::ToValue() const {
  switch (Type()) {
    case BType::kDouble:
      return json::Value(AsDouble());
    case BType::kString:
      return json::Value(std::string(AsString()));
    case BType::kObjectID:
      return json::Value(AsObjectID().Hex());
    case BType::kBool:
      return json::Value(AsBool());
    case BType::kDate:
      return json::Value(detail::TimeFromDateMillis(AsDateMillis()));
    case BType::kNull:
      return json::Value(nullptr);
    case BType::kInt32:
    case BType::kInt64:
      return json::Value(AsInt64());
    case BType::kDocument: {
      json::Object obj;
      (void)ForEachChild([&](const Elem& e) -> Status {
        obj[std::string(e.Key())] = e.ToValue();
        // The callback succeeds on every child, so the walk has no error to report and its Status
        // is dropped above.
        return {};
      });
      return json::Value(std::move(obj));
    }
    case BType::kArray: {
      json::Array arr;
      (void)ForEachChild([&](const Elem& e) -> Status {
        arr.push_back(e.ToValue());
        return {};
      });
      return json::Value(std::move(arr));
    }
    // Binary elements land here too, since Type() names them but no case above handles them. The
    // value is wrapped in a one-field document because libbson prints whole documents, not single
    // values.
    default: {
      // Other types keep their extended JSON form as text.
      bson_t wrap = BSON_INITIALIZER;
      // An element of a document always fits a document of its own; should it not, it reads
      // as null rather than as the text of an empty wrapper.
      if (!bson_append_value(&wrap, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(iter(it_))))) {
        bson_destroy(&wrap);
        return json::Value(nullptr);
      }
      // The text is that of the wrapper, key included: a min key reads as { "v" : { "$minKey" : 1
      // } }.
      std::string text = takeJSON(bson_as_relaxed_extended_json(&wrap, nullptr));
      bson_destroy(&wrap);
      return json::Value(std::move(text));
    }
  }
}

namespace detail {

// The path is the dotted one from JoinPath: a string found at user.age gives "error decoding key
// user.age: cannot decode string into a" and then the target.
Error DecodeError(const std::string& path, const Elem& e, const std::string& target) {
  return Error("error decoding key " + path + ": cannot decode " + std::string(e.TypeName()) + " into a " + target);
}

// An empty path means the top level, so no leading dot is written: "" and "user" give "user", then
// "user" and "age" give "user.age".
std::string JoinPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

json::Time TimeFromDateMillis(int64_t ms) {
  // Only the exact number counts as unset; a date one millisecond later is converted like any
  // other.
  if (ms == kZeroTimeMillis) return json::Time();
  return json::Time::FromUnixMillis(ms);
}

}  // namespace detail

}  // namespace fv::mongo
