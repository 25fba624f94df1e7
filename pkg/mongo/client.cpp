// Client (the driver's thread-safe pool), Collection operations and Global.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <cstring>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/mongo/handles.h"
#include "pkg/mongo/mongo.h"

namespace fv::mongo {

namespace {

constexpr const char* kDisconnected = "client is disconnected";

bool isDuplicateKey(const bson_error_t& err) {
  if (err.code == 11000 || err.code == 11001 || err.code == 12582) return true;
  return std::strncmp(err.message, "E11000", 6) == 0;
}

Error driverError(const bson_error_t& err) {
  if (isDuplicateKey(err)) return Error(err.message, kDuplicateKey);
  return Error(err.message);
}

const bson_t* B(const Doc& d) { return static_cast<const bson_t*>(d.raw()); }

Result<Doc> copyOf(const bson_t* b) {
  Doc d;
  if (!bson_concat(static_cast<bson_t*>(d.raw()), b)) return Error("mongo: cannot copy a result document");
  return d;
}

// whole refuses the operation when one of its documents was not built in full: a filter that
// lost a condition would match more than its caller asked for, so it is never sent.
Status whole(std::initializer_list<const Doc*> docs) {
  for (const Doc* d : docs) {
    if (auto st = d->Built(); !st) return st;
  }
  return {};
}

int64_t replyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

// Tasks of runWithin still using the driver; mongoc_cleanup must not run under them.
std::atomic<int> running{0};

// TimedCalls keeps the threads of the calls that have a limit (a ping at start-up, the close
// at exit). At exit the ended ones are joined and one still inside the driver (a close whose
// server does not answer) is waited for a second at most, then left to end with the process.
class TimedCalls {
 public:
  static TimedCalls& Get() {
    static TimedCalls calls;
    return calls;
  }
  // Start runs fn on a thread of its own; false when no thread can be had.
  bool Start(std::function<void()> fn) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    try {
      threads_.reserve(threads_.size() + 1);  // so that keeping the thread cannot fail
      threads_.push_back({std::thread([fn = std::move(fn), ended] {
                            fn();
                            *ended = true;
                          }),
                          ended});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  ~TimedCalls() {
    std::lock_guard lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& c : threads_) {
      while (!*c.ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (*c.ended) {
        c.thread.join();
      } else {
        // Left alone on purpose: still inside the driver as the process ends.
        static auto* const stuck = new std::vector<std::thread>();
        stuck->push_back(std::move(c.thread));
      }
    }
  }

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Call> threads_;
};

// runWithin runs fn on a thread of its own and waits at most limit; a late fn finishes on its
// own (it holds what it needs), and the caller gets a time-out error.
Status runWithin(std::chrono::milliseconds limit, std::function<Status()> fn) {
  auto task = std::make_shared<std::packaged_task<Status()>>(std::move(fn));
  auto done = task->get_future();
  ++running;
  std::function<void()> call = [task]() mutable {
    (*task)();
    task.reset();  // what fn held (maybe the last hold on a pool) goes before the count drops
    --running;
  };
  // With no thread to be had the call runs here, without its limit.
  if (!TimedCalls::Get().Start(call)) call();
  call = nullptr;
  if (done.wait_for(limit) != std::future_status::ready) return Error("context deadline exceeded", kTimeout);
  return done.get();
}

}  // namespace

struct Client::Impl {
  // Operations hold the lock shared while they use the pool; Close holds it alone.
  std::shared_mutex mu;
  PoolPtr pool;
};

namespace {

// Pooled is a client popped from the pool for one operation, pushed back on every way out.
class Pooled {
 public:
  explicit Pooled(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~Pooled() {
    if (client_) mongoc_client_pool_push(pool_, client_);
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// withCollection runs fn(collection) with a pooled client, or fails when the pool is closed.
template <class ImplT, class F>
auto withCollection(ImplT& impl, const std::string& db, const std::string& name, F&& fn)
    -> decltype(fn(static_cast<mongoc_collection_t*>(nullptr))) {
  std::shared_lock lock(impl.mu);
  if (!impl.pool) return Error(kDisconnected);
  Pooled client(impl.pool.get());
  CollectionPtr coll(mongoc_client_get_collection(client.get(), db.c_str(), name.c_str()));
  return fn(coll.get());
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Connect(const std::string& uri) {
  return Connect(uri, std::chrono::milliseconds::zero());
}

Result<std::shared_ptr<Client>> Client::Connect(const std::string& uri, std::chrono::milliseconds selectionLimit) {
  bson_error_t err;
  UriPtr parsed(mongoc_uri_new_with_error(uri.c_str(), &err));
  if (!parsed) return Error(err.message);
  if (selectionLimit.count() > 0) {
    const int32_t limit = static_cast<int32_t>(std::min<int64_t>(selectionLimit.count(), INT32_MAX));
    const bool given = mongoc_uri_has_option(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS);
    if (!given || mongoc_uri_get_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0) > limit) {
      if (!mongoc_uri_set_option_as_int32(parsed.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, limit)) {
        return Error("mongo: cannot set the server selection limit");
      }
    }
  }
  PoolPtr pool(mongoc_client_pool_new_with_error(parsed.get(), &err));
  if (!pool) return Error(err.message);
  // The error codes the duplicate-key test reads are those of version 2.
  if (!mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2)) {
    return Error("mongo: cannot set the error API of the client pool");
  }
  std::shared_ptr<Client> c(new Client());  // the constructor is private: no make_shared
  c->impl_ = std::make_shared<Impl>();
  c->impl_->pool = std::move(pool);
  return c;
}

Client::~Client() = default;

Status Client::Ping(std::chrono::milliseconds limit) {
  auto impl = impl_;
  return runWithin(limit, [impl]() -> Status {
    std::shared_lock lock(impl->mu);
    if (!impl->pool) return Error(kDisconnected);
    Pooled client(impl->pool.get());
    Doc cmd;
    cmd.Append("ping", 1);
    if (auto st = cmd.Built(); !st) return st;
    Reply reply;
    bson_error_t err;
    if (!mongoc_client_command_simple(client.get(), "admin", B(cmd), nullptr, reply.get(), &err)) {
      return driverError(err);
    }
    return {};
  });
}

Database Client::DB(const std::string& name) { return Database(shared_from_this(), name); }

Status Client::Close(std::chrono::milliseconds limit) {
  auto impl = impl_;
  return runWithin(limit, [impl]() -> Status {
    std::unique_lock lock(impl->mu);
    impl->pool.reset();  // ends the sessions and closes every connection
    return {};
  });
}

void* Client::pool() { return impl_->pool.get(); }

// ---------------------------------------------------------------------------------------
// Collection

Collection::Collection(std::shared_ptr<Client> client, std::string db, std::string name)
    : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)) {}

Result<Doc> Collection::FindOne(const Doc& filter) const {
  if (auto st = whole({&filter}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Result<Doc> {
    Doc opts;
    opts.Append("limit", int64_t{1}).Append("singleBatch", true);
    if (auto st = opts.Built(); !st) return st.error();
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, B(filter), B(opts), nullptr));
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(cursor.get(), &doc)) return copyOf(doc);
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return driverError(err);
    return Error("mongo: no documents in result", kNoDocument);
  });
}

Result<std::vector<Doc>> Collection::Find(const Doc& filter) const {
  if (auto st = whole({&filter}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Result<std::vector<Doc>> {
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, B(filter), nullptr, nullptr));
    std::vector<Doc> out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      auto copy = copyOf(doc);
      if (!copy) return copy.error();
      out.push_back(std::move(copy).value());
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.get(), &err)) return driverError(err);
    return out;
  });
}

