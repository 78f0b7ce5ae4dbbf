// Two real servers on loopback relay direct messages to each other and fetch the attachments from the
// server that holds them, with signed requests, over TLS.

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "crypto.h"
#include "loopback_peers_support.h"
#include "net/https_client.h"
#include "protocol_client_support.h"
#include "relay_envelope_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "store/relay.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::crypto::Seed;
using core::crypto::to_hex;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::with_loopback_peers;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

std::vector<std::uint8_t> blob_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A blob a user of `holder` attached to a message relayed to `peer` in `thread`: its linked row, its file and
// its share with the peer.
asio::awaitable<void> hold_blob(ServerState& holder, const Id& id, const std::vector<std::uint8_t>& bytes,
                                const Id& message, const Key& thread, std::string peer) {
  const auto sha = core::crypto::sha256({bytes});
  auto record = [=](Store& store) {
    EXPECT_TRUE(store.attachments()
                    .attachment_receive(id, 1, 1, bytes.size(), sha, message, 1, "", 1ull << 40)
                    .value_or(false));
    EXPECT_TRUE(store.peers().record_attachment_share(id, thread, peer, 1));
    return true;
  };
  co_await holder.db().run(std::move(record));
  auto file = attachments::create(holder.config().data_path(), id);
  EXPECT_TRUE(file && file->write_all(bytes));
}

// The blob ids of the ATTACH_READY frames one client receives, sorted, once `expected` many arrived or a
// hang guard of 60 s passed.
asio::awaitable<std::vector<Id>> ready_blobs(selftest::TestClient& client, std::size_t expected) {
  std::vector<Id> ids;
  while (ids.size() < expected) {
    auto ready = co_await client.wait_for(60s, [](const core::Frame& f) { return f.is<core::AttachReady>(); });
    if (!ready || !*ready) {
      break;
    }
    ids.push_back((**ready).get<core::AttachReady>()->id);
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

std::size_t count_relayed(selftest::TestClient& client) {
  std::size_t n = 0;
  for (const auto& f : client.drain()) {
    n += f.is<core::DmRelay>() ? 1 : 0;
  }
  return n;
}

asio::awaitable<std::string> post_envelope(const net::HttpsClient& client, const RunningServer& to,
                                           const nlohmann::json& envelope) {
  net::HttpRequest request{"POST", "https://" + to.control_host_port() + "/api/relay/dm",
                           {{"content-type", "application/json"}}, envelope.dump()};
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    co_return reply.error().message();
  }
  co_return std::to_string(reply->head.status) + " " + std::string(reply->body.begin(), reply->body.end());
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(AttachmentsTwoServers, relay_a_direct_message_each_way_and_fetch_its_blobs_from_the_sender_s_server) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Id small{0x51};
  const Id large{0x52};
  const Id reply_blob{0x53};
  const auto small_bytes = blob_bytes(10, 1);
  const auto large_bytes = blob_bytes(20u << 20, 2);
  const auto reply_bytes = blob_bytes(3000, 3);
  const Id to_bob{0x01};
  const Id to_alice{0x02};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(with_loopback_peers(loopback_config(dir_a, Transport::tls)));
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    JoinedPerson alice = co_await join_as(*a, alice_seed, 1);
    JoinedPerson bob = co_await join_as(*b, bob_seed, 2);
    EXPECT_EQ(alice.clients.size() + bob.clients.size(), 3u) << "a client did not join";
    if (alice.clients.size() + bob.clients.size() != 3) {
      co_return false;
    }
    const Key thread = dm_thread(alice.key(), bob.key());
    // Each has allowed the other, naming the other's server.
    auto grant_on_b = [&, peer = a->control_host_port()](Store& store) {
      return store.relay().put_route_grant(bob.key(), alice.key(), peer, 0, 1).has_value();
    };
    auto grant_on_a = [&, peer = b->control_host_port()](Store& store) {
      return store.relay().put_route_grant(alice.key(), bob.key(), peer, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grant_on_b)));
    EXPECT_TRUE(co_await a->state->db().run(std::move(grant_on_a)));
    co_await hold_blob(*a->state, small, small_bytes, to_bob, thread, b->control_host_port());
    co_await hold_blob(*a->state, large, large_bytes, to_bob, thread, b->control_host_port());
    co_await hold_blob(*b->state, reply_blob, reply_bytes, to_alice, thread, a->control_host_port());

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto ct = blob_bytes(200, 9);
    const auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), to_bob, ct,
                                                          {to_hex(small), to_hex(large)}, b->control_host_port(), 5);
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");

    const std::vector<Id> both = {small, large};
    for (auto& client : bob.clients) {
      const auto ready = co_await ready_blobs(client, 2);
      EXPECT_EQ(ready, both) << "ATTACH_READY for both blobs did not reach every session";
      EXPECT_EQ(count_relayed(client), 1u) << "the message was not relayed to the session once";
    }
    const auto data_b = b->state->config().data_path();
    EXPECT_TRUE(file_bytes(attachments::path_for(data_b, small)) == small_bytes) << "the small blob differs";
    EXPECT_TRUE(file_bytes(attachments::path_for(data_b, large)) == large_bytes) << "the large blob differs";

    // A copy sent again is answered as delivered and not delivered twice: delivery comes before the answer.
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    for (auto& client : bob.clients) {
      auto again = co_await client.wait_for(500ms, [](const core::Frame& f) { return f.is<core::DmRelay>(); });
      EXPECT_TRUE(again && !*again) << "a resent copy was delivered again";
    }

    const auto back = testing_support::relay_envelope(bob_seed, alice.key(), to_alice, ct, {to_hex(reply_blob)},
                                                      a->control_host_port(), 6);
    EXPECT_EQ(co_await post_envelope(*client, *a, back), "200 {\"ok\":true}");
    const std::vector<Id> reply_only = {reply_blob};
    const auto alice_ready = co_await ready_blobs(alice.clients[0], 1);
    EXPECT_EQ(alice_ready, reply_only) << "the blob bob sent did not reach alice";
    EXPECT_TRUE(file_bytes(attachments::path_for(a->state->config().data_path(), reply_blob)) == reply_bytes);

    // Each server pinned the other's identity under the name it fetched by.
    auto pinned_on_a = [peer = b->control_host_port()](Store& store) { return store.peers().peer_server(peer); };
    const auto pin = co_await a->state->db().run(std::move(pinned_on_a));
    EXPECT_TRUE(pin && *pin && (**pin).server_id == b->state->identity().server_id) << "bob's server was not pinned";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
