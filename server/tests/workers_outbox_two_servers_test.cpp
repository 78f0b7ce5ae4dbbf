// The relay outbox of one real server posts queued direct messages to a second real server on loopback,
// over TLS, and tells the sender how each copy ended; peers of our own on loopback stand where the second
// server cannot be made to answer as a test needs.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answering_peer_support.h"
#include "crypto.h"
#include "loopback_peers_support.h"
#include "relay_envelope_support.h"
#include "running_server_support.h"
#include "selftest_fake_peer.h"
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
using testing_support::AnsweringPeer;
using testing_support::http_answer;
using testing_support::loopback_config;
using testing_support::PeerRequest;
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

// This build's tasks, with the relay outbox run on `options`.
ServerTasks with_outbox(OutboxOptions options) {
  ServerTasks tasks = ServerTasks::of_this_build();
  for (TaskSlot& slot : tasks.workers) {
    if (slot.name == "outbox_loop") {
      slot.body = [options](std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
        return outbox_loop(std::move(state), std::move(shutdown), options);
      };
    }
  }
  return tasks;
}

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
  const ServerTasks tasks = with_outbox({200ms, kRelayDeadline});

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
  const ServerTasks tasks = with_outbox({1h, kRelayDeadline});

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

// One member of server a has copies for twenty servers of its own that accept connections and never answer;
// they are queued and announced, and at once after, while the outbox begins its pass on them, Alice's copy for
// Bob on server b is queued and announced too. The outbox posts with a 1 s limit, two of the member's copies at
// a time, so lanes are free: Alice's copy reaches Bob in that pass, before the member's first posts run out of
// time, not once the pass has tried all twenty.
TEST(OutboxTwoServers, a_copy_announced_while_a_pass_begins_goes_in_that_pass) {
  TempDir dir_a;
  TempDir dir_b;
  constexpr std::uint8_t kSilent = 20;
  std::atomic<int> gave_up{0};
  const auto silent = testing_support::silent_servers(kSilent, gave_up);
  // No tick while the test runs: only the announcements bring on passes.
  const ServerTasks tasks = with_outbox({1h, 1s});

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b, tasks);
    if (!pair) {
      co_return false;
    }
    GrantedPair& p = *pair;
    const RegisteredPerson member = co_await register_person(*p.a.state, Seed{0x94}, 0);
    auto stall = [&](Store& store) {
      for (std::uint8_t i = 0; i < kSilent; ++i) {
        const std::string place = "127.0.0.1:" + std::to_string(silent[i]->address().port());
        const std::string body = R"({"silent":)" + std::to_string(i) + "}";
        auto queued = store.outbox().enqueue_outbox(
            std::array<std::uint8_t, 32>{0x94, i}, Id{0x94, i}, place, place, member.id, "",
            {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, now_ms());
        if (!queued || !queued->row) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(co_await p.a.state->db().run(std::move(stall))) << "the member's copies were not queued";
    p.a.state->outbox_wake.notify();
    // Alice's copy is queued and announced just after the outbox has read its queue, and before its lanes take
    // the member's first copies: the store is held meanwhile, so the outbox's reading waits behind the first
    // hold and its taking behind the second.
    const Id to_bob{0x95};
    const std::string body = testing_support::relay_envelope(kAliceSeed, p.bob.key(), to_bob,
                                                             std::vector<std::uint8_t>(64, 0x5D), {},
                                                             p.b.control_host_port(), 5)
                                 .dump();
    auto hold = [](Store&) {
      std::this_thread::sleep_for(200ms);
      return true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, p.a.state->db().run(std::move(hold)), asio::detached);
    co_await pause(100ms);
    auto queue_and_announce = [&p, &to_bob, &body](Store& store) {
      const std::string to_b = p.b.control_host_port();
      auto queued = store.outbox().enqueue_outbox(dm_thread(p.alice.key(), p.bob.key()), to_bob, to_b, to_b,
                                                  p.alice.id, "",
                                                  {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                                  now_ms());
      p.a.state->outbox_wake.notify();
      std::this_thread::sleep_for(300ms);
      return queued && queued->row;
    };
    EXPECT_TRUE(co_await p.a.state->db().run(std::move(queue_and_announce))) << "alice's copy was not queued";

    bool arrived = false;
    // A hang guard of 60 s, not a measure.
    for (int i = 0; i < 1200 && !arrived; ++i) {
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*p.bob.sessions[0]))) {
        arrived = arrived || frame.msg_id == to_bob;
      }
      if (!arrived) {
        co_await pause(50ms);
      }
    }
    const int ran_out = gave_up.load();
    EXPECT_TRUE(arrived) << "alice's copy did not reach Bob";
    EXPECT_LE(ran_out, 2) << "alice's copy waited while " << ran_out
                          << " posts to the member's silent servers ran out of time";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.b)), 0u);
    co_return true;
  }());
}

// Copy `i` of the conversation member `w` of a test's `tag` has with Bob.
Id conversation_copy(std::uint8_t tag, int w, int i) {
  return Id{tag, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i)};
}

