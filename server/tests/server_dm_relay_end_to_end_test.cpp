// A direct message between users of two real servers on loopback, over TLS from client to client: sent
// with MSG_SEND on one server, queued, posted by the outbox worker, accepted under the recipient's route
// grant on the other server and delivered there; the answer travels back the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto.h"
#include "loopback_peers_support.h"
#include "net/tls_client.h"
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
#include "workers/outbox.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::crypto::Seed;
using selftest::TestClient;
using testing_support::download;
using testing_support::errors_after;
using testing_support::frames_after;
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

// The hub's outbox in the tests of servers that never answer: each post runs to this limit, half the build's, so a
// round of them ends sooner and what the tests count is the same.
ServerTasks short_posts() { return ServerTasks::of_this_build({}, {}, {5000ms, std::nullopt}); }

asio::awaitable<std::optional<RelayServers>> start_relay_servers(
    const TempDir& hub_dir, const TempDir& home_dir, const Seed& alice_seed, const Seed& bob_seed,
    std::size_t bob_clients, const ServerTasks& hub_tasks = ServerTasks::of_this_build()) {
  Config hub = with_loopback_peers(loopback_config(hub_dir, Transport::tls));
  hub.hub.enabled = true;
  auto a = co_await start(std::move(hub), hub_tasks);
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

// Bob lets Alice's copies in, naming the hub, and Alice opens their direct message there: its channel.
asio::awaitable<std::optional<std::uint64_t>> granted_dm(RelayServers& servers) {
  const core::Frame bob_grants(core::RouteGrant{servers.alice.key(), servers.hub.control_host_port(), 0});
  EXPECT_TRUE((co_await errors_after(servers.bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";
  co_return co_await open_dm(servers.alice.clients[0], servers.bob_on_hub.id);
}

// Alice's messages {tag, 0} to {tag, count - 1} to Bob, one every 60 ms: within the connection's frame rate.
asio::awaitable<void> write_to_bob(RelayServers& servers, const Seed& alice_seed, std::uint64_t dm, std::uint8_t tag,
                                   std::uint8_t count) {
  for (std::uint8_t i = 0; i < count; ++i) {
    const core::Frame send(
        message_with_relay_copy(alice_seed, dm, Id{tag, i}, pattern(64, i), servers.home.control_host_port()));
    EXPECT_TRUE(co_await servers.alice.clients[0].send(send));
    co_await pause(60ms);
  }
}

// The second id bytes of the next `count` copies to reach the client, in the order they came; fewer when one
// did not come.
asio::awaitable<std::vector<int>> arrivals(TestClient& client, std::size_t count) {
  std::vector<int> arrived;
  while (arrived.size() < count) {
    auto next = co_await client.wait_for(kGuard, [](const core::Frame& f) { return f.get<core::DmRelay>(); });
    if (!next || !*next) {
      break;
    }
    arrived.push_back((*next)->get<core::DmRelay>()->msg_id[1]);
  }
  co_return arrived;
}

// The RELAY_STATE each of `copies` messages was answered with, in order, each written once the one before
// was answered, as message {tag, i} in `dm` with its relay copy for `route`; 0 where none came.
asio::awaitable<std::vector<std::uint64_t>> write_copies(TestClient& client, const Seed& sender, std::uint64_t dm,
                                                         std::uint8_t tag, int copies, std::string route) {
  std::vector<std::uint64_t> told;
  for (int i = 0; i < copies; ++i) {
    const Id msg_id{tag, static_cast<std::uint8_t>(i)};
    const core::Frame send(message_with_relay_copy(sender, dm, msg_id, pattern(64, 1), route));
    EXPECT_TRUE(co_await client.send(send));
    auto state = co_await client.wait_for(kGuard, of_message<core::RelayState>(msg_id));
    told.push_back(state && *state ? (*state)->get<core::RelayState>()->state : 0);
    // Within the connection's frame rate.
    co_await pause(40ms);
  }
  co_return told;
}

// A place where nothing listens: a loopback port that was free a moment ago.
std::string place_nowhere() {
  asio::io_context io;
  asio::ip::tcp::acceptor unused(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "127.0.0.1:" + std::to_string(unused.local_endpoint().port());
}

// A hub whose outbox may reach loopback, and its owner Alice, to whom every direct message here goes.
asio::awaitable<std::optional<std::pair<RunningServer, JoinedPerson>>> start_hub_with_alice(const TempDir& dir,
                                                                                            const Seed& alice_seed) {
  Config hub = with_loopback_peers(loopback_config(dir, Transport::tls));
  hub.hub.enabled = true;
  auto a = co_await start(std::move(hub));
  EXPECT_TRUE(a) << "the hub did not start";
  if (!a) {
    co_return std::nullopt;
  }
  JoinedPerson alice = co_await join_as(*a, alice_seed, 1);
  if (alice.clients.empty()) {
    co_return std::nullopt;
  }
  co_return std::make_pair(std::move(*a), std::move(alice));
}

// A member joined with the keys of `seed` over a connection from the loopback address `from`, with the
// direct message it opened with `member`; none, with the failure recorded, when a step failed.
struct DmWriter {
  JoinedPerson person;
  std::uint64_t dm = 0;
};

asio::awaitable<std::optional<DmWriter>> writer_from(const RunningServer& server, std::string from, const Seed& seed,
                                                     std::uint32_t member) {
  auto tls = net::TlsClient::create(net::Trust::pinned(server.cert_pem().value_or("")));
  EXPECT_TRUE(tls) << tls.error().report();
  if (!tls) {
    co_return std::nullopt;
  }
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::tcp::v4());
  socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
  auto [error] = co_await socket.async_connect(server.bound.control, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(error) << "connecting from " << from << ": " << error.message();
  if (error) {
    co_return std::nullopt;
  }
  auto stream = co_await tls->handshake(std::move(socket), "localhost");
  EXPECT_TRUE(stream) << stream.error().report();
  if (!stream) {
    co_return std::nullopt;
  }
  const asio::ip::udp::endpoint media(server.bound.control.address(), server.bound.control.port());
  auto client = co_await TestClient::upgrade(std::move(*stream), media);
  EXPECT_TRUE(client) << client.error().report();
  if (!client) {
    co_return std::nullopt;
  }
  client->seed = seed;
  auto joined = co_await client->join("person", std::nullopt);
  EXPECT_TRUE(joined) << joined.error().report();
  if (!joined) {
    co_return std::nullopt;
  }
  DmWriter writer{JoinedPerson{seed, joined->user_id, {}}, 0};
  writer.person.clients.push_back(std::move(*client));
  const std::optional<std::uint64_t> dm = co_await open_dm(writer.person.clients[0], member);
  if (!dm) {
    co_return std::nullopt;
  }
  writer.dm = *dm;
  co_return std::move(writer);
}

// `count` writers from `from` with the keys of the seeds from `first_seed` on; none when one could not join.
asio::awaitable<std::optional<std::vector<DmWriter>>> writers_from(const RunningServer& server, std::string from,
                                                                   std::uint8_t first_seed, int count,
                                                                   std::uint32_t member) {
  std::vector<DmWriter> writers;
  for (int i = 0; i < count; ++i) {
    auto writer = co_await writer_from(server, from, Seed{static_cast<std::uint8_t>(first_seed + i)}, member);
    if (!writer) {
      co_return std::nullopt;
    }
    writers.push_back(std::move(*writer));
  }
  co_return std::move(writers);
}

// Each writer writes `copies` copies to `route` at once with the others, writer i as message tag `first_tag`
// + i; what each was told, in the writers' order.
asio::awaitable<std::vector<std::vector<std::uint64_t>>> write_all_at_once(std::vector<DmWriter>& writers,
                                                                           std::uint8_t first_tag, int copies,
                                                                           const std::string& route) {
  std::vector<std::vector<std::uint64_t>> told(writers.size());
  // One thread runs this context: the count needs no lock.
  const auto executor = co_await asio::this_coro::executor;
  std::size_t running = writers.size();
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  // Outlives every writer it starts: a coroutine lambda's captures live in the lambda.
  auto one = [&](std::size_t i) -> asio::awaitable<void> {
    DmWriter& w = writers[i];
    told[i] = co_await write_copies(w.person.clients[0], w.person.seed, w.dm, static_cast<std::uint8_t>(first_tag + i),
                                    copies, route);
    if (--running == 0) {
      all_done.cancel();
    }
  };
  for (std::size_t i = 0; i < writers.size(); ++i) {
    asio::co_spawn(executor, one(i), asio::detached);
  }
  co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return told;
}

// How many copies in all were told `state`.
std::size_t copies_told(const std::vector<std::vector<std::uint64_t>>& told, std::uint64_t state) {
  std::size_t n = 0;
  for (const auto& one : told) {
    n += static_cast<std::size_t>(std::count(one.begin(), one.end(), state));
  }
  return n;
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
// each, a few at a time; then Alice writes to Bob. The hub posts with a time limit of 5 s: the crowd holds every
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
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1, short_posts());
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

// The relay outbox, once `released` says so: as on a start with copies already pending.
asio::awaitable<void> outbox_once_released(std::shared_ptr<std::atomic<bool>> released,
                                           std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
  while (!released->load() && !shutdown.value()) {
    co_await pause(50ms);
  }
  co_await workers::outbox_loop(std::move(state), std::move(shutdown));
}

// A hundred and fifty fresh identities connect from one network, 127.0.0.0/24, each from an address of its own,
// and each names a server of its own that accepts connections and never answers. Their copies are all pending
// when the hub's outbox starts (the identities join one after another, slower than their posts would run out of
// time), and the hub posts with its real time limit. While the crowd's first round of posts is under way, Carol,
// connecting from 127.0.1.1 in another network, writes to Bob: the crowd holds every lane and has older copies
// than Carol's for every lane that frees, but its network has been served and Carol's has not, so her copy takes
// the first lane that frees.
TEST(DmRelayEndToEnd, one_networks_hundred_and_fifty_fresh_identities_hold_up_another_networks_copy_for_one_round_at_most) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Seed carol_seed{0xc0};
  constexpr int kCrowd = 150;
  // The posts under way when Carol writes, one for each lane.
  constexpr int kOneRound = 8;
  std::atomic<int> silent_began{0};
  std::atomic<int> silent_gave_up{0};
  std::vector<std::unique_ptr<testing_support::FakeTlsServer>> silent;
  for (int i = 0; i < kCrowd; ++i) {
    silent.push_back(std::make_unique<testing_support::FakeTlsServer>(
        testing_support::server_pair().server_config, [&](testing_support::PeerConnection& peer) {
          ++silent_began;
          testing_support::never_answers(silent_gave_up)(peer);
        }));
  }
  const auto released = std::make_shared<std::atomic<bool>>(false);
  ServerTasks hub_tasks = ServerTasks::of_this_build();
  for (TaskSlot& slot : hub_tasks.workers) {
    if (slot.name == "outbox_loop") {
      slot.body = [released](std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
        return outbox_once_released(released, std::move(state), std::move(shutdown));
      };
    }
  }

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1, hub_tasks);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob_before] = *servers;
    // Each identity's connection goes once its copy is queued: none would be read for as long as the others join.
    for (int i = 0; i < kCrowd; ++i) {
      auto writer = co_await writer_from(a, "127.0.0." + std::to_string(2 + i),
                                         Seed{0x70, static_cast<std::uint8_t>(i)}, alice.id);
      if (!writer) {
        co_return false;
      }
      const Id msg_id{0x70, static_cast<std::uint8_t>(i)};
      const std::string route = "127.0.0.1:" + std::to_string(silent[static_cast<std::size_t>(i)]->address().port());
      const core::Frame send(
          message_with_relay_copy(writer->person.seed, writer->dm, msg_id, pattern(64, static_cast<std::uint8_t>(i)), route));
      EXPECT_TRUE(co_await writer->person.clients[0].send(send));
      auto queued = co_await writer->person.clients[0].wait_for(kGuard, of_message<core::RelayState>(msg_id));
      EXPECT_TRUE(queued && *queued) << "the copy of identity " << i << " was not queued";
    }
    // Bob and Carol connect now, to be read from now on.
    JoinedPerson bob = co_await join_as(b, bob_seed, 1);
    auto carol = co_await writer_from(a, "127.0.1.1", carol_seed, bob_on_hub.id);
    if (bob.clients.empty() || !carol) {
      co_return false;
    }
    const core::Frame bob_grants(core::RouteGrant{carol->person.key(), a.control_host_port(), 0});
    EXPECT_TRUE((co_await errors_after(bob.clients[0], bob_grants)).empty()) << "bob's route grant was refused";

    released->store(true);
    // A hang guard of 60 s, not a measure.
    for (int i = 0; i < 1200 && silent_began.load() < kOneRound; ++i) {
      co_await pause(50ms);
    }
    EXPECT_GE(silent_began.load(), kOneRound) << "the crowd's first round of posts did not hold every lane";
    const int before = silent_gave_up.load();
    const Id to_bob{0x0c, 0x0b};
    const core::MsgSend sent =
        message_with_relay_copy(carol_seed, carol->dm, to_bob, pattern(64, 0x41), b.control_host_port());
    EXPECT_TRUE(co_await carol->person.clients[0].send(core::Frame(sent)));
    const auto got = co_await relayed(bob.clients[0], to_bob);
    const int after = silent_gave_up.load();
    expect_relayed(got, sent, carol->person.key(), dm_thread(carol->person.key(), bob.key()), "bob");
    EXPECT_LE(after - before, kOneRound) << "carol's copy waited while " << after - before
                                         << " posts for one network's fresh identities ran out of time";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(b)), 0u);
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
    const std::optional<std::uint64_t> dm = co_await granted_dm(*servers);
    if (!dm) {
      co_return false;
    }
    co_await write_to_bob(*servers, alice_seed, *dm, 0x45, kPasted);
    const std::vector<int> arrived = co_await arrivals(bob.clients[0], kPasted);
    std::vector<int> pasted(kPasted);
    std::iota(pasted.begin(), pasted.end(), 0);
    EXPECT_EQ(arrived, pasted) << "the paste did not arrive whole and in order";
    EXPECT_TRUE(co_await outbox_settles(*a.state)) << "a pasted copy is still pending on alice's server";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(b)), 0u);
    co_return true;
  }());
}

