// Two real servers on loopback relay direct messages to each other and fetch the attachments from the
// server that holds them, with signed requests, over TLS.

#include <atomic>
#include <fstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "answering_peer_support.h"
#include "attachments/blob_store.h"
#include "crypto.h"
#include "log.h"
#include "loopback_peers_support.h"
#include "net/https_client.h"
#include "protocol_client_support.h"
#include "relay_envelope_support.h"
#include "selftest/test_client.h"
#include "selftest_fake_peer.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/abuse.h"
#include "state_test_support.h"
#include "store_test_support.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/messages.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/statements.h"
#include "web/attach_fetch.h"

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

// Bob's fetch worker in the tests of origins that never answer: each fetch runs to this limit, half the build's,
// so a round of them ends sooner and what the tests count is the same.
ServerTasks short_fetches() { return ServerTasks::of_this_build({}, {}, {std::nullopt, 5000ms}); }

using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

// A linear congruential generator whose state wraps at 32 bits; the top byte is taken because the
// low bits of such a generator repeat after short periods. Equal arguments give equal bytes, so a
// test can rebuild or compare a blob without a fixture file.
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
// its share with the peer, made now (an old blob of a stored message expires at the next sweep).
asio::awaitable<void> hold_blob(ServerState& holder, const Id& id, const std::vector<std::uint8_t>& bytes,
                                const Id& message, const Key& thread, std::string peer) {
  const auto sha = core::crypto::sha256({bytes});
  // The closure copies what the reference parameters point at, so the database job owns its own
  // id, hash, thread and peer name. The parameters themselves are used again after the co_await
  // below; callers may pass temporaries because they await this coroutine within the same full
  // expression.
  auto record = [=, now = now_ms()](Store& store) {
    EXPECT_TRUE(store.attachments()
                    .attachment_receive(id, 1, 1, bytes.size(), sha, message, now, "", 1ull << 40)
                    .value_or(false));
    EXPECT_TRUE(store.peers().record_attachment_share(id, thread, peer, now));
    return true;
  };
  // Rows come first and the file second, and both are in place when the coroutine ends. Callers
  // await it before posting the envelope that names the blob, since the receiving server may start
  // its fetch as soon as it has the message.
  co_await holder.db().run(std::move(record));
  auto file = attachments::create(holder.config().data_path(), id);
  EXPECT_TRUE(file && file->write_all(bytes));
}