// Member w of a test's `tag` (Seed{tag, w}) registered on server a, and let in by Bob on b from a.
asio::awaitable<std::optional<RegisteredPerson>> register_granted(GrantedPair& p, std::uint8_t tag, int w) {
  RegisteredPerson member = co_await register_person(*p.a.state, Seed{tag, static_cast<std::uint8_t>(w)}, 0);
  auto grant = [&p, key = member.key(), from = p.a.control_host_port()](Store& store) {
    return store.relay().put_route_grant(p.bob.key(), key, from, 0, 1).has_value();
  };
  if (!co_await p.b.state->db().run(std::move(grant))) {
    co_return std::nullopt;
  }
  co_return member;
}

// Copies `first` to `first + count - 1` of the conversation member w of `tag` has with Bob, queued for `place`: b
// itself or a peer of ours in front of it. False when they were not queued.
asio::awaitable<bool> queue_copies(GrantedPair& p, const RegisteredPerson& member, const std::string& place,
                                   std::uint8_t tag, int w, int first, int count) {
  const std::string to_b = p.b.control_host_port();
  std::vector<std::string> bodies;
  for (int i = first; i < first + count; ++i) {
    bodies.push_back(testing_support::relay_envelope(member.seed, p.bob.key(), conversation_copy(tag, w, i),
                                                     std::vector<std::uint8_t>(64, 0x5D), {}, to_b, 5)
                         .dump());
  }
  auto queue = [&, thread = dm_thread(member.key(), p.bob.key()), sender = member.id](Store& store) {
    for (int i = first; i < first + count; ++i) {
      const std::string& body = bodies[static_cast<std::size_t>(i - first)];
      auto queued = store.outbox().enqueue_outbox(
          thread, conversation_copy(tag, w, i), place, place, sender, "",
          {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, now_ms());
      if (!queued || !queued->row) {
        return false;
      }
    }
    return true;
  };
  co_return co_await p.a.state->db().run(std::move(queue));
}

// `members` members of server a, Seed{tag, w} for member w, each with a conversation of `each` copies for Bob
// on server b, queued for `place`: b itself or a peer of ours in front of it. Bob lets each member's copies in
// from a. False when a step failed.
asio::awaitable<bool> queue_conversations(GrantedPair& p, const std::string& place, std::uint8_t tag, int members,
                                          int each) {
  for (int w = 0; w < members; ++w) {
    const auto member = co_await register_granted(p, tag, w);
    if (!member || !co_await queue_copies(p, *member, place, tag, w, 0, each)) {
      co_return false;
    }
  }
  co_return true;
}

// As if `by` had passed for the outbox of `state`: every pending copy is due that much sooner. Its back-offs
// run to minutes, which a test lets pass in a moment, each copy's the same.
asio::awaitable<bool> time_passes(ServerState& state, std::chrono::milliseconds by) {
  auto sooner = [ms = std::to_string(by.count())](Store& store) {
    return StoreTestAccess::conn(store)
        .exec("UPDATE dm_outbox SET next_try_at = max(0, next_try_at - " + ms + ") WHERE outcome IS NULL")
        .has_value();
  };
  const bool moved = co_await state.db().run(std::move(sooner));
  state.outbox_wake.notify();
  co_return moved;
}

// Waits until `place` has been asked nothing for a moment: the outbox has posted what was due. A hang guard of
// 10 s, not a measure.
asio::awaitable<void> until_quiet(const AnsweringPeer& place) {
  std::size_t seen = place.count();
  for (int i = 0, still = 0; i < 200 && still < 10; ++i) {
    co_await pause(50ms);
    const std::size_t now = place.count();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
}

// The outbox's time for the posts through a peer of ours: the back-offs passed, a step at a time.
constexpr auto kOutboxStep = 30s;

// Lets the outbox of server a run through its back-offs, `kOutboxStep` at a time once `place` went quiet, until
// Bob got `expected` copies or the outbox's time reached `longest`; `passed` holds the outbox's time so far. The
// copies Bob got, by member (id byte 1), each member's copies (id byte 2) in the order they came.
asio::awaitable<std::map<int, std::vector<int>>> arrivals_through(GrantedPair& p, const AnsweringPeer& place,
                                                                  std::size_t expected, std::atomic<std::int64_t>& passed,
                                                                  std::chrono::seconds longest = 600s) {
  std::map<int, std::vector<int>> arrived;
  std::size_t count = 0;
  p.a.state->outbox_wake.notify();
  while (count < expected) {
    co_await until_quiet(place);
    for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*p.bob.sessions[0]))) {
      arrived[frame.msg_id[1]].push_back(frame.msg_id[2]);
      ++count;
    }
    if (count >= expected || std::chrono::seconds(passed.load()) >= longest) {
      break;
    }
    passed += kOutboxStep.count();
    EXPECT_TRUE(co_await time_passes(*p.a.state, kOutboxStep));
  }
  co_return arrived;
}

// "member 3 got 1 2 0" for each member whose copies did not come exactly as `in_order`.
std::vector<std::string> out_of_order(const std::map<int, std::vector<int>>& arrived, int members,
                                      const std::vector<int>& in_order) {
  std::vector<std::string> faults;
  for (int w = 0; w < members; ++w) {
    const auto found = arrived.find(w);
    const std::vector<int> got = found == arrived.end() ? std::vector<int>{} : found->second;
    if (got != in_order) {
      std::string line = "member " + std::to_string(w) + " got";
      for (const int i : got) {
        line += " " + std::to_string(i);
      }
      faults.push_back(std::move(line));
    }
  }
  return faults;
}

