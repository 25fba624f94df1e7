#pragma once

// WorkerPool: an elastic pool of threads for request handlers. A task goes to an idle worker
// when there is one, else to a new thread; a worker idle for longer than the idle limit ends.
// Threads therefore exist only for work in flight (and briefly after it).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fv::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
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
  void work();
  void reapLocked(std::vector<std::thread>& out);

  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> exited_;  // ended workers not yet joined
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace fv::http
