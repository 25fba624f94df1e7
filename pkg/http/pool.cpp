#include "pkg/http/pool.h"

#include <malloc.h>

#include <algorithm>

namespace fv::http {

bool LimitAllocatorArenas() { return mallopt(M_ARENA_MAX, kAllocatorArenas) == 1; }

bool ReleaseFreeMemory() { return malloc_trim(0) == 1; }

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, std::function<void()> threadStart,
                       std::function<void()> onQuiet)
    : idleLimit_(idleLimit), threadStart_(std::move(threadStart)), onQuiet_(std::move(onQuiet)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.notify_one();
  }
  // Workers finish their task and end; one still being registered by a Submit shows up in
  // workers_ once that Submit is done.
  while (true) {
    std::vector<std::unique_ptr<Worker>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty() && live_ == 0) break;
      all = std::move(workers_);
      workers_.clear();
      exited_.clear();
    }
    if (all.empty()) std::this_thread::yield();
    for (auto& w : all) w->thread.join();
  }
}

void WorkerPool::reapLocked(std::vector<std::unique_ptr<Worker>>& out) {
  // Only registered workers can be joined; one that ended before Submit registered it
  // stays listed until the next call.
  auto keep = exited_.begin();
  for (Worker* w : exited_) {
    auto it = std::find_if(workers_.begin(), workers_.end(), [w](const auto& p) { return p.get() == w; });
    if (it == workers_.end() || !w->registered) {
      *keep++ = w;
      continue;
    }
    out.push_back(std::move(*it));
    *it = std::move(workers_.back());
    workers_.pop_back();
  }
  exited_.erase(keep, exited_.end());
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    reapLocked(done);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      lock.unlock();
      w->cv.notify_one();
      for (auto& d : done) d->thread.join();
      return;
    }
    ++live_;
  }
  for (auto& d : done) d->thread.join();

  // A new worker; the thread is started outside the lock, so a growing pool holds up no
  // other hand-off.
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  std::thread t([this, raw, first = std::move(task)]() mutable { work(raw, std::move(first)); });
  std::lock_guard<std::mutex> lock(mu_);
  raw->thread = std::move(t);
  raw->registered = true;
  workers_.push_back(std::move(w));
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

int WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(idle_.size());
}

void WorkerPool::work(Worker* self, std::function<void()> first) {
  if (threadStart_) threadStart_();
  std::function<void()> task = std::move(first);
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  while (true) {
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
    if (!self->task && !stopping_) {
      idle_.push_back(self);
      self->cv.wait_for(lock, idleLimit_, [&] { return self->task || stopping_; });
      if (!self->task) {
        // Timed out or stopping: nobody took us off the idle list, so we do.
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end()) idle_.erase(it);
      }
    }
    if (!self->task) break;
    task = std::move(self->task);
    self->task = nullptr;
    lock.unlock();
  }
  // The last idle worker of a wave joins the others, which ends their stacks (else they wait
  // for the next Submit), and hands back what their threads freed. This runs before the
  // worker is listed as ended, so that no Submit waits on it to join.
  if (!stopping_ && idle_.empty()) {
    std::vector<std::unique_ptr<Worker>> done;
    reapLocked(done);
    lock.unlock();
    for (auto& d : done) d->thread.join();
    done.clear();
    if (onQuiet_) onQuiet_();
    lock.lock();
  }
  --live_;
  exited_.push_back(self);
}

}  // namespace fv::http
