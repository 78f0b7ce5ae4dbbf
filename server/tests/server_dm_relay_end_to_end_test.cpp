// A direct message between users of two real servers on loopback, over TLS from client to client: sent
// with MSG_SEND on one server, queued, posted by the outbox worker, accepted under the recipient's route
// grant on the other server and delivered there; the answer travels back the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "crypto.h"
#include "loopback_peers_support.h"
#include "protocol_client_support.h"
#include "selftest_fake_peer.h"
#include "running_server_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store/relay.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::crypto::Seed;
using selftest::TestClient;
using testing_support::download;
using testing_support::errors_after;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::with_loopback_peers;
using testing_support::pause;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::upload;

using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

// Hang guards for what crosses servers, not measures.
constexpr auto kGuard = 60s;
constexpr std::uint64_t kQueued = 1;
constexpr std::uint64_t kDelivered = 2;
// The relayed ciphertext's nonce, which the sender's signature leaves out.
constexpr std::size_t kNonceBytes = 24;

core::Bytes pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return out;
}

// A message to the DM's other member whose home is `route`: a local copy, and the copy for that member's
// server signed the way its relay route checks it.
core::MsgSend message_with_relay_copy(const Seed& sender, std::uint64_t channel, const Id& msg_id,
                                      const core::Bytes& relay_ct, std::string route) {
  core::MsgSend m;
  m.channel = channel;
  m.msg_id = msg_id;
  m.ct = pattern(64, 0x10);
  m.sig = core::crypto::sign_message(sender, msg_id, m.ct);
  m.sent_at = now_ms();
  m.kind = 1;
  m.route = std::move(route);
  m.relay_ct = relay_ct;
  m.relay_sig = core::crypto::sign_message(sender, msg_id, std::span(relay_ct).subspan(kNonceBytes));
  return m;
}

template <class T>
selftest::FramePredicate of_message(const Id& msg_id) {
  return [msg_id](const core::Frame& f) {
    const T* frame = f.get<T>();
    return frame && frame->msg_id == msg_id;
  };
}

// Sends a PING and waits for its PONG. A connection's frames are handled in order and the frames for a
// client are queued in order, so whatever was handled or queued for it before has then been read: the
// frames read and not yet taken.
asio::awaitable<std::vector<core::Frame>> after_round_trip(TestClient& client) {
  const core::Frame ping(core::Ping{0x5eed});
  EXPECT_TRUE(co_await client.send(ping));
  auto pong = co_await client.wait_for(kGuard, [](const core::Frame& f) { return f.get<core::Pong>() != nullptr; });
  EXPECT_TRUE(pong && *pong) << "no PONG";
  co_return client.drain();
}

// How many frames of type T about the message are still to come once the copy has settled.
template <class T>
asio::awaitable<std::size_t> more_of(TestClient& client, const Id& msg_id) {
  const auto frames = co_await after_round_trip(client);
  co_return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), of_message<T>(msg_id)));
}

// The first two RELAY_STATE values of one message, sorted: the worker's own tick may post a copy before
// the message handler's "queued" goes out.
asio::awaitable<std::vector<std::uint64_t>> relay_states(TestClient& client, const Id& msg_id) {
  std::vector<std::uint64_t> states;
  while (states.size() < 2) {
    auto next = co_await client.wait_for(kGuard, of_message<core::RelayState>(msg_id));
    if (!next || !*next) {
      break;
    }
    states.push_back((*next)->get<core::RelayState>()->state);
  }
  std::sort(states.begin(), states.end());
  co_return states;
}

// The DM_RELAY of the message and the DM_STATE that came before it; none when it did not arrive.
struct Relayed {
  core::DmRelay relay;
  std::optional<core::DmState> thread;
};

