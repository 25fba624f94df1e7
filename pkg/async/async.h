#pragma once

// Coroutines for the server's work. A request's handler, the services it calls and their
// outside calls are Tasks: they run on the event loop of the request's connection and suspend
// where they wait, so a waiting request holds neither a thread nor the loop. What can only
// block (the database driver, password hashing, a letter) goes to one bounded pool of threads
// through OffLoop and is awaited there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace fv::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// co_await kCurrentExecutor gives the executor (the event loop) the coroutine runs on.
inline constexpr boost::asio::this_coro::executor_t kCurrentExecutor{};

namespace internal {

// Optional carries a task's result in an optional: co_spawn needs a result type it can make
// empty (for its exception path), which Result<T> is not.
template <class T>
Task<std::optional<T>> Optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
template <class T>
inline constexpr bool kSpawnable = std::is_void_v<T> || std::is_default_constructible_v<T>;

}  // namespace internal

// Shielded runs task apart from the caller's cancellation: a client that goes away does not
// cut it short. For work that must finish whatever becomes of the request.
template <class T>
Task<T> Shielded(Task<T> task) {
  auto ex = co_await kCurrentExecutor;
  auto apart = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (internal::kSpawnable<T>) {
    co_return co_await boost::asio::co_spawn(ex, std::move(task), apart);
  } else {
    auto out = co_await boost::asio::co_spawn(ex, internal::Optional(std::move(task)), apart);
    co_return std::move(*out);
  }
}

// kBlockingThreads sizes the pool for blocking work to the database driver's connection pool
// (100 connections by default): a thread beyond it would only wait for a free connection.
inline constexpr int kBlockingThreads = 100;

// RunBlocking runs fn on a thread of the blocking pool and resumes the caller on its own
// executor once fn has returned; what fn throws is thrown to the caller. It cannot be
// cancelled: fn always runs to its end.
Task<void> RunBlocking(std::function<void()> fn);

// OffLoop runs fn on the blocking pool and gives its result.
template <class F>
auto OffLoop(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await RunBlocking([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await RunBlocking([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

// BlockingThreads gives the number of threads the blocking pool has started (all of them
// once it has been used).
int BlockingThreads();


}  // namespace fv::async
