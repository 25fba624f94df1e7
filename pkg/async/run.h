#pragma once

// RunSync runs a Task to its end on a loop of its own, in the calling thread: for start-up
// work and tests, never on a serving loop. Work the task starts apart from itself on the same
// loop (a background task) is run to its end as well.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/async/async.h"

namespace fv::async {

namespace internal {
template <class T>
Task<void> Keep(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace internal

template <class T>
T RunSync(Task<T> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // The result is kept by a wrapper: a completion taking T would need T to have an empty
    // value (for the failure case), which a Result has not.
    std::optional<T> out;
    boost::asio::co_spawn(ioc, internal::Keep(std::move(task), &out),
                          [&failure](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace fv::async
