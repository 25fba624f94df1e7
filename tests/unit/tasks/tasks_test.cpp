#include "pkg/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/run.h"

namespace fv::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// until suspends the caller (without a thread) until done holds.
async::Task<void> until(const std::atomic<bool>& done) {
  asio::steady_timer t(co_await async::kCurrentExecutor);
  while (!done) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Coroutine lambdas invoked at once would outlive their captures, so the tasks are functions.
async::Task<void> waitThenNote(const std::atomic<bool>& release, std::vector<std::string>& trace, std::string note) {
  co_await until(release);
  trace.push_back(std::move(note));
}

async::Task<void> note(std::vector<std::string>& trace, std::string what) {
  trace.push_back(std::move(what));
  co_return;
}

async::Task<void> fail() {
  throw std::runtime_error("boom");
  co_return;
}

async::Task<void> waitThenSet(const std::atomic<bool>& release, std::atomic<bool>& flag) {
  co_await until(release);
  flag = true;
}

async::Task<void> waitThenCount(const std::atomic<bool>& release, std::atomic<int>& count) {
  co_await until(release);
  ++count;
}

async::Task<void> setThenNote(std::atomic<bool>& flag, std::vector<std::string>& trace, std::string what) {
  flag = true;
  trace.push_back(std::move(what));
  co_return;
}

TEST(Runner, TasksRunApartFromTheirCallerAndAreCounted) {
  Runner runner;
  std::atomic<bool> release{false};
  std::vector<std::string> trace;
  async::RunSync([&]() -> async::Task<void> {
    auto ex = co_await async::kCurrentExecutor;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(runner.Spawn(ex, waitThenNote(release, trace, "task" + std::to_string(i))));
    }
    // The caller goes on while its tasks wait, on the same thread.
    trace.push_back("caller");
    EXPECT_EQ(runner.Running(), 3u);
    release = true;
  }());
  // RunSync ran the loop until the spawned tasks ended too.
  EXPECT_EQ(trace, (std::vector<std::string>{"caller", "task0", "task1", "task2"}));
  EXPECT_EQ(runner.Running(), 0u);
  runner.Wait();
}

TEST(Runner, AFailingTaskIsLoggedAndStillEnds) {
  Runner runner;
  std::vector<std::string> trace;
  async::RunSync([&]() -> async::Task<void> {
    auto ex = co_await async::kCurrentExecutor;
    runner.Spawn(ex, fail());
    runner.Spawn(ex, note(trace, "after"));
  }());
  EXPECT_EQ(trace, std::vector<std::string>{"after"});
  EXPECT_EQ(runner.Running(), 0u);
}

// The destructor waits for running tasks at most the exit limit, then refuses nothing more
// and returns; the task goes on on its loop.
TEST(Runner, DestructorWaitsAtMostTheExitLimit) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  {
    Runner runner(50ms);
    ASSERT_TRUE(runner.Spawn(ioc.get_executor(), waitThenSet(release, ended)));
    EXPECT_EQ(runner.Running(), 1u);
  }
  EXPECT_FALSE(ended.load());
  release = true;
  work.reset();
  loop.join();
  EXPECT_TRUE(ended.load());
}

TEST(Runner, WaitReturnsOnceTasksOnAnotherLoopEnd) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  Runner runner;
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 10; ++i) {
    runner.Spawn(ioc.get_executor(), waitThenCount(release, done));
  }
  release = true;
  runner.Wait();
  EXPECT_EQ(done.load(), 10);
  work.reset();
  loop.join();
}

TEST(Group, WaitResumesOnceEveryTaskEndedFailuresIncluded) {
  std::vector<std::string> trace;
  async::RunSync([&]() -> async::Task<void> {
    Group group(co_await async::kCurrentExecutor);
    std::atomic<bool> secondStarted{false};
    // The first waits for the second: the tasks run side by side, not one after another.
    group.Spawn(waitThenNote(secondStarted, trace, "first"));
    group.Spawn(setThenNote(secondStarted, trace, "second"));
    group.Spawn(fail());
    co_await group.Wait();
    trace.push_back("waited");
    // Waiting on a group with nothing left returns at once.
    co_await group.Wait();
  }());
  EXPECT_EQ(trace, (std::vector<std::string>{"second", "first", "waited"}));
}

}  // namespace
}  // namespace fv::tasks
