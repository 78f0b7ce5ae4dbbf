#pragma once

// A worker loop running on an io thread of its own while the test looks on, and its end awaited under a
// hang guard.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "log.h"
#include "loopback_support.h"
#include "state_test_support.h"

namespace harbek::server::testing_support {

// Runs a task that answers nothing to its end on a private io_context.
inline void run_to_end(boost::asio::awaitable<void> task) {
  run_awaitable([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// The field of the first line logged with `message`; none when no such line was logged.
inline std::optional<std::string> logged_field(const log::Capture& capture, std::string_view message,
                                               std::string_view field) {
  for (const auto& r : capture.records()) {
    if (r.message == message) {
      return r.field(field);
    }
  }
  return std::nullopt;
}

// What fake peers saw, in the order they saw it across peers, and how many of them were held by a
// request left unanswered at once. Peers note from threads of their own.
class Timeline {
 public:
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Where `event` first happened; past the end when it never did.
  std::size_t first(std::string_view event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::find(events_.begin(), events_.end(), event) - events_.begin());
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  void hold_began() {
    std::lock_guard lock(mutex_);
    most_held_ = std::max(most_held_, ++held_);
  }
  void hold_ended() {
    std::lock_guard lock(mutex_);
    --held_;
  }
  std::size_t most_held() {
    std::lock_guard lock(mutex_);
    return most_held_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
};

class RunningLoop {
 public:
  explicit RunningLoop(boost::asio::awaitable<void> loop)
      : ended_(boost::asio::co_spawn(io_.io(), std::move(loop), boost::asio::use_future)) {}
  ~RunningLoop() {
    if (ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      io_.finish();
    }
  }

  // False when the loop is still running after the guard's time.
  bool ends() { return ended_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

 private:
  IoThread io_;
  std::future<void> ended_;
};

}  // namespace harbek::server::testing_support