// The blob ids of the ATTACH_READY frames one client receives, sorted, once `expected` many arrived or a
// hang guard of 60 s passed.
asio::awaitable<std::vector<Id>> ready_blobs(selftest::TestClient& client, std::size_t expected) {
  // Blobs can finish in either order, so the ids are sorted at the end and callers compare with a
  // list already in ascending order.
  std::vector<Id> ids;
  while (ids.size() < expected) {
    // The 60 s start anew for each frame awaited: two blobs may take up to 120 s before the loop
    // gives up.
    auto ready = co_await client.wait_for(60s, [](const core::Frame& f) { return f.is<core::AttachReady>(); });
    // The outer value is missing when the wait failed and the inner one when time ran out. Either
    // way the ids gathered so far are returned, and the caller's comparison fails on the short
    // list instead of hanging.
    if (!ready || !*ready) {
      break;
    }
    ids.push_back((**ready).get<core::AttachReady>()->id);
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

// Empties the client's backlog while counting, so a later wait for a DmRelay sees just what
// arrives after this call. The delivery test depends on that to tell a resent copy from the first
// one.
std::size_t count_relayed(selftest::TestClient& client) {
  std::size_t n = 0;
  for (const auto& f : client.drain()) {
    n += f.is<core::DmRelay>() ? 1 : 0;
  }
  return n;
}

// Joins status and body into one string such as "200 {"ok":true}", which lets a test check both in
// a single comparison. A transport failure returns its message in the same place and so fails that
// comparison with the cause in view.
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

// A file that cannot be opened gives an empty vector, which differs from the non-empty blobs the
// tests compare it with. Binary mode keeps the bytes untranslated.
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
  // 20 << 20 is 20,971,520 bytes against 10 for the small blob, so both ends of the size range
  // pass through the same message.
  const auto large_bytes = blob_bytes(20u << 20, 2);
  const auto reply_bytes = blob_bytes(3000, 3);
  const Id to_bob{0x01};
  const Id to_alice{0x02};

  // The lambda is called on the spot, and its closure lives until run_awaitable returns, so the
  // coroutine can keep using the captured locals. The folders are declared outside and outlive
  // both servers. Checks inside use EXPECT with co_return, because the ASSERT macros contain a
  // plain return, which a coroutine does not allow.
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(with_loopback_peers(loopback_config(dir_a, Transport::tls)));
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    // Alice joins with one session and bob with two, hence the total of 3. Bob's second session
    // shows that a relayed message and its ATTACH_READY frames go to more than one client.
    JoinedPerson alice = co_await join_as(*a, alice_seed, 1);
    JoinedPerson bob = co_await join_as(*b, bob_seed, 2);
    EXPECT_EQ(alice.clients.size() + bob.clients.size(), 3u) << "a client did not join";
    if (alice.clients.size() + bob.clients.size() != 3) {
      co_return false;
    }
    // One thread key covers both directions: the two blobs for bob and the reply blob for alice
    // are shared under it.
    const Key thread = dm_thread(alice.key(), bob.key());
    // Each has allowed the other, naming the other's server.
    auto grant_on_b = [&, peer = a->control_host_port()](Store& store) {
      // The grant is stored on the receiver's server under receiver and sender, and the address in
      // it is where that server fetches the sender's blobs. Later tests steer the fetch by putting
      // another address here.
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

    // The test does the sending server's part itself: it posts signed envelopes straight to the
    // receiving server with this client. The two servers talk to each other directly just for the
    // blob fetches.
    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto ct = blob_bytes(200, 9);
    const auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), to_bob, ct,
                                                          {to_hex(small), to_hex(large)}, b->control_host_port(), 5);
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");

    // Already in ascending order, 0x51 before 0x52, to match the sorted result of ready_blobs.
    const std::vector<Id> both = {small, large};
    // Inside this loop client is one of bob's sessions and hides the HTTPS client of the same
    // name, which is used again once the loop ends.
    for (auto& client : bob.clients) {
      const auto ready = co_await ready_blobs(client, 2);
      EXPECT_EQ(ready, both) << "ATTACH_READY for both blobs did not reach every session";
      EXPECT_EQ(count_relayed(client), 1u) << "the message was not relayed to the session once";
    }
    // ATTACH_READY has arrived for both blobs by now, so their files must be complete; reading
    // them earlier would race with the fetch.
    const auto data_b = b->state->config().data_path();
    EXPECT_TRUE(file_bytes(attachments::path_for(data_b, small)) == small_bytes) << "the small blob differs";
    EXPECT_TRUE(file_bytes(attachments::path_for(data_b, large)) == large_bytes) << "the large blob differs";

    // A copy sent again is answered as delivered and not delivered twice: delivery comes before the answer.
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    for (auto& client : bob.clients) {
      // The first copy was drained above, so a DmRelay seen here would be a second delivery. As
      // delivery comes before the answer, half a second is enough for it to show. The check wants
      // a wait that worked and found nothing; a broken session fails it.
      auto again = co_await client.wait_for(500ms, [](const core::Frame& f) { return f.is<core::DmRelay>(); });
      EXPECT_TRUE(again && !*again) << "a resent copy was delivered again";
    }

    // The same exchange mirrored: bob signs, the envelope goes to alice's server, and that server
    // fetches from bob's.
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
    // Three layers are opened in turn: the query worked, a row exists, and its key is the identity
    // of bob's server. The row came from bob's server fetching the two blobs, so this has to
    // follow that exchange.
    EXPECT_TRUE(pin && *pin && (**pin).server_id == b->state->identity().server_id) << "bob's server was not pinned";

    // Shutdown takes the server over, so its state and config must be read before this line. The
    // expected fetches have finished, hence 0; the tests with silent origins accept 1 from the
    // fetching server.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}


// A fetch as anyone may send one: signed with `seed`, naming `peer`, for `blob` of `message` in `thread`.
// "200" for a blob, else the status and the JSON refusal.
asio::awaitable<std::string> outsider_fetch(const net::HttpsClient& client, const RunningServer& to, const Seed& seed,
                                            std::string_view peer, const Id& blob, const Id& message,
                                            const Key& thread) {
  // The text is built once because the signature covers these exact bytes; dumping the JSON a
  // second time for the request would risk signing one text and sending another. The "to" key
  // belongs to nobody in these tests, and fetches that carry it are still answered 200.
  const std::string body = nlohmann::json{{"id", to_hex(blob)},
                                          {"msg_id", to_hex(message)},
                                          {"peer", peer},
                                          {"thread", to_hex(thread)},
                                          {"to", to_hex(Key{0xfe})}}
                               .dump();
  const std::uint64_t at = now_ms();
  const auto signature = core::crypto::sign_attach_fetch(seed, at, core::crypto::text_bytes(body));
  // The header joins the signer's public key, the time and the signature with colons. The time is
  // the same value that was signed, so it has to be read once and reused.
  net::HttpRequest request{"POST", "https://" + to.control_host_port() + "/api/attach/fetch",
                           {{"content-type", "application/json"},
                            {"x-harbek-server", to_hex(core::crypto::ed25519_public(seed)) + ":" +
                                                    std::to_string(at) + ":" + to_hex(signature)}},
                           body};
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    co_return reply.error().message();
  }
  // The blob's bytes are dropped here, as the callers care about whether the fetch was served and
  // not about its content.
  if (reply->head.status == 200) {
    co_return "200";
  }
  co_return std::to_string(reply->head.status) + " " + std::string(reply->body.begin(), reply->body.end());
}

