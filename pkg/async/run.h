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

template <class T>
T RunSync(Task<T> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  auto done = [&failure](std::exception_ptr e) { failure = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), done);
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // The result is kept by a wrapper, so that T needs no default value.
    std::optional<T> out;
    auto keep = [](Task<T> t, std::optional<T>& to) -> Task<void> { to.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(ioc, keep(std::move(task), out), done);
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace fv::async
