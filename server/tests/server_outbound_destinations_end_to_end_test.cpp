// A real hub never opens a connection to a place on its own machine or network that a member's route, a
// route grant or a relayed envelope named: copies for such a route fail like copies for a closed port, a
// fetch from such an origin like a fetch from one that is down, and a grant naming such an address is
// refused.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "config/destinations.h"
#include "crypto.h"
#include "log.h"
#include "loopback_peers_support.h"
#include "net/https_client.h"
#include "own_address_support.h"
#include "protocol_client_support.h"
#include "relay_envelope_support.h"
#include "running_server_support.h"
#include "selftest/test_client.h"
#include "selftest_fake_peer.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using core::crypto::Seed;
using core::crypto::to_hex;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::pause;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

using Id = std::array<std::uint8_t, 16>;

// Hang guards, not measures.
constexpr auto kDestinationsGuard = 30s;
constexpr std::size_t kRelayNonce = 24;

// A TLS service on this machine, on one port of 127.0.0.1 and of ::1 where the machine has IPv6, or of
// every address as a service that listens on all interfaces, that answers every request "404 Not Found" as
// the admin panel answers a path it does not know, and counts the connections that reached it.
class LocalService {
 public:
  enum class On : std::uint8_t { loopback, every_address };

  explicit LocalService(On on = On::loopback)
      : v4_(io_, tcp::endpoint(asio::ip::make_address(on == On::loopback ? "127.0.0.1" : "0.0.0.0"), 0)) {
    boost::system::error_code ec;
    tcp::acceptor v6(io_);
    const tcp::endpoint at(asio::ip::make_address(on == On::loopback ? "::1" : "::"), v4_.local_endpoint().port());
    v6.open(tcp::v6(), ec);
    if (!ec) {
      v6.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec) {
      v6.bind(at, ec);
    }
    if (!ec) {
      v6.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      v6_.emplace(std::move(v6));
    }
    threads_.emplace_back([this] { serve(v4_); });
    if (v6_) {
      threads_.emplace_back([this] { serve(*v6_); });
    }
  }
  ~LocalService() {
    ::shutdown(v4_.native_handle(), SHUT_RDWR);
    if (v6_) {
      ::shutdown(v6_->native_handle(), SHUT_RDWR);
    }
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  std::uint16_t port() const { return v4_.local_endpoint().port(); }
  int connections() const { return connections_; }

 private:
  void serve(tcp::acceptor& acceptor) {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        return;
      }
      ++connections_;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *testing_support::server_pair().server_config);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        continue;
      }
      std::string head;
      asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      const std::string_view answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(stream, asio::buffer(answer.data(), answer.size()), ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor v4_;
  std::optional<tcp::acceptor> v6_;
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// A loopback port nothing listens on.
std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// The spellings of a place on this machine that a route or a grant can carry, for `port`.
std::vector<std::string> local_spellings(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return {"127.0.0.1:" + p,
          "localhost:" + p,
          " LocalHost:" + p + " ",
          "[::1]:" + p,
          "[::ffff:127.0.0.1]:" + p,
          "2130706433:" + p,
          "0177.0.0.1:" + p,
          "127.1:" + p,
          "0x7f.1:" + p,
          "0.0.0.0:" + p};
}

core::Bytes destination_test_bytes(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 13);
  }
  return out;
}

// A message in the DM whose other member's home is said to be `route`, with the copy for that home.
core::MsgSend routed_message(const Seed& sender, std::uint64_t channel, const Id& msg_id, std::string route) {
  core::MsgSend m;
  m.channel = channel;
  m.msg_id = msg_id;
  m.ct = destination_test_bytes(64, 0x21);
  m.sig = core::crypto::sign_message(sender, msg_id, m.ct);
  m.sent_at = now_ms();
  m.kind = 1;
  m.route = std::move(route);
  m.relay_ct = destination_test_bytes(120, 0x42);
  m.relay_sig = core::crypto::sign_message(sender, msg_id, std::span(*m.relay_ct).subspan(kRelayNonce));
  return m;
}