std::string lines(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& f : faults) {
    out += "\n  " + f;
  }
  return out;
}

// The envelope's thread and message id as the peer read them.
std::pair<std::string, std::string> thread_and_message(const PeerRequest& request) {
  const auto envelope = nlohmann::json::parse(request.body, nullptr, false);
  if (!envelope.is_object()) {
    return {};
  }
  return {envelope.value("thread", ""), envelope.value("msg_id", "")};
}

// What a test through a peer of ours in front of server b drives: the servers, with Bob's grants on b, the peer,
// and the outbox's time let pass so far (see `arrivals_through`).
struct Fronted {
  GrantedPair& p;
  AnsweringPeer& front;
  std::atomic<std::int64_t>& passed;
};

// How the peer in front of b answers a post, given the outbox's time so far and b's address (to pass the post on
// with `ask_server`).
using FrontRule =
    std::function<std::string(const PeerRequest& request, std::chrono::seconds passed, const asio::ip::tcp::endpoint& b)>;

// Starts servers a and b with a peer of ours in front of b that answers as `rule` says, runs `body`, and stops
// both servers. The outbox of a runs on `options`: by default it looks at its queue every 200 ms, so it sees the
// time let pass at once.
void run_fronted(const FrontRule& rule, const std::function<asio::awaitable<void>(Fronted)>& body,
                 OutboxOptions options = {200ms, kRelayDeadline}) {
  TempDir dir_a;
  TempDir dir_b;
  const ServerTasks tasks = with_outbox(options);
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b, tasks);
    if (!pair) {
      co_return false;
    }
    std::atomic<std::int64_t> passed{0};
    AnsweringPeer front([&, b = pair->b.bound.control](const PeerRequest& request) {
      return rule(request, std::chrono::seconds(passed.load()), b);
    });
    co_await body(Fronted{*pair, front, passed});
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(pair->a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(pair->b)), 0u);
    co_return true;
  }());
}

// Ten members of server a each have a conversation of three copies for Bob on server b, posted through a peer of
// ours in front of b that answers some posts 503 itself, as a server under maintenance does, and passes the
// others to b. A 503 speaks of the server, not of the copy: each conversation reaches Bob whole and in order.
TEST(OutboxTwoServers, a_peer_answering_503_for_a_while_keeps_every_conversation_in_order) {
  constexpr int kMembers = 10;
  constexpr int kEach = 3;
  struct Case {
    const char* name;
    // Whether a post is answered 503, by the posts of its conversation before it and the outbox's time so far.
    std::function<bool(std::size_t earlier, std::chrono::seconds passed)> unavailable;
  };
  const std::vector<Case> cases = {
      {"503 to each conversation's first two posts", [](std::size_t earlier, auto) { return earlier < 2; }},
      {"503 to every post for two minutes", [](std::size_t, std::chrono::seconds passed) { return passed < 120s; }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read and written on the peer's thread only.
    std::map<std::string, std::size_t> posts_of;
    const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds passed, const auto& b) {
      const std::size_t earlier = posts_of[thread_and_message(request).first]++;
      return c.unavailable(earlier, passed) ? http_answer("503 Service Unavailable")
                                            : testing_support::ask_server(b, request);
    };
    run_fronted(rule, [&](Fronted f) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), 0x90, kMembers, kEach))
          << "the conversations were not queued";
      const auto arrived = co_await arrivals_through(f.p, f.front, kMembers * kEach, f.passed);
      const auto faults = out_of_order(arrived, kMembers, {0, 1, 2});
      EXPECT_TRUE(faults.empty()) << faults.size() << " of " << kMembers
                                  << " conversations did not reach Bob whole and in order:" << lines(faults);
    });
  }
}

