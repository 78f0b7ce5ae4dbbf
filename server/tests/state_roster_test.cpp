/*
 * Checks that the voice roster mirrors the table's sessions. The first two tests change sessions
 * through Session::with or take_session and then read the roster under the media lock, so they
 * cover the path from a session's change to its seat. The last test drives VoiceRoster directly
 * with numbered updates, which lets it deliver them out of order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "session/clock.h"
#include "state/media_state.h"
#include "state/roster.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::StateHarness;

// Copies the ids into a vector before the lock ends, in the roster's own order, so callers can
// compare without holding the lock.
std::vector<std::uint32_t> members_of(StateHarness& h, std::uint16_t channel) {
  MediaState::Locked locked(h.state().media());
  const auto members = locked.roster().members(channel);
  return {members.begin(), members.end()};
}

using Members = std::vector<std::uint32_t>;

TEST(VoiceRoster, follows_every_change_a_session_makes_to_itself) {
  StateHarness h;
  auto greeted = h.connect({.user = 5, .phase = Phase::Greeted, .voice_channel = 7});
  auto phone = h.connect({.user = 9, .voice_channel = 7});
  auto laptop = h.connect({.user = 9, .voice_channel = 7});
  h.connect({.user = 3, .voice_channel = 7});
  h.connect({.user = std::nullopt, .voice_channel = 7});
  EXPECT_EQ(members_of(h, 7), (Members{3, 9})) << "members by user, ascending, authenticated users only";

  phone->with([](SessionState& s) { s.voice_channel = 8; });
  EXPECT_EQ(members_of(h, 7), (Members{3, 9})) << "one of two sessions left";
  EXPECT_EQ(members_of(h, 8), (Members{9}));
  laptop->with([](SessionState& s) { s.voice_channel = 0; });
  EXPECT_EQ(members_of(h, 7), (Members{3})) << "the user's last session in the channel left";

  // Just the phase changes here; voice_channel has been 7 since connecting, so the roster has to
  // react to more than channel moves.
  greeted->with([](SessionState& s) { s.phase = Phase::Authenticated; });
  EXPECT_EQ(members_of(h, 7), (Members{3, 5})) << "authentication seats a session already in voice";

  h.state().take_session(phone->id());
  EXPECT_EQ(members_of(h, 8), Members{}) << "a session taken out of the table";
  // The local pointer keeps the session alive after it left the table, so it can still be changed;
  // the roster must no longer follow it.
  phone->with([](SessionState& s) { s.voice_channel = 7; });
  EXPECT_EQ(members_of(h, 7), (Members{3, 5})) << "a session out of the table changed the roster";
}

TEST(VoiceRoster, counts_mutes_and_deafens_over_a_users_authenticated_sessions) {
  StateHarness h;
  auto phone = h.connect({.user = 9});
  auto laptop = h.connect({.user = 9});
  auto check = [&](bool muted, bool deafened, const char* when) {
    MediaState::Locked locked(h.state().media());
    EXPECT_EQ(locked.roster().server_muted(9), muted) << when;
    EXPECT_EQ(locked.roster().server_deafened(9), deafened) << when;
    EXPECT_EQ(locked.roster().sessions_of(9).size(), 2u) << when;
  };
  check(false, false, "at first");
  phone->with([](SessionState& s) { s.server_mute = true; });
  laptop->with([](SessionState& s) {
    s.server_mute = true;
    s.server_deaf = true;
  });
  check(true, true, "both sessions set");
  // Mute holds while at least one session has it: here the laptop's flag alone keeps user 9 muted,
  // and the answer turns false when that one clears too.
  phone->with([](SessionState& s) { s.server_mute = false; });
  check(true, true, "one session still muted");
  laptop->with([](SessionState& s) {
    s.server_mute = false;
    s.server_deaf = false;
  });
  check(false, false, "both cleared");
}

TEST(VoiceRoster, a_change_that_arrives_late_does_not_undo_a_newer_one) {
  testing_support::FakeClock clock;
  VoiceRoster roster;
  auto session = std::make_shared<Session>(1, PeerAddress{}, clock);
  roster.add(session);
  const RelayFacts in_seven{true, 4, 7, false, false};
  const RelayFacts in_eight{true, 4, 8, false, false};
  roster.update(*session, in_eight, 3);
  // Number 2 arrives after number 3 and is ignored, so user 4 stays in channel 8.
  roster.update(*session, in_seven, 2);
  EXPECT_TRUE(roster.in_channel(4, 8)) << "an older change replaced a newer one";
  EXPECT_FALSE(roster.in_channel(4, 7));
  // This object shares id 1 but was never added, so even number 9 must not touch the seat.
  auto stranger = std::make_shared<Session>(1, PeerAddress{}, clock);
  roster.update(*stranger, in_seven, 9);
  EXPECT_TRUE(roster.in_channel(4, 8)) << "another session with the same id changed this one's facts";
  roster.remove(*session);
  EXPECT_FALSE(roster.in_channel(4, 8));
  EXPECT_TRUE(roster.members(8).empty());
}

}  // namespace
}  // namespace harbek::server
