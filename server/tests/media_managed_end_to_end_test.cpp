// Screen share with a managed media server: the real server starts the fake child program, its probe
// raises the reachable flag, WELCOME offers screen share, and a STREAM_TICKET_REQUEST's ticket opens the
// child's signalling through /rtc on the control port, checked by the child under the key pair it read
// back from the file the server wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "media_child_support.h"
#include "program_support.h"
#include "protocol_client_support.h"
#include "provision_support.h"
#include "selftest/test_client.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::frame_is;
using testing_support::ManagedServer;
using testing_support::Program;
using testing_support::read_head_of;
using testing_support::Transport;

struct Ticketed {
  bool offered = false;
  std::optional<core::StreamTicket> ticket;
  // Still seated in the channel: a ticket opens the room only while its seat lasts.
  testing_support::JoinedPerson holder;
};

asio::awaitable<Ticketed> ask_for_a_ticket(const RunningServer& server) {
  Ticketed out;
  core::crypto::Seed seed{};
  seed.fill(3);
  out.holder = co_await testing_support::join_as(server, seed, 1);
  if (out.holder.clients.empty()) {
    co_return out;
  }
  selftest::TestClient& client = out.holder.clients[0];
  out.offered = client.welcome() && client.welcome()->stream;
  std::uint64_t voice = 0;
  for (const core::Channel& c : client.auth()->channels) {
    if (c.kind == 1) {
      voice = c.id;
    }
  }
  const core::Frame join = core::VoiceState{voice, false, false, false};
  EXPECT_TRUE(co_await client.send(join));
  const core::Frame ask = core::StreamTicketRequest{voice, true};
  EXPECT_TRUE(co_await client.send(ask));
  auto answered = co_await client.wait_for(10s, frame_is<core::StreamTicket>());
  if (answered && *answered) {
    out.ticket = *(*answered)->get<core::StreamTicket>();
  }
  co_return out;
}

TEST(ManagedMediaEndToEnd, AStreamTicketOpensTheChildsSignallingThroughTheControlPort) {
  ManagedServer managed(Transport::tls, "");
  ASSERT_TRUE(managed.started());
  ASSERT_TRUE(eventually([&] { return managed.up(); })) << "the probe never saw the child";
  Ticketed got = managed.io().run(ask_for_a_ticket(managed.server()));
  EXPECT_TRUE(got.offered) << "WELCOME offered no screen share";
  ASSERT_TRUE(got.ticket) << "no STREAM_TICKET";
  // The signalling address is the host the client reached the server by.
  EXPECT_EQ(got.ticket->ticket.url, "wss://localhost");
  auto client = managed.client();
  client->send("GET /rtc?access_token=" + got.ticket->ticket.token +
               " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: k\r\n\r\n");
  EXPECT_EQ(read_head_of(*client), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
      << "the child refused the ticket: the secret it read is not the server's";
  client->send("signalling");
  EXPECT_EQ(client->receive(10), "signalling");
  client.reset();
  managed.io().run([](Ticketed& t) -> asio::awaitable<bool> {
    t.holder = {};
    co_return true;
  }(got));
  EXPECT_EQ(managed.stop(), 0u);
}

// The kernel ends the child with the server, even a server killed outright, which runs no code of its own.
TEST(ManagedMediaEndToEnd, AKilledServerLeavesNoChildBehind) {
  testing_support::TempDir dir;
  const Config config = ManagedServer::managed_config(dir, Transport::tls, "");
  ASSERT_TRUE(config.save(dir.path() / "harbek.toml"));
  Program server({"--config", (dir.path() / "harbek.toml").string(), "run"}, dir.path(), "server");
  std::vector<pid_t> left;
  const auto child_up = [&] {
    left = testing_support::descendants_of(server.pid());
    return std::any_of(left.begin(), left.end(), [](pid_t pid) {
      return testing_support::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("fake_media_chil");
    });
  };
  ASSERT_TRUE(eventually(child_up)) << "the server never started its child";
  // Up and done writing its first lines: a child killed by a broken pipe would prove nothing.
  const auto listening = [&] {
    return testing_support::read_file(dir.path() / "server.err").find("listening on") != std::string::npos;
  };
  ASSERT_TRUE(eventually(listening)) << "the child never said it was listening";
  server.signal(SIGKILL);
  server.wait();
  for (const pid_t pid : left) {
    EXPECT_TRUE(testing_support::gone_within(pid, 1s)) << "process " << pid << " outlived the killed server";
  }
}

}  // namespace
}  // namespace harbek::server