// Four members' conversations of three copies for Bob on server b go through a peer of ours in front of b that
// answers each first copy, for ever, with a refusal of that copy itself, and passes the rest to b. The first
// copy stops holding its conversation (a 4xx ends it at once; a 200 that refuses it, once it refused it twice)
// and the later copies reach Bob in order.
TEST(OutboxTwoServers, a_head_the_peer_refuses_as_a_copy_lets_the_rest_of_its_conversation_through_in_order) {
  struct Case {
    const char* name;
    std::string answer;
    // A 4xx ends the copy; the 200 leaves it to its own retries.
    bool ended;
  };
  const std::vector<Case> cases = {
      {"400", http_answer("400 Bad Request", "", R"({"ok":false,"code":8,"error":"invalid","detail":"sig must be 64 bytes"})"), true},
      {"403", http_answer("403 Forbidden"), true},
      {"404", http_answer("404 Not Found"), true},
      {"200 refusing it",
       http_answer("200 OK", "", R"({"ok":false,"code":8,"error":"invalid","detail":"this server did not accept that message"})"),
       false},
  };
  const int members = static_cast<int>(cases.size());
  constexpr std::uint8_t kTag = 0x91;

  const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds, const auto& b) {
    const std::string msg_id = thread_and_message(request).second;
    for (int w = 0; w < members; ++w) {
      if (msg_id == to_hex(conversation_copy(kTag, w, 0))) {
        return cases[static_cast<std::size_t>(w)].answer;
      }
    }
    return testing_support::ask_server(b, request);
  };
  run_fronted(rule, [&](Fronted f) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kTag, members, 3))
        << "the conversations were not queued";
    const auto arrived = co_await arrivals_through(f.p, f.front, static_cast<std::size_t>(2 * members), f.passed);
    for (int w = 0; w < members; ++w) {
      const Case& c = cases[static_cast<std::size_t>(w)];
      const auto got = arrived.find(w);
      EXPECT_EQ(got == arrived.end() ? std::vector<int>{} : got->second, (std::vector<int>{1, 2}))
          << "behind a first copy answered " << c.name << ", the later copies did not reach Bob in order";
      const Id head_id = conversation_copy(kTag, w, 0);
      auto head = [head_id, thread = dm_thread(core::crypto::ed25519_public(Seed{kTag, static_cast<std::uint8_t>(w)}),
                                               f.p.bob.key())](Store& store) {
        return store.outbox().outbox_for_message(thread, head_id);
      };
      const auto row = co_await f.p.a.state->db().run(std::move(head));
      EXPECT_TRUE(row && *row && (*row)->body.empty() == c.ended)
          << "a first copy answered " << c.name << (c.ended ? " was not ended" : " no longer waits for its retries");
    }
  });
}

// One member's conversation of three copies for Bob on server b goes through a peer of ours in front of b that
// answers its first copy 500 for ever and passes every other post to b, another member's copy among them. A 500
// speaks of the server, yet this server goes on taking other copies: once the release time has passed since it
// took one, the first copy stops holding back its conversation and the later copies reach Bob in order. Until
// then they wait, and the first copy keeps its own retries.
TEST(OutboxTwoServers, a_head_answered_500_for_ever_while_its_place_takes_others_holds_its_conversation_for_the_release_time_only) {
  constexpr auto kRelease = 3s;
  constexpr std::uint8_t kTag = 0x92;
  constexpr std::uint8_t kOtherTag = 0x93;
  const std::map<std::string, std::string> names = {
      {to_hex(conversation_copy(kTag, 0, 0)), "first"},
      {to_hex(conversation_copy(kTag, 0, 1)), "second"},
      {to_hex(conversation_copy(kTag, 0, 2)), "third"},
      {to_hex(conversation_copy(kOtherTag, 0, 0)), "other"},
  };
  auto name_of = [&names](const std::string& msg_id) {
    const auto found = names.find(msg_id);
    return found == names.end() ? msg_id : found->second;
  };
  const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds, const auto& b) {
    return name_of(thread_and_message(request).second) == "first" ? http_answer("500 Internal Server Error")
                                                                  : testing_support::ask_server(b, request);
  };

  run_fronted(
      rule,
      [&](Fronted f) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kTag, 1, 3))
            << "the conversation was not queued";
        f.p.a.state->outbox_wake.notify();
        // A hang guard of 30 s, not a measure.
        for (int i = 0; i < 600 && f.front.count() == 0; ++i) {
          co_await pause(50ms);
        }
        // The place takes another member's copy after the first copy failed.
        EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kOtherTag, 1, 1))
            << "the other member's copy was not queued";
        f.p.a.state->outbox_wake.notify();

        std::vector<std::string> arrived;
        // A hang guard of 60 s, not a measure.
        for (int i = 0; i < 1200 && arrived.size() < 3; ++i) {
          co_await pause(50ms);
          for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*f.p.bob.sessions[0]))) {
            arrived.push_back(name_of(to_hex(frame.msg_id)));
          }
        }
        EXPECT_EQ(arrived, (std::vector<std::string>{"other", "second", "third"}))
            << "behind a first copy answered 500 for ever, the later copies did not reach Bob in order";

        // When the peer was asked: the later copies not before the release time had passed since the place took
        // the other copy, which it did after it was asked for it.
        std::optional<std::chrono::steady_clock::time_point> other_asked;
        std::optional<std::chrono::steady_clock::time_point> later_asked;
        std::size_t first_asked = 0;
        for (const PeerRequest& request : f.front.requests()) {
          const std::string name = name_of(thread_and_message(request).second);
          first_asked += name == "first" ? 1 : 0;
          if (name == "other" && !other_asked) {
            other_asked = request.at;
          }
          if ((name == "second" || name == "third") && !later_asked) {
            later_asked = request.at;
          }
        }
        EXPECT_TRUE(other_asked && later_asked) << "the peer was not asked for the other copy and the later ones";
        if (other_asked && later_asked) {
          const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(*later_asked - *other_asked);
          // The clocks of the peer and of the outbox are read apart: a little slack.
          EXPECT_GE(held, kRelease - 100ms) << "the later copies were posted " << held.count()
                                            << " ms after the place took another copy, before the release time";
        }

        const Id first_id = conversation_copy(kTag, 0, 0);
        auto first = [first_id, thread = dm_thread(core::crypto::ed25519_public(Seed{kTag, 0}), f.p.bob.key())](
                         Store& store) { return store.outbox().outbox_for_message(thread, first_id); };
        const auto row = co_await f.p.a.state->db().run(std::move(first));
        EXPECT_TRUE(row && *row && !(*row)->body.empty())
            << "the first copy, answered 500 " << first_asked << " time(s), no longer waits for its retries";
      },
      {200ms, kRelayDeadline, kRelease});
}

