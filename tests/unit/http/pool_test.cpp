#include "pkg/http/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace fv::http {
namespace {

// Waits for a condition without asserting how long it takes; gives up after a minute so a
// broken pool fails instead of hanging.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// holdWorkers submits n tasks that each hold a worker until released is ready, and waits
// until all of them run.
bool holdWorkers(WorkerPool& pool, int n, const std::shared_future<void>& released) {
  std::atomic<int> started{0};  // only touched before a task waits
  for (int i = 0; i < n; ++i) {
    pool.Submit([&started, released] {
      ++started;
      released.wait();
    });
  }
  return eventually([&] { return started.load() == n; });
}

TEST(WorkerPool, GrowsForBlockedTasksAndReusesIdleWorkers) {
  WorkerPool pool(std::chrono::minutes(5));
  constexpr int kBlocked = 40;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; ++i) {
    pool.Submit([&started, released] {
      ++started;
      released.wait();
    });
  }
  // Every task runs at once: none waits for another to finish.
  ASSERT_TRUE(eventually([&] { return started.load() == kBlocked; }));
  EXPECT_EQ(pool.Threads(), kBlocked);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == kBlocked; }));

  // Idle workers take new tasks; no thread is added.
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.Submit([&ran] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 10; }));
  EXPECT_EQ(pool.Threads(), kBlocked);
}

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) pool.Submit([&ran] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  // A later task still runs on a fresh worker.
  pool.Submit([&ran] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran.load() == 6; }));
}

TEST(WorkerPool, SurplusWorkersEndWhileATrickleGoesOn) {
  // After a burst, one task at a time: the most recently idle worker takes each, so the
  // others stay idle long enough to end instead of being woken in turn forever.
  WorkerPool pool(std::chrono::milliseconds(200));
  constexpr int kBurst = 10;
  std::promise<void> release;
  ASSERT_TRUE(holdWorkers(pool, kBurst, release.get_future().share()));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == kBurst; }));
  std::atomic<int> ran{0};
  bool shrank = eventually([&] {
    int before = ran.load();
    pool.Submit([&ran] { ++ran; });
    eventually([&] { return ran.load() > before; });
    return pool.Threads() <= 2;
  });
  EXPECT_TRUE(shrank) << pool.Threads() << " workers left";
}

// The quiet hook (the memory release) runs once when a burst's workers have all ended, not
// once per worker, and again after the next burst.
TEST(WorkerPool, QuietHookOncePerBurst) {
  std::mutex mu;
  std::condition_variable cv;
  int quiet = 0;
  WorkerPool pool(std::chrono::milliseconds(50), nullptr, [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++quiet;
    cv.notify_all();
  });
  for (int burst = 1; burst <= 2; ++burst) {
    std::promise<void> release;
    ASSERT_TRUE(holdWorkers(pool, 20, release.get_future().share()));
    release.set_value();
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return quiet >= burst; })) << "burst " << burst;
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return pool.Threads() == 0; }));
    lock.lock();
    EXPECT_EQ(quiet, burst) << "burst " << burst;
  }
}

TEST(WorkerPool, DestructorFinishesQueuedTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(std::chrono::minutes(5));
    for (int i = 0; i < 20; ++i) pool.Submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace fv::http
