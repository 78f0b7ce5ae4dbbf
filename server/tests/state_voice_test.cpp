/*
 * Tests the voice part of the server state: how users and sessions in a channel are counted, when
 * a channel's status text goes away, which game is reported for a user, and how racing joins share
 * a channel limit. Each test builds its own StateHarness, connects sessions with a phase and a
 * voice channel, and then queries h.state().voice(). The departure check looks at the sessions
 * present when it is called, so a test seats them as they stand after the departure and only then
 * reports it.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::SessionSetup;
using testing_support::StateHarness;

// One session to connect. The defaults give an authenticated session with channel 0, which the
// counts treat as being in no channel. An empty user makes a session that has no user id.
struct Seat {
  std::optional<std::uint32_t> user;
  Phase phase = Phase::Authenticated;
  std::uint16_t channel = 0;
};

// Connects one session per seat in list order, so a user listed twice is on two devices. The
// session handles are not kept; a test that has to change a session later calls connect itself.
void seat_all(StateHarness& h, const std::vector<Seat>& seats) {
  for (const auto& seat : seats) {
    h.connect(SessionSetup{.user = seat.user, .phase = seat.phase, .voice_channel = seat.channel});
  }
}

// user_count takes distinct authenticated users and session_count takes authenticated sessions, so
// user 1 on two devices in channel 7 gives 1 and 2. A session without a user adds to the second
// number alone.
TEST(VoiceCounts, count_users_for_limits_and_sessions_for_rows) {
  struct Case {
    const char* name;
    std::vector<Seat> seats;
    std::uint64_t channel;
    std::size_t count;
    std::size_t members;
  };
  // 65543 is 65536 + 7. Cut to the 16 bits of a session's channel it would become 7 and find both
  // users, so the comparison has to be made at the full width of the argument.
  const Case cases[] = {
      {"one user on two devices", {{1, Phase::Authenticated, 7}, {1, Phase::Authenticated, 7}}, 7, 1, 2},
      {"two users and one elsewhere",
       {{1, Phase::Authenticated, 7}, {2, Phase::Authenticated, 7}, {3, Phase::Authenticated, 8}},
       7,
       2,
       2},
      {"sessions before authentication", {{1, Phase::Greeted, 7}, {2, Phase::New, 7}}, 7, 0, 0},
      {"an authenticated session without a user", {{std::nullopt, Phase::Authenticated, 7}}, 7, 0, 1},
      {"65543 is not 7", {{1, Phase::Authenticated, 7}, {2, Phase::Authenticated, 7}}, 65543, 0, 0},
      {"the highest channel a session can hold", {{1, Phase::Authenticated, 65535}}, 65535, 1, 1},
      {"sessions in no channel", {{1, Phase::Authenticated, 0}, {2, Phase::Authenticated, 0}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    StateHarness h;
    seat_all(h, c.seats);
    EXPECT_EQ(h.state().voice().user_count(c.channel), c.count) << c.name << ": voice_count";
    EXPECT_EQ(h.state().voice().session_count(c.channel), c.members) << c.name << ": voice_members";
  }
}

TEST(VoiceStatus, is_empty_until_set_and_a_later_set_replaces_text_and_setter) {
  StateHarness h;
  EXPECT_EQ(h.state().voice().status(7), "");
  h.state().voice().set_status(7, 1, "raid night");
  EXPECT_EQ(h.state().voice().status(7), "raid night");
  EXPECT_EQ(h.state().voice().status(65543), "") << "a status leaked to a channel that shares the low 16 bits";
  h.state().voice().set_status(7, 2, "quiz");
  EXPECT_EQ(h.state().voice().status(7), "quiz");

  // The setter is now user 2: user 1 leaving an occupied channel leaves the status alone.
  seat_all(h, {{2, Phase::Authenticated, 7}});
  EXPECT_FALSE(h.state().voice().drop_status_if_departed(7, 1));
  EXPECT_EQ(h.state().voice().status(7), "quiz");

  h.state().voice().clear_status(7);
  EXPECT_EQ(h.state().voice().status(7), "");
  // A second clear finds nothing to remove and has to be harmless.
  h.state().voice().clear_status(7);
}

// The status goes in two situations: the departed user set it and has no authenticated session
// left in the channel, or no authenticated session is left there at all. A setter who moved to
// channel 8 counts as gone from 7, while one remaining device in 7 keeps the text.
TEST(VoiceStatus, goes_when_its_setter_leaves_or_the_channel_empties) {
  constexpr std::uint32_t X = 1, Y = 2, Z = 3;
  struct Case {
    const char* name;
    // The sessions as they are after the departure.
    std::vector<Seat> seats;
    std::optional<std::uint32_t> set_by;
    std::uint32_t departed;
    bool dropped;
  };
  const Case cases[] = {
      {"another member leaves, the setter stays", {{X, Phase::Authenticated, 7}}, X, Y, false},
      {"the setter leaves, another member stays", {{Y, Phase::Authenticated, 7}}, X, X, true},
      {"the setter leaves one device, the other stays",
       {{X, Phase::Authenticated, 7}, {Y, Phase::Authenticated, 7}},
       X,
       X,
       false},
      {"the setter moved to another channel", {{X, Phase::Authenticated, 8}, {Y, Phase::Authenticated, 7}}, X, X, true},
      {"the last member leaves a status someone else set", {}, Z, Y, true},
      {"only an unauthenticated session of the departed is left", {{Y, Phase::Greeted, 7}}, X, Y, true},
      {"no status to drop", {}, std::nullopt, X, false},
  };
  for (const auto& c : cases) {
    StateHarness h;
    seat_all(h, c.seats);
    // With no setter the channel has no status, so the drop must answer false although the channel
    // is empty.
    if (c.set_by) {
      h.state().voice().set_status(7, *c.set_by, "status");
    }
    EXPECT_EQ(h.state().voice().drop_status_if_departed(7, c.departed), c.dropped) << c.name;
    EXPECT_EQ(h.state().voice().status(7), c.set_by && !c.dropped ? "status" : "") << c.name;
  }
}

// Channel 7 has no sessions here and user 1 set its status, so a departure from 65543 narrowed to
// 7 would drop the text.
TEST(VoiceStatus, of_a_channel_is_untouched_by_departures_from_another) {
  StateHarness h;
  h.state().voice().set_status(7, 1, "kept");
  EXPECT_FALSE(h.state().voice().drop_status_if_departed(65543, 1)) << "65543 reached channel 7's status";
  EXPECT_EQ(h.state().voice().status(7), "kept");
}

// User 1's first session has no game and must be passed over for the second. That second session
// is merely Greeted, so the phase plays no part in this lookup, unlike in the counts.
TEST(Playing, answers_the_first_session_of_the_user_that_plays_something) {
  StateHarness h;
  auto idle = h.connect({.user = 1});
  auto playing = h.connect({.user = 1, .phase = Phase::Greeted});
  auto other = h.connect({.user = 2});
  playing->with([](SessionState& s) { s.playing = "Chess"; });
  other->with([](SessionState& s) { s.playing = "Go"; });
  EXPECT_EQ(h.state().voice().playing_of(1), std::optional<std::string>("Chess"));
  EXPECT_EQ(h.state().voice().playing_of(2), std::optional<std::string>("Go"));
  EXPECT_EQ(h.state().voice().playing_of(3), std::nullopt) << "a user without sessions plays something";
  playing->with([](SessionState& s) { s.playing.reset(); });
  EXPECT_EQ(h.state().voice().playing_of(1), std::nullopt) << "a cleared game is still reported";
}

// User 100 already fills one of two places, leaving one for eight joiners. The joiners are users 1
// to 8, all distinct, so a successful join raises user_count by one.
TEST(VoiceSlots, let_only_one_of_many_racing_joins_take_the_last_place) {
  StateHarness h;
  constexpr std::size_t kLimit = 2;
  constexpr int kJoiners = 8;
  seat_all(h, {{100, Phase::Authenticated, 7}});
  std::vector<std::shared_ptr<Session>> joiners;
  for (int i = 0; i < kJoiners; ++i) {
    joiners.push_back(h.connect({.user = static_cast<std::uint32_t>(i + 1)}));
  }
  std::atomic<int> joined{0};
  std::vector<std::thread> threads;
  for (auto& session : joiners) {
    threads.emplace_back([&h, &joined, session] {
      // Held until the lambda returns, which makes the count and the channel change one step.
      // Without it several threads could read a count of 1 and each take the last place.
      const VoiceSlotsLock slots = h.state().voice().lock_slots();
      if (h.state().voice().user_count(7) < kLimit) {
        session->with([](SessionState& s) { s.voice_channel = 7; });
        joined.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(h.state().voice().user_count(7), kLimit) << "the channel went past its limit";
}

}  // namespace
}  // namespace harbek::server