// The key `server` pinned for `peer`, if any.
asio::awaitable<std::optional<Key>> pinned_key(const RunningServer& server, std::string peer) {
  auto read = [peer](Store& store) { return store.peers().peer_server(peer); };
  const auto row = co_await server.state->db().run(std::move(read));
  // A failed read also ends in nullopt below, so it is recorded as a test failure first. Otherwise
  // a test expecting no pin would pass on a table that could not be read.
  EXPECT_TRUE(row) << "the peer table could not be read";
  if (!row || !*row) {
    co_return std::nullopt;
  }
  co_return (**row).server_id;
}

// Counts rows with SQL on the store's own connection. A failed count comes back as 0, which the
// callers' positive expectations turn into a failure.
asio::awaitable<std::uint64_t> pinned_names(const RunningServer& server) {
  auto count = [](Store& store) {
    auto found = store_sql::count(StoreTestAccess::conn(store), "SELECT COUNT(*) FROM peer_server");
    return found.value_or(0);
  };
  co_return co_await server.state->db().run(std::move(count));
}

Config loopback_hub_config(const TempDir& dir) {
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = true;
  return config;
}

// The blob is stored and shared under these three values, and the pin tests repeat them in their
// fetches. With them fixed, the peer name and the signing key are what varies between requests.
const Id kPinBlob{0x71};
const Id kPinMessage{0x72};
const Key kPinThread{0x73};

