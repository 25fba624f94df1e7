#pragma once

// MongoDB access over the C driver: a thread-safe client pool, a client taken from it per
// operation, owning BSON documents, and the record <-> document mapping through the same
// field tables the JSON layer uses (BSON keys, kBsonOmitEmpty, kNotStored). Nothing above
// this layer sees a bson_t or a mongoc handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/result/result.h"

namespace fv::mongo {

// The kind of Error a find-one gives when nothing matched ("mongo: no documents in result").
inline constexpr Error::Kind kNoDocument = Error::Kind::kNoDocument;
// The kind of Error a write gives on a unique-index violation (E11000).
inline constexpr Error::Kind kDuplicateKey = Error::Kind::kDuplicateKey;
// The kind of Error an operation with a time limit gives when the limit passes first.
inline constexpr Error::Kind kTimeout = Error::Kind::kTimeout;
// The kind of Error an operation gives when one of its documents could not be built whole.
inline constexpr Error::Kind kUnbuilt = Error::Kind::kUnbuilt;

class Array;
class Elem;

// Doc is an owning BSON document. Append keeps the order keys are added in. A value the
// library refuses (a key holding a NUL byte, a document past its size limit) fails the whole
// document: its contents are dropped, later appends do nothing, Built gives the error, and
// every operation that takes it fails with that error without contacting the server.
class Doc {
 public:
  Doc();
  ~Doc();
  Doc(const Doc&);
  Doc& operator=(const Doc&);
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;

  Doc& Append(std::string_view key, std::string_view v);
  Doc& Append(std::string_view key, const char* v) { return Append(key, std::string_view(v)); }
  Doc& Append(std::string_view key, const std::string& v) { return Append(key, std::string_view(v)); }
  Doc& Append(std::string_view key, int64_t v);
  Doc& Append(std::string_view key, int v) { return Append(key, int64_t{v}); }
  Doc& Append(std::string_view key, bool v);
  Doc& Append(std::string_view key, double v);
  Doc& Append(std::string_view key, const json::ObjectID& v);
  Doc& Append(std::string_view key, const json::Time& v);  // a MongoDB date (milliseconds)
  Doc& Append(std::string_view key, const Doc& sub);
  Doc& Append(std::string_view key, const Array& arr);
  // A JSON value: objects as documents, arrays as arrays, numbers as int64 or double, times
  // as dates; an undefined value is written as null.
  Doc& Append(std::string_view key, const json::Value& v);
  Doc& AppendNull(std::string_view key);

  // FromJSON reads (relaxed or canonical) extended JSON; the error is the parser's text.
  static Result<Doc> FromJSON(std::string_view text);

  // Built succeeds when every append went in, else gives the first refused one (kind kUnbuilt).
  Status Built() const;

  bool Has(std::string_view key) const;
  bool Empty() const;
  // Keys gives the top-level keys in document order.
  std::vector<std::string> Keys() const;
  // ForEach calls fn for each top-level element in order and stops at the first failure; a
  // document that was not built whole fails at once.
  Status ForEach(const std::function<Status(const Elem&)>& fn) const;
  // Canonical extended JSON, for logs and tests.
  std::string ToJSON() const;
  // Relaxed extended JSON (plain numbers, ISO dates), for logs and tests.
  std::string ToRelaxedJSON() const;

  // The C handle, for the layer's own code only.
  const void* raw() const;
  void* raw();

 private:
  // added passes on *this when appended is true, else records the refusal of key.
  Doc& added(std::string_view key, bool appended);
  // fail records err as the document's first failure and drops what it holds.
  Doc& fail(const Error& err);
  bool failed() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Array;
  friend class Elem;
};

class Array {
 public:
  Array();
  ~Array();
  Array(const Array&);
  Array(Array&&) noexcept;
  Array& operator=(const Array&);
  Array& operator=(Array&&) noexcept;
  Array& Push(std::string_view v);
  Array& Push(const char* v) { return Push(std::string_view(v)); }
  Array& Push(const std::string& v) { return Push(std::string_view(v)); }
  Array& Push(int64_t v);
  Array& Push(int v) { return Push(int64_t{v}); }
  Array& Push(bool v);
  Array& Push(double v);
  Array& Push(const json::ObjectID& v);
  Array& Push(const json::Time& v);
  Array& Push(const Doc& d);
  Array& Push(const Array& a);
  // PushWith hands fn the underlying document and the next index key, so any Append
  // overload (or a record's mapping) can add the element.
  template <class F>
  Array& PushWith(F&& fn) {
    const std::string key = std::to_string(n_++);
    fn(doc_, std::string_view(key));
    return *this;
  }
  uint32_t Size() const { return n_; }
  const Doc& AsDoc() const;  // arrays are documents with keys "0", "1", ...

 private:
  Doc doc_;
  uint32_t n_ = 0;
};

// The BSON type of an element.
enum class BType {
  kDouble,
  kString,
  kDocument,
  kArray,
  kBinary,
  kObjectID,
  kBool,
  kDate,
  kNull,
  kInt32,
  kInt64,
  kOther,
};

// Elem is a view of one element of a document, valid only inside the ForEach callback that
// hands it out.
class Elem {
 public:
  explicit Elem(const void* iter) : it_(iter) {}
  std::string_view Key() const;
  BType Type() const;
  // TypeName names the BSON type as error texts show it ("32-bit integer", "string").
  std::string_view TypeName() const;

