#pragma once

// WorkerPool: an elastic pool of threads for request handlers. A task goes to an idle worker
// when there is one, else to a new thread; a worker idle for longer than the idle limit ends.
// Threads therefore exist only for work in flight (and briefly after it). When the last idle
// worker of a wave ends, the pool runs its quiet hook, by default ReleaseFreeMemory.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fv::http {

// kAllocatorArenas caps the allocator's arenas (by default eight per core). Each arena keeps
// the top of its heap, up to the trim threshold, and that is out of reach of
// ReleaseFreeMemory: after a burst of 2,000 waiting requests the default's 120 arenas on 15
// cores held 54 MiB, 16 of them 23 MiB, against 17 MiB before the burst. The per-thread
// caches serve most small allocations without taking an arena's lock, so 16 shared arenas
// cost the event loops and workers little waiting.
inline constexpr int kAllocatorArenas = 16;

// LimitAllocatorArenas sets kAllocatorArenas; it holds only for arenas made after it, so main
// calls it before any thread starts. False when the allocator refuses the setting.
bool LimitAllocatorArenas();

// ReleaseFreeMemory hands the allocator's free pages back to the system. After a burst of
// requests each worker thread's allocator arena keeps what it freed, and the allocator
// returns none of it by itself. It cannot fail; it gives whether any pages were returned.
bool ReleaseFreeMemory();

class WorkerPool {
 public:
  // threadStart, when given, runs first on every new worker thread. onQuiet, when given, runs
  // on a worker that ends for idleness and leaves no other worker idle: once after a burst,
  // when its surplus workers are gone, not once per worker.
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30),
                      std::function<void()> threadStart = nullptr,
                      std::function<void()> onQuiet = [] { ReleaseFreeMemory(); });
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
  const std::function<void()> onQuiet_;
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
