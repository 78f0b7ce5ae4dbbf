#pragma once

// What the handler benchmarks share: a result that must hold, and a coroutine run to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "error.h"

namespace harbek::bench_support {

// The value, or the process ends with the error's report: a benchmark's world must build.
template <class T>
T must(tl::expected<T, Error> r) {
  if (!r) {
    std::fputs(r.error().report().c_str(), stderr);
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*r);
  }
}

// Runs the task on an io_context of its own, on this thread, and answers its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      std::rethrow_exception(e);
    }
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

}  // namespace harbek::bench_support
