// Direct calls through a real hub on loopback over TLS: ringing, acceptance with a ticket per session,
// signals, ends, a caller that leaves, an accept racing a decline from another device or an end from the
// other side, the ring worker's own end, and a block between the two sides.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/fake_media_server.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/calls.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "temp_dir.h"
#include "threaded_server_support.h"
#include "workers/call_ring.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::frame_is;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::kFrameDue;
using testing_support::kFrameQuiet;
using testing_support::loopback_config;
using testing_support::next_frame;
using testing_support::rejoin_connection;
using testing_support::run_awaitable;
using testing_support::send_named;
using testing_support::TempDir;
using testing_support::ThreadedServer;
using testing_support::Transport;

asio::awaitable<std::optional<core::CallState>> next_call_state(selftest::TestClient& client,
                                                                 std::chrono::steady_clock::duration limit = kFrameDue) {
  auto got = co_await next_frame(client, frame_is<core::CallState>(), limit);
  co_return got ? std::optional(*got->get<core::CallState>()) : std::nullopt;
}

// `a` asks, `b` accepts; then the DM of the two, whose id is answered.
asio::awaitable<std::uint64_t> befriend_with_dm(JoinedPerson& a, JoinedPerson& b) {
  {
    const core::Frame frame(core::FriendRequest{b.key(), {}, std::nullopt});
    co_await send_named(a.clients[0], frame);
  }
  // Answered once it has arrived: on a server with several threads the answer could overtake it.
  EXPECT_TRUE(co_await next_frame(b.clients[0], frame_is<core::FriendState>())) << "the request did not arrive";
  {
    const core::Frame frame(core::FriendAnswer{a.key(), true});
    co_await send_named(b.clients[0], frame);
  }
  auto accepted = co_await next_frame(a.clients[0], [](const core::Frame& f) {
    const auto* s = f.get<core::FriendState>();
    return s && s->state == 2;
  });
  EXPECT_TRUE(accepted) << "the friendship was not accepted";
  {
    const core::Frame frame(core::DmOpen{b.id});
    co_await send_named(a.clients[0], frame);
  }
  auto dm = co_await next_frame(a.clients[0], frame_is<core::DmState>());
  EXPECT_TRUE(dm) << "no DM_STATE";
  for (JoinedPerson* p : {&a, &b}) {
    for (auto& client : p->clients) {
      client.drain();
    }
  }
  co_return dm ? dm->get<core::DmState>()->channel_id : 0;
}

// Two people joined with a connection each, friends with a direct message, the first ringing the second in
// direct mode.
struct RingingPair {
  JoinedPerson caller;
  JoinedPerson callee;
  std::uint64_t channel = 0;
  core::Bytes16 id{};
};

// None, the failure recorded, when a step failed.
asio::awaitable<std::optional<RingingPair>> a_ringing_pair(const RunningServer& server) {
  RingingPair pair;
  pair.caller = co_await join_as(server, core::crypto::random_32(), 1);
  pair.callee = co_await join_as(server, core::crypto::random_32(), 1);
  if (pair.caller.clients.size() != 1 || pair.callee.clients.size() != 1) {
    co_return std::nullopt;
  }
  pair.channel = co_await befriend_with_dm(pair.caller, pair.callee);
  {
    const core::Frame frame(core::CallInvite{pair.callee.key(), pair.channel, 1});
    co_await send_named(pair.caller.clients[0], frame);
  }
  auto ringing = co_await next_call_state(pair.callee.clients[0]);
  EXPECT_TRUE(ringing && ringing->state == 1) << "the call did not ring";
  if (!ringing) {
    co_return std::nullopt;
  }
  pair.id = ringing->call_id;
  co_return std::optional<RingingPair>(std::move(pair));
}

struct Hub {
  TempDir dir;
  Config config;

  Hub() : config(loopback_config(dir, Transport::tls)) { config.hub.enabled = true; }
};

