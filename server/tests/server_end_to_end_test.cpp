// A real server started on loopback over TLS, spoken to by the protocol test client.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::loopback_config;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

TEST(EndToEnd, a_websocket_client_is_served_over_tls_until_shutdown) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const auto cert = started->cert_pem();
    EXPECT_TRUE(cert.has_value()) << "a TLS server has a certificate";
    auto client = co_await selftest::TestClient::connect_tls(started->bound.control, cert.value_or(""), "localhost");
    EXPECT_TRUE(client) << client.error().report();
    if (client) {
      // The session loop reads the socket: a message that does not decode is answered with ERROR 1.
      const std::vector<std::uint8_t> malformed = {0xff, 0x00};
      EXPECT_TRUE(co_await client->send_raw(malformed));
      auto answered = co_await client->wait_for_error(5s, 1);
      EXPECT_TRUE(answered && *answered) << "no ERROR 1 for a malformed frame";
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    if (client) {
      // Shutdown closes the session: the client reads the end of the connection.
      auto more = co_await client->pump(5s);
      EXPECT_TRUE(more && !*more) << "the session outlived the server";
    }
    co_return true;
  }());
}

TEST(EndToEnd, clients_join_over_tls_and_each_sees_the_next_one_arrive) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const std::string cert = started->cert_pem().value_or("");
    auto first = co_await selftest::TestClient::connect_tls(started->bound.control, cert, "localhost");
    auto second = co_await selftest::TestClient::connect_tls(started->bound.control, cert, "localhost");
    EXPECT_TRUE(first && second) << "could not connect";
    if (first && second) {
      auto ada = co_await first->join("Ada", std::nullopt);
      EXPECT_TRUE(ada) << ada.error().report();
      auto grace = co_await second->join("Grace", std::nullopt);
      EXPECT_TRUE(grace) << grace.error().report();
      if (ada && grace) {
        EXPECT_NE(ada->user_id, grace->user_id);
        EXPECT_EQ(grace->members.size(), 2u) << "the roster holds both members";
        EXPECT_FALSE(ada->channels.empty()) << "a new server's channels were not listed";
        auto arrival = co_await first->wait_for(5s, [&](const core::Frame& f) {
          const auto* event = f.get<core::UserEvent>();
          return event && event->op == 1 && event->user && event->user->id == grace->user_id;
        });
        EXPECT_TRUE(arrival && *arrival) << "the first client did not see the second arrive";
        if (arrival && *arrival) {
          const core::Member& member = *(*arrival)->get<core::UserEvent>()->user;
          EXPECT_EQ(member.display_name, "Grace");
          EXPECT_EQ(member.ed25519, second->signing_public());
        }
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
