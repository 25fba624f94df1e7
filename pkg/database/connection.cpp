#include "pkg/database/connection.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace fv::database {

namespace {

constexpr std::chrono::milliseconds kConnectLimit{10000};
// The driver's own selection time-out ends a little before the limit, so an unreachable
// server is reported in the driver's words rather than as the limit running out.
constexpr std::chrono::milliseconds kSelectionLimit{9500};
constexpr std::chrono::milliseconds kDisconnectLimit{5000};

// The process's one MongoDB client; start-up sets it before any request runs. It is never
// destroyed at exit: closing a pool whose server does not answer waits for the driver's
// monitor, and a failed start-up must end at once.
struct Module {
  std::mutex mu;
  std::shared_ptr<mongo::Client> client;
};

Module& module() {
  static Module* const m = new Module();
  return *m;
}

}  // namespace

Result<mongo::Database> Connect(const std::string& uri, const std::string& dbName) {
  const auto start = std::chrono::steady_clock::now();
  auto created = mongo::Client::Connect(uri, kSelectionLimit);
  if (!created) return created.error();
  {
    std::lock_guard lock(module().mu);
    module().client = created.value();
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto left = spent < kConnectLimit ? kConnectLimit - spent : std::chrono::milliseconds(1);
  auto pinged = created.value()->Ping(left);
  if (!pinged) return pinged.error();
  return created.value()->DB(dbName);
}

Status Disconnect() {
  std::shared_ptr<mongo::Client> c;
  {
    std::lock_guard lock(module().mu);
    c = std::move(module().client);
    module().client.reset();
  }
  if (!c) return {};
  return c->Close(kDisconnectLimit);
}

}  // namespace fv::database