asio::awaitable<std::optional<Relayed>> relayed(TestClient& client, const Id& msg_id) {
  auto relay = co_await client.wait_for(kGuard, of_message<core::DmRelay>(msg_id));
  if (!relay || !*relay) {
    co_return std::nullopt;
  }
  Relayed out{*(*relay)->get<core::DmRelay>(), std::nullopt};
  // Sent before the DM_RELAY on the same connection, so already read.
  auto state = co_await client.wait_for(0s, [&](const core::Frame& f) {
    const auto* s = f.get<core::DmState>();
    return s && s->channel_id == out.relay.channel;
  });
  if (state && *state) {
    out.thread = *(*state)->get<core::DmState>();
  }
  co_return out;
}

void expect_relayed(const std::optional<Relayed>& got, const core::MsgSend& sent, const Key& from, const Key& thread,
                    const char* who) {
  ASSERT_TRUE(got) << who << " got no DM_RELAY";
  const core::DmRelay& r = got->relay;
  EXPECT_TRUE(r.ct == *sent.relay_ct) << who << ": the relayed ciphertext changed on the way";
  EXPECT_EQ(r.sig, *sent.relay_sig) << who << ": the relayed signature changed on the way";
  EXPECT_EQ(r.from_fp, from) << who << ": the sender's key differs";
  EXPECT_EQ(r.thread, thread) << who << ": the thread differs";
  EXPECT_EQ(r.sent_at, sent.sent_at) << who;
  EXPECT_EQ(r.kind, sent.kind) << who;
  EXPECT_EQ(r.reply_to, sent.reply_to) << who;
  ASSERT_TRUE(got->thread) << who << " got no DM_STATE for the thread's channel";
  EXPECT_EQ(got->thread->thread, thread) << who;
  EXPECT_EQ(got->thread->thread_peer, from) << who << ": the thread does not name the sender";
}

// Direct messages are opened on the hub, where Alice and Bob have joined; Bob's home is the other server, where
// he joined with `bob_clients` clients.
struct RelayServers {
  RunningServer hub;
  RunningServer home;
  JoinedPerson alice;
  JoinedPerson bob_on_hub;
  JoinedPerson bob;
};

asio::awaitable<std::optional<RelayServers>> start_relay_servers(const TempDir& hub_dir, const TempDir& home_dir,
                                                                 const Seed& alice_seed, const Seed& bob_seed,
                                                                 std::size_t bob_clients) {
  Config hub = with_loopback_peers(loopback_config(hub_dir, Transport::tls));
  hub.hub.enabled = true;
  auto a = co_await start(std::move(hub));
  auto b = co_await start(with_loopback_peers(loopback_config(home_dir, Transport::tls)));
  EXPECT_TRUE(a && b) << "a server did not start";
  if (!a || !b) {
    co_return std::nullopt;
  }
  RelayServers servers{std::move(*a), std::move(*b), {}, {}, {}};
  servers.alice = co_await join_as(servers.hub, alice_seed, 1);
  servers.bob_on_hub = co_await join_as(servers.hub, bob_seed, 1);
  servers.bob = co_await join_as(servers.home, bob_seed, bob_clients);
  const std::size_t joined =
      servers.alice.clients.size() + servers.bob_on_hub.clients.size() + servers.bob.clients.size();
  EXPECT_EQ(joined, 2 + bob_clients) << "a client did not join";
  if (joined != 2 + bob_clients) {
    co_return std::nullopt;
  }
  co_return std::move(servers);
}

// The channel of the DM the client opens with `member`; none when no DM_STATE naming the member came.
asio::awaitable<std::optional<std::uint64_t>> open_dm(TestClient& client, std::uint32_t member) {
  const core::Frame open(core::DmOpen{member});
  EXPECT_TRUE(co_await client.send(open));
  auto opened = co_await client.wait_for(kGuard, [&](const core::Frame& f) {
    const auto* s = f.get<core::DmState>();
    return s && std::find(s->members.begin(), s->members.end(), member) != s->members.end();
  });
  EXPECT_TRUE(opened && *opened) << "DM_OPEN was not answered with the DM";
  if (!opened || !*opened) {
    co_return std::nullopt;
  }
  co_return (*opened)->get<core::DmState>()->channel_id;
}

