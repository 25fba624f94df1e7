#pragma once

// Helpers for tests of work that must outlive a request: Gate holds a stand-in's answers back
// until the test lets them go, and RunCancelled cancels a task the way the server cancels a
// request whose client has gone.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/async/async.h"

namespace fv::testing {

// kGateLimit only ends a broken run; a working one never waits this long.
inline constexpr std::chrono::seconds kGateLimit{10};

class Gate {
 public:
  // Pass is called by the stand-in for each request: it waits until Open.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    most_ = std::max(most_, waiting_);
    cv_.notify_all();
    cv_.wait_for(lock, kGateLimit, [this] { return open_; });
    --waiting_;
    ++passed_;
  }
  // WaitFor returns once n requests wait at the gate together (false when they never do).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGateLimit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Most is how many requests waited at the gate at the same time.
  size_t Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Passed is how many requests have been let through.
  size_t Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0, most_ = 0, passed_ = 0;
  bool open_ = false;
};

// RunCancelled runs task on a loop of its own in this thread. Once ready() (run on another
// thread) has returned, it cancels the task (terminal, as the server does), then runs
// afterCancel on the loop. It gives whether the task ended with operation_aborted; any other
// exception is thrown on.
inline bool RunCancelled(async::Task<void> task, std::function<void()> ready, std::function<void()> afterCancel) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ioc, std::move(task), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  std::thread canceller([&] {
    ready();
    asio::post(ioc, [&] {
      if (!done) signal.emit(asio::cancellation_type::terminal);
      afterCancel();
    });
  });
  ioc.run();
  canceller.join();
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return true;
    throw;
  }
}

}  // namespace fv::testing