// `body` against a real hub holding a blob that is shared with each of `names`, through an HTTPS client.
template <class Body>
void on_hub_sharing_with(const std::vector<std::string>& names, Body body) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto hub = co_await start(loopback_hub_config(dir));
    EXPECT_TRUE(hub) << "the hub did not start";
    if (!hub) {
      co_return false;
    }
    // The member's message comes first: the retention sweeper removes a blob linked to no stored message.
    auto post = [](Store& store) {
      const std::uint32_t member = testing_support::add_user(store, 71);
      const std::uint64_t channel = testing_support::add_channel(store, ChannelKind::text, "pins");
      auto posted = store.messages().append_message(channel, kPinMessage, member, core::Bytes{1}, {}, now_ms(), 0, {});
      return posted.has_value();
    };
    EXPECT_TRUE(co_await hub->state->db().run(std::move(post)));
    // Stores the blob's row and file along with a share for the first name. The loop below records
    // that name again, so a repeated share has to succeed as well.
    co_await hold_blob(*hub->state, kPinBlob, blob_bytes(10, 4), kPinMessage, kPinThread, names.front());
    auto share = [&](Store& store) {
      for (const auto& name : names) {
        EXPECT_TRUE(store.peers().record_attachment_share(kPinBlob, kPinThread, name, 1));
      }
      return true;
    };
    co_await hub->state->db().run(std::move(share));
    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    // Without a client the body is skipped, but the hub is still shut down in order.
    if (client) {
      co_await body(*hub, *client);
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

TEST(AttachmentsTwoServers, a_refused_fetch_naming_a_peer_pins_nothing_and_that_peer_is_then_served) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed outsider{0x0e, 0x55};
  const Id blob{0x61};
  const Id never_shared{0x62};
  const Id to_bob{0x01};
  const auto bytes = blob_bytes(10, 5);

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(loopback_hub_config(dir_a));
    // Bob's server is the one that fetches here, so it alone gets with_loopback_peers; the first
    // test wraps both because both fetch.
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    JoinedPerson bob = co_await join_as(*b, bob_seed, 1);
    EXPECT_EQ(bob.clients.size(), 1u) << "bob did not join";
    if (bob.clients.empty()) {
      co_return false;
    }
    // Alice has no session in this test. Her key is derived from the seed, which is enough for the
    // thread, the grant and the signed envelope.
    const Key thread = dm_thread(core::crypto::ed25519_public(alice_seed), bob.key());
    auto grant_on_b = [&, peer = a->control_host_port()](Store& store) {
      return store.relay().put_route_grant(bob.key(), core::crypto::ed25519_public(alice_seed), peer, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grant_on_b)));
    co_await hold_blob(*a->state, blob, bytes, to_bob, thread, b->control_host_port());

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    // The request is properly signed, but by a key that is not bob's server's, while it names that
    // server as the peer. The blob it asks for was not stored or shared, so it is refused before a
    // pin may be made.
    const std::string refused =
        co_await outsider_fetch(*client, *a, outsider, b->control_host_port(), never_shared, to_bob, thread);
    EXPECT_TRUE(refused.starts_with("404 ")) << refused;
    // A pin made here would tie the name of bob's server to the outsider's key. The genuine fetch
    // further down would then arrive with a differing key, which the full-table test shows is
    // answered 403.
    EXPECT_EQ(co_await pinned_key(*a, b->control_host_port()), std::nullopt)
        << "a refused request pinned its key for the peer's name";

    const auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), to_bob, blob_bytes(200, 9),
                                                          {to_hex(blob)}, b->control_host_port(), 5);
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    auto ready = co_await bob.clients[0].wait_for(20s, [](const core::Frame& f) { return f.is<core::AttachReady>(); });
    EXPECT_TRUE(ready && *ready) << "the genuine peer could not fetch the blob after the outsider's request";
    EXPECT_TRUE(file_bytes(attachments::path_for(b->state->config().data_path(), blob)) == bytes);
    // The first fetch that was served sets the pin, and it holds the key of bob's server.
    EXPECT_EQ(co_await pinned_key(*a, b->control_host_port()), b->state->identity().server_id);

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}

TEST(AttachFetchPins, one_address_pins_only_so_many_new_names_and_keeps_those_it_pinned) {
  const Seed outsider{0x0e, 0x56};
  // Five names more than the burst are prepared, so indexes 0 to burst - 1 should be pinned and
  // the last five refused.
  const auto burst = static_cast<std::size_t>(kPeerPinBurst);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < burst + 5; ++i) {
    names.push_back("name-" + std::to_string(i) + ".example:8443");
  }
  // One key signs for all the names, and all are shared with, so neither the key nor a missing
  // share explains a refusal: what runs out is the allowance for new names from this address.
  on_hub_sharing_with(names, [&](RunningServer& hub, const net::HttpsClient& client) -> asio::awaitable<void> {
    const std::string limited =
        "429 {\"ok\":false,\"code\":7,\"error\":\"rate_limited\",\"detail\":\"too many new peers from this address; "
        "try again later\"}";
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string answer =
          co_await outsider_fetch(client, hub, outsider, names[i], kPinBlob, kPinMessage, kPinThread);
      EXPECT_EQ(answer, i < burst ? "200" : limited) << names[i];
    }
    // Refused names leave no row, so the table holds exactly the burst.
    EXPECT_EQ(co_await pinned_names(hub), burst) << "new names past the rate were pinned";
    EXPECT_EQ(co_await pinned_key(hub, names.back()), std::nullopt);
    // The allowance is already spent at this point. This name has a pin with the same key, so
    // serving it needs no new row and takes nothing from the allowance.
    EXPECT_EQ(co_await outsider_fetch(client, hub, outsider, names.front(), kPinBlob, kPinMessage, kPinThread), "200")
        << "a name pinned before the rate ran out is not a new pin";
  });
}

