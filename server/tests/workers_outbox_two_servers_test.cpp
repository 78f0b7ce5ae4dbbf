// The relay outbox of one real server posts queued direct messages to a second real server on loopback,
// over TLS, and tells the sender how each copy ended.

#include <map>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "loopback_peers_support.h"
#include "relay_envelope_support.h"
#include "running_server_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store/relay.h"
#include "store_test_support.h"
#include "workers/outbox.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::crypto::Seed;
using core::crypto::to_hex;
using testing_support::loopback_config;
using testing_support::with_loopback_peers;
using testing_support::pause;
using testing_support::RegisteredPerson;
using testing_support::register_person;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

using Id = std::array<std::uint8_t, 16>;

const Seed kAliceSeed{0xa1};
const Seed kBobSeed{0xb0};

// Alice on server a, Bob on server b, who lets Alice's copies in from a.
struct GrantedPair {
  RunningServer a;
  RunningServer b;
  RegisteredPerson alice;
  RegisteredPerson bob;
};

asio::awaitable<std::optional<GrantedPair>> start_granted_pair(const TempDir& dir_a, const TempDir& dir_b,
                                                               const ServerTasks& tasks_a = ServerTasks::of_this_build()) {
  auto a = co_await start(with_loopback_peers(loopback_config(dir_a, Transport::tls)), tasks_a);
  auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
  EXPECT_TRUE(a && b) << "a server did not start";
  if (!a || !b) {
    co_return std::nullopt;
  }
  GrantedPair pair{std::move(*a), std::move(*b), {}, {}};
  pair.alice = co_await register_person(*pair.a.state, kAliceSeed, 1);
  pair.bob = co_await register_person(*pair.b.state, kBobSeed, 1);
  auto grant_on_b = [&pair, peer = pair.a.control_host_port()](Store& store) {
    return store.relay().put_route_grant(pair.bob.key(), pair.alice.key(), peer, 0, 1).has_value();
  };
  EXPECT_TRUE(co_await pair.b.state->db().run(std::move(grant_on_b)));
  co_return std::move(pair);
}

// Queues Alice's envelopes to Bob on server a, in order, in their thread; the row ids, empty when one was not
// queued.
asio::awaitable<std::vector<std::int64_t>> queue_for_bob(GrantedPair& pair, const std::vector<Id>& ids,
                                                         const std::vector<std::string>& bodies) {
  auto queue = [&pair, &ids, &bodies, to_b = pair.b.control_host_port()](Store& store) {
    const auto thread = dm_thread(pair.alice.key(), pair.bob.key());
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string& body = bodies[i];
      auto queued = store.outbox().enqueue_outbox(
          thread, ids[i], to_b, to_b, pair.alice.id, "",
          {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, now_ms());
      if (!queued || !queued->row) {
        return std::vector<std::int64_t>{};
      }
      rows.push_back(*queued->row);
    }
    return rows;
  };
  co_return co_await pair.a.state->db().run(std::move(queue));
}

TEST(OutboxTwoServers, delivers_a_granted_copy_to_the_peer_and_drops_one_the_peer_rejects) {
  TempDir dir_a;
  TempDir dir_b;
  const Id good{0x01};
  const Id bad_sig{0x02};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b);
    if (!pair) {
      co_return false;
    }
    GrantedPair& p = *pair;
    const std::vector<std::uint8_t> ct(120, 0x5C);
    const auto to_b = p.b.control_host_port();
    auto envelope = testing_support::relay_envelope(kAliceSeed, p.bob.key(), good, ct, {}, to_b, 5);
    const std::string good_body = envelope.dump();
    envelope["msg_id"] = to_hex(bad_sig);
    envelope["sig"] = "00";
    const std::string bad_body = envelope.dump();
    const std::vector<Id> ids = {good, bad_sig};
    const std::vector<std::string> bodies = {good_body, bad_body};
    EXPECT_EQ((co_await queue_for_bob(*pair, ids, bodies)).size(), 2u);
    p.a.state->outbox_wake.notify();

    // A hang guard of 60 s, not a measure.
    std::vector<core::RelayState> told;
    std::vector<core::DmRelay> received;
    for (int i = 0; i < 1200 && (told.size() < 2 || received.empty()); ++i) {
      for (auto& frame : testing_support::frames_of<core::RelayState>(testing_support::drain(*p.alice.sessions[0]))) {
        told.push_back(frame);
      }
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*p.bob.sessions[0]))) {
        received.push_back(frame);
      }
      co_await pause(50ms);
    }
    std::sort(told.begin(), told.end(), [](const auto& x, const auto& y) { return x.msg_id < y.msg_id; });
    EXPECT_EQ(told, (std::vector<core::RelayState>{{good, kRelayDelivered}, {bad_sig, kRelayFailed}}))
        << "the sender was not told that one copy arrived and the other was refused";
    EXPECT_EQ(received.size(), 1u) << "the peer's user did not get exactly the granted copy";
    if (!received.empty()) {
      EXPECT_EQ(received[0].msg_id, good);
      EXPECT_EQ(received[0].from_fp, p.alice.key());
      EXPECT_TRUE(received[0].ct == ct) << "the ciphertext changed on the way";
    }
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    const auto left = co_await p.a.state->db().run(std::move(pending));
    EXPECT_EQ(left.value_or(99), 0u) << "a settled copy is still pending";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.b)), 0u);
    co_return true;
  }());
}

