#pragma once

// What the handler benchmarks share: a result that must hold, and a handler run to its end on a private
// io_context.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "error.h"

namespace harbek::bench {

// The value, or the error's report on standard error and an abort.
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

inline void run(boost::asio::awaitable<void> task) {
  run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

}  // namespace harbek::bench
