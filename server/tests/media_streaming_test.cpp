/*
 * Exercises the claiming, refreshing, listing and ending of screen shares, and the capability
 * offered to clients, by calling the streaming functions directly on a harness state. A claim
 * takes a slot in a channel and is backed by chunks or by a ticket, which decides how long it
 * holds without a refresh. Claims, refreshes and rosters take the current time as an argument, so
 * expiry is tested by passing later times instead of waiting. Retiring and ending take no time, so
 * the tests that expect them to end a share claim it at the real clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "media/streaming.h"
#include "state/media_state.h"
#include "state/services.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using streaming::Backing;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::StateHarness;

constexpr std::uint64_t kVoice = 5;
constexpr std::uint64_t kT = 1700000000000;

// The limit goes in exactly as given, even 0 or 9; bringing it into range is left to the code
// under test.
Config with_share_limit(std::uint32_t limit) {
  Config config = Config::defaults();
  config.livekit.max_shares_per_channel = limit;
  return config;
}

// Reads the roster as of kT, so it fits only a test whose present moment is kT.
std::vector<std::uint32_t> sharers(ServerState& state, std::uint64_t channel) {
  std::vector<std::uint32_t> out;
  for (const StreamInfo& s : streaming::live_shares(state, channel, kT)) {
    out.push_back(s.user);
  }
  return out;
}

// A voice channel everyone may view, known to the relay's channel view as a channel made by a handler is.
std::uint64_t viewed_voice_channel(StateHarness& h) {
  const std::uint64_t channel = testing_support::add_channel(h.store(), ChannelKind::voice, "voice");
  // The channel was written straight to the store, so the relay's view has to be reloaded before
  // it knows of it.
  EXPECT_TRUE(testing_support::run_awaitable(h.state().media().reload_channels(true)));
  return channel;
}

// Every detached removal, unrun.
struct Detached {
  // Shared with the callback installed in the services, which keeps its own pointer, so the count
  // stays valid even if this object goes before the state does.
  std::shared_ptr<std::size_t> count = std::make_shared<std::size_t>(0);

  explicit Detached(ServerState& state) {
    // The awaitable is dropped without being started: a removal is counted as asked for, but never
    // carried out.
    state.services().set_detach([count = count](boost::asio::awaitable<void>) { ++*count; });
  }
};

TEST(ShareSlots, limit_is_taken_between_one_and_four) {
  struct Case {
    std::uint32_t configured;
    std::uint32_t slots;
  };
  // A configured 0 still gives one slot and 9 gives only four. With 9, users 1 to 4 get in and
  // user 99, the fifth, is refused.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{9, 4}}) {
    StateHarness h(with_share_limit(c.configured));
    for (std::uint32_t user = 1; user <= c.slots; ++user) {
      EXPECT_TRUE(streaming::claim_slot(h.state(), kVoice, user, Backing::chunks, kT)) << c.configured;
    }
    EXPECT_FALSE(streaming::claim_slot(h.state(), kVoice, 99, Backing::chunks, kT))
        << "limit " << c.configured << " let in share " << c.slots + 1;
    // The limit is counted per channel, so the user just refused gets a slot next door.
    EXPECT_TRUE(streaming::claim_slot(h.state(), kVoice + 1, 99, Backing::chunks, kT)) << "another channel is full too";
    // The channel is full here, so this passes only if a sharer's second claim reuses the slot
    // already held and does not count as a new share.
    EXPECT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::chunks, kT)) << "a sharer's repeat was refused";
  }
}

TEST(ShareSlots, a_relayed_share_lives_ten_seconds_and_a_ticket_six_hundred) {
  struct Case {
    const char* name;
    Backing backing;
    std::uint64_t later;
    bool still_held;
  };
  // Each pair stands one millisecond apart around the limit: an age of exactly the limit is still
  // live, and one more is not.
  const Case cases[] = {
      {"relayed, 10000 ms on", Backing::chunks, 10000, true},
      {"relayed, 10001 ms on", Backing::chunks, 10001, false},
      {"ticket, 600 s on", Backing::ticket, 600000, true},
      {"ticket, 600 s and 1 ms on", Backing::ticket, 600001, false},
  };
  for (const Case& c : cases) {
    StateHarness h(with_share_limit(1));
    ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, c.backing, kT));
    // With a single slot, the second user's claim is the probe: it succeeds only once the first
    // share has expired. A successful probe takes the slot, which is why each case gets a fresh
    // harness.
    EXPECT_EQ(!streaming::claim_slot(h.state(), kVoice, 2, Backing::chunks, kT + c.later), c.still_held) << c.name;
  }
}

TEST(ShareSlots, a_claim_without_a_ticket_clears_the_earlier_expiry) {
  StateHarness h(with_share_limit(1));
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::ticket, kT));
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::chunks, kT + 1));
  // The ticket alone would have held until kT + 600000. The chunk claim at kT + 1 holds through kT
  // + 10001, so kT + 10002 is the first moment another user can get in.
  EXPECT_TRUE(streaming::claim_slot(h.state(), kVoice, 2, Backing::chunks, kT + 10002))
      << "the share still lived on its old ticket";
}

TEST(ShareSlots, a_share_ahead_of_the_clock_counts_as_fresh) {
  StateHarness h(with_share_limit(1));
  // The claim is stamped 50 seconds after the time asked about next. Subtracting it from that time
  // in unsigned arithmetic would wrap to an enormous age and make the share look long expired.
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::chunks, kT + 50000));
  EXPECT_FALSE(streaming::claim_slot(h.state(), kVoice, 2, Backing::chunks, kT));
  EXPECT_EQ(sharers(h.state(), kVoice), std::vector<std::uint32_t>{1});
}

TEST(ShareSlots, relayed_chunks_refresh_until_a_gap_of_more_than_ten_seconds_removes_the_share) {
  StateHarness h(with_share_limit(2));
  auto viewer = h.connect({.user = 9, .voice_channel = kVoice});
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::ticket, kT));
  // A gap of exactly ten seconds is still accepted, and the refresh restarts the count: the next
  // call, at kT + 20001, comes 10001 ms later and fails.
  EXPECT_TRUE(streaming::refresh_share(h.state(), kVoice, 1, kT + 10000));
  // A ticket does not keep a share alive for the chunk relay.
  EXPECT_FALSE(streaming::refresh_share(h.state(), kVoice, 1, kT + 20001));
  // Only 1 ms after the failed refresh, so it would succeed if that failure had moved the share's
  // time forward instead of removing it.
  EXPECT_FALSE(streaming::refresh_share(h.state(), kVoice, 1, kT + 20002)) << "a removed share came back";
  EXPECT_FALSE(streaming::refresh_share(h.state(), kVoice, 2, kT)) << "a user without a share";
  EXPECT_TRUE(streaming::live_shares(h.state(), kVoice, kT + 20002).empty());
  EXPECT_TRUE(drain(*viewer).frames.empty()) << "a share dropped by the relay was announced";
}

TEST(ShareSlots, roster_keeps_claim_order_and_drops_stale_shares) {
  StateHarness h(with_share_limit(4));
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 3, Backing::chunks, kT));
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::ticket, kT + 5000));
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 2, Backing::chunks, kT + 6000));
  std::vector<std::uint32_t> order;
  // At this moment user 3's chunk share is 10001 ms old and drops out, while user 2's is 4001 ms
  // old and stays. User 1's ticket is 5001 ms old, far from its end.
  for (const StreamInfo& s : streaming::live_shares(h.state(), kVoice, kT + 10001)) {
    order.push_back(s.user);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(streaming::live_shares(h.state(), kVoice + 1, kT).empty());
}

TEST(ShareSlots, retiring_forgets_every_viewers_choice_and_tells_everyone_who_may_view_the_channel) {
  StateHarness h(with_share_limit(4));
  const std::uint64_t voice = viewed_voice_channel(h);
  auto sharer = h.connect({.user = 1, .voice_channel = static_cast<std::uint16_t>(voice)});
  auto viewer = h.connect({.user = 2, .voice_channel = static_cast<std::uint16_t>(voice)});
  auto elsewhere = h.connect({.user = 3});
  auto greeting = h.connect({.user = 4, .phase = Phase::Greeted});
  // Two picks in the same channel, of which only the one naming user 1 may go when that share is
  // retired.
  viewer->with([voice](SessionState& s) {
    s.explicit_subscriptions = true;
    s.stream_subscriptions = {{voice, 1}, {voice, 7}};
  });
  ASSERT_TRUE(streaming::claim_slot(h.state(), voice, 1, Backing::chunks, now_ms()));

  // The viewer has a pick of user 7, who holds no share. The call must report false and leave that
  // pick alone, as the count of one at the end confirms.
  EXPECT_FALSE(streaming::retire_share(h.state(), voice, 7)) << "a user without a share";
  for (const auto& s : {sharer, viewer, elsewhere, greeting}) {
    EXPECT_TRUE(drain(*s).frames.empty()) << "retiring nothing sent something";
  }
  EXPECT_TRUE(streaming::retire_share(h.state(), voice, 1));
  const core::StreamState ended{voice, 1, false};
  // The session with no voice channel hears of the end too: what counts is being allowed to view
  // the channel, not sitting in it.
  for (const auto& s : {sharer, viewer, elsewhere}) {
    EXPECT_EQ(frames_of<core::StreamState>(drain(*s)), std::vector<core::StreamState>{ended});
  }
  EXPECT_TRUE(drain(*greeting).frames.empty()) << "a session before authentication heard of the share";
  const auto left = viewer->with([](const SessionState& s) { return s.stream_subscriptions; });
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count({voice, 7})) << "another pair went with the retired share";
  EXPECT_FALSE(streaming::retire_share(h.state(), voice, 1)) << "a share retired twice";
}

TEST(ShareSlots, ending_nothing_logs_sends_and_asks_nothing) {
  StateHarness h(with_share_limit(4));
  Detached detached(h.state());
  auto watcher = h.connect({.user = 2, .voice_channel = kVoice});
  ASSERT_TRUE(streaming::claim_slot(h.state(), kVoice, 1, Backing::chunks, now_ms()));
  // Capturing starts after the claim, so nothing the setup logs can be mistaken for output of the
  // calls below.
  log::Capture capture;
  // User 1 does hold a share, but in another channel: a match on the user alone would wrongly end
  // it. The next two calls try a user without a share and a channel without any.
  streaming::end_share(h.state(), 0, 1);
  streaming::end_share(h.state(), kVoice, 2);
  streaming::end_all_shares(h.state(), kVoice + 1);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(drain(*watcher).frames.empty());
  EXPECT_EQ(*detached.count, 0u);
}

TEST(ShareSlots, ending_all_shares_ends_each_in_claim_order) {
  StateHarness h(with_share_limit(4));
  const std::uint64_t voice = viewed_voice_channel(h);
  Detached detached(h.state());
  auto watcher = h.connect({.user = 9, .voice_channel = static_cast<std::uint16_t>(voice)});
  const std::uint64_t now = now_ms();
  // Claimed out of numeric order, so that a roster sorted by user id would give 1, 2, 3 and fail
  // the checks on the log and the frames.
  for (std::uint32_t user : {3u, 1u, 2u}) {
    ASSERT_TRUE(streaming::claim_slot(h.state(), voice, user, Backing::chunks, now));
  }
  log::Capture capture;
  streaming::end_all_shares(h.state(), voice);
  std::vector<std::string> retired;
  for (const log::Record& r : capture.records()) {
    if (r.message == "screen share retired") {
      EXPECT_EQ(r.target, "harbek_server::streaming");
      EXPECT_EQ(r.field("channel"), std::to_string(voice));
      retired.push_back(r.field("user").value_or(""));
    }
  }
  EXPECT_EQ(retired, (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(frames_of<core::StreamState>(drain(*watcher)),
            (std::vector<core::StreamState>{{voice, 3, false}, {voice, 1, false}, {voice, 2, false}}));
  EXPECT_EQ(*detached.count, 3u) << "one removal request per share";
  EXPECT_TRUE(streaming::live_shares(h.state(), voice, now).empty());
}

TEST(ShareSlots, capability_needs_credentials_a_reachable_server_and_no_hub) {
  struct Case {
    const char* name;
    bool hub;
    bool screen_share;
    bool managed;
    bool up;
    std::string url;
    bool offered;
  };
  // A server that is not managed depends on its url, and a blank one counts as none. A managed one
  // needs no url but must be marked up.
  const Case cases[] = {
      {"outside server", false, true, false, false, "wss://m", true},
      {"outside server without a url", false, true, false, false, " ", false},
      {"a hub", true, true, false, false, "wss://m", false},
      {"screen share off", false, false, false, false, "wss://m", false},
      {"managed, not yet answering", false, true, true, false, "", false},
      {"managed and answering", false, true, true, true, "", true},
  };
  for (const Case& c : cases) {
    Config config = with_share_limit(9);
    config.hub.enabled = c.hub;
    config.livekit.screen_share = c.screen_share;
    config.livekit.managed = c.managed;
    config.livekit.url = c.url;
    config.livekit.api_key = "k";
    config.livekit.api_secret = "s";
    config.livekit.max_quality = "1080p30";
    StateHarness h(config);
    h.state().services().set_livekit_up(c.up);
    const auto offer = streaming::capability(h.state());
    EXPECT_EQ(offer.has_value(), c.offered) << c.name;
    if (offer) {
      // The configured limit is 9, yet the offer says 4: clients are told the limit that claims
      // really enforce.
      EXPECT_EQ(*offer, (core::StreamCapability{"1080p30", 4})) << c.name;
    }
  }
}

}  // namespace
}  // namespace harbek::server
