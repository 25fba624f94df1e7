#include "pkg/http/pool.h"

namespace fv::http {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (auto& [id, t] : workers_) all.push_back(std::move(t));
    workers_.clear();
    reapLocked(all);
  }
  for (auto& t : all) t.join();
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Idle workers beyond the tasks already queued can take this one.
    bool haveIdle = idle_ > static_cast<int>(tasks_.size());
    tasks_.push_back(std::move(task));
    if (haveIdle) {
      cv_.notify_one();
    } else {
      std::thread t([this] { work(); });
      auto id = t.get_id();
      workers_.emplace(id, std::move(t));
    }
    reapLocked(done);
  }
  for (auto& t : done) t.join();
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(workers_.size());
}

int WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke || (stopping_ && tasks_.empty())) break;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
  // Hand our own thread object over to be joined by the next Submit or the destructor.
  auto it = workers_.find(std::this_thread::get_id());
  if (it != workers_.end()) {
    exited_.push_back(std::move(it->second));
    workers_.erase(it);
  }
}

}  // namespace fv::http
