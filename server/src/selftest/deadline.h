#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "error.h"
#include "net/deadline.h"

namespace harbek::server::selftest {

using net::Clock;
using net::within;

// A read given at most `limit`: what it took, or none when the limit came first. Unlike `within`, a read that
// completed just as the limit came still answers what it took: a client goes on reading after a limit, and
// dropping those bytes would lose a frame or a datagram (under TLS, the middle of a frame).
inline boost::asio::awaitable<std::optional<Result<std::size_t>>> read_within(
    Clock::duration limit, boost::asio::awaitable<Result<std::size_t>> read) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, got, waited] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(read), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)waited;
  if (order[0] == 0) {
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return std::move(got);
  }
  if (!failure && got && *got > 0) {
    co_return std::move(got);
  }
  co_return std::nullopt;
}

}  // namespace harbek::server::selftest
