#pragma once

// A real server started on loopback over TLS for the length of a test, spoken to by protocol clients
// (protocol_client_support.h joins them).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "protocol_client_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

// Runs `body` against a server started on loopback over TLS in a folder of its own, then shuts the server down.
inline void on_a_running_server(const std::function<boost::asio::awaitable<void>(RunningServer& server)>& body) {
  TempDir dir;
  run_awaitable([&]() -> boost::asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    if (!started) {
      ADD_FAILURE() << started.error().report();
      co_return false;
    }
    co_await body(*started);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

}  // namespace harbek::server::testing_support
