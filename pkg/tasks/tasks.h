#pragma once

// Background work with an owner. main makes one Runner and hands it to the services that
// start work a request does not wait for (a letter, a forward to another service); a caller
// that waits for its own tasks groups them in a Group. Nothing runs on a thread that no one
// joins.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace fv::tasks {

namespace internal {
struct RunnerState;  // what a Runner shares with its workers
}  // namespace internal

// kMaxWorkers bounds the threads of one Runner: more tasks at once than this are refused,
// so a stuck outside service cannot pile up threads without end.
inline constexpr size_t kMaxWorkers = 256;
// kExitLimit is how long a Runner's destructor waits for running tasks before it cuts them
// off: long enough for a letter or a forward under way, short enough not to hold up an exit.
inline constexpr std::chrono::milliseconds kExitLimit{5000};

// Runner runs tasks on worker threads that it starts as they are needed (at most
// maxWorkers) and keeps for later tasks. Safe for concurrent use.
class Runner {
 public:
  explicit Runner(size_t maxWorkers = kMaxWorkers, std::chrono::milliseconds exitLimit = kExitLimit);
  // The destructor refuses new tasks, lets the running ones finish for at most the exit
  // limit, joins every worker that has ended and returns; a task still running then is cut
  // off (its thread is left to end with the process).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Run starts fn on a worker. False, with fn not run, when the runner is stopping, every
  // worker is busy and there may be no more, or no thread can be had. An exception that
  // escapes fn is caught and logged.
  bool Run(std::function<void()> fn);

  // Wait returns once no task is running (at once when none is).
  void Wait();

  // Running gives the number of tasks started and not yet ended.
  size_t Running() const;

  // Stopping tells a long task that the runner is being destroyed and it should end soon.
  bool Stopping() const;

 private:
  std::shared_ptr<internal::RunnerState> state_;  // shared with the workers, which may outlive a cut-off
  std::chrono::milliseconds exitLimit_;
};

// Group is the tasks of one caller that it waits for together, each counted until it ends.
class Group {
 public:
  // runner may be null: every task then runs in Run itself.
  explicit Group(Runner* runner);
  // The destructor waits for the group's tasks.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Run starts fn on the runner, or runs it here when the runner refuses it.
  void Run(std::function<void()> fn);
  // Wait returns once every task of the group has ended.
  void Wait();

 private:
  struct Count;
  Runner* runner_;
  std::shared_ptr<Count> count_;
};

}  // namespace fv::tasks