// A copy whose signature the peer does not verify heads its conversation, as one queued before the sending
// server checked such copies itself: the peer answers it 200 {"ok":false}. Once refused twice it stands aside:
// the copies after it reach the peer's user in order, and it keeps its own retries.
TEST(OutboxTwoServers, a_copy_the_peer_refused_twice_no_longer_holds_back_the_copies_after_it) {
  TempDir dir_a;
  TempDir dir_b;
  const std::vector<Id> ids = {Id{0x70, 0}, Id{0x70, 1}, Id{0x70, 2}, Id{0x70, 3}};

  // The outbox reads its queue whole once a period: a short one sees the head's retry made due by hand.
  ServerTasks tasks = ServerTasks::of_this_build();
  for (TaskSlot& slot : tasks.workers) {
    if (slot.name == "outbox_loop") {
      slot.body = [](std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
        return outbox_loop(std::move(state), std::move(shutdown), {200ms, kRelayDeadline});
      };
    }
  }

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b, tasks);
    if (!pair) {
      co_return false;
    }
    GrantedPair& p = *pair;
    const std::vector<std::uint8_t> ct(120, 0x5C);
    std::vector<std::string> bodies;
    for (const Id& id : ids) {
      auto envelope = testing_support::relay_envelope(kAliceSeed, p.bob.key(), id, ct, {}, p.b.control_host_port(), 5);
      if (bodies.empty()) {
        envelope["sig"] = to_hex(core::crypto::sign_message(kBobSeed, id, ct));
      }
      bodies.push_back(envelope.dump());
    }
    const std::vector<std::int64_t> rows = co_await queue_for_bob(*pair, ids, bodies);
    EXPECT_EQ(rows.size(), ids.size()) << "the copies were not queued";
    if (rows.size() != ids.size()) {
      co_return false;
    }
    auto head_row = [id = rows[0]](Store& store) { return store.outbox().outbox_row(id); };
    auto attempts_of_head = [&]() -> asio::awaitable<std::uint32_t> {
      auto row = co_await p.a.state->db().run(head_row);
      co_return row && *row ? (*row)->attempts : 0;
    };
    p.a.state->outbox_wake.notify();
    // Hang guards of 60 s, not measures.
    for (int i = 0; i < 1200 && co_await attempts_of_head() < 1; ++i) {
      co_await pause(50ms);
    }
    EXPECT_EQ(co_await attempts_of_head(), 1u) << "the head was not refused once";
    // Its retry is due now rather than in a minute.
    auto due_now = [id = rows[0]](Store& store) {
      return StoreTestAccess::conn(store).exec("UPDATE dm_outbox SET next_try_at = 0 WHERE id = " + std::to_string(id))
          .has_value();
    };
    EXPECT_TRUE(co_await p.a.state->db().run(std::move(due_now)));
    p.a.state->outbox_wake.notify();

    std::vector<int> received;
    for (int i = 0; i < 1200 && received.size() < ids.size() - 1; ++i) {
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*p.bob.sessions[0]))) {
        received.push_back(frame.msg_id[1]);
      }
      co_await pause(50ms);
    }
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}))
        << "the copies after a head the peer refused twice did not reach the peer's user, in order";
    const auto head_now = co_await p.a.state->db().run(head_row);
    EXPECT_TRUE(head_now && *head_now && !(*head_now)->body.empty())
        << "the refused head no longer waits for its own retries";
    if (head_now && *head_now) {
      EXPECT_EQ((*head_now)->attempts, 2u);
      EXPECT_EQ((*head_now)->answers, (PeerAnswers{0, 2}));
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.b)), 0u);
    co_return true;
  }());
}

