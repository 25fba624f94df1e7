#pragma once

// Background work with an owner. main makes one Runner and hands it to the services that
// start work a request does not wait for (a letter, a forward to another service); a caller
// that waits for its own tasks groups them in a Group. Tasks are coroutines on the event loop
// of whoever starts them, so a task that waits on an outside service holds no thread.

#include <chrono>
#include <cstddef>
#include <memory>

#include "pkg/async/async.h"

namespace fv::tasks {

namespace internal {
struct RunnerState;  // what a Runner shares with its tasks
}  // namespace internal

// kExitLimit is how long a Runner's destructor waits for running tasks before it leaves them:
// long enough for a letter or a forward under way, short enough not to hold up an exit.
inline constexpr std::chrono::milliseconds kExitLimit{5000};

// Runner starts tasks apart from their callers and counts them until they end. Safe for
// concurrent use.
class Runner {
 public:
  explicit Runner(std::chrono::milliseconds exitLimit = kExitLimit);
  // The destructor refuses new tasks and waits at most the exit limit for the running ones;
  // one still running then goes on without an owner, as long as its loop runs.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Spawn starts task on ex; the caller goes on at once. False, with task not started, when
  // the runner is stopping. An exception that escapes the task is caught and logged.
  bool Spawn(const async::Executor& ex, async::Task<void> task);

  // Wait returns once no task is running (at once when none is). Never call it on the loop
  // the tasks run on.
  void Wait();

  // Running gives the number of tasks started and not yet ended.
  size_t Running() const;

  // Stopping tells a long task that the runner is being destroyed and it should end soon.
  bool Stopping() const;

 private:
  std::shared_ptr<internal::RunnerState> state_;  // shared with the tasks, which may outlive the runner
  std::chrono::milliseconds exitLimit_;
};

// Group is tasks of one caller, started apart from each other and awaited together. Used on
// one event loop.
class Group {
 public:
  explicit Group(const async::Executor& ex);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Spawn starts task on the group's loop. An exception that escapes it is caught and logged.
  void Spawn(async::Task<void> task);
  // Wait resumes the caller once every task of the group has ended. The group must outlive
  // its tasks: await Wait before it goes.
  async::Task<void> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fv::tasks