// Waits until the server's outbox holds nothing pending; false when the guard passed first.
asio::awaitable<bool> outbox_settles(ServerState& state) {
  for (auto waited = 0ms; waited < kGuard; waited += 50ms) {
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    if (co_await state.db().run(std::move(pending)) == std::uint64_t{0}) {
      co_return true;
    }
    co_await pause(50ms);
  }
  co_return false;
}

// Alice writes to Bob in `dm`; answers how many posts to silent servers had run out of time once her copy
// reached him. Then both servers stop.
asio::awaitable<int> gave_up_when_delivered(RelayServers& servers, const Seed& alice_seed, std::uint64_t dm,
                                            const std::atomic<int>& gave_up) {
  const Id to_bob{0x01, 0x0b};
  const core::MsgSend sent =
      message_with_relay_copy(alice_seed, dm, to_bob, pattern(64, 0x40), servers.home.control_host_port());
  const core::Frame send(sent);
  EXPECT_TRUE(co_await servers.alice.clients[0].send(send));
  const auto got = co_await relayed(servers.bob.clients[0], to_bob);
  const int when_delivered = gave_up.load();
  expect_relayed(got, sent, servers.alice.key(), dm_thread(servers.alice.key(), servers.bob.key()), "bob");
  EXPECT_EQ(co_await RunningServer::shutdown(std::move(servers.hub)), 0u);
  EXPECT_EQ(co_await RunningServer::shutdown(std::move(servers.home)), 0u);
  co_return when_delivered;
}

// Alice's copy must reach Bob before any post to a silent server ran out of time.
asio::awaitable<void> expect_delivered_before_any_gave_up(RelayServers& servers, const Seed& alice_seed,
                                                          std::uint64_t dm, const std::atomic<int>& gave_up) {
  EXPECT_EQ(co_await gave_up_when_delivered(servers, alice_seed, dm, gave_up), 0)
      << "alice's copy went out only once a post to a silent server had run out of time";
}

TEST(DmRelayEndToEnd, a_direct_message_reaches_the_member_on_another_server_once_and_the_answer_comes_back) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Id to_bob{0x01, 0x0b};
  const Id to_alice{0x02, 0x0a};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 2);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    const Key thread = dm_thread(alice.key(), bob.key());
    TestClient& alice_client = alice.clients[0];

    // Each lets the other's copies in, naming the server they come from.
    const core::Frame bob_grants(core::RouteGrant{alice.key(), a.control_host_port(), 0});
    const core::Frame alice_grants(core::RouteGrant{bob.key(), b.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
    EXPECT_TRUE((co_await errors_after(alice_client, alice_grants)).empty()) << "alice's route grant was refused";

    const std::optional<std::uint64_t> opened = co_await open_dm(alice_client, bob_on_hub.id);
    if (!opened) {
      co_return false;
    }
    const std::uint64_t dm = *opened;

    // The message carries a file, which Bob's server fetches from Alice's once the copy arrived.
    const core::Bytes file = pattern(200000, 0x33);
    const std::optional<core::Bytes16> file_id = co_await upload(alice_client, dm, file);
    if (!file_id) {
      co_return false;
    }
    core::MsgSend sent = message_with_relay_copy(alice_seed, dm, to_bob, pattern(300, 0x40), b.control_host_port());
    sent.attach_ids = {*file_id};
    const core::Frame send(sent);
    EXPECT_TRUE(co_await alice_client.send(send));
    std::uint64_t bob_thread_channel = 0;
    for (auto& client : bob.clients) {
      const auto got = co_await relayed(client, to_bob);
      expect_relayed(got, sent, alice.key(), thread, "bob's device on his own server");
      bob_thread_channel = got ? got->relay.channel : 0;
    }
    for (auto& client : bob.clients) {
      auto ready = co_await client.wait_for(kGuard, [&](const core::Frame& f) {
        const auto* r = f.get<core::AttachReady>();
        return r && r->id == *file_id;
      });
      EXPECT_TRUE(ready && *ready) << "bob's device was not told that the file arrived";
    }
    EXPECT_EQ(co_await download(bob.clients[1], *file_id), file) << "the file bob reads differs from alice's";
    const auto told = co_await relay_states(alice_client, to_bob);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{kQueued, kDelivered}))
        << "alice was not told that her copy was queued and then delivered";

    EXPECT_TRUE(co_await outbox_settles(*a.state)) << "the delivered copy is still pending on alice's server";
    for (auto& client : bob.clients) {
      EXPECT_EQ(co_await more_of<core::DmRelay>(client, to_bob), 0u) << "the copy reached bob's device more than once";
    }
    EXPECT_EQ(co_await more_of<core::RelayState>(alice_client, to_bob), 0u) << "alice was told of her copy again";

    // Bob answers in the thread his server opened for the relayed message.
    const core::MsgSend answer =
        message_with_relay_copy(bob_seed, bob_thread_channel, to_alice, pattern(41, 0x90), a.control_host_port());
    const core::Frame send_answer(answer);
    EXPECT_TRUE(co_await bob.clients[0].send(send_answer));
    const auto got = co_await relayed(alice_client, to_alice);
    expect_relayed(got, answer, bob.key(), thread, "alice");
    for (auto& client : bob.clients) {
      const auto told_device = co_await relay_states(client, to_alice);
      EXPECT_EQ(told_device, (std::vector<std::uint64_t>{kQueued, kDelivered}))
          << "a device of bob's was not told that his answer was queued and then delivered";
    }
    EXPECT_TRUE(co_await outbox_settles(*b.state)) << "the delivered answer is still pending on bob's server";
    EXPECT_EQ(co_await more_of<core::DmRelay>(alice_client, to_alice), 0u) << "the answer reached alice more than once";
    for (auto& client : bob.clients) {
      EXPECT_EQ(co_await more_of<core::RelayState>(client, to_alice), 0u) << "bob was told of his answer again";
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(b)), 0u);
    co_return true;
  }());
}

