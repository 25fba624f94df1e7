#include "pkg/tasks/tasks.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/config/log.h"

namespace fv::tasks {

namespace {

// runLogged runs fn; what it throws ends the task, not the process.
void runLogged(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    config::LogPrintf("background task failed: %s", e.what());
  } catch (...) {
    config::Log("background task failed: unknown exception");
  }
}

}  // namespace

namespace internal {

struct RunnerState {
  struct Worker {
    std::thread thread;
    bool ended = false;  // under mu
  };

  mutable std::mutex mu;
  std::condition_variable work;     // a task was queued, or the runner is stopping
  std::condition_variable changed;  // a task or a worker ended
  std::deque<std::function<void()>> queue;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t maxWorkers = 0;
  size_t idle = 0;     // workers free for a task, those still starting included
  size_t running = 0;  // tasks accepted and not yet ended
  size_t ended = 0;    // workers that have ended
  bool stopping = false;
};

}  // namespace internal

using State = internal::RunnerState;

namespace {

// A thread still running cannot be destroyed, and joining it would wait as long as its task
// likes. The threads of tasks cut off at a runner's end are kept here; at exit those that
// have ended since are joined, and the rest end with the process.
class CutOff {
 public:
  static CutOff& Get() {
    static CutOff c;
    return c;
  }
  void Keep(std::thread t, std::shared_ptr<State> s, const State::Worker* w) {
    std::lock_guard lock(mu_);
    kept_.push_back({std::move(t), std::move(s), w});
  }
  ~CutOff() {
    std::lock_guard lock(mu_);
    for (auto& k : kept_) {
      bool ended;
      {
        std::lock_guard stateLock(k.state->mu);
        ended = k.worker->ended;
      }
      if (ended) {
        k.thread.join();
      } else {
        // Left alone on purpose: still running as the process ends.
        static auto* const running = new std::vector<std::thread>();
        running->push_back(std::move(k.thread));
      }
    }
  }

 private:
  struct Kept {
    std::thread thread;
    std::shared_ptr<State> state;
    const State::Worker* worker;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;
};

void work(std::shared_ptr<State> s, State::Worker* self) {
  std::unique_lock lock(s->mu);
  while (true) {
    s->work.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    if (s->queue.empty()) break;  // stopping, and nothing left to start
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    --s->idle;
    lock.unlock();
    runLogged(fn);
    fn = nullptr;  // what the task held goes before it counts as ended
    lock.lock();
    ++s->idle;
    --s->running;
    s->changed.notify_all();
  }
  --s->idle;
  self->ended = true;
  ++s->ended;
  s->changed.notify_all();
}

}  // namespace

Runner::Runner(size_t maxWorkers, std::chrono::milliseconds exitLimit)
    : state_(std::make_shared<State>()), exitLimit_(exitLimit) {
  state_->maxWorkers = maxWorkers;
}

Runner::~Runner() {
  State& s = *state_;
  std::vector<std::thread> ended;
  std::vector<std::pair<std::thread, const State::Worker*>> stuck;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.work.notify_all();
    // Idle workers end at once (and take up what is queued first); only those inside a task
    // get the limit.
    s.changed.wait(lock, [&] { return s.idle == 0; });
    s.changed.wait_for(lock, exitLimit_, [&] { return s.ended == s.workers.size(); });
    for (auto& w : s.workers) {
      if (w->ended) {
        ended.push_back(std::move(w->thread));
      } else {
        stuck.emplace_back(std::move(w->thread), w.get());
      }
    }
  }
  for (auto& t : ended) t.join();
  if (stuck.empty()) return;
  config::LogPrintf("%zu background task(s) cut off at exit", stuck.size());
  for (auto& [t, w] : stuck) CutOff::Get().Keep(std::move(t), state_, w);
}

bool Runner::Run(std::function<void()> fn) {
  if (!fn) return false;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopping) return false;
  try {
    if (s.idle <= s.queue.size()) {
      if (s.workers.size() >= s.maxWorkers) return false;
      s.workers.reserve(s.workers.size() + 1);  // so that keeping the thread cannot fail
      auto w = std::make_unique<State::Worker>();
      w->thread = std::thread(work, state_, w.get());
      ++s.idle;
      s.workers.push_back(std::move(w));
    }
    s.queue.push_back(std::move(fn));
  } catch (const std::system_error&) {
    return false;  // no thread to be had
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++s.running;
  s.work.notify_one();
  return true;
}

void Runner::Wait() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.running == 0; });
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

struct Group::Count {
  std::mutex mu;
  std::condition_variable done;
  size_t pending = 0;
};

Group::Group(Runner* runner) : runner_(runner), count_(std::make_shared<Count>()) {}

Group::~Group() { Wait(); }

void Group::Run(std::function<void()> fn) {
  {
    std::lock_guard lock(count_->mu);
    ++count_->pending;
  }
  // Shared, so that a task the runner refuses is still here to run.
  auto task = std::make_shared<std::function<void()>>([count = count_, fn = std::move(fn)] {
    struct Done {
      Count& c;
      ~Done() {
        std::lock_guard lock(c.mu);
        if (--c.pending == 0) c.done.notify_all();
      }
    } done{*count};
    fn();
  });
  if (runner_ != nullptr && runner_->Run([task] { (*task)(); })) return;
  runLogged(*task);
}

void Group::Wait() {
  std::unique_lock lock(count_->mu);
  count_->done.wait(lock, [&] { return count_->pending == 0; });
}

}  // namespace fv::tasks
