#include "pkg/tasks/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fv::tasks {
namespace {

using namespace std::chrono_literals;

// Gate holds tasks until it is opened; shared, so a task may outlive the test's scope.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(Runner, CountsTasksAndWaitReturnsAfterAllRan) {
  Runner runner;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner.Run([gate, &ran] {
      gate->opened.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(runner.Running(), static_cast<size_t>(kTasks));
  EXPECT_EQ(ran.load(), 0);
  gate->open.set_value();
  runner.Wait();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(runner.Running(), 0u);
  runner.Wait();  // nothing running: returns at once
}

TEST(Runner, RefusesPastItsWorkersAndReusesThem) {
  Runner runner(2);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runner.Run([gate, &ran] {
      gate->opened.wait();
      ++ran;
    }));
  bool thirdRan = false;
  EXPECT_FALSE(runner.Run([&thirdRan] { thirdRan = true; })) << "both workers are busy";
  EXPECT_FALSE(runner.Run(nullptr));
  gate->open.set_value();
  runner.Wait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(thirdRan);

  // Later tasks find the workers free again, on the same threads.
  std::vector<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(runner.Run([&] {
      std::lock_guard lock(mu);
      ids.push_back(std::this_thread::get_id());
    })) << i;
    runner.Wait();
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_LE(ids.size(), 2u);
}

TEST(Runner, DestructorLetsRunningTasksFinish) {
  std::atomic<bool> finished{false};
  std::atomic<bool> sawStop{false};
  auto started = std::make_shared<Gate>();
  {
    Runner runner;
    ASSERT_TRUE(runner.Run([&finished] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
    // A long task that looks at the stop flag ends when asked to.
    ASSERT_TRUE(runner.Run([&runner, &sawStop, started] {
      started->open.set_value();
      while (!runner.Stopping()) std::this_thread::sleep_for(1ms);
      sawStop = true;
    }));
    started->opened.wait();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(sawStop.load());
}

TEST(Runner, DestructorCutsOffAStuckTaskAfterItsLimit) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<Gate>();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> endedFuture = ended->get_future();
  {
    Runner runner(kMaxWorkers, 100ms);
    ASSERT_TRUE(runner.Run([gate, started, ended] {
      started->open.set_value();
      gate->opened.wait();  // ignores the stop flag
      ended->set_value();
    }));
    started->opened.wait();
    ::testing::internal::CaptureStderr();
  }  // returns although the task still runs
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("1 background task(s) cut off at exit"), std::string::npos);
  EXPECT_EQ(endedFuture.wait_for(0ms), std::future_status::timeout) << "the task was still held";
  gate->open.set_value();  // the cut-off task goes on and ends by itself
  endedFuture.wait();
}

TEST(Runner, ExceptionsAreCaughtAndLogged) {
  Runner runner(1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner.Run([] { throw std::runtime_error("boom"); }));
  runner.Wait();
  ASSERT_TRUE(runner.Run([] { throw 7; }));
  runner.Wait();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("background task failed: boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("background task failed: unknown exception\n"), std::string::npos) << log;
  // The one worker survived both.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.Run([&ran] { ran = true; }));
  runner.Wait();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(runner.Running(), 0u);
}

TEST(Group, WaitsForEveryTaskAlsoThoseTheRunnerRefused) {
  struct Case {
    const char* name;
    size_t workers;  // 0: no runner at all
  };
  for (const Case c : {Case{"room for all", kMaxWorkers}, Case{"one worker, the rest here", 1}, Case{"no runner", 0}}) {
    std::unique_ptr<Runner> runner = c.workers > 0 ? std::make_unique<Runner>(c.workers) : nullptr;
    std::atomic<int> ran{0};
    std::atomic<int> onCaller{0};
    const auto caller = std::this_thread::get_id();
    {
      Group group(runner.get());
      for (int i = 0; i < 6; ++i) {
        group.Run([&] {
          std::this_thread::sleep_for(5ms);
          if (std::this_thread::get_id() == caller) ++onCaller;
          ++ran;
        });
      }
      group.Wait();
      EXPECT_EQ(ran.load(), 6) << c.name;
    }
    if (c.workers == 0) {
      EXPECT_EQ(onCaller.load(), 6) << c.name;
    } else if (c.workers == 1) {
      EXPECT_GE(onCaller.load(), 1) << c.name;
    } else {
      EXPECT_EQ(onCaller.load(), 0) << c.name;
    }
  }
}

TEST(Group, AThrowingTaskStillCountsDown) {
  Runner runner;
  ::testing::internal::CaptureStderr();
  std::atomic<int> ran{0};
  {
    Group group(&runner);
    group.Run([] { throw std::runtime_error("withdrawal failed"); });
    group.Run([&ran] { ++ran; });
  }  // the destructor waits, and must not wait for ever
  runner.Wait();  // the line is written once the task has unwound, after the group's count
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(log.find("background task failed: withdrawal failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace fv::tasks