// A member's copies for a server that accepts the connection and never answers, then one for a server
// that does: the hub posts them with its real time limit.
TEST(DmRelayEndToEnd, copies_for_a_server_that_never_answers_do_not_hold_up_a_copy_for_another_server) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  constexpr std::uint8_t kStalledCopies = 5;
  std::atomic<int> silent_gave_up{0};
  testing_support::FakeTlsServer silent(testing_support::server_pair().server_config,
                                        testing_support::never_answers(silent_gave_up), kStalledCopies);
  const std::string silent_route = "127.0.0.1:" + std::to_string(silent.address().port());

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    TestClient& alice_client = alice.clients[0];
    const core::Frame bob_grants(core::RouteGrant{alice.key(), a.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
    const std::optional<std::uint64_t> opened = co_await open_dm(alice_client, bob_on_hub.id);
    if (!opened) {
      co_return false;
    }
    const std::uint64_t dm = *opened;

    for (std::uint8_t i = 0; i < kStalledCopies; ++i) {
      const Id msg_id{0x05, i};
      const core::Frame send(message_with_relay_copy(alice_seed, dm, msg_id, pattern(64, i), silent_route));
      EXPECT_TRUE(co_await alice_client.send(send));
    }
    co_await expect_delivered_before_any_gave_up(*servers, alice_seed, dm, silent_gave_up);
    co_return true;
  }());
}