TEST(AttachFetchPins, a_full_pin_table_refuses_new_names_and_keeps_every_pin_it_holds) {
  const Seed genuine{0x9e};
  const Seed other{0x0e, 0x57};
  const std::vector<std::string> names = {"genuine.example:8443", "late-1.example:8443", "late-2.example:8443"};
  on_hub_sharing_with(names, [&](RunningServer& hub, const net::HttpsClient& client) -> asio::awaitable<void> {
    const auto fetch = [&](const Seed& seed, const std::string& name) {
      return outsider_fetch(client, hub, seed, name, kPinBlob, kPinMessage, kPinThread);
    };
    // Sets the first pin through a real fetch, so that its key can be compared at the end.
    EXPECT_EQ(co_await fetch(genuine, names[0]), "200");
    // Names pinned by others, up to one short of the bound.
    auto fill = [](Store& store) {
      // The recursion yields 1 up to the bound less 2; with the genuine pin that makes the bound
      // less 1. Were the bound 10, there would be 8 fillers and 9 rows. Direct SQL is used because
      // fetches from this one address would hit the rate limit for new names long before the table
      // was nearly full.
      const std::string sql =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(http::kMaxPinnedPeers - 2) +
          ") INSERT INTO peer_server (peer, server_id, first_seen, last_seen) "
          "SELECT 'filler-' || i || '.example:1', zeroblob(32), 1, 1 FROM n";
      return StoreTestAccess::conn(store).exec(sql).has_value();
    };
    EXPECT_TRUE(co_await hub.state->db().run(std::move(fill)));
    EXPECT_EQ(co_await pinned_names(hub), http::kMaxPinnedPeers - 1);

    EXPECT_EQ(co_await fetch(other, names[1]), "200") << "the last place in the table";
    // Capturing starts after the last successful pin, so the count below covers the refused fetch
    // and the lines that follow it.
    log::Capture capture;
    // This name has a share like the other two, so the full table is the one reason left to refuse
    // it.
    EXPECT_EQ(co_await fetch(other, names[2]),
              "503 {\"ok\":false,\"code\":9,\"error\":\"server_full\",\"detail\":\"this server pins no more peers\"}");
    EXPECT_EQ(capture.count("fetch refused: the peer table is full"), 1u);
    EXPECT_EQ(co_await pinned_names(hub), http::kMaxPinnedPeers) << "a name was pinned past the bound";
    EXPECT_EQ(co_await pinned_key(hub, names[2]), std::nullopt);

    EXPECT_EQ(co_await fetch(genuine, names[0]), "200") << "the full table lost a pin it held";
    // A pinned name asked for with another key gets 403, and the pin stays with the key that came
    // first. The name's share does not help, since the key is what fails to match.
    const std::string other_key = co_await fetch(other, names[0]);
    EXPECT_TRUE(other_key.starts_with("403 ")) << other_key;
    EXPECT_EQ(co_await pinned_key(hub, names[0]), core::crypto::ed25519_public(genuine));
  });
}