// Waits until the outbox has tried each of the messages' copies at least once, or settled it. A copy whose
// route reads as an earlier one's is that conversation's next: it waits for the earlier one's retry.
asio::awaitable<bool> every_copy_tried(ServerState& state, const std::array<std::uint8_t, 32>& thread,
                                       std::vector<Id> ids) {
  for (auto waited = 0ms; waited < kDestinationsGuard; waited += 50ms) {
    auto read = [thread, ids](Store& store) {
      std::vector<std::string> heads;
      return std::all_of(ids.begin(), ids.end(), [&](const Id& id) {
        auto row = store.outbox().outbox_for_message(thread, id);
        if (!row || !*row) {
          return false;
        }
        if (std::find(heads.begin(), heads.end(), (*row)->peer_server) != heads.end()) {
          return true;
        }
        heads.push_back((*row)->peer_server);
        return (*row)->attempts > 0 || (*row)->body.empty();
      });
    };
    if (co_await state.db().run(std::move(read))) {
      co_return true;
    }
    co_await pause(50ms);
  }
  co_return false;
}

// The RELAY_STATE values each message's sender was told, in order, once every frame sent so far arrived.
asio::awaitable<std::map<Id, std::vector<std::uint64_t>>> relay_states_told(TestClient& client) {
  std::map<Id, std::vector<std::uint64_t>> told;
  const std::vector<core::Frame> frames = co_await testing_support::frames_before_pong(client);
  for (const core::Frame& frame : frames) {
    if (const auto* state = frame.get<core::RelayState>()) {
      told[state->msg_id].push_back(state->state);
    }
  }
  co_return told;
}

// A hub on loopback as an operator leaves it: no range opened to its own machine.
Config closed_hub_config(const TempDir& dir) {
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = true;
  return config;
}

// Alice sends into her DM with bob on `hub` one message for each route, with a relayed copy for it; what she
// was told of each copy, in route order, once the outbox tried every one. None when the hub could not be
// brought that far.
asio::awaitable<std::optional<std::vector<std::vector<std::uint64_t>>>> states_told_for_routes(
    RunningServer& hub, const Seed& alice_seed, const Seed& bob_seed, const std::vector<std::string>& routes) {
  JoinedPerson alice = co_await join_as(hub, alice_seed, 1);
  JoinedPerson bob = co_await join_as(hub, bob_seed, 1);
  EXPECT_EQ(alice.clients.size() + bob.clients.size(), 2u) << "a client did not join";
  if (alice.clients.size() + bob.clients.size() != 2) {
    co_return std::nullopt;
  }
  TestClient& sender = alice.clients[0];
  // Frames are named before they are awaited on: g++ 12 may destroy a temporary in a co_await twice.
  const core::Frame open(core::DmOpen{bob.id});
  EXPECT_TRUE(co_await sender.send(open));
  auto opened = co_await sender.wait_for(kDestinationsGuard, [&](const core::Frame& f) {
    const auto* s = f.get<core::DmState>();
    return s && std::find(s->members.begin(), s->members.end(), bob.id) != s->members.end();
  });
  EXPECT_TRUE(opened && *opened) << "DM_OPEN was not answered with the DM";
  if (!opened || !*opened) {
    co_return std::nullopt;
  }
  const std::uint64_t dm = (*opened)->get<core::DmState>()->channel_id;

  std::vector<Id> ids;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Id id{0x5a, static_cast<std::uint8_t>(i + 1)};
    ids.push_back(id);
    const core::Frame send(routed_message(alice_seed, dm, id, routes[i]));
    EXPECT_TRUE(co_await sender.send(send));
  }
  const auto thread = dm_thread(alice.key(), bob.key());
  EXPECT_TRUE(co_await every_copy_tried(*hub.state, thread, ids)) << "the outbox did not try every copy";
  const auto told = co_await relay_states_told(sender);
  std::vector<std::vector<std::uint64_t>> out;
  for (const Id& id : ids) {
    const auto found = told.find(id);
    out.push_back(found == told.end() ? std::vector<std::uint64_t>{} : found->second);
  }
  co_return out;
}