  bool AsBool() const;
  int32_t AsInt32() const;
  int64_t AsInt64() const;  // an int32 or int64 element
  double AsDouble() const;
  std::string_view AsString() const;
  json::ObjectID AsObjectID() const;
  int64_t AsDateMillis() const;
  // ToValue converts any element into a JSON value (object ids as hex text, dates as times).
  json::Value ToValue() const;
  // AsDoc copies a sub-document or an array (as a document keyed "0", "1", ...).
  Doc AsDoc() const;
  // ForEachChild walks the elements of a sub-document or an array.
  Status ForEachChild(const std::function<Status(const Elem&)>& fn) const;

 private:
  const void* it_;  // a bson_iter_t
};

// ToDoc stores a record under its BSON keys (fields marked kNotStored left out, those with
// kBsonOmitEmpty left out when empty). Times as dates, object ids as object ids.
template <class T>
Doc ToDoc(const T& rec);

// FromDoc reads a document into a record (unknown keys ignored; an object id read into a
// text field gives its 24 hex digits). Fails on a value of the wrong BSON type.
template <class T>
Status FromDoc(const Doc& doc, T& rec);

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  std::optional<std::string> upsertedID;  // hex of the new _id when one was upserted
};

class Client;

class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string db, std::string name);

  // FindOne gives the first matching document, or an Error of kind kNoDocument.
  Result<Doc> FindOne(const Doc& filter) const;
  // Find reads every matching document (the cursor is closed before it returns).
  Result<std::vector<Doc>> Find(const Doc& filter) const;
  Status InsertOne(const Doc& doc) const;
  Result<UpdateResult> UpdateOne(const Doc& filter, const Doc& update, bool upsert = false) const;
  Result<int64_t> DeleteOne(const Doc& filter) const;
  Result<int64_t> DeleteMany(const Doc& filter) const;
  // FindOneAndUpdate changes the first matching document in one atomic step and gives it as
  // it was before (or after, with returnNew); nothing matched is an Error of kind kNoDocument.
  Result<Doc> FindOneAndUpdate(const Doc& filter, const Doc& update, bool returnNew = false, bool upsert = false) const;
  // FindOneAndDelete removes the first matching document and gives it, or kNoDocument.
  Result<Doc> FindOneAndDelete(const Doc& filter) const;
  // CreateIndex creates an index on keys (e.g. {userId: 1, mediaId: 1}); the name defaults
  // to the server's form ("userId_1_mediaId_1"). Creating an existing index again is no error.
  Status CreateIndex(const Doc& keys, bool unique, const std::string& name = {}) const;

  // Typed helpers over the field tables.
  template <class T>
  Result<T> FindOneAs(const Doc& filter) const {
    auto d = FindOne(filter);
    if (!d) return d.error();
    T rec{};
    auto st = FromDoc(*d, rec);
    if (!st) return st.error();
    return rec;
  }
  template <class T>
  Result<std::vector<T>> FindAs(const Doc& filter) const {
    auto docs = Find(filter);
    if (!docs) return docs.error();
    std::vector<T> out;
    out.reserve(docs->size());
    for (const auto& d : *docs) {
      T rec{};
      auto st = FromDoc(d, rec);
      if (!st) return st.error();
      out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  std::shared_ptr<Client> client_;
  std::string db_, name_;
};

// Database is the handle services keep: cheap to copy, safe to share between threads.
class Database {
 public:
  Database() = default;
  Database(std::shared_ptr<Client> client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}
  Collection Coll(const std::string& name) const { return Collection(client_, name_, name); }
  const std::string& Name() const { return name_; }
  bool Valid() const { return client_ != nullptr; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

// Client owns the driver's thread-safe client pool. It is always held by a shared_ptr.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connect parses the URI and creates the pool; the error is worded as the driver words it.
  static Result<std::shared_ptr<Client>> Connect(const std::string& uri);
  // Connect with a selection limit: a URI without serverSelectionTimeoutMS (or with a longer
  // one) gets the limit, so an unreachable server is reported within it.
  static Result<std::shared_ptr<Client>> Connect(const std::string& uri, std::chrono::milliseconds selectionLimit);
  ~Client();
  // Ping runs {ping: 1} on the primary within the limit (the driver's error, or "context
  // deadline exceeded" of kind kTimeout when the limit passes first).
  Status Ping(std::chrono::milliseconds limit);
  // DB gives a handle of the named database that shares this client.
  Database DB(const std::string& name);
  // Close shuts the pool down (waits at most limit for the driver to end its sessions).
  // Operations after Close fail with "client is disconnected".
  Status Close(std::chrono::milliseconds limit);

  // The C pool, for the layer's own code only.
  void* pool();

 private:
  Client() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with a Ping or Close still running past its limit
  friend class Collection;
};

// Global owns the driver's process-wide initialisation; main makes one first.
class Global {
 public:
  Global();
  ~Global();
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;
};

}  // namespace fv::mongo

#include "pkg/mongo/records.h"  // ToDoc / FromDoc templates