Status Collection::InsertOne(const Doc& doc) const {
  if (auto st = whole({&doc}); !st) return st;
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Status {
    Reply reply;
    bson_error_t err;
    if (!mongoc_collection_insert_one(coll, B(doc), nullptr, reply.get(), &err)) return driverError(err);
    return {};
  });
}

Result<UpdateResult> Collection::UpdateOne(const Doc& filter, const Doc& update, bool upsert) const {
  if (auto st = whole({&filter, &update}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Result<UpdateResult> {
    Doc opts;
    opts.Append("upsert", upsert);
    if (auto st = opts.Built(); !st) return st.error();
    Reply reply;
    bson_error_t err;
    if (!mongoc_collection_update_one(coll, B(filter), B(update), B(opts), reply.get(), &err)) {
      return driverError(err);
    }
    UpdateResult res;
    res.matched = replyInt(reply.get(), "matchedCount");
    res.modified = replyInt(reply.get(), "modifiedCount");
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply.get(), "upsertedId")) {
      if (BSON_ITER_HOLDS_OID(&it)) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        res.upsertedID = std::string(hex);
      } else if (BSON_ITER_HOLDS_UTF8(&it)) {
        res.upsertedID = std::string(bson_iter_utf8(&it, nullptr));
      } else {
        std::string text;  // another _id type: its JSON form
        Elem(&it).ToValue().Encode(text);
        res.upsertedID = std::move(text);
      }
    }
    return res;
  });
}