// Another member of the hub, Mallory, names forty servers that accept connections and never answer; then
// Alice writes to Bob. The hub posts with its real time limit.
TEST(DmRelayEndToEnd, one_members_copies_for_forty_silent_servers_do_not_hold_up_another_members_copy) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed mallory_seed{0x3a};
  constexpr std::uint8_t kSilentServers = 40;
  std::atomic<int> silent_gave_up{0};
  const auto silent = testing_support::silent_servers(kSilentServers, silent_gave_up);

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    JoinedPerson mallory = co_await join_as(a, mallory_seed, 1);
    if (mallory.clients.empty()) {
      co_return false;
    }
    const core::Frame bob_grants(core::RouteGrant{alice.key(), a.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
    const std::optional<std::uint64_t> mallorys = co_await open_dm(mallory.clients[0], alice.id);
    const std::optional<std::uint64_t> alices = co_await open_dm(alice.clients[0], bob_on_hub.id);
    if (!mallorys || !alices) {
      co_return false;
    }
    for (std::uint8_t i = 0; i < kSilentServers; ++i) {
      const std::string route = "127.0.0.1:" + std::to_string(silent[i]->address().port());
      const core::Frame send(message_with_relay_copy(mallory_seed, *mallorys, Id{0x3a, i}, pattern(64, i), route));
      EXPECT_TRUE(co_await mallory.clients[0].send(send));
      // Within the connection's frame rate.
      co_await pause(40ms);
    }
    // Mallory's copies are queued before Alice writes.
    for (std::uint8_t i = 0; i < kSilentServers; ++i) {
      auto queued = co_await mallory.clients[0].wait_for(kGuard, of_message<core::RelayState>(Id{0x3a, i}));
      EXPECT_TRUE(queued && *queued) << "mallory's copy " << int(i) << " was not queued";
    }
    co_await expect_delivered_before_any_gave_up(*servers, alice_seed, *alices, silent_gave_up);
    co_return true;
  }());
}

// Four other members of the hub name the same forty servers that accept connections and never answer, one copy
// each, a few at a time; then Alice writes to Bob. The hub posts with its real time limit: the crowd holds every
// lane, two each, and has older copies than Alice's for every lane that frees.
TEST(DmRelayEndToEnd, four_members_copies_for_forty_silent_servers_hold_up_another_members_copy_for_one_round_at_most) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  constexpr std::uint8_t kSilentServers = 40;
  constexpr std::uint8_t kCrowd = 4;
  // The posts under way when Alice writes, one for each lane.
  constexpr int kOneRound = 8;
  std::atomic<int> silent_gave_up{0};
  const auto silent = testing_support::silent_servers(kSilentServers, silent_gave_up, kCrowd);

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    const core::Frame bob_grants(core::RouteGrant{alice.key(), a.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
    std::vector<JoinedPerson> crowd;
    std::vector<std::uint64_t> crowd_dms;
    for (std::uint8_t k = 0; k < kCrowd; ++k) {
      crowd.push_back(co_await join_as(a, Seed{0x40, k}, 1));
      if (crowd.back().clients.empty()) {
        co_return false;
      }
      const std::optional<std::uint64_t> dm = co_await open_dm(crowd.back().clients[0], alice.id);
      if (!dm) {
        co_return false;
      }
      crowd_dms.push_back(*dm);
    }
    const std::optional<std::uint64_t> alices = co_await open_dm(alice.clients[0], bob_on_hub.id);
    if (!alices) {
      co_return false;
    }
    for (std::uint8_t i = 0; i < kSilentServers; ++i) {
      const std::string route = "127.0.0.1:" + std::to_string(silent[i]->address().port());
      for (std::uint8_t k = 0; k < kCrowd; ++k) {
        const core::Frame send(
            message_with_relay_copy(crowd[k].seed, crowd_dms[k], Id{0x40, k, i}, pattern(64, i), route));
        EXPECT_TRUE(co_await crowd[k].clients[0].send(send));
      }
      // Within each connection's frame rate.
      co_await pause(40ms);
    }
    for (std::uint8_t k = 0; k < kCrowd; ++k) {
      for (std::uint8_t i = 0; i < kSilentServers; ++i) {
        auto queued = co_await crowd[k].clients[0].wait_for(kGuard, of_message<core::RelayState>(Id{0x40, k, i}));
        EXPECT_TRUE(queued && *queued) << "copy " << int(i) << " of member " << int(k) << " was not queued";
      }
    }
    const int before = silent_gave_up.load();
    const int after = co_await gave_up_when_delivered(*servers, alice_seed, *alices, silent_gave_up);
    EXPECT_LE(after - before, kOneRound)
        << "alice's copy waited while lanes that freed went to copies the others had queued before it";
    co_return true;
  }());
}