// Ten members of server a wrote ten copies each to Bob on server b while b was away; b comes back and every
// copy is due at once. The outbox's tick is an hour away, so the backlog must drain on the passes it brings on
// itself: all 100 reach Bob, each member's in order.
TEST(OutboxTwoServers, a_backlog_larger_than_a_pass_drains_whole_without_waiting_for_the_tick) {
  TempDir dir_a;
  TempDir dir_b;
  constexpr int kWriters = 10;
  constexpr int kEach = 10;
  ServerTasks tasks = ServerTasks::of_this_build();
  for (TaskSlot& slot : tasks.workers) {
    if (slot.name == "outbox_loop") {
      slot.body = [](std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
        return outbox_loop(std::move(state), std::move(shutdown), {1h, kRelayDeadline});
      };
    }
  }

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b, tasks);
    if (!pair) {
      co_return false;
    }
    GrantedPair& p = *pair;
    const std::string to_b = p.b.control_host_port();
    for (int w = 0; w < kWriters; ++w) {
      const RegisteredPerson writer = co_await register_person(*p.a.state, Seed{0x30, static_cast<std::uint8_t>(w)}, 0);
      auto grant = [&p, &writer, from = p.a.control_host_port()](Store& store) {
        return store.relay().put_route_grant(p.bob.key(), writer.key(), from, 0, 1).has_value();
      };
      EXPECT_TRUE(co_await p.b.state->db().run(std::move(grant)));
      std::vector<std::string> bodies;
      for (int i = 0; i < kEach; ++i) {
        const Id id{0x80, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i)};
        bodies.push_back(testing_support::relay_envelope(writer.seed, p.bob.key(), id, std::vector<std::uint8_t>(64, 0x5D),
                                                         {}, to_b, 5)
                             .dump());
      }
      // Queued while b was away: none due for an hour.
      auto queue = [&, thread = dm_thread(writer.key(), p.bob.key())](Store& store) {
        for (int i = 0; i < kEach; ++i) {
          const Id id{0x80, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i)};
          const std::string& body = bodies[static_cast<std::size_t>(i)];
          auto queued = store.outbox().enqueue_outbox(
              thread, id, to_b, to_b, writer.id, "", {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
              now_ms());
          if (!queued || !queued->row || !store.outbox().outbox_retry(*queued->row, 0, now_ms() + 3'600'000)) {
            return false;
          }
        }
        return true;
      };
      EXPECT_TRUE(co_await p.a.state->db().run(std::move(queue)));
    }
    // b is back: every copy due at once.
    auto due_now = [](Store& store) {
      return StoreTestAccess::conn(store).exec("UPDATE dm_outbox SET next_try_at = 0").has_value();
    };
    EXPECT_TRUE(co_await p.a.state->db().run(std::move(due_now)));
    p.a.state->outbox_wake.notify();

    std::map<int, std::vector<int>> received;
    int count = 0;
    // A hang guard of 60 s, not a measure.
    for (int i = 0; i < 1200 && count < kWriters * kEach; ++i) {
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*p.bob.sessions[0]))) {
        received[frame.msg_id[1]].push_back(frame.msg_id[2]);
        ++count;
      }
      co_await pause(50ms);
    }
    EXPECT_EQ(count, kWriters * kEach) << "only " << count << " of the backlog's copies reached Bob";
    std::vector<int> in_order(kEach);
    std::iota(in_order.begin(), in_order.end(), 0);
    for (const auto& [writer, order] : received) {
      EXPECT_EQ(order, in_order) << "writer " << writer << "'s copies reached Bob out of order";
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.b)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server::workers
