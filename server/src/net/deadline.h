#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbek::server::net {

using Clock = std::chrono::steady_clock;

// Runs `op` for at most `limit`: its value, or none when the limit came first and `op` was cancelled.
// Only cancellation-safe operations go here: a read whose bytes were not yet taken, a whole write, or any
// step of an exchange that is abandoned once its time is up.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Clock::duration limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) {
    co_return std::optional<T>(std::move(std::get<0>(first)));
  }
  co_return std::nullopt;
}

}  // namespace harbek::server::net