// Places of ours that answer every post at once with 429, each with its own Retry-After, and fifteen copies for
// each from three members of one server, each copy a conversation of its own. A 429 asks the server to slow
// down at that place, whichever copy it would carry: "Retry-After: 0" holds the place a second at least between
// posts, and a 429 that names no usable wait holds it 2 s, doubling while the place takes nothing (posts at 0, 2,
// 6 and 14 s). The places are asked no more than that in 20 s, and every copy is still pending.
TEST(OutboxTwoServers, a_place_answering_429_is_asked_again_only_after_its_pause_whichever_copy_is_next) {
  struct Case {
    // Empty for none.
    std::string retry_after;
    // Posts in the window; one a second would be 21.
    std::size_t most;
  };
  const std::vector<Case> cases = {
      {"0", 30},
      {"", 4},
      {"-1", 4},
      {"soon", 4},
  };
  constexpr int kMembers = 3;
  constexpr int kEachPerPlace = 5;
  constexpr auto kWindow = 20s;
  TempDir dir;

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(with_loopback_peers(loopback_config(dir, Transport::tls)));
    EXPECT_TRUE(a) << "the server did not start";
    if (!a) {
      co_return false;
    }
    std::vector<std::unique_ptr<AnsweringPeer>> places;
    for (const Case& c : cases) {
      const std::string header = c.retry_after.empty() ? "" : "Retry-After: " + c.retry_after + "\r\n";
      places.push_back(std::make_unique<AnsweringPeer>(
          [answer = http_answer("429 Too Many Requests", header)](const PeerRequest&) { return answer; }));
    }
    std::vector<std::uint32_t> members;
    for (int m = 0; m < kMembers; ++m) {
      members.push_back((co_await register_person(*a->state, Seed{0x42, static_cast<std::uint8_t>(m)}, 0)).id);
    }
    auto queue = [&](Store& store) {
      for (std::size_t k = 0; k < places.size(); ++k) {
        const std::string place = places[k]->address();
        for (int m = 0; m < kMembers; ++m) {
          for (int i = 0; i < kEachPerPlace; ++i) {
            const std::array<std::uint8_t, 4> mark = {0x42, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(k),
                                                      static_cast<std::uint8_t>(i)};
            std::array<std::uint8_t, 32> thread{};
            Id msg_id{};
            std::copy(mark.begin(), mark.end(), thread.begin());
            std::copy(mark.begin(), mark.end(), msg_id.begin());
            const std::string body = R"({"copy":")" + to_hex(msg_id) + R"("})";
            auto queued = store.outbox().enqueue_outbox(
                thread, msg_id, place, place, members[static_cast<std::size_t>(m)], "",
                {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, now_ms());
            if (!queued || !queued->row) {
              return false;
            }
          }
        }
      }
      return true;
    };
    EXPECT_TRUE(co_await a->state->db().run(std::move(queue))) << "the copies were not queued";
    const auto began = std::chrono::steady_clock::now();
    a->state->outbox_wake.notify();
    co_await pause(kWindow + 1s);

    for (std::size_t k = 0; k < cases.size(); ++k) {
      const std::size_t asked = places[k]->count_before(began + kWindow);
      const std::string named = cases[k].retry_after.empty() ? "no Retry-After" : "Retry-After " + cases[k].retry_after;
      EXPECT_LE(asked, cases[k].most) << "a place answering 429 with " << named << " was asked " << asked
                                      << " times in " << kWindow.count() << " s";
      EXPECT_GE(asked, 1u) << "a place was never asked";
    }
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    EXPECT_EQ((co_await a->state->db().run(std::move(pending))).value_or(0),
              cases.size() * kMembers * kEachPerPlace)
        << "a copy for a place answering 429 was given up";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    co_return true;
  }());
}