// Alice pastes 45 messages to Bob at about 16 a second: more than Bob's server takes under one route grant
// at once (a burst of 30, then one a second), so some are refused with 429 and come back.
TEST(DmRelayEndToEnd, a_paste_of_forty_five_messages_arrives_whole_and_in_order) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  constexpr std::uint8_t kPasted = 45;

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    const core::Frame bob_grants(core::RouteGrant{alice.key(), a.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
    const std::optional<std::uint64_t> dm = co_await open_dm(alice.clients[0], bob_on_hub.id);
    if (!dm) {
      co_return false;
    }
    for (std::uint8_t i = 0; i < kPasted; ++i) {
      const core::Frame send(
          message_with_relay_copy(alice_seed, *dm, Id{0x45, i}, pattern(64, i), b.control_host_port()));
      EXPECT_TRUE(co_await alice.clients[0].send(send));
      co_await pause(60ms);
    }
    std::vector<int> arrived;
    for (std::uint8_t i = 0; i < kPasted; ++i) {
      auto next = co_await bob.clients[0].wait_for(kGuard, [](const core::Frame& f) { return f.get<core::DmRelay>(); });
      if (!next || !*next) {
        break;
      }
      arrived.push_back((*next)->get<core::DmRelay>()->msg_id[1]);
    }
    std::vector<int> pasted(kPasted);
    std::iota(pasted.begin(), pasted.end(), 0);
    EXPECT_EQ(arrived, pasted) << "the paste did not arrive whole and in order";
    EXPECT_TRUE(co_await outbox_settles(*a.state)) << "a pasted copy is still pending on alice's server";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(b)), 0u);
    co_return true;
  }());
}

// Mallory names a place where nothing listens, over and over: her copies wait for their retries, and past her
// share of the outbox she is told that a copy failed. Alice's copy is still queued.
TEST(DmRelayEndToEnd, a_member_past_their_share_of_the_outbox_is_told_and_another_members_copy_is_still_queued) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed mallory_seed{0x3a};
  constexpr int kShare = 100;
  asio::io_context io;
  asio::ip::tcp::acceptor unused(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string nowhere = "127.0.0.1:" + std::to_string(unused.local_endpoint().port());
  unused.close();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    JoinedPerson mallory = co_await join_as(a, mallory_seed, 1);
    if (mallory.clients.empty()) {
      co_return false;
    }
    const std::optional<std::uint64_t> mallorys = co_await open_dm(mallory.clients[0], alice.id);
    const std::optional<std::uint64_t> alices = co_await open_dm(alice.clients[0], bob_on_hub.id);
    if (!mallorys || !alices) {
      co_return false;
    }
    std::vector<std::uint64_t> told;
    for (int i = 0; i <= kShare; ++i) {
      const Id msg_id{0x3a, static_cast<std::uint8_t>(i)};
      const core::Frame send(message_with_relay_copy(mallory_seed, *mallorys, msg_id, pattern(64, 1), nowhere));
      EXPECT_TRUE(co_await mallory.clients[0].send(send));
      auto state = co_await mallory.clients[0].wait_for(kGuard, of_message<core::RelayState>(msg_id));
      told.push_back(state && *state ? (*state)->get<core::RelayState>()->state : 0);
      // Within the connection's frame rate.
      co_await pause(40ms);
    }
    std::vector<std::uint64_t> expected(kShare, kQueued);
    expected.push_back(3);
    EXPECT_EQ(told, expected) << "mallory was not told, past her share, that the copy failed";

    const core::MsgSend sent =
        message_with_relay_copy(alice_seed, *alices, Id{0x01, 0x0b}, pattern(64, 0x40), nowhere);
    EXPECT_TRUE(co_await alice.clients[0].send(core::Frame(sent)));
    auto state = co_await alice.clients[0].wait_for(kGuard, of_message<core::RelayState>(sent.msg_id));
    EXPECT_TRUE(state && *state && (*state)->get<core::RelayState>()->state == kQueued)
        << "one member's copies held another member's copy out of the outbox";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(b)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