// Alice's client sends a copy whose signature Bob's server would refuse, then five good ones. Her server answers
// the bad one at once and never queues it; the good ones are not held behind it.
TEST(DmRelayEndToEnd, a_copy_the_other_server_would_refuse_is_answered_at_once_and_the_good_ones_after_it_arrive) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  constexpr std::uint8_t kGood = 5;
  const Id bad_id{0x0b, 0xad};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto servers = co_await start_relay_servers(dir_a, dir_b, alice_seed, bob_seed, 1);
    if (!servers) {
      co_return false;
    }
    auto& [a, b, alice, bob_on_hub, bob] = *servers;
    const std::optional<std::uint64_t> dm = co_await granted_dm(*servers);
    if (!dm) {
      co_return false;
    }
    core::MsgSend bad = message_with_relay_copy(alice_seed, *dm, bad_id, pattern(64, 0xb0), b.control_host_port());
    bad.relay_sig = core::crypto::sign_message(alice_seed, bad_id, *bad.relay_ct);
    const core::Frame send_bad(bad);
    const std::vector<core::Frame> answered = co_await frames_after(alice.clients[0], send_bad);
    EXPECT_EQ(testing_support::errors_among(answered),
              (std::vector<core::Error>{{8, "the relayed copy's signature does not verify"}}))
        << "the sender was not told that its copy would be refused";
    const auto is_bad_message = [&bad_id](const core::Frame& f) {
      const auto* m = f.get<core::Msg>();
      return m != nullptr && m->msg.msg_id == bad_id;
    };
    EXPECT_EQ(std::count_if(answered.begin(), answered.end(), is_bad_message), 1)
        << "the message did not reach its sender's own session";
    EXPECT_EQ(std::count_if(answered.begin(), answered.end(), of_message<core::RelayState>(bad_id)), 0)
        << "the sender was told of a copy that was never queued";
    auto here = co_await bob_on_hub.clients[0].wait_for(kGuard, is_bad_message);
    EXPECT_TRUE(here && *here) << "the message did not reach bob on the server it was sent to";

    co_await write_to_bob(*servers, alice_seed, *dm, 0x60, kGood);
    const std::vector<int> arrived = co_await arrivals(bob.clients[0], kGood);
    EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2, 3, 4})) << "the good copies did not all reach bob, in order";
    EXPECT_TRUE(co_await outbox_settles(*a.state)) << "a copy is still pending on alice's server";
    const Key thread = dm_thread(alice.key(), bob.key());
    auto bad_row = [&thread, &bad_id](Store& store) { return store.outbox().outbox_for_message(thread, bad_id); };
    const auto row = co_await a.state->db().run(std::move(bad_row));
    EXPECT_TRUE(row && !*row) << "the refused copy was queued";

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
  const std::string nowhere = place_nowhere();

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
    const std::vector<std::uint64_t> told =
        co_await write_copies(mallory.clients[0], mallory_seed, *mallorys, 0x3a, kShare + 1, nowhere);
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