namespace {

Result<int64_t> deleteWith(bool (*op)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*),
                           mongoc_collection_t* coll, const Doc& filter) {
  Reply reply;
  bson_error_t err;
  if (!op(coll, B(filter), nullptr, reply.get(), &err)) return driverError(err);
  return replyInt(reply.get(), "deletedCount");
}

}  // namespace

Result<int64_t> Collection::DeleteOne(const Doc& filter) const {
  if (auto st = whole({&filter}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) {
    return deleteWith(mongoc_collection_delete_one, coll, filter);
  });
}

Result<int64_t> Collection::DeleteMany(const Doc& filter) const {
  if (auto st = whole({&filter}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) {
    return deleteWith(mongoc_collection_delete_many, coll, filter);
  });
}

namespace {

Result<Doc> findAndModify(mongoc_collection_t* coll, const Doc& filter, mongoc_find_and_modify_opts_t* opts) {
  Reply reply;
  bson_error_t err;
  if (!mongoc_collection_find_and_modify_with_opts(coll, B(filter), opts, reply.get(), &err)) return driverError(err);
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "value") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    Doc found = Elem(&it).AsDoc();
    if (auto st = found.Built(); !st) return st.error();
    return found;
  }
  return Error("mongo: no documents in result", kNoDocument);
}

}  // namespace

Result<Doc> Collection::FindOneAndUpdate(const Doc& filter, const Doc& update, bool returnNew, bool upsert) const {
  if (auto st = whole({&filter, &update}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Result<Doc> {
    FindAndModifyOptsPtr opts(mongoc_find_and_modify_opts_new());
    int flags = MONGOC_FIND_AND_MODIFY_NONE;
    if (returnNew) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
    if (upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
    if (!mongoc_find_and_modify_opts_set_update(opts.get(), B(update)) ||
        !mongoc_find_and_modify_opts_set_flags(opts.get(), static_cast<mongoc_find_and_modify_flags_t>(flags))) {
      return Error("mongo: cannot set the options of find-and-modify");
    }
    return findAndModify(coll, filter, opts.get());
  });
}

Result<Doc> Collection::FindOneAndDelete(const Doc& filter) const {
  if (auto st = whole({&filter}); !st) return st.error();
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Result<Doc> {
    FindAndModifyOptsPtr opts(mongoc_find_and_modify_opts_new());
    if (!mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_REMOVE)) {
      return Error("mongo: cannot set the options of find-and-modify");
    }
    return findAndModify(coll, filter, opts.get());
  });
}

Status Collection::CreateIndex(const Doc& keys, bool unique, const std::string& name) const {
  if (auto st = whole({&keys}); !st) return st;
  if (!client_) return Error(kDisconnected);
  return withCollection(*client_->impl_, db_, name_, [&](mongoc_collection_t* coll) -> Status {
    std::string indexName = name;
    if (indexName.empty()) {
      BsonCharPtr generated(mongoc_collection_keys_to_index_string(B(keys)));
      if (!generated) return Error("invalid index keys");
      indexName = generated.get();
    }
    Doc index;
    index.Append("key", keys).Append("name", indexName);
    if (unique) index.Append("unique", true);
    Doc cmd;
    cmd.Append("createIndexes", name_).Append("indexes", Array().Push(index));
    if (auto st = cmd.Built(); !st) return st;
    Reply reply;
    bson_error_t err;
    if (!mongoc_collection_write_command_with_opts(coll, B(cmd), nullptr, reply.get(), &err)) return driverError(err);
    return {};
  });
}

// ---------------------------------------------------------------------------------------
// Global

namespace {
// The driver's own log lines would interleave with the server's output; failures reach the
// callers as error values instead.
void quietLog(mongoc_log_level_t, const char*, const char*, void*) {}
}  // namespace

Global::Global() {
  mongoc_init();
  mongoc_log_set_handler(quietLog, nullptr);
}

Global::~Global() {
  // A close that overran its limit may still be inside the driver; the process is ending,
  // so leave the driver's global state to the system then.
  if (running.load() == 0) mongoc_cleanup();
}

}  // namespace fv::mongo
