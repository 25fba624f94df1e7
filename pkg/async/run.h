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
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(task), [&failure, &out](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
    });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace fv::async