// Ten identities from 127.0.0.1 each write a hundred copies to a place where nothing listens, all at once:
// identities cost nothing, so they would fill the outbox of a thousand for everyone. Their network fills only
// its share of two hundred, and a member connecting from 127.0.1.1, another /24, still has a copy queued.
TEST(DmRelayEndToEnd, identities_of_one_network_fill_only_its_share_of_the_outbox_and_another_networks_copy_is_queued) {
  TempDir dir;
  const Seed alice_seed{0xa1};
  constexpr int kIdentities = 10;
  constexpr int kCopies = 100;
  constexpr std::size_t kNetworkShare = 200;
  const std::string nowhere = place_nowhere();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto hub = co_await start_hub_with_alice(dir, alice_seed);
    if (!hub) {
      co_return false;
    }
    auto& [a, alice] = *hub;
    auto flood = co_await writers_from(a, "127.0.0.1", 0x50, kIdentities, alice.id);
    auto outsider = co_await writer_from(a, "127.0.1.1", Seed{0x0e}, alice.id);
    if (!flood || !outsider) {
      co_return false;
    }

    const auto told = co_await write_all_at_once(*flood, 0x50, kCopies, nowhere);
    EXPECT_EQ(copies_told(told, kQueued), kNetworkShare) << "the identities of one network held more than its share";
    EXPECT_EQ(copies_told(told, 3), kIdentities * kCopies - kNetworkShare)
        << "a copy past the share was not told that it failed";
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    EXPECT_EQ((co_await a.state->db().run(std::move(pending))).value_or(0), kNetworkShare);

    const auto outsiders =
        co_await write_copies(outsider->person.clients[0], outsider->person.seed, outsider->dm, 0x0e, 1, nowhere);
    EXPECT_EQ(outsiders, std::vector<std::uint64_t>{kQueued})
        << "a flood of identities from one network held a member of another network out of the outbox";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    co_return true;
  }());
}