// Bob's server fetches a blob of Alice's through a peer of ours in front of her server, which answers the first
// fetch 429 with "Retry-After: 1" and passes the others on to her server. A 429 asks the fetcher to come back
// after the pause, not to give the blob up: it is fetched once the pause is over.
TEST(AttachmentsTwoServers, an_origin_answering_429_is_fetched_from_again_once_its_pause_is_over) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Id blob{0x64};
  const Id to_bob{0x01};
  const auto bytes = blob_bytes(700, 6);

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(loopback_config(dir_a, Transport::tls));
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    JoinedPerson bob = co_await join_as(*b, bob_seed, 1);
    if (bob.clients.empty()) {
      co_return false;
    }
    // The first fetch is the only one the origin's front answers itself.
    bool answered_busy = false;
    // std::exchange sets the flag and returns its old value, so the first request sees false and
    // gets the 429, while later ones see true and are passed on. The flag is declared before
    // `front` and so outlives it, which the captured reference needs.
    testing_support::AnsweringPeer front([&, origin = a->bound.control](const testing_support::PeerRequest& request) {
      if (!std::exchange(answered_busy, true)) {
        return testing_support::http_answer("429 Too Many Requests", "Retry-After: 1\r\n");
      }
      return testing_support::ask_server(origin, request);
    });
    const Key alice = core::crypto::ed25519_public(alice_seed);
    // Naming the front's address in the grant is what sends bob's server there; with the address
    // of alice's server the 429 would not be seen at all.
    auto grant = [&, origin = front.address()](Store& store) {
      return store.relay().put_route_grant(bob.key(), alice, origin, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grant)));
    // The share names bob's server and not the front, because the request that is passed on still
    // speaks for bob's server.
    co_await hold_blob(*a->state, blob, bytes, to_bob, dm_thread(alice, bob.key()), b->control_host_port());

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), to_bob, blob_bytes(200, 9),
                                                          {to_hex(blob)}, b->control_host_port(), 5);
    // The relay is answered 200 although the blob's first fetch will be turned away: accepting a
    // message does not wait for its attachments.
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    // A hang guard, not a measure: the worker looks at its queue every 5 s.
    auto ready = co_await bob.clients[0].wait_for(30s, [](const core::Frame& f) { return f.is<core::AttachReady>(); });
    // The request count tells a failed retry from one that was not made: 1 means the origin was
    // not asked again after its pause.
    EXPECT_TRUE(ready && *ready) << "the blob was not fetched once the origin's pause was over; the origin was asked "
                                 << front.count() << " time(s)";
    EXPECT_TRUE(file_bytes(attachments::path_for(b->state->config().data_path(), blob)) == bytes)
        << "the blob bob's server holds differs from alice's";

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
  // Three messages with four blobs each make 12 fetches that stall, more than the four lanes
  // described in the forty-origins test below.
  constexpr std::uint8_t kStalledMessages = 3;
  // Counts the stalled fetches that were given up. The silent server holds a reference to it, so
  // it is declared first and destroyed last.
  std::atomic<int> silent_gave_up{0};
  testing_support::FakeTlsServer silent(testing_support::server_pair().server_config,
                                        testing_support::never_answers(silent_gave_up), 4 * kStalledMessages);
  const std::string silent_origin = "127.0.0.1:" + std::to_string(silent.address().port());

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(loopback_config(dir_a, Transport::tls));
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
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
    // Both senders are granted by bob, but their grants name different origins: alice's server
    // answers and mallory's does not. The receiving user is the same, so it is the origin that has
    // to keep the two apart.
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
    // These go out before alice's message, so the stalled blobs are older in the queue than hers.
    // Each id carries m and k, which keeps the 12 blobs and 3 messages distinct; a repeated
    // message would count as a copy already delivered.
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
    // Arrival alone would not be enough: had the silent origin held every lane, alice's blob would
    // still come once one of its fetches timed out, and this count would be at least 1. Zero means
    // a lane was free for her all along.
    EXPECT_EQ(silent_gave_up.load(), 0)
        << "alice's blob was fetched only once a fetch from the silent origin had run out of time";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    // A fetch under way runs to its time limit: bob's fetch worker may still be waiting on the silent origin.
    EXPECT_LE(co_await RunningServer::shutdown(std::move(*b)), 1u);
    co_return true;
  }());
}

