/*
 * Starts coroutines with co_spawn and counts them until they end, once with a mutex-guarded count
 * that blocks the waiting thread, and once with a plain count for a single event loop that
 * suspends the waiting coroutine. In both, the count rises before the coroutine is started and
 * falls in its completion handler, after an escaped exception has been logged. The handler holds
 * its own shared_ptr to the state, so a task that ends after its owner still has a count to lower.
 */
#include "pkg/tasks/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "pkg/config/log.h"

namespace fv::tasks {

namespace asio = boost::asio;

namespace {

// logFailure logs what escaped a task; it ends the task, not the process.
void logFailure(std::exception_ptr e) noexcept {
  // co_spawn passes a null exception_ptr when the task ended normally, and rethrowing null is
  // undefined.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    config::LogPrintf("background task failed: %s", ex.what());
  } catch (...) {
    config::Log("background task failed: unknown exception");
  }
}

}  // namespace

namespace internal {

struct RunnerState {
  mutable std::mutex mu;
  std::condition_variable changed;  // a task ended
  size_t running = 0;
  bool stopping = false;
};

}  // namespace internal

Runner::Runner(std::chrono::milliseconds exitLimit)
    : state_(std::make_shared<internal::RunnerState>()), exitLimit_(exitLimit) {}

Runner::~Runner() {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  // wait_for gives up the mutex while it sleeps, which the completion handlers need to lower
  // running. On a timeout the lock is held again, so running can be read for the log.
  if (!s.changed.wait_for(lock, exitLimit_, [&] { return s.running == 0; })) {
    config::LogPrintf("%zu background task(s) still running at exit", s.running);
  }
}

bool Runner::Spawn(const async::Executor& ex, async::Task<void> task) {
  {
    // The test and the increment share one lock, so no task can be added once the destructor has
    // set stopping.
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->running;
  }
  asio::co_spawn(ex, std::move(task), [state = state_](std::exception_ptr e) {
    logFailure(e);
    std::lock_guard lock(state->mu);
    --state->running;
    state->changed.notify_all();
  });
  return true;
}

void Runner::Wait() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->running == 0; });
}

size_t Runner::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

bool Runner::Stopping() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

// ---------------------------------------------------------------------------------------
// Group

struct Group::State {
  explicit State(const async::Executor& ex) : ex(ex), ended(ex) {}
  async::Executor ex;
  asio::steady_timer ended;  // cancelled whenever a task ends, which wakes Wait
  size_t pending = 0;
};

Group::Group(const async::Executor& ex) : state_(std::make_shared<State>(ex)) {}

void Group::Spawn(async::Task<void> task) {
  ++state_->pending;
  asio::co_spawn(state_->ex, std::move(task), [state = state_](std::exception_ptr e) {
    logFailure(e);
    --state->pending;
    state->ended.cancel();
  });
}

async::Task<void> Group::Wait() {
  while (state_->pending > 0) {
    // The far expiry means that in practice only a cancel ends the wait. With three tasks pending,
    // each end wakes the loop, which waits again until the count is 0.
    state_->ended.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    // The cancel arrives as an error code in ec instead of an exception; ec goes unread because
    // pending decides.
    co_await state_->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace fv::tasks