// Two identities of one network fill its share of the outbox and a third of it is turned away. Alice, the
// owner, bans one: its copies end at once, its other session hears each fail before it is closed, and the
// third identity's next copy is queued.
TEST(DmRelayEndToEnd, a_ban_ends_the_members_pending_copies_at_once_and_frees_their_room) {
  TempDir dir;
  const Seed alice_seed{0xa1};
  constexpr int kCopies = 100;
  const std::string nowhere = place_nowhere();

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto hub = co_await start_hub_with_alice(dir, alice_seed);
    if (!hub) {
      co_return false;
    }
    auto& [a, alice] = *hub;
    auto flood = co_await writers_from(a, "127.0.0.1", 0x60, 2, alice.id);
    auto latecomer = co_await writer_from(a, "127.0.0.1", Seed{0x62}, alice.id);
    if (!flood || !latecomer) {
      co_return false;
    }
    const DmWriter& banned = (*flood)[0];
    // The banned member's second device, which only listens.
    JoinedPerson second_device = co_await join_as(a, banned.person.seed, 1);
    if (second_device.clients.empty()) {
      co_return false;
    }
    TestClient& listening = second_device.clients[0];

    const auto told = co_await write_all_at_once(*flood, 0x60, kCopies, nowhere);
    EXPECT_EQ(copies_told(told, kQueued), 2u * kCopies);
    const auto before =
        co_await write_copies(latecomer->person.clients[0], latecomer->person.seed, latecomer->dm, 0x62, 1, nowhere);
    EXPECT_EQ(before, std::vector<std::uint64_t>{3}) << "the network's share was not full";
    // What the listening device heard of the copies being queued.
    co_await after_round_trip(listening);

    const core::Frame ban(core::UserBan{banned.person.id, std::string("flood"), std::nullopt});
    EXPECT_TRUE(co_await alice.clients[0].send(ban));
    std::vector<std::uint64_t> heard;
    for (int i = 0; i < kCopies; ++i) {
      auto state =
          co_await listening.wait_for(kGuard, of_message<core::RelayState>(Id{0x60, static_cast<std::uint8_t>(i)}));
      heard.push_back(state && *state ? (*state)->get<core::RelayState>()->state : 0);
    }
    EXPECT_EQ(heard, std::vector<std::uint64_t>(kCopies, 3))
        << "the banned member's device was not told, before its close, that each of its copies failed";
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    EXPECT_EQ((co_await a.state->db().run(std::move(pending))).value_or(0), std::uint64_t{kCopies})
        << "the banned member's copies are still pending";

    const auto after =
        co_await write_copies(latecomer->person.clients[0], latecomer->person.seed, latecomer->dm, 0x63, 1, nowhere);
    EXPECT_EQ(after, std::vector<std::uint64_t>{kQueued}) << "the ban did not free the banned member's room";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(a)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
