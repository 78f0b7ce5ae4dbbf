// A CALL_INVITE racing the callee's block of the caller, DM_CLOSE or deletion of their direct message, on a
// real hub run by several network threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "temp_dir.h"
#include "threaded_server_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using testing_support::frame_is;
using testing_support::frames_before_pong;
using testing_support::JoinedPerson;
using testing_support::next_frame;

// `asker` asks `answerer` to be friends and is accepted; false when a step did not arrive.
asio::awaitable<bool> call_race_befriend(selftest::TestClient& asker, selftest::TestClient& answerer,
                                         const JoinedPerson& asking, const JoinedPerson& answering) {
  EXPECT_TRUE(co_await asker.send(core::Frame(core::FriendRequest{answering.key(), {}, std::nullopt})));
  // Answered once it has arrived: on a server with several threads the answer could overtake it.
  if (!co_await next_frame(answerer, frame_is<core::FriendState>())) {
    co_return false;
  }
  EXPECT_TRUE(co_await answerer.send(core::Frame(core::FriendAnswer{asking.key(), true})));
  const auto accepted = co_await next_frame(asker, [](const core::Frame& f) {
    const auto* s = f.get<core::FriendState>();
    return s != nullptr && s->state == 2;
  });
  co_return accepted.has_value();
}

std::vector<std::uint64_t> call_race_states(const std::vector<core::Frame>& frames) {
  std::vector<std::uint64_t> out;
  for (const core::Frame& f : frames) {
    if (const auto* state = f.get<core::CallState>()) {
      out.push_back(state->state);
    }
  }
  return out;
}

// Each round the caller opens a direct message with the callee, then its invite and the callee's block,
// close or deletion of the DM are sent together, in either order. Whichever the server takes first, no call
// stands between the two afterwards, and a callee who heard the ring heard the end after it. The callee
// owns the server, so it may delete the DM.
TEST(CallInviteRace, an_invite_racing_a_block_a_close_or_a_deletion_leaves_no_call) {
  constexpr int kRounds = 100;
  enum class Rival : std::uint8_t { block, close, deletion };
  struct Case {
    const char* name;
    Rival rival;
  };
  const Case cases[] = {{"a block", Rival::block}, {"DM_CLOSE", Rival::close}, {"the DM's deletion", Rival::deletion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
    config.hub.enabled = true;
    testing_support::ThreadedServer threaded(config, 4);
    ASSERT_TRUE(threaded.running());
    const RunningServer& server = *threaded.running();
    int rounds = 0;
    int rang = 0;
    std::vector<std::string> faults;
    testing_support::run_awaitable([&]() -> asio::awaitable<bool> {
      JoinedPerson callee = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
      JoinedPerson caller = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
      if (callee.clients.size() != 1 || caller.clients.size() != 1 ||
          !co_await call_race_befriend(caller.clients[0], callee.clients[0], caller, callee)) {
        ADD_FAILURE() << "the two did not become friends";
        co_return false;
      }
      for (; rounds < kRounds; ++rounds) {
        // Three invites at once per connection, and two friend requests to one person: the caller rejoins
        // every third round, or every round when each round asks again. The callee sends at most six frames
        // a round, inside the burst of 60 for 8 rounds.
        const int caller_rounds = c.rival == Rival::block ? 1 : 3;
        if (rounds % caller_rounds == 0 && rounds > 0 &&
            !co_await testing_support::rejoin_connection(server, caller, 0)) {
          break;
        }
        if (rounds % 8 == 0 && rounds > 0 && !co_await testing_support::rejoin_connection(server, callee, 0)) {
          break;
        }
        selftest::TestClient& ringer = caller.clients[0];
        selftest::TestClient& rung = callee.clients[0];
        EXPECT_TRUE(co_await ringer.send(core::Frame(core::DmOpen{callee.id})));
        const auto opened = co_await next_frame(ringer, frame_is<core::DmState>());
        EXPECT_TRUE(opened) << "round " << rounds << ": no DM was opened";
        if (!opened) {
          break;
        }
        const std::uint64_t dm = opened->get<core::DmState>()->channel_id;
        (void)co_await frames_before_pong(rung);
        (void)co_await frames_before_pong(ringer);

        const core::Frame invite = core::CallInvite{callee.key(), dm, 1};
        core::Frame rival = core::FriendBlock{caller.key(), true};
        if (c.rival == Rival::close) {
          rival = core::DmClose{dm};
        } else if (c.rival == Rival::deletion) {
          rival = core::ChanDelete{dm};
        }
        if (rounds % 2 == 0) {
          EXPECT_TRUE(co_await ringer.send(invite));
          EXPECT_TRUE(co_await rung.send(rival));
        } else {
          EXPECT_TRUE(co_await rung.send(rival));
          EXPECT_TRUE(co_await ringer.send(invite));
        }
        // The caller's PONG follows all its invite did; the callee's follows its own step and so whatever
        // the invite told it.
        (void)co_await frames_before_pong(ringer);
        const std::vector<core::Frame> heard = co_await frames_before_pong(rung);
        const std::string round = "round " + std::to_string(rounds) + ": ";
        if (!testing_support::errors_among(heard).empty()) {
          faults.push_back(round + c.name + " was refused");
        }
        const std::vector<std::uint64_t> states = call_race_states(heard);
        rang += !states.empty();
        if (!states.empty() && states != std::vector<std::uint64_t>{1, 4}) {
          std::string told;
          for (const std::uint64_t state : states) {
            told += " " + std::to_string(state);
          }
          faults.push_back(round + "the callee heard" + told);
        }
        if (const auto call = server.state->voice().call_for_user(caller.id)) {
          faults.push_back(round + "a call stands after " + c.name);
          (void)co_await testing_support::frames_after(ringer, core::Frame(core::CallEnd{call->id}));
        }

        // Back to two friends without a DM.
        if (c.rival == Rival::block) {
          (void)co_await testing_support::frames_after(rung, core::Frame(core::FriendBlock{caller.key(), false}));
          if (!co_await call_race_befriend(ringer, rung, caller, callee)) {
            ADD_FAILURE() << round << "the two did not become friends again";
            break;
          }
        } else if (c.rival == Rival::close) {
          (void)co_await testing_support::frames_after(ringer, core::Frame(core::DmClose{dm}));
        }
      }
      co_return true;
    }());
    EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << rang
                                << " rang first):" << testing_support::first_faults(faults);
  }
}

}  // namespace
}  // namespace harbek::server
