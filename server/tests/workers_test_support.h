#pragma once

// A worker loop running on an io thread of its own while the test looks on, and its end awaited under a
// hang guard.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