// A peer of ours in front of server b takes one post a second from a, passing it to b, and answers 429 with
// "Retry-After: 1" to any that comes sooner, as a peer limiting its whole place does. Two members of networks of
// their own each have a conversation of 12 copies for Bob: over 12 s each member's copies reach Bob in order, and
// each member has at least half an even share of those the place took.
TEST(OutboxTwoServers, a_place_that_takes_one_post_a_second_takes_each_networks_copies_in_turn) {
  constexpr std::uint8_t kTag = 0x96;
  constexpr int kMembers = 2;
  constexpr int kEach = 12;
  constexpr auto kWatched = 12s;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_taken;
  const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds, const auto& b) {
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      if (last_taken && now - *last_taken < 1s) {
        return http_answer("429 Too Many Requests", "Retry-After: 1\r\n");
      }
      last_taken = now;
    }
    return testing_support::ask_server(b, request);
  };
  run_fronted(rule, [&](Fronted f) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kTag, kMembers, kEach))
        << "the conversations were not queued";
    const auto began = std::chrono::steady_clock::now();
    f.p.a.state->outbox_wake.notify();
    std::map<int, std::vector<int>> arrived;
    while (std::chrono::steady_clock::now() - began < kWatched) {
      co_await pause(50ms);
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*f.p.bob.sessions[0]))) {
        arrived[frame.msg_id[1]].push_back(frame.msg_id[2]);
      }
    }
    std::size_t taken = 0;
    for (int w = 0; w < kMembers; ++w) {
      taken += arrived[w].size();
    }
    for (int w = 0; w < kMembers; ++w) {
      std::vector<int> in_order(arrived[w].size());
      std::iota(in_order.begin(), in_order.end(), 0);
      EXPECT_EQ(arrived[w], in_order) << "member " << w << "'s copies reached Bob out of order or twice";
      EXPECT_TRUE(!arrived[w].empty() && 2 * kMembers * arrived[w].size() >= taken)
          << "member " << w << " had " << arrived[w].size() << " of the " << taken
          << " copies the place took: not at least half an even share; the place was asked " << f.front.count()
          << " times";
    }
  });
}

// A peer of ours in front of server b answers 429 with "Retry-After: 1" to every copy whose envelope names member
// x as its sender, as a peer that limits each sender does, and passes every other post to b. x has a
// conversation of 20 copies queued for Bob; then y, of another network, queues 5 in a conversation of its own.
// Each 429 pauses the place, and after the pause its next post goes by the usual turns: y's copies reach Bob, in
// order, while x's first copy keeps its conversation's place and its 429s are not counted as its failures. Once
// the place takes y's copies, x's copy, refused of its own, waits a rest of its own and is not asked between them.
TEST(OutboxTwoServers, a_place_answering_429_to_one_senders_copies_still_takes_another_members_copies) {
  constexpr std::uint8_t kTagX = 0x94;
  constexpr std::uint8_t kTagY = 0x95;
  constexpr int kEachX = 20;
  constexpr int kEachY = 5;
  const std::string x_key = to_hex(core::crypto::ed25519_public(Seed{kTagX, 0}));
  const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds, const auto& b) {
    const auto envelope = nlohmann::json::parse(request.body, nullptr, false);
    return envelope.is_object() && envelope.value("from", "") == x_key
               ? http_answer("429 Too Many Requests", "Retry-After: 1\r\n")
               : testing_support::ask_server(b, request);
  };
  run_fronted(rule, [&](Fronted f) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kTagX, 1, kEachX))
        << "x's conversation was not queued";
    f.p.a.state->outbox_wake.notify();
    // A hang guard of 30 s, not a measure.
    for (int i = 0; i < 600 && f.front.count() == 0; ++i) {
      co_await pause(50ms);
    }
    EXPECT_TRUE(co_await queue_conversations(f.p, f.front.address(), kTagY, 1, kEachY))
        << "y's conversation was not queued";
    f.p.a.state->outbox_wake.notify();

    std::map<int, std::vector<int>> arrived;
    // A hang guard of 30 s, not a measure.
    for (int i = 0; i < 600 && arrived[kTagY].size() < kEachY; ++i) {
      co_await pause(50ms);
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*f.p.bob.sessions[0]))) {
        arrived[frame.msg_id[0]].push_back(frame.msg_id[2]);
      }
    }
    EXPECT_EQ(arrived[kTagY], (std::vector<int>{0, 1, 2, 3, 4}))
        << arrived[kTagY].size() << " of y's " << kEachY << " copies reached Bob, or not in order; the peer was asked "
        << f.front.count() << " times";
    EXPECT_TRUE(arrived[kTagX].empty()) << "a copy of x's reached Bob past the peer";

    std::size_t x_asked = 0;
    for (const PeerRequest& request : f.front.requests()) {
      const std::string msg_id = thread_and_message(request).second;
      if (msg_id.starts_with(to_hex(std::array<std::uint8_t, 1>{kTagX}))) {
        ++x_asked;
        EXPECT_EQ(msg_id, to_hex(conversation_copy(kTagX, 0, 0))) << "a later copy of x's went before its first";
      }
    }
    EXPECT_GE(x_asked, 1u) << "x's first copy was never asked";
    EXPECT_LE(x_asked, 3u) << "x's first copy, refused while the place took y's, was asked again between them";
    const Id head_id = conversation_copy(kTagX, 0, 0);
    auto head = [head_id, thread = dm_thread(core::crypto::ed25519_public(Seed{kTagX, 0}), f.p.bob.key())](
                    Store& store) { return store.outbox().outbox_for_message(thread, head_id); };
    const auto row = co_await f.p.a.state->db().run(std::move(head));
    EXPECT_TRUE(row && *row && !(*row)->body.empty()) << "x's first copy no longer waits for the place";
    if (row && *row) {
      EXPECT_EQ((*row)->answers.busy, (*row)->attempts) << "x's first copy was counted a failure other than a 429";
      EXPECT_FALSE((*row)->failing_since) << "the 429s counted as failures of x's first copy";
    }
  });
}