// Two users of Bob's server each granted forty senders, every grant naming one of forty servers that accept
// connections and never answer, and each sender's message names a blob there; then Alice, whose server answers,
// sends Carol a blob. Bob's server fetches with a time limit of 5 s: the two users hold every lane, two each,
// and have older blobs than Carol's for every lane that frees.
TEST(AttachmentsTwoServers, two_users_blobs_on_forty_silent_origins_hold_up_a_third_users_blob_for_one_round_at_most) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed carol_seed{0xc0};
  const Id good_blob{0x61};
  const Id to_carol{0x01};
  // Forty origins times two users gives 80 stalled blobs, each in a message of its own.
  constexpr std::uint8_t kSilentOrigins = 40;
  constexpr std::uint8_t kCrowd = 2;
  // The fetches under way when Alice's message comes, one for each lane.
  constexpr int kOneRound = 4;
  std::atomic<int> silent_gave_up{0};
  const auto silent = testing_support::silent_servers(kSilentOrigins, silent_gave_up, kCrowd);

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(loopback_config(dir_a, Transport::tls));
    // Alice's server runs with default tasks; the 5 s limit applies to the server that does the
    // fetching.
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)), short_fetches());
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    std::vector<JoinedPerson> crowd;
    for (std::uint8_t k = 0; k < kCrowd; ++k) {
      crowd.push_back(co_await join_as(*b, Seed{0x50, k}, 1));
    }
    JoinedPerson carol = co_await join_as(*b, carol_seed, 1);
    if (carol.clients.empty()) {
      co_return false;
    }
    const Key alice = core::crypto::ed25519_public(alice_seed);
    // Gives a separate sender for each pair of user and origin, 80 in all. Each sends one message
    // and each origin is named by just two blobs, so limits per grant or per origin do not hold
    // the crowd back. What is left to protect carol is the sharing of lanes between users.
    auto sender = [](std::uint8_t k, std::uint8_t i) { return Seed{0x60, k, i}; };
    auto grants = [&, a_server = a->control_host_port()](Store& store) {
      // Once one grant fails, `put` stays false and the rest are not attempted, so the single
      // check after the job covers all 81.
      bool put = store.relay().put_route_grant(carol.key(), alice, a_server, 0, 1).has_value();
      for (std::uint8_t k = 0; k < kCrowd; ++k) {
        for (std::uint8_t i = 0; i < kSilentOrigins; ++i) {
          const std::string origin = "127.0.0.1:" + std::to_string(silent[i]->address().port());
          put = put && store.relay()
                           .put_route_grant(crowd[k].key(), core::crypto::ed25519_public(sender(k, i)), origin, 0, 1)
                           .has_value();
        }
      }
      return put;
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grants)));
    co_await hold_blob(*a->state, good_blob, blob_bytes(500, 4), to_carol, dm_thread(alice, carol.key()),
                       b->control_host_port());

    auto client = net::HttpsClient::create({10000ms, net::Trust::any_certificate(), net::kDefaultBodyLimit});
    EXPECT_TRUE(client);
    const auto ct = blob_bytes(200, 9);
    // Users alternate within each origin, so their blobs are interleaved by age and neither of
    // them has the whole front of the queue.
    for (std::uint8_t i = 0; i < kSilentOrigins; ++i) {
      for (std::uint8_t k = 0; k < kCrowd; ++k) {
        const auto envelope = testing_support::relay_envelope(sender(k, i), crowd[k].key(), Id{0x20, k, i}, ct,
                                                              {to_hex(Id{0x70, k, i})}, b->control_host_port(), 5);
        EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
      }
    }
    // Fetches may already time out while the 80 messages are being posted. Taking the count right
    // before alice's message leaves those out and measures her blob's wait alone.
    const int before = silent_gave_up.load();
    const auto envelope = testing_support::relay_envelope(alice_seed, carol.key(), to_carol, ct, {to_hex(good_blob)},
                                                          b->control_host_port(), 5);
    EXPECT_EQ(co_await post_envelope(*client, *b, envelope), "200 {\"ok\":true}");
    const std::vector<Id> good_only = {good_blob};
    EXPECT_EQ(co_await ready_blobs(carol.clients[0], 1), good_only) << "alice's blob did not reach carol";
    // Up to four fetches may run out while carol waits, the ones holding the lanes when her blob
    // came. Served by age alone, as many as 80 older blobs would go first: 20 rounds of 5 s
    // through four lanes.
    EXPECT_LE(silent_gave_up.load() - before, kOneRound)
        << "carol's blob waited while lanes that freed went to blobs the others had been sent before it";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    // A fetch under way runs to its time limit: bob's fetch worker may still be waiting on a silent origin.
    EXPECT_LE(co_await RunningServer::shutdown(std::move(*b)), 1u);
    co_return true;
  }());
}

