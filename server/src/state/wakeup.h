#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "state/watch_flag.h"

namespace harbek::server {

namespace detail {
struct WakeupChannel;
}

// Turns a callback from any thread into the resumption of one waiting coroutine. A wake given while nobody
// waits is kept for the next wait, at most one. Waiting honours the coroutine's cancellation, so a wait can
// be raced against another.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor);

  // Safe to call from any thread, also once this object is gone (it then does nothing).
  std::function<void()> waker() const;
  // False when the wait was cancelled instead.
  boost::asio::awaitable<bool> wait();

 private:
  std::shared_ptr<detail::WakeupChannel> channel_;
};

// Returns once the flag is raised (at once when it is up already), or when the wait is cancelled.
boost::asio::awaitable<void> wait_until_raised(WatchFlag::Watcher& watcher);

}  // namespace harbek::server