// Two members of server a each write to three people on server b at once, 33 copies in each conversation, more than
// the 30 that b's limit on each route grant lets through at once before it takes one a second. The member's
// conversations go side by side: when the first conversation is all in, every other has had at least the copies b
// lets through at once, so none waited behind another of its member's; and each arrives whole and in order.
TEST(OutboxTwoServers, members_writing_in_many_conversations_at_once_meet_the_peers_limit_on_each_side_by_side) {
  TempDir dir_a;
  TempDir dir_b;
  constexpr std::uint8_t kTag = 0x9a;
  constexpr int kMembers = 2;
  constexpr int kPeople = 3;
  constexpr int kEach = 33;
  // What b's limit on each grant lets through at once.
  constexpr std::size_t kBurst = 30;

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto pair = co_await start_granted_pair(dir_a, dir_b);
    if (!pair) {
      co_return false;
    }
    GrantedPair& p = *pair;
    const std::string to_b = p.b.control_host_port();
    std::vector<RegisteredPerson> people;
    for (int r = 0; r < kPeople; ++r) {
      people.push_back(co_await register_person(*p.b.state, Seed{kTag, 0xf0, static_cast<std::uint8_t>(r)}, 1));
    }
    for (int w = 0; w < kMembers; ++w) {
      const RegisteredPerson member = co_await register_person(*p.a.state, Seed{kTag, static_cast<std::uint8_t>(w)}, 0);
      for (int r = 0; r < kPeople; ++r) {
        auto grant = [person = people[static_cast<std::size_t>(r)].key(), key = member.key(),
                      from = p.a.control_host_port()](Store& store) {
          return store.relay().put_route_grant(person, key, from, 0, 1).has_value();
        };
        EXPECT_TRUE(co_await p.b.state->db().run(std::move(grant)));
      }
      std::vector<std::vector<std::string>> bodies(kPeople);
      for (int r = 0; r < kPeople; ++r) {
        for (int i = 0; i < kEach; ++i) {
          const Id id{kTag, static_cast<std::uint8_t>(w * kPeople + r), static_cast<std::uint8_t>(i)};
          bodies[static_cast<std::size_t>(r)].push_back(
              testing_support::relay_envelope(member.seed, people[static_cast<std::size_t>(r)].key(), id,
                                              std::vector<std::uint8_t>(64, 0x5D), {}, to_b, 5)
                  .dump());
        }
      }
      // Copies of the member's conversations queued in turn, as a member writing to three people at once does.
      auto queue = [&](Store& store) {
        for (int i = 0; i < kEach; ++i) {
          for (int r = 0; r < kPeople; ++r) {
            const Id id{kTag, static_cast<std::uint8_t>(w * kPeople + r), static_cast<std::uint8_t>(i)};
            const std::string& body = bodies[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)];
            auto queued = store.outbox().enqueue_outbox(
                dm_thread(member.key(), people[static_cast<std::size_t>(r)].key()), id, to_b, to_b, member.id, "",
                {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, now_ms());
            if (!queued || !queued->row) {
              return false;
            }
          }
        }
        return true;
      };
      EXPECT_TRUE(co_await p.a.state->db().run(std::move(queue))) << "member " << w << "'s copies were not queued";
    }
    p.a.state->outbox_wake.notify();

    // By conversation (member * kPeople + person), the copies that arrived in order of arrival.
    std::map<int, std::vector<int>> arrived;
    std::optional<std::map<int, std::size_t>> when_first_whole;
    std::size_t count = 0;
    // A hang guard of 120 s, not a measure.
    for (int i = 0; i < 2400 && count < static_cast<std::size_t>(kMembers * kPeople * kEach); ++i) {
      for (RegisteredPerson& person : people) {
        for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*person.sessions[0]))) {
          arrived[frame.msg_id[1]].push_back(frame.msg_id[2]);
          ++count;
          if (!when_first_whole && arrived[frame.msg_id[1]].size() == static_cast<std::size_t>(kEach)) {
            when_first_whole.emplace();
            for (int c = 0; c < kMembers * kPeople; ++c) {
              (*when_first_whole)[c] = arrived[c].size();
            }
          }
        }
      }
      co_await pause(50ms);
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kMembers * kPeople * kEach))
        << "only " << count << " copies reached the people on b";
    std::vector<int> in_order(kEach);
    std::iota(in_order.begin(), in_order.end(), 0);
    for (int c = 0; c < kMembers * kPeople; ++c) {
      EXPECT_EQ(arrived[c], in_order) << "conversation " << c << " arrived out of order, twice or not whole";
      if (when_first_whole) {
        EXPECT_GE((*when_first_whole)[c], kBurst)
            << "conversation " << c << " had " << (*when_first_whole)[c]
            << " copies in when another was whole: it waited behind its member's other conversations";
      }
    }

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(p.b)), 0u);
    co_return true;
  }());
}

