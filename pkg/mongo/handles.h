#pragma once

// The layer's own RAII over the C handles: one noexcept deleter and one unique_ptr alias per
// handle type. Only pkg/mongo's .cpp files include this.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>

namespace fv::mongo {

// bson_t carries an alignment attribute that a template argument would drop (and warn
// about), so its unique_ptr names an opaque element type and bson_t* as its pointer.
struct BsonHandle;
struct BsonDeleter {
  using pointer = bson_t*;
  void operator()(bson_t* b) const noexcept { bson_destroy(b); }
};
struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* o) const noexcept { mongoc_find_and_modify_opts_destroy(o); }
};
struct BsonCharDeleter {
  void operator()(char* s) const noexcept { bson_free(s); }
};

using BsonPtr = std::unique_ptr<BsonHandle, BsonDeleter>;
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using FindAndModifyOptsPtr = std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter>;
using BsonCharPtr = std::unique_ptr<char, BsonCharDeleter>;

// A reply document on the stack, destroyed on every way out. The driver initialises it
// even on failure, so destroying it is always right.
class Reply {
 public:
  Reply() = default;
  ~Reply() { bson_destroy(&b_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &b_; }

 private:
  bson_t b_ = BSON_INITIALIZER;
};

}  // namespace fv::mongo
