/*
 * Nine threads work on four sessions: eight movers change voice channels through Session::with,
 * and a reader walks the roster under MediaState::Locked until the movers are joined. Each
 * session's own snapshot is then the yardstick for the roster. The comparison runs after the
 * joins, so no change is still under way when it reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "state/media_state.h"
#include "state/roster.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::StateHarness;

// Two threads move each session between channels at once while readers walk the roster: whichever
// change of a session lands last, the roster ends where the session ends.
TEST(VoiceRosterRace, ends_where_each_session_ends_whatever_order_the_changes_arrive_in) {
  StateHarness h;
  constexpr int kSessions = 4;
  constexpr int kMoves = 400;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(h.connect({.user = static_cast<std::uint32_t>(100 + i), .voice_channel = 1}));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> movers;
  for (int i = 0; i < kSessions; ++i) {
    for (std::uint16_t channel : {std::uint16_t{2}, std::uint16_t{3}}) {
      movers.emplace_back([&, i, channel] {
        for (int m = 0; m < kMoves; ++m) {
          // For m from 0 to 399, even steps write 2 or 3 and odd steps write 1, so both movers of
          // a session end by writing channel 1 however they interleave.
          sessions[i]->with([&](SessionState& s) { s.voice_channel = m % 2 == 0 ? channel : 1; });
        }
      });
    }
  }
  std::thread reader([&] {
    while (!done.load()) {
      MediaState::Locked locked(h.state().media());
      for (std::uint16_t channel = 1; channel <= 3; ++channel) {
        (void)locked.roster().members(channel).size();
      }
    }
  });
  for (auto& t : movers) {
    t.join();
  }
  done.store(true);
  reader.join();
  MediaState::Locked locked(h.state().media());
  for (int i = 0; i < kSessions; ++i) {
    const std::uint16_t where = sessions[i]->snapshot().voice_channel;
    const auto user = static_cast<std::uint32_t>(100 + i);
    // Checking all three channels catches a stale seat as well as a missing one.
    for (std::uint16_t channel = 1; channel <= 3; ++channel) {
      EXPECT_EQ(locked.roster().in_channel(user, channel), channel == where)
          << "user " << user << " sits in " << where << "; the roster says otherwise about " << channel;
    }
  }
}

}  // namespace
}  // namespace harbek::server