// Starts a hub, its configuration first given to `adjust` when there is one, runs `body` against it, then
// shuts it down.
void on_a_hub(const std::function<asio::awaitable<void>(const RunningServer&)>& body,
              const std::function<void(Config&)>& adjust = {},
              const ServerTasks& tasks = ServerTasks::of_this_build()) {
  Hub hub;
  if (adjust) {
    adjust(hub.config);
  }
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(hub.config, tasks);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    co_await body(*started);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

// A ticket the media server takes for the call's room, with `user` as the participant.
void expect_ticket_for(const selftest::FakeMediaServer& media, const std::optional<core::CallState>& state,
                       const std::string& room, std::uint64_t user) {
  ASSERT_TRUE(state && state->ticket) << "no ticket for user " << user;
  EXPECT_EQ(state->ticket->room, room);
  EXPECT_EQ(state->ticket->url, media.url());
  auto verified = media.verify_ticket(state->ticket->token);
  ASSERT_TRUE(verified) << "the media server refused user " << user << "'s ticket: " << verified.error().report();
  EXPECT_NE(verified->claims.find("\"sub\":\"u" + std::to_string(user) + "\""), std::string::npos) << verified->claims;
  EXPECT_NE(verified->claims.find("\"room\":\"" + room + "\""), std::string::npos) << verified->claims;
}

TEST(CallsEndToEnd, a_call_rings_everywhere_is_accepted_carries_signals_and_ends) {
  Hub hub;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto media = selftest::FakeMediaServer::start(co_await asio::this_coro::executor, "call-key", "call-secret");
    EXPECT_TRUE(media) << media.error().report();
    if (!media) {
      co_return false;
    }
    hub.config.livekit.url = media->url();
    hub.config.livekit.api_key = "call-key";
    hub.config.livekit.api_secret = "call-secret";
    auto started = co_await start(hub.config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      media->stop();
      co_return false;
    }
    JoinedPerson caller = co_await join_as(*started, core::crypto::random_32(), 2);
    JoinedPerson callee = co_await join_as(*started, core::crypto::random_32(), 3);
    if (caller.clients.size() == 2 && callee.clients.size() == 3) {
      const std::uint64_t channel = co_await befriend_with_dm(caller, callee);
      {
        const core::Frame frame(core::CallInvite{callee.key(), channel, 1});
        co_await send_named(caller.clients[0], frame);
      }
      std::optional<core::CallState> ringing;
      for (JoinedPerson* p : {&caller, &callee}) {
        for (auto& client : p->clients) {
          auto got = co_await next_call_state(client);
          EXPECT_TRUE(got && got->state == 1 && got->channel == channel) << "a session did not hear the ring";
          ringing = got ? got : ringing;
        }
      }
      if (ringing) {
        const core::Bytes16 id = ringing->call_id;
        {
          const core::Frame frame(core::CallAnswer{id, true});
          co_await send_named(callee.clients[0], frame);
        }
        // Each caller session and the answering one hold their own ticket; the media server takes each.
        const std::string room = "harbek-" + started->state->identity().server_id_hex() + "-" + std::to_string(channel);
        for (auto* client : {&caller.clients[0], &caller.clients[1], &callee.clients[0]}) {
          auto got = co_await next_call_state(*client);
          EXPECT_TRUE(got && got->state == 2 && !got->answered_elsewhere);
          expect_ticket_for(*media, got, room, client == &callee.clients[0] ? callee.id : caller.id);
        }
        for (auto* client : {&callee.clients[1], &callee.clients[2]}) {
          auto got = co_await next_call_state(*client);
          EXPECT_TRUE(got && got->state == 2 && got->answered_elsewhere && !got->ticket);
        }
        // A direct call's signals reach the other party's sessions only, with the sender named.
        {
          const core::Frame frame(core::CallSignal{id, callee.id, 3, core::Bytes{9, 9}, std::nullopt});
          co_await send_named(caller.clients[0], frame);
        }
        for (auto& client : callee.clients) {
          auto got = co_await next_frame(client, frame_is<core::CallSignal>());
          EXPECT_TRUE(got && got->get<core::CallSignal>()->from == std::optional<std::uint64_t>(caller.id) &&
                      got->get<core::CallSignal>()->data == (core::Bytes{9, 9}));
        }
        EXPECT_FALSE(co_await next_frame(caller.clients[1], frame_is<core::CallSignal>(), kFrameQuiet));
        // The call's DM takes voice state while the call is accepted; the other party hears of it.
        {
          const core::Frame frame(core::VoiceState{channel, false, false, false});
          co_await send_named(callee.clients[1], frame);
        }
        auto voice = co_await next_frame(caller.clients[0], [channel](const core::Frame& f) {
          const auto* e = f.get<core::UserEvent>();
          return e && e->channel == channel;
        });
        EXPECT_TRUE(voice) << "voice state on the call's DM did not reach the caller";
        {
          const core::Frame frame(core::CallEnd{id});
          co_await send_named(caller.clients[1], frame);
        }
        for (JoinedPerson* p : {&caller, &callee}) {
          for (auto& client : p->clients) {
            auto got = co_await next_call_state(client);
            EXPECT_TRUE(got && got->state == 4) << "a session was not told the call ended";
          }
        }
      }
      // The caller's connections close one by one while a call rings: only the last one ends it.
      {
        const core::Frame frame(core::CallInvite{caller.key(), channel, 2});
        co_await send_named(callee.clients[2], frame);
      }
      for (auto& client : caller.clients) {
        EXPECT_TRUE(co_await next_call_state(client));
      }
      for (auto& client : callee.clients) {
        EXPECT_TRUE(co_await next_call_state(client));
      }
      callee.clients.pop_back();
      EXPECT_FALSE(co_await next_call_state(callee.clients[0], kFrameQuiet)) << "closing one connection ended the call";
      callee.clients.clear();
      for (auto& client : caller.clients) {
        auto got = co_await next_call_state(client);
        EXPECT_TRUE(got && got->state == 4) << "the caller leaving did not end the call";
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    media->stop();
    co_return true;
  }());
}

// One callee device accepts while another declines, both frames sent together, 200 times. Each call
// ends one way or the other, never both.
TEST(CallsEndToEnd, an_accept_and_a_decline_sent_together_agree_on_one_outcome) {
  on_a_hub([&](const RunningServer& server) -> asio::awaitable<void> {
    JoinedPerson caller = co_await join_as(server, core::crypto::random_32(), 1);
    JoinedPerson callee = co_await join_as(server, core::crypto::random_32(), 2);
    int accepted_rounds = 0;
    int declined_rounds = 0;
    if (caller.clients.size() == 1 && callee.clients.size() == 2) {
      const std::uint64_t channel = co_await befriend_with_dm(caller, callee);
      for (int round = 0; round < 200; ++round) {
        // The invite bucket gives three at once: each fourth round rings from a fresh connection. A callee
        // device sends one frame a round: a fresh one each 40 rounds keeps it inside the burst of 60 frames
        // however fast the rounds go.
        if (round % 3 == 0 && round > 0) {
          if (!co_await rejoin_connection(server, caller, 0)) {
            break;
          }
        }
        if (round % 40 == 0 && round > 0) {
          const bool first = co_await rejoin_connection(server, callee, 0);
          const bool second = co_await rejoin_connection(server, callee, 1);
          if (!first || !second) {
            break;
          }
        }
        selftest::TestClient& ringer = caller.clients[0];
        {
          const core::Frame frame(core::CallInvite{callee.key(), channel, 1});
          co_await send_named(ringer, frame);
        }
        auto ring = co_await next_call_state(ringer);
        EXPECT_TRUE(ring && ring->state == 1) << "round " << round << " did not ring";
        if (!ring || ring->state != 1) {
          break;
        }
        for (auto& device : callee.clients) {
          EXPECT_TRUE(co_await next_call_state(device));
        }
        const core::Bytes16 id = ring->call_id;
        const core::Frame accept(core::CallAnswer{id, true});
        const core::Frame decline(core::CallAnswer{id, false});
        co_await send_named(callee.clients[0], accept);
        co_await send_named(callee.clients[1], decline);
        auto heard = co_await next_call_state(ringer);
        EXPECT_TRUE(heard && (heard->state == 2 || heard->state == 3)) << "round " << round;
        if (!heard) {
          break;
        }
        const auto answer_or_error = [](const core::Frame& f) {
          return f.get<core::CallState>() != nullptr || f.get<core::Error>() != nullptr;
        };
        // What a device hears next: its call state, or 100 + the code of an ERROR.
        const auto next_answer = [&](selftest::TestClient& device) -> asio::awaitable<std::optional<core::CallState>> {
          auto got = co_await next_frame(device, answer_or_error);
          if (!got) {
            co_return std::nullopt;
          }
          if (const auto* error = got->get<core::Error>()) {
            core::CallState marker;
            marker.state = 100 + error->code;
            co_return marker;
          }
          co_return *got->get<core::CallState>();
        };
        if (heard->state == 2) {
          ++accepted_rounds;
          // The accepting device holds the callee's only acceptance. The declining one hears twice that
          // it was accepted elsewhere, without a ticket: from the fan-out and as the answer to its decline.
          auto mine = co_await next_answer(callee.clients[0]);
          EXPECT_TRUE(mine && mine->state == 2 && !mine->answered_elsewhere) << "round " << round;
          for (int i = 0; i < 2; ++i) {
            auto told = co_await next_answer(callee.clients[1]);
            EXPECT_TRUE(told && told->state == 2 && told->answered_elsewhere && !told->ticket)
                << "round " << round << ": " << (told ? told->state : 0);
          }
          const core::Frame end(core::CallEnd{id});
          co_await send_named(ringer, end);
          for (auto* client : {&ringer, &callee.clients[0], &callee.clients[1]}) {
            auto ended = co_await next_answer(*client);
            EXPECT_TRUE(ended && ended->state == 4) << "round " << round << ": the accepted call had gone";
          }
        } else {
          ++declined_rounds;
          // Declined for both; the accepting device also hears that its accept found the call gone.
          auto declined = co_await next_answer(callee.clients[1]);
          EXPECT_TRUE(declined && declined->state == 3) << "round " << round;
          std::vector<std::uint64_t> heard_by_accepter;
          for (int i = 0; i < 2; ++i) {
            auto got = co_await next_answer(callee.clients[0]);
            heard_by_accepter.push_back(got ? got->state : 0);
          }
          std::sort(heard_by_accepter.begin(), heard_by_accepter.end());
          EXPECT_EQ(heard_by_accepter, (std::vector<std::uint64_t>{3, 106})) << "round " << round;
        }
        for (auto& device : callee.clients) {
          EXPECT_FALSE(co_await next_frame(device, answer_or_error, 1ms)) << "round " << round << ": a frame too many";
          device.drain();
        }
        EXPECT_FALSE(co_await next_call_state(ringer, 1ms)) << "round " << round << ": a state followed the last";
        ringer.drain();
      }
    }
    EXPECT_EQ(accepted_rounds + declined_rounds, 200);
  });
}

// The states of the CALL_STATE frames among `frames` that name the call, in the order they came.
std::vector<std::uint64_t> states_heard_of(const std::vector<core::Frame>& frames, const core::Bytes16& call) {
  std::vector<std::uint64_t> out;
  for (const core::Frame& f : frames) {
    if (const auto* state = f.get<core::CallState>(); state && state->call_id == call) {
      out.push_back(state->state);
    }
  }
  return out;
}

std::string states_text(const std::vector<std::uint64_t>& states) {
  std::string out;
  for (const std::uint64_t state : states) {
    out += (out.empty() ? "" : " ") + std::to_string(state);
  }
  return "[" + out + "]";
}

// The callee accepts a ringing call while the caller ends it, both frames sent at once, round after round,
// on a server with several network threads. Either may come first, but the end always removes the call:
// each side hears either "accepted" then "ended" or only "ended", so what it heard last is what the server
// holds, and no "accepted" follows an "ended".
TEST(CallsEndToEnd, an_accept_and_an_end_sent_together_leave_each_side_on_what_the_server_holds) {
  constexpr int kRounds = 200;
  TempDir dir;
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = true;
  // An accept mints a ticket per session, as with a media server configured; minting asks nothing of one.
  config.livekit.url = "wss://media.example:7880";
  config.livekit.api_key = "race-key";
  config.livekit.api_secret = "race-secret";
  ThreadedServer threaded(config, 4);
  ASSERT_TRUE(threaded.running());
  const RunningServer& server = *threaded.running();
  int rounds = 0;
  int accepted_first = 0;
  std::vector<std::string> faults;
  run_awaitable([&]() -> asio::awaitable<bool> {
    JoinedPerson caller = co_await join_as(server, core::crypto::random_32(), 1);
    JoinedPerson callee = co_await join_as(server, core::crypto::random_32(), 1);
    if (caller.clients.size() != 1 || callee.clients.size() != 1) {
      co_return false;
    }
    const std::uint64_t channel = co_await befriend_with_dm(caller, callee);
    for (; rounds < kRounds; ++rounds) {
      // Three invites at once per connection; the callee sends three frames a round, inside the burst of
      // 60 frames for 12 rounds.
      if (rounds % 3 == 0 && rounds > 0) {
        if (!co_await rejoin_connection(server, caller, 0)) {
          break;
        }
      }
      if (rounds % 12 == 0 && rounds > 0) {
        if (!co_await rejoin_connection(server, callee, 0)) {
          break;
        }
      }
      selftest::TestClient& ringer = caller.clients[0];
      selftest::TestClient& answerer = callee.clients[0];
      {
        const core::Frame frame(core::CallInvite{callee.key(), channel, 2});
        co_await send_named(ringer, frame);
      }
      const auto ring = co_await next_call_state(ringer);
      const auto rung = co_await next_call_state(answerer);
      EXPECT_TRUE(ring && ring->state == 1 && rung && rung->state == 1) << "round " << rounds << " did not ring";
      if (!ring || ring->state != 1 || !rung) {
        break;
      }
      ringer.drain();
      answerer.drain();
      const core::Bytes16 id = ring->call_id;
      const core::Frame accept(core::CallAnswer{id, true});
      const core::Frame end(core::CallEnd{id});
      co_await send_named(answerer, accept);
      co_await send_named(ringer, end);
      // The callee's PONG follows its accept, the caller's its end and all the accept told it; the callee's
      // second PONG follows all the end told it.
      std::vector<core::Frame> callee_heard = co_await testing_support::frames_before_pong(answerer);
      const std::vector<core::Frame> caller_heard = co_await testing_support::frames_before_pong(ringer);
      std::vector<core::Frame> callee_later = co_await testing_support::frames_before_pong(answerer);
      std::move(callee_later.begin(), callee_later.end(), std::back_inserter(callee_heard));
      const std::vector<std::uint64_t> caller_states = states_heard_of(caller_heard, id);
      const std::vector<std::uint64_t> callee_states = states_heard_of(callee_heard, id);
      const auto sound = [](const std::vector<std::uint64_t>& states) {
        return states == std::vector<std::uint64_t>{4} || states == std::vector<std::uint64_t>{2, 4};
      };
      const bool held = server.state->voice().call(id).has_value();
      accepted_first += caller_states.size() == 2 && caller_states[0] == 2;
      if (!sound(caller_states) || !sound(callee_states) || held) {
        faults.push_back("round " + std::to_string(rounds) + ": caller heard " + states_text(caller_states) +
                         ", callee heard " + states_text(callee_states) + ", the server " +
                         (held ? "holds the call" : "holds no call"));
      }
    }
    co_return true;
  }());
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << rounds << " rounds told a side out of order ("
                              << accepted_first
                              << " rounds took the accept first):" << testing_support::first_faults(faults);
}

// A block holds from either side: neither of the two opens a DM with the other, rings the other, or
// reaches the other with RTC or call signals; the call accepted before the block ends with it, for both.
// Lifting the block lets the DM and the RTC signals through again; the ended call stays ended.
TEST(CallsEndToEnd, a_block_keeps_either_side_from_reaching_the_other_until_it_is_lifted) {
  on_a_hub([&](const RunningServer& server) -> asio::awaitable<void> {
    auto pair = co_await a_ringing_pair(server);
    if (!pair) {
      co_return;
    }
    JoinedPerson& ada = pair->caller;
    JoinedPerson& bob = pair->callee;
    const std::uint64_t channel = pair->channel;
    const core::Bytes16 call = pair->id;
    {
      const core::Frame frame(core::CallAnswer{call, true});
      co_await send_named(bob.clients[0], frame);
    }
    auto accepted = co_await next_call_state(ada.clients[0], kFrameDue);
    while (accepted && accepted->state != 2) {
      accepted = co_await next_call_state(ada.clients[0], kFrameDue);
    }
    EXPECT_TRUE(accepted) << "the call was not accepted";
    {
      const core::Frame frame(core::FriendBlock{bob.key(), true});
      const std::vector<core::Frame> answered = co_await testing_support::frames_after(ada.clients[0], frame);
      EXPECT_TRUE(testing_support::errors_among(answered).empty());
      EXPECT_EQ(states_heard_of(answered, call), std::vector<std::uint64_t>{4}) << "what the blocker was told of the call";
      auto ended = co_await next_frame(bob.clients[0], [](const core::Frame& f) {
        const auto* s = f.get<core::CallState>();
        return s != nullptr && s->state == 4;
      });
      EXPECT_TRUE(ended && ended->get<core::CallState>()->call_id == call) << "the blocked one was not told the call ended";
    }

    const auto reached = [](const core::Frame& f) {
      return f.get<core::DmState>() || f.get<core::KeyBlobMsg>() || f.get<core::CallState>() ||
             f.get<core::RtcSignalOut>() || f.get<core::CallSignal>();
    };
    struct Case {
      std::string what;
      JoinedPerson* from;
      JoinedPerson* to;
      core::Frame frame;
      core::Error refusal;
    };
    const std::string unreachable = "you cannot reach that person";
    std::vector<Case> cases;
    for (const auto& sides : {std::pair{&ada, &bob}, std::pair{&bob, &ada}}) {
      JoinedPerson* from = sides.first;
      JoinedPerson* to = sides.second;
      const std::string side = from == &ada ? "the blocker's " : "the blocked one's ";
      const std::string offline = "no connected user with id " + std::to_string(to->id);
      cases.push_back({side + "DM_OPEN", from, to, core::DmOpen{to->id}, {5, unreachable}});
      cases.push_back({side + "CALL_INVITE", from, to, core::CallInvite{to->key(), channel, 1}, {5, unreachable}});
      cases.push_back({side + "RTC_SIGNAL", from, to, core::RtcSignal{to->id, 1, "offer"}, {6, offline}});
      cases.push_back({side + "CALL_SIGNAL", from, to, core::CallSignal{call, to->id, 1, core::Bytes{7}, std::nullopt},
                       {6, std::string("that call is not taking signals")}});
    }
    for (const Case& c : cases) {
      (void)co_await testing_support::frames_before_pong(c.from->clients[0]);
      (void)co_await testing_support::frames_before_pong(c.to->clients[0]);
      const std::vector<core::Error> errors = testing_support::errors_among(
          co_await testing_support::frames_after(c.from->clients[0], c.frame));
      EXPECT_EQ(errors, std::vector<core::Error>{c.refusal}) << c.what;
      const std::vector<core::Frame> heard = co_await testing_support::frames_before_pong(c.to->clients[0]);
      EXPECT_FALSE(std::any_of(heard.begin(), heard.end(), reached)) << c.what << " reached the other side";
    }

    // Lifted: the blocked one opens a DM and signals again; the call the block ended takes no signals.
    {
      const core::Frame frame(core::FriendBlock{bob.key(), false});
      EXPECT_TRUE(testing_support::errors_among(co_await testing_support::frames_after(ada.clients[0], frame)).empty());
    }
    std::vector<std::pair<core::Frame, selftest::FramePredicate>> again;
    again.emplace_back(core::DmOpen{ada.id}, frame_is<core::DmState>());
    again.emplace_back(core::RtcSignal{ada.id, 2, "answer"}, frame_is<core::RtcSignalOut>());
    for (const auto& step : again) {
      EXPECT_TRUE(
          testing_support::errors_among(co_await testing_support::frames_after(bob.clients[0], step.first)).empty())
          << step.first.debug();
      auto heard = co_await next_frame(ada.clients[0], step.second);
      EXPECT_TRUE(heard) << step.first.debug() << " did not reach the blocker after the block was lifted";
    }
    {
      const core::Frame frame(core::CallSignal{call, ada.id, 2, core::Bytes{8}, std::nullopt});
      const std::vector<core::Error> errors = co_await testing_support::errors_after(bob.clients[0], frame);
      const core::Error refused{6, std::string("that call is not taking signals")};
      EXPECT_EQ(errors, std::vector<core::Error>(1, refused)) << "a signal over the call the block ended";
    }
  });
}

// A device connects with the identity of someone in a call, ringing or accepted: it hears of the call as
// that person's other devices did (an accepted call: the caller's device with a ticket of its own, the
// callee's as answered elsewhere). The first device then closes; the call lasts, the new device ends it, the
// other side hears the end, and the new device may call again.
TEST(CallsEndToEnd, a_device_that_connects_during_a_call_is_told_of_it_and_can_end_it) {
  struct Case {
    const char* name;
    bool accepted;
    bool caller_connects;
  };
  const Case cases[] = {
      {"the caller's new device while the call rings", false, true},
      {"the callee's new device while the call rings", false, false},
      {"the caller's new device once the call is accepted", true, true},
      {"the callee's new device once the call is accepted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_a_hub(
        [&](const RunningServer& server) -> asio::awaitable<void> {
          auto pair = co_await a_ringing_pair(server);
          if (!pair) {
            co_return;
          }
          JoinedPerson& caller = pair->caller;
          JoinedPerson& callee = pair->callee;
          const std::uint64_t channel = pair->channel;
          const core::Bytes16 id = pair->id;
          if (c.accepted) {
            const core::Frame frame(core::CallAnswer{id, true});
            co_await send_named(callee.clients[0], frame);
            auto accepted = co_await next_frame(caller.clients[0], [](const core::Frame& f) {
              const auto* s = f.get<core::CallState>();
              return s != nullptr && s->state == 2;
            });
            EXPECT_TRUE(accepted) << "the call was not accepted";
          }
          JoinedPerson& connecting = c.caller_connects ? caller : callee;
          JoinedPerson& other = c.caller_connects ? callee : caller;
          JoinedPerson again = co_await join_as(server, connecting.seed, 1);
          if (again.clients.size() != 1) {
            co_return;
          }
          selftest::TestClient& device = again.clients[0];
          const auto told = co_await next_call_state(device);
          EXPECT_TRUE(told) << "the new device was told nothing of the call";
          if (told) {
            EXPECT_EQ(told->call_id, id);
            EXPECT_EQ(told->state, c.accepted ? 2u : 1u);
            EXPECT_EQ(told->from, caller.id);
            EXPECT_EQ(told->to, callee.id);
            EXPECT_EQ(told->channel, channel);
            EXPECT_EQ(told->answered_elsewhere, c.accepted && !c.caller_connects);
            const bool own_ticket = c.accepted && c.caller_connects;
            EXPECT_EQ(told->ticket.has_value(), own_ticket) << "whether the new device holds a ticket";
            if (own_ticket && told->ticket) {
              EXPECT_EQ(told->ticket->room,
                        "harbek-" + server.state->identity().server_id_hex() + "-" + std::to_string(channel));
            }
          }
          // The first device goes: the call lasts while the person has a device here.
          connecting.clients.clear();
          for (auto* client : {&device, &other.clients[0]}) {
            (void)co_await testing_support::frames_before_pong(*client);
          }
          EXPECT_TRUE(server.state->voice().call(id)) << "the call ended with the first device";
          if (told) {
            const core::Frame frame(core::CallEnd{told->call_id});
            co_await send_named(device, frame);
            auto ended = co_await next_call_state(other.clients[0]);
            EXPECT_TRUE(ended && ended->state == 4 && ended->call_id == id) << "the other side was not told of the end";
          }
          // No longer in a call: the new device rings the other side.
          {
            const core::Frame frame(core::CallInvite{other.key(), channel, 1});
            const std::vector<core::Error> errors = co_await testing_support::errors_after(device, frame);
            EXPECT_EQ(errors, std::vector<core::Error>{}) << "the new device could not call again";
          }
          auto rings = co_await next_call_state(other.clients[0]);
          EXPECT_TRUE(rings && rings->state == 1) << "the new device's call did not ring";
        },
        [](Config& config) {
          // An accept mints a ticket per session, as with a media server configured; minting asks nothing of one.
          config.livekit.url = "wss://media.example:7880";
          config.livekit.api_key = "arrival-key";
          config.livekit.api_secret = "arrival-secret";
        });
  }
}

// The real ring worker, ticking every 20 ms on a clock the test drives, ends an unanswered call once that
// clock reaches 45 s after the invite, and not a millisecond before.
TEST(CallsEndToEnd, the_ring_worker_ends_an_unanswered_call_once_it_has_rung_45_seconds) {
  // Zero reads as a clock behind every invite: nothing rings long enough until the test moves it.
  const auto ring_clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  ServerTasks tasks = ServerTasks::of_this_build();
  for (TaskSlot& slot : tasks.workers) {
    if (slot.name == "call_ring_loop") {
      slot.body = [ring_clock](std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown) {
        return workers::call_ring_loop(std::move(state), std::move(shutdown), 20ms,
                                       [ring_clock] { return ring_clock->load(); });
      };
    }
  }
  on_a_hub(
      [&](const RunningServer& server) -> asio::awaitable<void> {
        JoinedPerson caller = co_await join_as(server, core::crypto::random_32(), 1);
        JoinedPerson callee = co_await join_as(server, core::crypto::random_32(), 1);
        if (caller.clients.size() != 1 || callee.clients.size() != 1) {
          co_return;
        }
        const std::uint64_t channel = co_await befriend_with_dm(caller, callee);
        {
          const core::Frame frame(core::CallInvite{callee.key(), channel, 2});
          co_await send_named(caller.clients[0], frame);
        }
        auto ringing = co_await next_call_state(caller.clients[0]);
        EXPECT_TRUE(ringing && ringing->state == 1);
        EXPECT_TRUE(co_await next_call_state(callee.clients[0])) << "the callee did not hear the ring";
        if (!ringing || ringing->state != 1) {
          co_return;
        }
        ring_clock->store(ringing->since + kCallRingMs - 1);
        for (auto* client : {&caller.clients[0], &callee.clients[0]}) {
          EXPECT_FALSE(co_await next_call_state(*client, kFrameQuiet)) << "the call ended 1 ms before it had rung 45 s";
        }
        ring_clock->store(ringing->since + kCallRingMs);
        for (auto* client : {&caller.clients[0], &callee.clients[0]}) {
          auto ended = co_await next_call_state(*client);
          EXPECT_TRUE(ended && ended->state == 4 && ended->call_id == ringing->call_id)
              << "the call did not end once it had rung 45 s";
        }
      },
      {}, tasks);
}

}  // namespace
}  // namespace harbek::server
