#include "pkg/async/async.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace fv::async {

namespace asio = boost::asio;

namespace {

asio::thread_pool& blockingPool() {
  // Destroyed at exit, which joins its threads once their work is done.
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace

int BlockingThreads() {
  blockingPool();
  return kBlockingThreads;
}

Task<void> RunBlocking(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&fn, ex](auto handler) {
        // The caller's loop must not run out of work while fn runs elsewhere.
        auto home = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        asio::post(blockingPool(), [&fn, handler = std::move(handler), home]() mutable {
          std::exception_ptr failure;
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
        });
      },
      asio::use_awaitable);
}

}  // namespace fv::async