// A peer of ours in front of server b answers 429 with "Retry-After: 60" for ever to every copy whose envelope
// names member x as its sender, as a peer limiting each sender does, and passes every other post to b. The outbox's
// pauses and rests run on a clock the test moves on. x's first 429 may pause the place once; after that x's copy
// has been refused for itself, and however often it comes back after its rests, y's copies, queued in rounds, reach
// Bob at once and in order: the test moves the clock on only to bring x's copy back, never for y's.
TEST(OutboxTwoServers, a_peer_refusing_one_sender_with_retry_after_60_leaves_another_members_copies_unstalled) {
  constexpr std::uint8_t kTagX = 0x97;
  constexpr std::uint8_t kTagY = 0x98;
  constexpr int kRounds = 4;
  constexpr int kEachRound = 3;
  testing_support::FakeClock clock;
  const std::string x_key = to_hex(core::crypto::ed25519_public(Seed{kTagX, 0}));
  const FrontRule rule = [&](const PeerRequest& request, std::chrono::seconds, const auto& b) {
    const auto envelope = nlohmann::json::parse(request.body, nullptr, false);
    return envelope.is_object() && envelope.value("from", "") == x_key
               ? http_answer("429 Too Many Requests", "Retry-After: 60\r\n")
               : testing_support::ask_server(b, request);
  };
  OutboxOptions options{200ms, kRelayDeadline};
  options.lanes_clock = &clock;
  run_fronted(
      rule,
      [&](Fronted f) -> asio::awaitable<void> {
        auto asked_for_x = [&] {
          std::size_t n = 0;
          for (const PeerRequest& request : f.front.requests()) {
            n += thread_and_message(request).second.starts_with(to_hex(std::array<std::uint8_t, 1>{kTagX})) ? 1 : 0;
          }
          return n;
        };
        std::vector<int> arrived;
        auto take_arrivals = [&] {
          for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*f.p.bob.sessions[0]))) {
            EXPECT_NE(frame.msg_id[0], kTagX) << "a copy of x's reached Bob past the peer";
            if (frame.msg_id[0] == kTagY) {
              arrived.push_back(frame.msg_id[2]);
            }
          }
        };
        // Waits, without moving the outbox's clock, until y's copies before `count` arrived; a hang guard of 10 s.
        auto until_arrived = [&](std::size_t count) -> asio::awaitable<void> {
          for (int i = 0; i < 200 && arrived.size() < count; ++i) {
            co_await pause(50ms);
            take_arrivals();
          }
        };
        const auto x = co_await register_granted(f.p, kTagX, 0);
        const auto y = co_await register_granted(f.p, kTagY, 0);
        EXPECT_TRUE(x && y);
        if (!x || !y) {
          co_return;
        }
        EXPECT_TRUE(co_await queue_copies(f.p, *x, f.front.address(), kTagX, 0, 0, 1));
        f.p.a.state->outbox_wake.notify();
        for (int i = 0; i < 200 && asked_for_x() == 0; ++i) {
          co_await pause(50ms);
        }
        EXPECT_TRUE(co_await queue_copies(f.p, *y, f.front.address(), kTagY, 0, 0, kEachRound));
        f.p.a.state->outbox_wake.notify();
        co_await until_arrived(kEachRound);
        if (arrived.size() < static_cast<std::size_t>(kEachRound)) {
          // The one pause x's first, ambiguous 429 may cost.
          clock.advance(61s);
          co_await until_arrived(kEachRound);
        }
        EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kEachRound)) << "y's first copies did not arrive after one pause";
        for (int round = 1; round < kRounds; ++round) {
          // x's copy comes back once its rest is over, and is refused again.
          const std::size_t x_before = asked_for_x();
          clock.advance(601s);
          for (int i = 0; i < 200 && asked_for_x() == x_before; ++i) {
            co_await pause(50ms);
          }
          EXPECT_GT(asked_for_x(), x_before) << "x's copy did not come back after its rest, round " << round;
          EXPECT_TRUE(co_await queue_copies(f.p, *y, f.front.address(), kTagY, 0, round * kEachRound, kEachRound));
          f.p.a.state->outbox_wake.notify();
          co_await until_arrived(static_cast<std::size_t>((round + 1) * kEachRound));
          EXPECT_EQ(arrived.size(), static_cast<std::size_t>((round + 1) * kEachRound))
              << "round " << round << ": y's copies waited while x's copy was refused again; the peer was asked for x "
              << asked_for_x() << " times";
        }
        std::vector<int> in_order(arrived.size());
        std::iota(in_order.begin(), in_order.end(), 0);
        EXPECT_EQ(arrived, in_order) << "y's copies reached Bob out of order or twice";
        EXPECT_LE(asked_for_x(), static_cast<std::size_t>(kRounds + 2)) << "x's copy was asked between its rests";
        const Id head_id = conversation_copy(kTagX, 0, 0);
        auto head = [head_id, thread = dm_thread(x->key(), f.p.bob.key())](Store& store) {
          return store.outbox().outbox_for_message(thread, head_id);
        };
        const auto row = co_await f.p.a.state->db().run(std::move(head));
        EXPECT_TRUE(row && *row && !(*row)->body.empty()) << "x's copy no longer waits for the place";
        if (row && *row) {
          EXPECT_EQ((*row)->answers.busy, (*row)->attempts) << "x's 429s were counted as failures";
        }
      },
      options);
}

}  // namespace
}  // namespace harbek::server::workers
