// Two real servers on loopback relay direct messages to each other and fetch the attachments from the
// server that holds them, with signed requests, over TLS.

#include <atomic>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "crypto.h"
#include "net/https_client.h"
#include "protocol_client_support.h"
#include "relay_envelope_support.h"
#include "selftest/test_client.h"
#include "selftest_fake_peer.h"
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
    auto a = co_await start(loopback_config(dir_a, Transport::tls));
    auto b = co_await start(loopback_config(dir_b, Transport::tls));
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

// A hostile peer that bob granted names blobs on an origin that accepts and never answers; then alice's
// message names a blob on her own server. Bob's server fetches with its real time limit.
TEST(AttachmentsTwoServers, blobs_on_an_origin_that_never_answers_do_not_hold_up_a_blob_from_another) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed mallory_seed{0x3a};
  const Id good_blob{0x61};
  const Id to_bob{0x01};
  constexpr std::uint8_t kStalledMessages = 3;
  std::atomic<int> silent_gave_up{0};
  testing_support::FakeTlsServer silent(testing_support::server_pair().server_config,
                                        testing_support::never_answers(silent_gave_up), 4 * kStalledMessages);
  const std::string silent_origin = "127.0.0.1:" + std::to_string(silent.address().port());

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(loopback_config(dir_a, Transport::tls));
    auto b = co_await start(loopback_config(dir_b, Transport::tls));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    JoinedPerson bob = co_await join_as(*b, bob_seed, 1);
    EXPECT_EQ(bob.clients.size(), 1u) << "bob did not join";
    if (bob.clients.empty()) {
      co_return false;
    }
    const Key alice = core::crypto::ed25519_public(alice_seed);
    const Key mallory = core::crypto::ed25519_public(mallory_seed);
    auto grants = [&, a_server = a->control_host_port()](Store& store) {
      return store.relay().put_route_grant(bob.key(), alice, a_server, 0, 1).has_value() &&
             store.relay().put_route_grant(bob.key(), mallory, silent_origin, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grants)));
    co_await hold_blob(*a->state, good_blob, blob_bytes(500, 4), to_bob, dm_thread(alice, bob.key()),
                       b->control_host_port());

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto ct = blob_bytes(200, 9);
    for (std::uint8_t m = 0; m < kStalledMessages; ++m) {
      std::vector<std::string> ids;
      for (std::uint8_t k = 0; k < 4; ++k) {
        ids.push_back(to_hex(Id{0x70, m, k}));
      }
      const auto envelope =
          testing_support::relay_envelope(mallory_seed, bob.key(), Id{0x20, m}, ct, ids, b->control_host_port(), 5);
      EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    }
    const auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), to_bob, ct, {to_hex(good_blob)},
                                                          b->control_host_port(), 5);
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");

    const std::vector<Id> good_only = {good_blob};
    EXPECT_EQ(co_await ready_blobs(bob.clients[0], 1), good_only) << "alice's blob did not reach bob";
    EXPECT_EQ(silent_gave_up.load(), 0)
        << "alice's blob was fetched only once a fetch from the silent origin had run out of time";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    // A fetch under way runs to its time limit: bob's fetch worker may still be waiting on the silent origin.
    EXPECT_LE(co_await RunningServer::shutdown(std::move(*b)), 1u);
    co_return true;
  }());
}

// One granted peer posts messages as fast as it can, each naming four blobs on its own server.
TEST(AttachmentsTwoServers, one_grant_is_held_to_a_rate_and_its_origin_to_a_cap_on_waiting_fetches) {
  TempDir dir;
  const Seed bob_seed{0xb0};
  const Seed mallory_seed{0x3a};
  constexpr int kPosts = 60;
  // Nothing listens there: every fetch fails and waits for its next try.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string origin = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto b = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(b) << "the server did not start";
    if (!b) {
      co_return false;
    }
    JoinedPerson bob = co_await join_as(*b, bob_seed, 1);
    const Key mallory = core::crypto::ed25519_public(mallory_seed);
    auto grant = [&](Store& store) {
      return store.relay().put_route_grant(bob.key(), mallory, origin, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grant)));

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto ct = blob_bytes(200, 9);
    std::vector<Id> blobs;
    int accepted = 0;
    int limited = 0;
    int first_limited = -1;
    const auto began = std::chrono::steady_clock::now();
    for (int m = 0; m < kPosts; ++m) {
      std::vector<std::string> ids;
      for (std::uint8_t k = 0; k < 4; ++k) {
        blobs.push_back(Id{0x80, static_cast<std::uint8_t>(m), k});
        ids.push_back(to_hex(blobs.back()));
      }
      const Id msg_id{0x30, static_cast<std::uint8_t>(m)};
      const auto envelope =
          testing_support::relay_envelope(mallory_seed, bob.key(), msg_id, ct, ids, b->control_host_port(), 5);
      const std::string answer = co_await post_envelope(*client, *b, envelope);
      if (answer == "200 {\"ok\":true}") {
        ++accepted;
      } else if (answer.starts_with("429 ")) {
        ++limited;
        first_limited = first_limited < 0 ? m : first_limited;
      } else {
        ADD_FAILURE() << "post " << m << " was answered " << answer;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GT(limited, 0) << "a granted peer posting as fast as it can was never told to slow down";
    EXPECT_GE(first_limited, 30) << "the grant was refused before its burst was spent";
    // The burst, then one a second.
    EXPECT_LE(accepted, 30 + static_cast<int>(seconds) + 1) << "in " << seconds << " s";

    auto states = [&](Store& store) {
      std::map<int, int> out;
      for (const Id& id : blobs) {
        const auto row = store.peers().attachment_fetch_row(id);
        ++out[row && *row ? (**row).state : -1];
      }
      return out;
    };
    const auto counted = co_await b->state->db().run(std::move(states));
    EXPECT_EQ(counted.count(AttachmentFetchRow::kPending) ? counted.at(AttachmentFetchRow::kPending) : 0, 100)
        << "fetches waiting for one origin were not capped";
    EXPECT_EQ(counted.count(AttachmentFetchRow::kRefused) ? counted.at(AttachmentFetchRow::kRefused) : 0,
              4 * accepted - 100)
        << "the fetches past the cap did not fail";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
