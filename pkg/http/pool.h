#pragma once

// WorkerPool: an elastic pool of threads for request handlers. A task goes to an idle worker
// when there is one, else to a new thread; a worker idle for longer than the idle limit ends.
// Threads therefore exist only for work in flight (and briefly after it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fv::http {

class WorkerPool {
 public:
  // threadStart, when given, runs first on every new worker thread.
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30),
                      std::function<void()> threadStart = nullptr);
  // The destructor lets running tasks finish, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit runs task on a worker thread; it never waits for a free one.
  void Submit(std::function<void()> task);

  // Threads gives the number of live workers; Idle those waiting for a task.
  int Threads() const;
  int Idle() const;

 private:
  // Each worker waits on its own condition variable, so a hand-off wakes exactly the worker
  // that takes the task.
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over while the worker is idle
    std::thread thread;
    bool registered = false;  // thread is set and the worker is in workers_
  };

  void work(Worker* self, std::function<void()> first);
  void reapLocked(std::vector<std::unique_ptr<Worker>>& out);

  const std::chrono::milliseconds idleLimit_;
  const std::function<void()> threadStart_;
  mutable std::mutex mu_;
  // Idle workers, the most recently idle last: it takes the next task, so that surplus
  // workers stay idle long enough to end.
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> exited_;  // ended workers not yet joined
  int live_ = 0;
  bool stopping_ = false;
};

}  // namespace fv::http