// One granted peer posts messages as fast as it can, each naming four blobs on its own server.
TEST(AttachmentsTwoServers, one_grant_is_held_to_a_rate_and_its_origin_to_a_cap_on_waiting_fetches) {
  TempDir dir;
  const Seed bob_seed{0xb0};
  const Seed mallory_seed{0x3a};
  // Twice the burst of 30, so the limit is reached even though some posts are allowed back while
  // the loop runs.
  constexpr int kPosts = 60;
  // Nothing listens there: every fetch fails and waits for its next try.
  asio::io_context io;
  // Port 0 lets the system choose a free port. Its number has to be read before the close, as a
  // closed acceptor has no local endpoint; after the close, connections to it are refused at once
  // instead of hanging.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string origin = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto b = co_await start(with_loopback_peers(loopback_config(dir, Transport::tls)));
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
    // Collects the ids of refused posts too. Those get no fetch row and fall under -1 when the
    // states are counted.
    std::vector<Id> blobs;
    int accepted = 0;
    int limited = 0;
    // -1 stands for no refusal yet, since 0 is a valid post index.
    int first_limited = -1;
    const auto began = std::chrono::steady_clock::now();
    for (int m = 0; m < kPosts; ++m) {
      std::vector<std::string> ids;
      for (std::uint8_t k = 0; k < 4; ++k) {
        blobs.push_back(Id{0x80, static_cast<std::uint8_t>(m), k});
        ids.push_back(to_hex(blobs.back()));
      }
      // A fresh id for each post matters: a repeated one could be answered as already delivered
      // and would not queue new blobs.
      const Id msg_id{0x30, static_cast<std::uint8_t>(m)};
      const auto envelope =
          testing_support::relay_envelope(mallory_seed, bob.key(), msg_id, ct, ids, b->control_host_port(), 5);
      const std::string answer = co_await post_envelope(*client, *b, envelope);
      if (answer == "200 {\"ok\":true}") {
        // Accepted posts are counted here because the expected number of fetch rows is worked out
        // from them below.
        ++accepted;
      } else if (answer.starts_with("429 ")) {
        ++limited;
        first_limited = first_limited < 0 ? m : first_limited;
      } else {
        // An answer other than 200 or 429 fails the test without stopping the loop, so the
        // remaining posts still run.
        ADD_FAILURE() << "post " << m << " was answered " << answer;
      }
    }
    // Read after the last answer. With 2.4 s elapsed the bound is 30 + 2 + 1 = 33 accepted posts,
    // where the final 1 makes up for the fraction the cast drops.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GT(limited, 0) << "a granted peer posting as fast as it can was never told to slow down";
    // Indexes start at 0, so a first refusal at 30 means posts 0 to 29 were accepted.
    EXPECT_GE(first_limited, 30) << "the grant was refused before its burst was spent";
    // The burst, then one a second.
    EXPECT_LE(accepted, 30 + static_cast<int>(seconds) + 1) << "in " << seconds << " s";

    auto states = [&](Store& store) {
      std::map<int, int> out;
      for (const Id& id : blobs) {
        const auto row = store.peers().attachment_fetch_row(id);
        // Tallies blobs by fetch state. A blob without a row, or one whose row could not be read,
        // goes under -1 and so stays out of the pending and refused counts.
        ++out[row && *row ? (**row).state : -1];
      }
      return out;
    };
    const auto counted = co_await b->state->db().run(std::move(states));
    // At least 30 accepted posts name 120 blobs, so the cap of 100 is bound to be reached. Fetches
    // that failed and await their next try still count as pending. The lookup goes through count
    // first because at throws on an absent key.
    EXPECT_EQ(counted.count(AttachmentFetchRow::kPending) ? counted.at(AttachmentFetchRow::kPending) : 0, 100)
        << "fetches waiting for one origin were not capped";
    // What does not fit under the cap is refused: 30 accepted posts give 120 - 100 = 20, and 33
    // give 132 - 100 = 32. Together with the pending rows this accounts for each blob of an
    // accepted message.
    EXPECT_EQ(counted.count(AttachmentFetchRow::kRefused) ? counted.at(AttachmentFetchRow::kRefused) : 0,
              4 * accepted - 100)
        << "the fetches past the cap did not fail";

    // Unlike a silent origin, a closed port fails a fetch right away, so no fetch should be left
    // running and shutdown must report 0.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}


}  // namespace
}  // namespace harbek::server