TEST(OutboundDestinationsEndToEnd,
     a_route_to_this_machine_is_never_posted_to_and_tells_the_sender_what_a_closed_port_does) {
  TempDir dir;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  LocalService service;
  const std::uint16_t nothing_there = unused_loopback_port();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto hub = co_await start(closed_hub_config(dir));
    EXPECT_TRUE(hub) << "the hub did not start";
    if (!hub) {
      co_return false;
    }
    // One copy for the closed port, then one for each spelling of the listening service.
    std::vector<std::string> routes = {"127.0.0.1:" + std::to_string(nothing_there)};
    for (const auto& spelled : local_spellings(service.port())) {
      routes.push_back(spelled);
    }
    const auto told = co_await states_told_for_routes(*hub, alice_seed, bob_seed, routes);
    if (!told) {
      co_return false;
    }

    EXPECT_EQ(service.connections(), 0) << "the hub connected to a service on its own machine";
    const std::vector<std::uint64_t>& for_closed = (*told)[0];
    EXPECT_EQ(for_closed, std::vector<std::uint64_t>{1}) << "a copy for a closed port was not just queued";
    for (std::size_t i = 1; i < routes.size(); ++i) {
      EXPECT_EQ((*told)[i], for_closed) << "route \"" << routes[i] << "\" told the sender other than a closed port";
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

// The places at `port` that are neither loopback nor public: documentation addresses in every form, and
// this machine's own addresses outward (a documentation one itself where the machine's network is
// written so), which reach every service that listens on all interfaces.
std::vector<std::string> not_public_places(std::uint16_t port) {
  const std::string p = std::to_string(port);
  std::vector<std::string> places = {"192.0.2.9:" + p,       "198.51.100.7:" + p,          "203.0.113.9:" + p,
                                     "[::ffff:192.0.2.9]:" + p, "[2002:c000:209::1]:" + p, "[2001:db8::1]:" + p};
  if (const auto own = testing_support::outward_address(net::IpAddress::Family::v4)) {
    const std::string at = own->text();
    std::array<std::uint8_t, 16> six_to_four{0x20, 0x02};
    std::copy(own->bytes.begin(), own->bytes.begin() + 4, six_to_four.begin() + 2);
    six_to_four[15] = 1;
    places.insert(places.end(),
                  {at + ":" + p, "[::ffff:" + at + "]:" + p, "[" + net::IpAddress::v6(six_to_four).text() + "]:" + p});
  }
  if (const auto own = testing_support::outward_address(net::IpAddress::Family::v6)) {
    places.push_back("[" + own->text() + "]:" + p);
  }
  return places;
}

TEST(OutboundDestinationsEndToEnd,
     a_documentation_address_or_this_machines_own_is_never_reached_with_loopback_opened_nor_granted) {
  TempDir dir;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed carol_seed{0xc0};
  const Seed outsider_seed{0x0e};
  LocalService service(LocalService::On::every_address);
  const std::string p = std::to_string(service.port());
  const std::vector<std::string> places = not_public_places(service.port());
  log::Capture capture;

  run_awaitable([&]() -> asio::awaitable<bool> {
    Config config = closed_hub_config(dir);
    config.friends.private_peers = testing_support::loopback_peers();
    auto hub = co_await start(config);
    EXPECT_TRUE(hub) << "the hub did not start";
    if (!hub) {
      co_return false;
    }
    // First the service through the loopback the operator opened: it is there to be reached.
    std::vector<std::string> routes = {"127.0.0.1:" + p};
    routes.insert(routes.end(), places.begin(), places.end());
    const auto told = co_await states_told_for_routes(*hub, alice_seed, bob_seed, routes);
    if (!told) {
      co_return false;
    }
    EXPECT_EQ(service.connections(), 1) << "the hub connected to a documentation address or one of its own";
    for (std::size_t i = 1; i < routes.size(); ++i) {
      EXPECT_EQ((*told)[i], std::vector<std::uint64_t>{1}) << "route \"" << routes[i] << "\"";
      const auto records = capture.records();
      const auto logged = [&](std::string_view message) {
        return std::count_if(records.begin(), records.end(), [&](const log::Record& r) {
          return r.message == message && r.field("server") == routes[i];
        });
      };
      EXPECT_GE(logged("relayed copy not sent: the server's address is not public"), 1) << routes[i];
      EXPECT_EQ(logged("relayed copy did not reach the server"), 0) << routes[i] << " was tried";
    }

    JoinedPerson carol = co_await join_as(*hub, carol_seed, 1);
    EXPECT_EQ(carol.clients.size(), 1u) << "carol did not join";
    if (carol.clients.empty()) {
      co_return false;
    }
    const auto outsider = core::crypto::ed25519_public(outsider_seed);
    for (const auto& server : places) {
      const core::Frame grant(core::RouteGrant{outsider, server, 0});
      const auto errors = co_await errors_after(carol.clients[0], grant);
      EXPECT_EQ(errors, (std::vector<core::Error>{{8, "a friend's server must be a public address"}}))
          << "grant naming \"" << server << "\"";
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

TEST(OutboundDestinationsEndToEnd, a_grant_naming_this_machine_is_refused_and_a_name_for_it_is_never_fetched_from) {
  TempDir dir;
  const Seed bob_seed{0xb0};
  // Outside the hub: only an envelope of his reaches it.
  const Seed outsider_seed{0x0e};
  const auto outsider = core::crypto::ed25519_public(outsider_seed);
  LocalService service;
  const Id msg_id{0x77, 0x01};
  const Id blob{0x77, 0x02};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto hub = co_await start(closed_hub_config(dir));
    EXPECT_TRUE(hub) << "the hub did not start";
    if (!hub) {
      co_return false;
    }
    JoinedPerson bob = co_await join_as(*hub, bob_seed, 1);
    EXPECT_EQ(bob.clients.size(), 1u) << "bob did not join";
    if (bob.clients.empty()) {
      co_return false;
    }
    TestClient& client = bob.clients[0];
    const std::string p = std::to_string(service.port());
    const std::string refused = "a friend's server must be a public address";
    const std::vector<std::string> literals = {
        "127.0.0.1:" + p,
        "[::1]:" + p,
        "[::ffff:127.0.0.1]:" + p,
        "2130706433:" + p,
        "0177.0.0.1:" + p,
        "127.1:" + p,
        "0x7f.1:" + p,
        "0.0.0.0:" + p,
        "10.1.2.3:8443",
        "[fe80::1]:8443",
        "[64:ff9b::7f00:1]:" + p,
    };
    for (const auto& server : literals) {
      const core::Frame grant(core::RouteGrant{outsider, server, 0});
      const auto errors = co_await errors_after(client, grant);
      EXPECT_EQ(errors, (std::vector<core::Error>{{8, refused}})) << "grant naming \"" << server << "\"";
    }
    for (const std::string& server :
         std::vector<std::string>{"8.8.8.8:8443", "peer.example:8443", "localhost:" + p}) {
      const core::Frame grant(core::RouteGrant{outsider, server, 0});
      const auto errors = co_await errors_after(client, grant);
      EXPECT_TRUE(errors.empty()) << "grant naming \"" << server << "\" was refused";
    }

    // The last grant stands: a name for this machine. An envelope from outside names a blob to fetch there.
    auto poster = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(poster);
    const auto envelope =
        testing_support::relay_envelope(outsider_seed, bob.key(), msg_id, destination_test_bytes(120, 0x33),
                                        {to_hex(blob)}, hub->control_host_port(), 5);
    net::HttpRequest post{"POST",
                          "https://" + hub->control_host_port() + "/api/relay/dm",
                          {{"content-type", "application/json"}},
                          envelope.dump()};
    auto answer = co_await poster->send(std::move(post));
    EXPECT_TRUE(answer && answer->head.status == 200) << "the hub did not take the envelope";

    std::optional<AttachmentFetchRow> fetch;
    for (auto waited = 0ms; waited < kDestinationsGuard; waited += 50ms) {
      auto read = [blob](Store& store) { return store.peers().attachment_fetch_row(blob); };
      auto row = co_await hub->state->db().run(std::move(read));
      if (row && *row && ((*row)->attempts > 0 || (*row)->state == AttachmentFetchRow::kRefused)) {
        fetch = **row;
        break;
      }
      co_await pause(50ms);
    }
    EXPECT_TRUE(fetch) << "the fetch worker never tried the blob";
    EXPECT_EQ(service.connections(), 0) << "the hub connected to a service on its own machine";
    if (fetch) {
      EXPECT_EQ(fetch->state, AttachmentFetchRow::kPending)
          << "the fetch was not left to try again as for an origin that is down";
    }
    const core::Frame get(core::AttachGet{blob, 0});
    EXPECT_TRUE(co_await client.send(get));
    auto failed =
        co_await client.wait_for(kDestinationsGuard, [](const core::Frame& f) { return f.is<core::AttachFail>(); });
    EXPECT_TRUE(failed && *failed) << "ATTACH_GET was not answered";
    if (failed && *failed) {
      const auto* fail = (*failed)->get<core::AttachFail>();
      EXPECT_EQ(std::to_string(fail->code) + " " + fail->detail, "9 fetching it from the other server")
          << "ATTACH_GET did not answer as for an origin that is down";
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
