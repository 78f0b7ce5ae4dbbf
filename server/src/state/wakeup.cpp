#include "state/wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbek::server {

namespace asio = boost::asio;

namespace detail {

struct WakeupChannel {
  explicit WakeupChannel(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

}  // namespace detail

Wakeup::Wakeup(const asio::any_io_executor& executor)
    : channel_(std::make_shared<detail::WakeupChannel>(executor)) {}

std::function<void()> Wakeup::waker() const {
  return [weak = std::weak_ptr<detail::WakeupChannel>(channel_)] {
    if (auto channel = weak.lock()) {
      // A full buffer already holds a wake; one is enough.
      (void)channel->channel.try_send(boost::system::error_code{});
    }
  };
}

asio::awaitable<bool> Wakeup::wait() {
  auto channel = channel_;
  const auto [ec] = co_await channel->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> wait_until_raised(WatchFlag::Watcher& watcher) {
  Wakeup wakeup(co_await asio::this_coro::executor);
  // Registered before the first look, so a raise between the look and the wait is not lost.
  const auto subscription = watcher.subscribe(wakeup.waker());
  while (!watcher.value()) {
    if (!co_await wakeup.wait()) {
      co_return;
    }
  }
}

}  // namespace harbek::server
