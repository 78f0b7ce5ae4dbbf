#pragma once

// A real server started on loopback over TLS for the length of a test, spoken to by protocol clients
// (protocol_client_support.h joins them).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "protocol_client_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

// What the server of a test is started as: a hub holds the friends and direct messages.
enum class Serving : std::uint8_t { server, hub };

// Runs `body` against a server started on loopback over TLS in a folder of its own, with `tasks`, then shuts
// the server down.
inline void on_a_running_server(const std::function<boost::asio::awaitable<void>(RunningServer& server)>& body,
                                Serving serving = Serving::server,
                                const ServerTasks& tasks = ServerTasks::of_this_build()) {
  TempDir dir;
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = serving == Serving::hub;
  run_awaitable([&]() -> boost::asio::awaitable<bool> {
    auto started = co_await start(config, tasks);
    if (!started) {
      ADD_FAILURE() << started.error().report();
      co_return false;
    }
    co_await body(*started);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

// The clients of `with_joined_members`, one for each name.
using Members = std::vector<selftest::TestClient>;

// The same with a client joined for each of `names`, in that order: the first owns the new server. `body` does not
// run when one could not connect or join.
inline void with_joined_members(
    std::initializer_list<std::string_view> names,
    const std::function<boost::asio::awaitable<void>(RunningServer& server, Members& clients)>& body,
    Serving serving = Serving::server, const ServerTasks& tasks = ServerTasks::of_this_build()) {
  on_a_running_server(
      [&](RunningServer& server) -> boost::asio::awaitable<void> {
        auto clients = co_await members_joined(server, names);
        if (clients) {
          co_await body(server, *clients);
        }
      },
      serving, tasks);
}

}  // namespace harbek::server::testing_support
