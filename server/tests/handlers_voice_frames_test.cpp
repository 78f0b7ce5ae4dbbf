#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.h"
#include "handlers/channels.h"
#include "handlers/client_bytes.h"
#include "handlers/dispatch.h"
#include "handlers/handshake.h"
#include "handlers/identity.h"
#include "handlers/moderation.h"
#include "handlers/roles.h"
#include "handlers/session_frames.h"
#include "handlers/streams.h"
#include "handlers/voice_frames.h"
#include "identity_test_support.h"
#include "limits/limits.h"
#include "media/streaming.h"
#include "media/ws_media.h"
#include "media_test_support.h"
#include "state/calls.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/services.h"
#include "state/stream_tickets.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::Headcounts;
using testing_support::refusals_among;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::StateHarness;
using testing_support::unlike_fresh;
using testing_support::VoicePicture;

// Users 1 to 4 on a server whose voice channels are `open` (no limit), `small` (3 places), `muted`
// (where user 1 may not speak) and `hidden` (which user 4 may not view), with a text channel and a DM of
// users 1 and 2.
struct VoiceRoom {
  StateHarness h;
  std::uint32_t owner = testing_support::add_owner(h);
  std::uint32_t u1 = testing_support::add_user(h.store(), 1);
  std::uint32_t u2 = testing_support::add_user(h.store(), 2);
  std::uint32_t u3 = testing_support::add_user(h.store(), 3);
  std::uint32_t u4 = testing_support::add_user(h.store(), 4);
  std::uint64_t open = add_channel(h.store(), ChannelKind::voice, "open");
  std::uint64_t small = h.store().channels().create_channel_with_limit(1, "small", 0, 0, 1000, 3, 1000, 1).value();
  std::uint64_t muted = add_channel(h.store(), ChannelKind::voice, "muted");
  std::uint64_t text = add_channel(h.store(), ChannelKind::text, "text");
  std::uint64_t hidden = add_channel(h.store(), ChannelKind::voice, "hidden");
  std::uint64_t dm = 0;
  std::shared_ptr<std::size_t> removals = std::make_shared<std::size_t>(0);

  VoiceRoom() {
    const std::uint32_t pair[] = {u1, u2};
    dm = h.store().dm().create_dm(u1, pair, 1000).value();
    testing_support::set_override(h.store(), muted, OverrideKind::member, u1, 0, Permission::SPEAK);
    testing_support::set_override(h.store(), hidden, OverrideKind::member, u4, 0, Permission::VIEW_CHANNELS);
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    // The server reads the relay's channel view at start; these rows went straight into the store.
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
    h.state().services().set_detach([count = removals](boost::asio::awaitable<void>) { ++*count; });
  }

  // An authenticated session of `user` with its keys, so that it has a member record; it signs with the key
  // the user registered.
  std::shared_ptr<Session> seat(std::uint32_t user, std::uint64_t channel = 0) {
    auto session = h.connect({.user = user, .voice_channel = static_cast<std::uint16_t>(channel)});
    const Key32 signing = h.store().users().user_by_id(user).value()->ed25519;
    session->with([&](SessionState& s) {
      s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
      s.ed25519_key = signing;
    });
    return session;
  }

  Result<void> voice(const std::shared_ptr<Session>& who, core::VoiceState frame) {
    return run_awaitable(handlers::handle_voice_state(h.state(), who, frame));
  }

  std::uint64_t channel_of(const std::shared_ptr<Session>& who) {
    return who->with([](const SessionState& s) { return std::uint64_t{s.voice_channel}; });
  }
};

std::optional<Whisper> whisper_of(ServerState& state, std::uint32_t user) {
  MediaState::Locked locked(state.media());
  return locked.registry().whisper_target(user);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> voice_events(Session& session) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const core::UserEvent& e : frames_of<core::UserEvent>(drain(session))) {
    EXPECT_EQ(e.op, 8u);
    EXPECT_FALSE(e.user_id);
    EXPECT_TRUE(e.user && e.user->channel == e.channel) << "the record names another place than the event";
    out.emplace_back(e.user ? e.user->id : 0, e.channel.value_or(999));
  }
  return out;
}

TEST(VoiceState, joins_changes_flags_moves_and_leaves_telling_everyone_else) {
  VoiceRoom r;
  auto alice = r.seat(r.u1);
  auto alice_phone = r.seat(r.u1);
  auto bob = r.seat(r.u2);
  using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct Step {
    const char* name;
    core::VoiceState frame;
    std::uint64_t channel;
  } steps[] = {
      {"join", {r.open, false, false, false}, r.open},
      {"flags", {r.open, true, true, true}, r.open},
      {"move", {r.small, false, false, true}, r.small},
      {"leave", {0, false, false, false}, 0},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(r.voice(alice, step.frame)) << step.name;
    EXPECT_EQ(r.channel_of(alice), step.channel) << step.name;
    EXPECT_TRUE(drain(*alice).frames.empty()) << step.name << ": the caller was answered";
    EXPECT_TRUE(drain(*alice_phone).frames.empty()) << step.name << ": the caller's other session heard of it";
    EXPECT_EQ(voice_events(*bob), (Events{{r.u1, step.channel}})) << step.name;
  }
  ASSERT_TRUE(r.voice(alice, {r.open, true, false, true}));
  const auto seen =
      alice->with([](const SessionState& s) { return std::make_tuple(s.self_mute, s.self_deaf, s.speaking); });
  EXPECT_EQ(seen, std::make_tuple(true, false, true));
}

TEST(VoiceState, refuses_what_takes_no_voice_state_and_changes_nothing) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.open);
  auto carol = r.seat(r.u3);
  const struct Case {
    const char* name;
    std::shared_ptr<Session> who;
    std::uint64_t channel;
    SentErrors refusal;
  } cases[] = {
      {"an unknown channel", alice, 999, {{6, "no channel with id 999"}}},
      {"no speak permission", alice, r.muted, {{5, "you may not speak in this channel"}}},
      {"a text channel", alice, r.text, {{8, "only voice channels take voice state"}}},
      {"a DM without a call", alice, r.dm, {{8, "only an accepted direct call takes voice state on a DM"}}},
      {"somebody else's DM", carol, r.dm, {{6, "no channel with id " + std::to_string(r.dm)}}},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = r.channel_of(c.who);
    ASSERT_TRUE(r.voice(c.who, {c.channel, false, false, false})) << c.name;
    EXPECT_EQ(refusals_among(*c.who), c.refusal) << c.name;
    EXPECT_EQ(r.channel_of(c.who), before) << c.name;
  }
}

// The channel is deleted after VOICE_STATE has looked it up and before the member is placed: the join loses
// to the delete and is refused as for an unknown channel, whether the member was joining or already in and
// changing flags. Nobody is left in voice on the id, and a channel that takes the id next has nobody in it.
TEST(VoiceState, a_delete_landing_after_the_look_up_refuses_the_join) {
  struct Case {
    const char* name;
    bool already_in;
    // A moderator's USER_MOVE of alice in place of her own VOICE_STATE.
    bool moved;
  };
  for (const Case c : {Case{"a join", false, false}, Case{"a flag change of a member already in", true, false},
                       Case{"a moderator's move", false, true}}) {
    SCOPED_TRACE(c.name);
    VoiceRoom r;
    const std::uint64_t doomed = add_channel(r.h.store(), ChannelKind::voice, "doomed");
    ASSERT_TRUE(run_awaitable(r.h.state().permissions().reload()));
    auto owner = r.seat(r.owner);
    auto mover = r.seat(r.owner);
    auto alice = r.seat(r.u1, c.already_in ? doomed : 0);
    auto bob = r.seat(r.u2, doomed);
    const auto remove = [&] {
      EXPECT_TRUE(run_awaitable(handlers::handle_chan_delete(r.h.state(), owner, core::ChanDelete{doomed})));
      EXPECT_EQ(refusals_among(*owner), SentErrors{}) << "the delete was refused";
    };
    // A move reads the member, then the channel: the delete lands after the second read. The frames outlive
    // the steps, which hold them by reference.
    const core::UserMove move{r.u1, doomed};
    const core::VoiceState join{doomed, true, false, false};
    auto step = c.moved ? handlers::handle_user_move(r.h.state(), mover, move)
                        : handlers::handle_voice_state(r.h.state(), alice, join);
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(r.h.state(), std::move(step), remove,
                                                                        c.moved ? 2 : 1));
    EXPECT_EQ(refusals_among(c.moved ? *mover : *alice),
              (SentErrors{{6, "no channel with id " + std::to_string(doomed)}}));
    for (const auto& session : {alice, bob}) {
      EXPECT_EQ(r.channel_of(session), 0u) << "session " << session->id() << " is in voice on the deleted id";
    }
    EXPECT_EQ(add_channel(r.h.store(), ChannelKind::voice, "next"), doomed) << "the next channel took another id";
    MediaState::Locked locked(r.h.state().media());
    EXPECT_TRUE(locked.roster().members(static_cast<std::uint16_t>(doomed)).empty())
        << "the channel that took the id has someone in it";
  }
}

TEST(VoiceState, a_full_channel_refuses_newcomers_but_not_those_already_in) {
  VoiceRoom r;
  auto a = r.seat(r.u1, r.small);
  r.seat(r.u1, r.small);  // the same user twice counts once
  r.seat(r.u2, r.small);
  auto c = r.seat(r.u3);
  auto d = r.seat(r.u4);
  ASSERT_TRUE(r.voice(c, {r.small, false, false, false}));
  EXPECT_EQ(refusals_among(*c), SentErrors{});
  ASSERT_TRUE(r.voice(d, {r.small, false, false, false}));
  EXPECT_EQ(refusals_among(*d), (SentErrors{{9, "the voice channel is full, 3 of 3"}}));
  EXPECT_EQ(r.channel_of(d), 0u);
  ASSERT_TRUE(r.voice(a, {r.small, true, false, false})) << "someone already in changes flags in a full channel";
  EXPECT_EQ(refusals_among(*a), SentErrors{});
}

TEST(VoiceState, staying_in_the_channel_keeps_the_whisper_and_the_share) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.open);
  auto bob = r.seat(r.u2, r.open);
  {
    MediaState::Locked locked(r.h.state().media());
    locked.registry().register_session(r.u1, alice->id(), testing_support::media_token(r.u1));
  }
  ASSERT_TRUE(r.h.state().media().set_whisper(r.u1, static_cast<std::uint16_t>(r.open), r.u2));
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.open, r.u1, streaming::Backing::chunks));
  ASSERT_TRUE(r.voice(alice, {r.open, false, false, true}));
  EXPECT_TRUE(whisper_of(r.h.state(), r.u1)) << "a flag change cleared the whisper";
  EXPECT_EQ(streaming::live_shares(r.h.state(), r.open, now_ms()).size(), 1u) << "a flag change ended the share";

  alice->with([](SessionState& s) {
    s.explicit_subscriptions = true;
    s.stream_subscriptions = {{1, 2}, {3, 4}};
  });
  drain(*bob);
  ASSERT_TRUE(r.voice(alice, {0, false, false, false}));
  EXPECT_FALSE(whisper_of(r.h.state(), r.u1)) << "leaving kept the whisper";
  EXPECT_TRUE(streaming::live_shares(r.h.state(), r.open, now_ms()).empty()) << "leaving kept the share";
  EXPECT_EQ(*r.removals, 1u) << "the share's media-server participant was not removed";
  EXPECT_EQ(frames_of<core::StreamState>(drain(*bob)), (std::vector<core::StreamState>{{r.open, r.u1, false}}));
  EXPECT_TRUE(alice->with([](const SessionState& s) { return s.stream_subscriptions.empty(); }));
}

// Alice (user 1) sits in `open`, sharing her screen, whispering to Bob (user 2), under the status she set and
// watching Bob's share by her own pick, her phone online in no voice; Dan (user 4), who may view `open` but not
// `hidden`, watches her share. Each way her seat in `open` ends, ends what rested on it there as her own leave
// does: her share is gone and Dan is told so, the media server is asked to take her out of the room, her whisper,
// her picks, Dan's pick of her share and her status are gone.
TEST(VoiceSeat, every_way_a_seat_ends_ends_what_rested_on_it) {
  const struct Case {
    const char* way;
    std::function<void(VoiceRoom&, const std::shared_ptr<Session>& alice)> end;
    // Bob's share ends too where the channel empties.
    std::size_t removals;
  } cases[] = {
      {"her own leave",
       [](VoiceRoom& r, const auto& alice) {
         ASSERT_TRUE(r.voice(alice, {0, false, false, false}));
       },
       1},
      {"her own switch",
       [](VoiceRoom& r, const auto& alice) {
         ASSERT_TRUE(r.voice(alice, {r.small, false, false, false}));
       },
       1},
      {"a moderator's move into a channel Dan may not view",
       [](VoiceRoom& r, const auto&) {
         auto mover = r.seat(r.owner);
         ASSERT_TRUE(run_awaitable(handlers::handle_user_move(r.h.state(), mover, core::UserMove{r.u1, r.hidden})));
         EXPECT_EQ(refusals_among(*mover), SentErrors{});
       },
       1},
      {"the loss of her view",
       [](VoiceRoom& r, const auto&) {
         testing_support::set_override(r.h.store(), r.open, OverrideKind::member, r.u1, 0, Permission::VIEW_CHANNELS);
         ASSERT_TRUE(run_awaitable(handlers::reload_permissions(r.h.state())));
       },
       1},
      {"the channel's delete", [](VoiceRoom& r, const auto&) { handlers::close_voice(r.h.state(), r.open); }, 2},
      {"her session's end",
       [](VoiceRoom& r, const auto& alice) {
         // As the session's loop ends it: out of the table, then the departure.
         (void)run_awaitable(r.h.state().remove_session(alice->id()));
         run_awaitable([](ServerState& state, std::uint32_t user) -> boost::asio::awaitable<bool> {
           co_await handlers::handle_departure(state, user);
           co_return true;
         }(r.h.state(), r.u1));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    VoiceRoom r;
    auto alice = r.seat(r.u1, r.open);
    // In no voice, it keeps her media binding, and with it her whisper, past the end of her seated session.
    auto alice_phone = r.seat(r.u1);
    auto bob = r.seat(r.u2, r.open);
    auto dan = r.seat(r.u4, r.open);
    {
      MediaState::Locked locked(r.h.state().media());
      locked.registry().register_session(r.u1, alice->id(), testing_support::media_token(r.u1));
      locked.registry().register_session(r.u1, alice_phone->id(), testing_support::media_token(r.u1 + 100));
    }
    ASSERT_TRUE(r.h.state().media().set_whisper(r.u1, static_cast<std::uint16_t>(r.open), r.u2));
    for (const std::uint32_t sharer : {r.u1, r.u2}) {
      ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.open, sharer, streaming::Backing::chunks));
    }
    alice->with([&](SessionState& s) {
      s.explicit_subscriptions = true;
      s.stream_subscriptions = {{r.open, r.u2}};
    });
    dan->with([&](SessionState& s) {
      s.explicit_subscriptions = true;
      s.stream_subscriptions = {{r.open, r.u1}};
    });
    r.h.state().voice().set_status(r.open, r.u1, "alice's talk");
    drain(*dan);

    c.end(r, alice);
    for (const StreamInfo& share : streaming::live_shares(r.h.state(), r.open, now_ms())) {
      EXPECT_NE(share.user, r.u1) << "her share stands";
    }
    std::vector<core::StreamState> of_hers;
    for (const core::StreamState& told : frames_of<core::StreamState>(drain(*dan))) {
      if (told.user == r.u1) {
        of_hers.push_back(told);
      }
    }
    EXPECT_EQ(of_hers, (std::vector<core::StreamState>{{r.open, r.u1, false}})) << "Dan was not told her share ended";
    EXPECT_EQ(*r.removals, c.removals) << "the media server was not asked to take her out of the room";
    EXPECT_FALSE(whisper_of(r.h.state(), r.u1)) << "her whisper stands";
    for (const auto& session : r.h.state().sessions().of(r.u1)) {
      EXPECT_TRUE(session->with([](const SessionState& s) { return s.stream_subscriptions.empty(); }))
          << "her picks of the channel's shares stand";
    }
    EXPECT_FALSE(dan->with([&](const SessionState& s) { return s.watches_stream(r.open, r.u1); }))
        << "Dan's pick of her share stands";
    EXPECT_EQ(r.h.state().voice().status(r.open), "") << "her status stands";
  }
}

TEST(VoiceState, a_timed_out_caller_is_stored_muted_and_silent) {
  VoiceRoom r;
  auto alice = r.seat(r.u1);
  alice->with([](SessionState& s) { s.timeout_until = now_ms() + 60000; });
  ASSERT_TRUE(r.voice(alice, {r.open, false, false, true}));
  const auto seen = alice->with([](const SessionState& s) { return std::make_pair(s.self_mute, s.speaking); });
  EXPECT_EQ(seen, std::make_pair(true, false));
}

TEST(VoiceState, a_direct_call_reaches_only_the_other_party) {
  VoiceRoom r;
  auto alice = r.seat(r.u1);
  auto bob = r.seat(r.u2);
  auto carol = r.seat(r.u3);
  testing_support::accept_a_call(r.h.state(), 1, r.u1, r.u2, r.dm);
  ASSERT_TRUE(r.voice(alice, {r.dm, false, false, false}));
  EXPECT_EQ(refusals_among(*alice), SentErrors{});
  EXPECT_EQ(r.channel_of(alice), r.dm);
  EXPECT_EQ(voice_events(*bob), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{r.u1, r.dm}}));
  EXPECT_TRUE(drain(*carol).frames.empty()) << "a third user heard of a direct call";
}

// Each step of user 1 is heard only by those who may view a channel it leaves or joins: user 2 shares the
// DM and views everything, user 3 views every channel but the DM, user 4 neither the DM nor `hidden`. One
// who sees only the channel left hears a leave.
TEST(VoiceState, only_those_who_may_view_a_channel_left_or_joined_hear_of_it) {
  VoiceRoom r;
  auto alice = r.seat(r.u1);
  auto bob = r.seat(r.u2);
  auto carol = r.seat(r.u3);
  auto dan = r.seat(r.u4);
  testing_support::accept_a_call(r.h.state(), 1, r.u1, r.u2, r.dm);
  using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct Step {
    const char* name;
    std::uint64_t channel;
    Events bob, carol, dan;
  } steps[] = {
      {"join open", r.open, {{r.u1, r.open}}, {{r.u1, r.open}}, {{r.u1, r.open}}},
      {"open to hidden", r.hidden, {{r.u1, r.hidden}}, {{r.u1, r.hidden}}, {{r.u1, 0}}},
      {"flags in hidden", r.hidden, {{r.u1, r.hidden}}, {{r.u1, r.hidden}}, {}},
      {"hidden to open", r.open, {{r.u1, r.open}}, {{r.u1, r.open}}, {{r.u1, r.open}}},
      {"leave open", 0, {{r.u1, 0}}, {{r.u1, 0}}, {{r.u1, 0}}},
      {"join hidden", r.hidden, {{r.u1, r.hidden}}, {{r.u1, r.hidden}}, {}},
      {"leave hidden", 0, {{r.u1, 0}}, {{r.u1, 0}}, {}},
      {"join the call", r.dm, {{r.u1, r.dm}}, {}, {}},
      {"leave the call", 0, {{r.u1, 0}}, {}, {}},
      {"join the call again", r.dm, {{r.u1, r.dm}}, {}, {}},
      {"the call to open", r.open, {{r.u1, r.open}}, {{r.u1, r.open}}, {{r.u1, r.open}}},
      {"open to the call", r.dm, {{r.u1, r.dm}}, {{r.u1, 0}}, {{r.u1, 0}}},
      {"the call to hidden", r.hidden, {{r.u1, r.hidden}}, {{r.u1, r.hidden}}, {}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(r.voice(alice, {step.channel, false, false, false})) << step.name;
    EXPECT_EQ(refusals_among(*alice), SentErrors{}) << step.name;
    EXPECT_EQ(r.channel_of(alice), step.channel) << step.name;
    EXPECT_EQ(voice_events(*bob), step.bob) << step.name << ": the DM's other member";
    EXPECT_EQ(voice_events(*carol), step.carol) << step.name << ": a viewer outside the DM";
    EXPECT_EQ(voice_events(*dan), step.dan) << step.name << ": a viewer outside the DM without view of hidden";
  }
}

TEST(VoiceState, a_call_on_a_dm_beyond_sixteen_bits_takes_no_voice_state) {
  VoiceRoom r;
  ASSERT_TRUE(r.h.store().meta_set("last_dm_channel_id", "70000"));
  const std::uint32_t pair[] = {r.u1, r.u2};
  const std::uint64_t wide = r.h.store().dm().create_dm(r.u1, pair, 1000).value();
  ASSERT_GT(wide, 65535u);
  auto alice = r.seat(r.u1, r.open);
  auto bob = r.seat(r.u2);
  testing_support::accept_a_call(r.h.state(), 2, r.u1, r.u2, wide);
  ASSERT_TRUE(r.voice(alice, {wide, false, false, false}));
  EXPECT_EQ(refusals_among(*alice), (SentErrors{{8, "voice reaches channels with ids up to 65535 only"}}));
  EXPECT_EQ(r.channel_of(alice), r.open) << "the session's channel changed";
  EXPECT_TRUE(drain(*bob).frames.empty());
}

// After a permission change, each session sitting where its user may no longer look is taken out, unless
// it is an admin session, which every check lets through, or it sits in a direct call, whose voice is the
// call's. Dan (user 4) may not view `hidden`; Carol (user 3) may not view `small` but sits there on an admin
// session and, on a plain one, in `open`; Bob (user 2) sits in his call with Alice though his mask on the DM
// lacks view.
TEST(LeaveUnseenVoice, takes_out_only_the_plain_sessions_of_those_who_may_no_longer_view_where_they_sit) {
  VoiceRoom r;
  testing_support::set_override(r.h.store(), r.small, OverrideKind::member, r.u3, 0, Permission::VIEW_CHANNELS);
  testing_support::set_override(r.h.store(), r.dm, OverrideKind::member, r.u2, 0, Permission::VIEW_CHANNELS);
  ASSERT_TRUE(run_awaitable(r.h.state().permissions().reload()));
  testing_support::accept_a_call(r.h.state(), 1, r.u1, r.u2, r.dm);
  auto dan = r.seat(r.u4, r.hidden);
  auto carol = r.seat(r.u3, r.open);
  auto carol_admin = r.h.connect({.user = r.u3, .voice_channel = static_cast<std::uint16_t>(r.small), .admin = true});
  auto alice = r.seat(r.u1, r.dm);
  auto bob = r.seat(r.u2, r.dm);
  auto owner = r.seat(r.owner, r.hidden);

  EXPECT_EQ(run_awaitable(handlers::leave_unseen_voice(r.h.state())), 1u);
  const struct Seat {
    const char* who;
    std::shared_ptr<Session> session;
    std::uint64_t channel;
  } seats[] = {
      {"Dan, who may not view hidden", dan, 0},
      {"Carol in open", carol, r.open},
      {"Carol's admin session in small", carol_admin, r.small},
      {"Alice in the call", alice, r.dm},
      {"Bob in the call", bob, r.dm},
      {"the owner in hidden", owner, r.hidden},
  };
  for (const Seat& seat : seats) {
    EXPECT_EQ(r.channel_of(seat.session), seat.channel) << seat.who;
  }
  using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(voice_events(*dan), (Events{{r.u4, 0}})) << "Dan was not told he sits nowhere";
  EXPECT_EQ(voice_events(*owner), (Events{{r.u4, 0}})) << "a viewer of hidden did not hear Dan leave";
  EXPECT_EQ(voice_events(*alice), (Events{{r.u4, 0}})) << "a viewer of hidden did not hear Dan leave";
  EXPECT_EQ(voice_events(*carol), (Events{{r.u4, 0}})) << "a viewer of hidden did not hear Dan leave";

  // Read as 0 everywhere, a view that could not be loaded would empty every channel.
  testing_support::break_table(r.h, "channel_overrides");
  EXPECT_FALSE(run_awaitable(r.h.state().permissions().reload()));
  EXPECT_EQ(run_awaitable(handlers::leave_unseen_voice(r.h.state())), 0u);
  EXPECT_EQ(r.channel_of(owner), r.hidden) << "a failed view took the owner out";
  EXPECT_EQ(r.channel_of(carol), r.open) << "a failed view took Carol out";
}

// Where Bea is seen to sit, by who is asked: what `watchers` were last told of her (their pictures taken from
// their own ROSTER_REQ and every frame after), and what a fresh session of each would read in its roster.
struct SeenSeatWatch {
  VoiceRoom& room;
  std::uint32_t bea = 0;
  struct Watcher {
    const char* name;
    std::shared_ptr<Session> session;
    VoicePicture told;
  };
  std::vector<Watcher> watchers;

  void watch(const char* name, std::shared_ptr<Session> session) {
    handled(handlers::handle_roster_req(room.h.state(), session, core::RosterReq{}));
    Watcher w{name, std::move(session), {}};
    w.told.take_all(drain(*w.session).frames);
    watchers.push_back(std::move(w));
  }

  std::string fresh_roster_of(std::uint32_t user) {
    auto session = room.seat(user);
    handled(handlers::handle_roster_req(room.h.state(), session, core::RosterReq{}));
    VoicePicture fresh;
    fresh.take_all(drain(*session).frames);
    (void)room.h.state().take_session(session->id());
    return fresh.facets.count(bea) != 0 ? fresh.facets[bea] : "absent";
  }

  // One line for each watcher: "Dan told channel 3, fresh channel 3".
  std::string seen() {
    std::string out;
    for (Watcher& w : watchers) {
      w.told.take_all(drain(*w.session).frames);
      const std::string told = w.told.facets.count(bea) != 0 ? w.told.facets[bea] : "absent";
      const std::uint32_t user = static_cast<std::uint32_t>(w.session->user_id().value_or(0));
      out += std::string("\n  ") + w.name + " told " + told + ", fresh " + fresh_roster_of(user);
    }
    return out;
  }
};

// As the session's loop ends a session: out of the table, telling others, then the departure.
void end_as_its_loop_does(ServerState& state, const std::shared_ptr<Session>& session) {
  const std::uint32_t user = session->user_id().value_or(0);
  (void)run_awaitable(state.remove_session_taken(session->id()));
  run_awaitable([](ServerState& st, std::uint32_t u) -> boost::asio::awaitable<bool> {
    co_await handlers::handle_departure(st, u);
    co_return true;
  }(state, user));
}

// Bea's first session sits in `open` beside Dan; Olga sits in no voice. A second session of Bea's signs in
// (as a phone beside a desktop), closes, signs in again, and then the first one closes. After each step what
// Dan and Olga were last told of Bea, and a fresh roster, place her where she sits: in `open`, until the
// session sitting there closed; and her own second session's AUTH_OK places her there too.
TEST(SeenSeat, a_second_session_opening_and_closing_leaves_the_member_where_it_sits) {
  VoiceRoom r;
  const testing_support::TestIdentity bea_id = testing_support::TestIdentity::make();
  SeenSeatWatch watch{r, testing_support::register_identity(r.h.store(), bea_id, "Bea"), {}};
  auto sign_in = [&] {
    auto session = r.h.connect({.phase = Phase::Greeted});
    const core::Bytes64 proof = bea_id.proof(r.h.state(), *session);
    EXPECT_TRUE(run_awaitable(handlers::handle_ident_set(
        r.h.state(), session,
        core::IdentSet{.display_name = "Bea", .pubkey = bea_id.x25519, .sign_pub = bea_id.ed25519, .proof = proof})));
    return session;
  };
  auto desktop = sign_in();
  ASSERT_TRUE(r.voice(desktop, {r.open, false, false, false}));
  watch.watch("Dan", r.seat(r.u2, r.open));
  watch.watch("Olga", r.seat(r.u3));

  const std::string in_open = "channel " + std::to_string(r.open);
  const std::string where_she_sits = "\n  Dan told " + in_open + ", fresh " + in_open + "\n  Olga told " + in_open +
                                     ", fresh " + in_open;
  std::shared_ptr<Session> phone;
  // What her second session's AUTH_OK places her in, "none" without one.
  auto phone_sees = [&](const Drained& start) -> std::string {
    const auto auth = frames_of<core::AuthOk>(start);
    if (auth.size() != 1) {
      return "no AUTH_OK";
    }
    for (const core::Member& m : auth[0].members) {
      if (m.id == watch.bea) {
        return testing_support::voice_facet(m);
      }
    }
    return "absent";
  };
  const struct Step {
    const char* name;
    std::function<std::string()> act;
    std::string own;
    std::string seen;
  } steps[] = {
      {"her second session signs in", [&] { phone = sign_in(); return phone_sees(drain(*phone)); }, in_open,
       where_she_sits},
      {"her second session closes", [&] { end_as_its_loop_does(r.h.state(), phone); return in_open; }, in_open,
       where_she_sits},
      {"her second session signs in again", [&] { phone = sign_in(); return phone_sees(drain(*phone)); }, in_open,
       where_she_sits},
      {"the session sitting in open closes",
       [&] {
         end_as_its_loop_does(r.h.state(), desktop);
         VoicePicture told;
         told.take_all(drain(*phone).frames);
         return told.facets.count(watch.bea) != 0 ? told.facets[watch.bea] : "nothing";
       },
       "channel 0", "\n  Dan told channel 0, fresh channel 0\n  Olga told channel 0, fresh channel 0"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.act(), step.own) << "after " << step.name << ": what her own second session was told";
    EXPECT_EQ(watch.seen(), step.seen) << "after " << step.name;
  }
}

// Bea's desktop sits in `open`; her phone takes seats elsewhere and leaves them in every way. She is seen
// where she sat down last: what Dan (who sees every channel) and Ivy (who may not view `hidden`) were told of
// her, and their fresh rosters, follow it, and Ivy reads her in `open`, the latest seat he may view, while she
// is seen in `hidden`.
TEST(SeenSeat, a_member_sitting_in_two_channels_is_seen_where_it_sat_down_last) {
  VoiceRoom r;
  SeenSeatWatch watch{r, r.u3, {}};
  auto desktop = r.seat(r.u3);
  auto phone = r.seat(r.u3);
  watch.watch("Dan", r.seat(r.u2));
  watch.watch("Ivy", r.seat(r.u4));
  const auto in = [](std::uint64_t channel, const char* flags = "") {
    return "channel " + std::to_string(channel) + flags;
  };
  const auto seen_by_both = [](const std::string& dan, const std::string& ivy) {
    return "\n  Dan told " + dan + ", fresh " + dan + "\n  Ivy told " + ivy + ", fresh " + ivy;
  };
  const struct Step {
    const char* name;
    std::function<void()> act;
    std::string seen;
  } steps[] = {
      {"the desktop joins open", [&] { ASSERT_TRUE(r.voice(desktop, {r.open, false, false, false})); },
       seen_by_both(in(r.open), in(r.open))},
      {"the phone joins hidden", [&] { ASSERT_TRUE(r.voice(phone, {r.hidden, false, false, false})); },
       seen_by_both(in(r.hidden), in(r.open))},
      {"the desktop mutes in open", [&] { ASSERT_TRUE(r.voice(desktop, {r.open, true, false, false})); },
       seen_by_both(in(r.hidden), in(r.open, " mute"))},
      {"the phone leaves voice", [&] { ASSERT_TRUE(r.voice(phone, {0, false, false, false})); },
       seen_by_both(in(r.open, " mute"), in(r.open, " mute"))},
      {"the phone joins small", [&] { ASSERT_TRUE(r.voice(phone, {r.small, false, false, true})); },
       seen_by_both(in(r.small, " speaking"), in(r.small, " speaking"))},
      {"she may no longer view small",
       [&] {
         testing_support::set_override(r.h.store(), r.small, OverrideKind::member, r.u3, 0, Permission::VIEW_CHANNELS);
         ASSERT_TRUE(run_awaitable(handlers::reload_permissions(r.h.state())));
       },
       seen_by_both(in(r.open, " mute"), in(r.open, " mute"))},
      {"the phone joins hidden again", [&] { ASSERT_TRUE(r.voice(phone, {r.hidden, false, false, false})); },
       seen_by_both(in(r.hidden), in(r.open, " mute"))},
      {"hidden's voice closes", [&] { handlers::close_voice(r.h.state(), r.hidden); },
       seen_by_both(in(r.open, " mute"), in(r.open, " mute"))},
      {"the phone joins muted", [&] { ASSERT_TRUE(r.voice(phone, {r.muted, false, false, false})); },
       seen_by_both(in(r.muted), in(r.muted))},
      {"the phone closes", [&] { end_as_its_loop_does(r.h.state(), phone); },
       seen_by_both(in(r.open, " mute"), in(r.open, " mute"))},
      {"the desktop leaves voice", [&] { ASSERT_TRUE(r.voice(desktop, {0, true, false, false})); },
       seen_by_both(in(0), in(0))},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(watch.seen(), step.seen) << "after " << step.name;
  }
}

// A private voice channel `p` that @everyone may not view: Alice (user 1) and Carol (user 3) sit there through
// overrides of their own, Alice muted and deafened, sharing her screen, under the status she set. Bob (user 2)
// is the onlooker whose view changes; Dan (user 4) sits in `open` and may not view `p`. Role `r` lets its
// holders view `p`.
struct SightRoom {
  VoiceRoom room;
  StateHarness& h = room.h;
  std::uint64_t p = add_channel(h.store(), ChannelKind::voice, "p");
  std::uint64_t r = testing_support::add_role(h.store(), "p-viewers", 0);
  std::shared_ptr<Session> alice;
  std::shared_ptr<Session> carol;
  std::shared_ptr<Session> dan;

  SightRoom() {
    constexpr std::uint64_t kSits = Permission::VIEW_CHANNELS | Permission::SPEAK;
    testing_support::set_override(h.store(), p, OverrideKind::role, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS);
    testing_support::set_override(h.store(), p, OverrideKind::role, r, Permission::VIEW_CHANNELS, 0);
    testing_support::set_override(h.store(), p, OverrideKind::member, room.u1, kSits, 0);
    testing_support::set_override(h.store(), p, OverrideKind::member, room.u3, kSits, 0);
    reload();
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
    alice = room.seat(room.u1, p);
    alice->with([](SessionState& s) { s.self_mute = s.self_deaf = true; });
    carol = room.seat(room.u3, p);
    dan = room.seat(room.u4, room.open);
    h.state().voice().set_status(p, room.u1, "talking shop");
    EXPECT_TRUE(streaming::claim_slot(h.state(), p, room.u1, streaming::Backing::chunks));
  }

  void reload() { EXPECT_TRUE(run_awaitable(handlers::reload_permissions(h.state()))); }

  // What a fresh session of `user` is told: its AUTH_OK, its ROSTER_REQ and a STREAM_WATCH of each voice
  // channel. The session goes again, and with it nothing else.
  VoicePicture fresh(std::uint32_t user) {
    auto session = room.seat(user);
    handled(send_auth_ok(h.state(), session));
    handled(handlers::handle_roster_req(h.state(), session, core::RosterReq{}));
    for (const std::uint64_t channel : {room.open, p}) {
      handled(handlers::handle_stream_watch(h.state(), session, core::StreamWatch{channel}));
    }
    VoicePicture out;
    out.take_all(drain(*session).frames);
    (void)h.state().take_session(session->id());
    return out;
  }
};

// Bob gains or loses the view of `p` by an override or a role, in no voice; then, with the view, he joins
// `p`; then Alice stops sharing and leaves. After each step what Bob was told of voice is what a fresh
// session of his would be told: on a gain the members sitting in `p`, its row and Alice's share; on a loss
// the same taken back.
TEST(ChangeOfSight, a_session_is_told_what_a_fresh_one_would_be_when_it_gains_or_loses_the_view) {
  const struct Case {
    const char* change;
    std::function<void(SightRoom&)> before;
    std::function<void(SightRoom&)> make;
    bool gains;
  } cases[] = {
      {"an override lets Bob in",
       {},
       [](SightRoom& s) {
         testing_support::set_override(s.h.store(), s.p, OverrideKind::member, s.room.u2,
                                       Permission::VIEW_CHANNELS | Permission::SPEAK, 0);
       },
       true},
      {"a role lets Bob in",
       {},
       [](SightRoom& s) {
         const std::uint64_t roles[] = {s.r};
         EXPECT_TRUE(s.h.store().roles().set_member_roles(s.room.u2, roles));
       },
       true},
      {"Bob's override goes",
       [](SightRoom& s) {
         testing_support::set_override(s.h.store(), s.p, OverrideKind::member, s.room.u2, Permission::VIEW_CHANNELS, 0);
       },
       [](SightRoom& s) { testing_support::set_override(s.h.store(), s.p, OverrideKind::member, s.room.u2, 0, 0); },
       false},
      {"Bob's role is taken",
       [](SightRoom& s) {
         const std::uint64_t roles[] = {s.r};
         EXPECT_TRUE(s.h.store().roles().set_member_roles(s.room.u2, roles));
       },
       [](SightRoom& s) { EXPECT_TRUE(s.h.store().roles().set_member_roles(s.room.u2, {})); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    SightRoom s;
    if (c.before) {
      c.before(s);
      s.reload();
    }
    const std::uint32_t bob_id = s.room.u2;
    VoicePicture bob = s.fresh(bob_id);
    EXPECT_EQ(bob.shares.contains({s.p, s.room.u1}), !c.gains) << "the room was not as arranged";
    auto bob_session = s.room.seat(bob_id);
    drain(*s.dan);

    c.make(s);
    s.reload();
    bob.take_all(drain(*bob_session).frames);
    EXPECT_EQ(unlike_fresh(bob, s.fresh(bob_id), bob_id, Headcounts::compared), "") << "after the change";
    EXPECT_TRUE(drain(*s.dan).frames.empty()) << "Dan, whose view did not change, was told something";

    if (c.gains) {
      ASSERT_TRUE(s.room.voice(bob_session, {s.p, false, false, false}));
      bob.take_all(drain(*bob_session).frames);
      EXPECT_EQ(unlike_fresh(bob, s.fresh(bob_id), bob_id, Headcounts::counted_by_the_client), "") << "once Bob joined";
    }
    EXPECT_TRUE(streaming::retire_share(s.h.state(), s.p, s.room.u1));
    ASSERT_TRUE(s.room.voice(s.alice, {0, false, false, false}));
    bob.take_all(drain(*bob_session).frames);
    EXPECT_EQ(unlike_fresh(bob, s.fresh(bob_id), bob_id, Headcounts::counted_by_the_client), "")
        << "once Alice stopped sharing and left";
  }
}

// A session of Dan's that holds the admin pass sits in `p` beside Alice, though Dan may not view it: it is
// told of `p`'s voice as every check lets it view the channel, on AUTH_OK, ROSTER_REQ and each change after;
// and a change of Dan's view tells it nothing, as it sees either way.
TEST(ChangeOfSight, an_admin_session_sees_the_voice_of_every_channel) {
  SightRoom s;
  auto admin = s.h.connect({.user = s.room.u4, .voice_channel = static_cast<std::uint16_t>(s.p), .admin = true});
  admin->with([&](SessionState& st) {
    st.x25519_key = Key32{44};
    st.ed25519_key = Key32{144};
  });
  VoicePicture told;
  handled(send_auth_ok(s.h.state(), admin));
  handled(handlers::handle_roster_req(s.h.state(), admin, core::RosterReq{}));
  handled(handlers::handle_stream_watch(s.h.state(), admin, core::StreamWatch{s.p}));
  told.take_all(drain(*admin).frames);
  EXPECT_EQ(told.facets[s.room.u1], "channel " + std::to_string(s.p) + " mute deaf") << "Alice's facet";
  EXPECT_EQ(told.rows[s.p], "members 3 status \"talking shop\"");
  EXPECT_TRUE(told.shares.contains({s.p, s.room.u1}));

  ASSERT_TRUE(s.room.voice(s.alice, {s.p, false, false, true}));
  told.take_all(drain(*admin).frames);
  EXPECT_EQ(told.facets[s.room.u1], "channel " + std::to_string(s.p) + " speaking") << "Alice's change";

  testing_support::set_override(s.h.store(), s.p, OverrideKind::member, s.room.u4, Permission::VIEW_CHANNELS, 0);
  s.reload();
  testing_support::set_override(s.h.store(), s.p, OverrideKind::member, s.room.u4, 0, 0);
  s.reload();
  EXPECT_TRUE(drain(*admin).frames.empty()) << "a change of its user's view told the admin session something";
  EXPECT_EQ(s.room.channel_of(admin), s.p) << "the admin session lost its seat";
}

TEST(VoiceStatus, folds_the_text_and_sends_the_row_to_everyone) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.open);
  auto bob = r.seat(r.u2);
  const std::string eighty(80, 'x');
  const struct Case {
    const char* name;
    std::string text;
    SentErrors refusal;
    std::string stored;
  } cases[] = {
      {"spaces folded", "  we   are \t here ", {}, "we are here"},
      {"80 characters", eighty, {}, eighty},
      {"81 characters", eighty + "é", {{8, "a voice status is 80 characters at most"}}, eighty},
      {"only spaces clear it", "   ", {}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_awaitable(handlers::handle_voice_status(r.h.state(), alice, {r.open, c.text}))) << c.name;
    EXPECT_EQ(refusals_among(*alice), c.refusal) << c.name;
    EXPECT_EQ(r.h.state().voice().status(r.open), c.stored) << c.name;
    const auto rows = frames_of<core::ChanEvent>(drain(*bob));
    EXPECT_EQ(rows.size(), c.refusal.empty() ? 1u : 0u) << c.name;
  }
}

TEST(VoiceStatus, needs_a_voice_channel_the_caller_sees_and_sits_in) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.open);
  testing_support::set_override(r.h.store(), r.small, OverrideKind::member, r.u1, 0, Permission::VIEW_CHANNELS);
  const std::uint64_t wide = testing_support::add_wide_voice_channel(r.h.store(), r.open);
  ASSERT_TRUE(run_awaitable(r.h.state().permissions().reload()));
  const struct Case {
    const char* name;
    std::uint64_t channel;
    SentErrors refusal;
  } cases[] = {
      {"an unknown channel", 999, {{6, "no channel with id 999"}}},
      {"a text channel", r.text, {{8, "only voice channels take a status"}}},
      {"unseen", r.small, {{5, "you may not view channels in this channel"}}},
      {"not in it", r.muted, {{8, "join the voice channel before setting its status"}}},
      // Its low 16 bits are the channel the caller sits in.
      {"wider than 16 bits", wide, {{8, "join the voice channel before setting its status"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_awaitable(handlers::handle_voice_status(r.h.state(), alice, {c.channel, "hi"}))) << c.name;
    EXPECT_EQ(refusals_among(*alice), c.refusal) << c.name;
  }
  EXPECT_EQ(r.h.state().voice().status(r.open), "");
}

// User 1 talks in `hidden` under the status it set, which user 3 may view and user 4 may not. Each change
// of the channel's voice alone, its status set, the setter's move out and its leave, sends the row to user
// 3 and nothing to user 4.
TEST(VoiceStatus, the_row_of_a_voice_change_reaches_only_those_who_may_view_the_channel) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.hidden);
  auto carol = r.seat(r.u3);
  auto dan = r.seat(r.u4);
  auto status = [&](std::string text) {
    ASSERT_TRUE(run_awaitable(handlers::handle_voice_status(r.h.state(), alice, {r.hidden, std::move(text)})));
  };
  using Rows = std::vector<std::pair<std::uint64_t, std::string>>;
  const struct Step {
    const char* what;
    std::function<void()> act;
    Rows carol;
  } steps[] = {
      {"VOICE_STATUS", [&] { status("planning the merger"); }, {{1, "planning the merger"}}},
      {"the setter's move out",
       [&] {
         ASSERT_TRUE(r.voice(alice, {r.open, false, false, false}));
       },
       {{0, ""}}},
      {"back, and VOICE_STATUS",
       [&] {
         ASSERT_TRUE(r.voice(alice, {r.hidden, false, false, false}));
         status("on air");
       },
       {{1, "on air"}}},
      {"the setter's leave",
       [&] {
         ASSERT_TRUE(r.voice(alice, {0, false, false, false}));
       },
       {{0, ""}}},
  };
  auto rows_of_hidden = [&](Session& s) {
    Rows out;
    for (const core::ChanEvent& e : frames_of<core::ChanEvent>(drain(s))) {
      if (e.channel && e.channel->id == r.hidden) {
        out.emplace_back(e.channel->members, e.channel->status);
      }
    }
    return out;
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(refusals_among(*alice), SentErrors{}) << step.what;
    EXPECT_EQ(rows_of_hidden(*carol), step.carol) << step.what << ": a viewer of the channel";
    EXPECT_EQ(rows_of_hidden(*dan), Rows{}) << step.what << ": one who may not view it";
  }
}

TEST(VoiceStatus, leaves_with_its_setter) {
  VoiceRoom r;
  auto alice = r.seat(r.u1, r.open);
  auto bob = r.seat(r.u2, r.open);
  ASSERT_TRUE(run_awaitable(handlers::handle_voice_status(r.h.state(), alice, {r.open, "on air"})));
  ASSERT_TRUE(r.voice(bob, {0, false, false, false}));
  EXPECT_EQ(r.h.state().voice().status(r.open), "on air") << "another user's leaving took the status";
  drain(*bob);
  ASSERT_TRUE(r.voice(alice, {0, false, false, false}));
  EXPECT_EQ(r.h.state().voice().status(r.open), "");
  EXPECT_EQ(frames_of<core::ChanEvent>(drain(*bob)).size(), 1u) << "the row was not sent again";
}

TEST(VoiceName, wait_text_reads_days_then_hours_then_minutes) {
  const struct Case {
    std::uint64_t elapsed;
    const char* text;
  } cases[] = {
      {0, "3 days"},
      {86400000, "2 days"},
      {86459999, "2 days"},
      {172800000, "24 hours"},
      {252059999, "2 hours"},
      {252060000, "119 minutes"},
      {259200000 - 90000, "2 minutes"},
      {259199999, "1 minutes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlers::voice_name_wait_text(c.elapsed), c.text) << c.elapsed;
  }
}

TEST(VoiceName, changes_once_in_three_days_and_is_announced_to_everyone) {
  VoiceRoom r;
  auto alice = r.seat(r.u1);
  auto alice_phone = r.seat(r.u1);
  auto bob = r.seat(r.u2);
  auto set = [&](const std::string& name) {
    EXPECT_TRUE(run_awaitable(handlers::handle_voice_name_set(r.h.state(), alice, {name})));
    return refusals_among(*alice);
  };
  EXPECT_EQ(set("  Ann   Lee "), SentErrors{});
  for (const auto& s : {alice_phone, bob}) {
    const auto events = frames_of<core::UserEvent>(drain(*s));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, 7u);
    EXPECT_EQ(events[0].user_id, r.u1);
    ASSERT_TRUE(events[0].user);
    EXPECT_EQ(events[0].user->voice_name, "Ann Lee");
  }
  EXPECT_EQ(alice_phone->with([](const SessionState& s) { return s.voice_name; }), "Ann Lee");
  EXPECT_EQ(r.h.store().users().user_by_id(r.u1).value()->voice_name, "Ann Lee");

  EXPECT_EQ(set(""), (SentErrors{{7, "the name in voice can change again in 3 days"}})) << "clearing is a change";
  EXPECT_EQ(set("a!"),
            (SentErrors{{8, "a spoken name is letters, digits, spaces, hyphens, apostrophes and full stops"}}));
  ASSERT_TRUE(r.h.store().users().set_voice_name(r.u1, "Ann Lee", now_ms() - handlers::kVoiceNameIntervalMs));
  EXPECT_EQ(set(""), SentErrors{});
  EXPECT_EQ(r.h.store().users().user_by_id(r.u1).value()->voice_name, std::nullopt);
  EXPECT_EQ(alice_phone->with([](const SessionState& s) { return s.voice_name; }), std::nullopt);
}


// ---- speak, followed where one sits

// The two ways a client sends media: datagrams to the UDP port, or messages on its control WebSocket.
enum class SpeakRoad : std::uint8_t { udp, websocket };

const char* speak_road_name(SpeakRoad road) { return road == SpeakRoad::udp ? "UDP" : "the WebSocket"; }

// Bea talks in the public voice channel `hall`, bound over UDP; Ada listens there, bound over UDP, and Cy over his
// WebSocket; the owner moderates from a session in no voice. Bea is a member (tier 2) and holds `speakers`, a
// role of no permissions unless a case arranges some.
struct SpeakRoom {
  testing_support::MediaRoom room;
  std::uint32_t ada = room.add_member(1);
  std::uint32_t bea = room.add_member(2);
  std::uint32_t cy = room.add_member(3);
  std::uint16_t hall = room.add_voice_channel("hall");
  std::uint16_t side = room.add_voice_channel("side");
  std::uint64_t speakers = testing_support::add_role(room.h.store(), "speakers", 0);
  testing_support::UdpPeer ada_udp, bea_udp;
  std::shared_ptr<Session> owner, ada_session, bea_session, cy_session;
  std::uint32_t seq = 0;

  // `arrange` writes its rows before the views are read and anyone sits down.
  explicit SpeakRoom(void (*arrange)(SpeakRoom&) = nullptr) {
    Store& store = room.h.store();
    EXPECT_TRUE(store.roles().assign_tier(bea, core::limits::role::member));
    const std::uint64_t held[] = {kMemberRoleId, speakers};
    EXPECT_TRUE(store.roles().set_member_roles(bea, held));
    if (arrange != nullptr) {
      arrange(*this);
    }
    EXPECT_TRUE(run_awaitable(room.h.state().permissions().reload()));
    room.reload_channels();
    owner = keyed(room.h.connect({.user = room.owner(), .role = core::limits::role::superadmin}));
    ada_session = keyed(room.join(ada, hall));
    bea_session = keyed(room.join(bea, hall));
    cy_session = keyed(room.join(cy, hall));
    bea_session->with([](SessionState& s) { s.speaking = true; });
    room.bind(ada, ada_udp);
    room.bind(bea, bea_udp);
  }

  // With keys, so that it has a member record; it signs with the key its user registered.
  std::shared_ptr<Session> keyed(std::shared_ptr<Session> session) {
    const Key32 signing = room.h.store().users().user_by_id(session->user_id().value_or(0)).value()->ed25519;
    session->with([&](SessionState& s) {
      const auto user = static_cast<std::uint8_t>(s.user_id.value_or(0));
      s.x25519_key = Key32{user};
      s.ed25519_key = signing;
    });
    return session;
  }

  void set_role_perms(std::uint64_t role, std::uint64_t perms) {
    EXPECT_TRUE(room.h.store().roles().update_role(role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, perms));
  }

  // The owner's frame, through the dispatcher as a client's would go; it is refused nothing.
  void moderate(core::Frame frame) {
    const std::string what = frame.debug();
    ASSERT_TRUE(run_awaitable(handlers::dispatch(room.h.state(), owner, std::move(frame)))) << what;
    EXPECT_EQ(refusals_among(*owner), SentErrors{}) << what;
  }

  std::uint16_t epoch_of(std::uint16_t channel) {
    auto row = room.h.store().channels().channel_by_id(channel);
    return static_cast<std::uint16_t>(row && *row ? (*row)->epoch : 0);
  }

  // Bea sends `count` voice frames into `channel` over `road`; how many reached Ada over UDP and how many Cy over
  // his WebSocket.
  std::pair<std::size_t, std::size_t> heard_from_bea(std::uint16_t channel, SpeakRoad road, int count) {
    const std::uint16_t epoch = epoch_of(channel);
    for (int i = 0; i < count; ++i) {
      const std::vector<std::uint8_t> datagram = testing_support::voice(channel, bea, epoch, ++seq);
      if (road == SpeakRoad::udp) {
        room.arrive(bea_udp, datagram);
      } else {
        handle_ws_media(room.h.state(), bea_session, datagram);
      }
    }
    return {ada_udp.drain().size(), drain(*cy_session).media.size()};
  }
};

// What the last member record of `member` among what `session` was sent says of its voice, "nothing" without one.
std::string last_facet_of(Session& session, std::uint32_t member) {
  std::string facet = "nothing";
  for (const core::UserEvent& e : frames_of<core::UserEvent>(drain(session))) {
    if (e.user && e.user->id == member) {
      facet = testing_support::voice_facet(*e.user);
    }
  }
  return facet;
}

// Each way Bea's speak in `hall` goes, through its handler: from that change on her voice reaches neither Ada over
// UDP nor Cy over his WebSocket, whichever road she sends it on, as a server mute's would not; she, Ada and Cy are
// told her record, muted and not speaking. Given back, she is heard again at once, unmuted as she was.
TEST(SpeakFollowed, each_way_of_losing_speak_silences_the_member_on_both_roads_until_it_is_given_back) {
  constexpr std::uint64_t kDefault = 31;
  constexpr std::uint64_t kAllButSpeak = kDefault & ~Permission::SPEAK;
  constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
  constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
  // Speak from `speakers` alone, or from the member tier's role alone.
  const auto from_speakers = [](SpeakRoom& r) {
    r.set_role_perms(kEveryoneRoleId, kAllButSpeak);
    r.set_role_perms(kMemberRoleId, kAllButSpeak);
    r.set_role_perms(r.speakers, Permission::SPEAK);
  };
  const auto from_tier = [](SpeakRoom& r) { r.set_role_perms(kEveryoneRoleId, kAllButSpeak); };
  const struct Way {
    const char* name;
    void (*arrange)(SpeakRoom&);
    core::Frame (*take)(const SpeakRoom&);
    core::Frame (*give)(const SpeakRoom&);
  } ways[] = {
      {"the speak bit taken from her role", from_speakers,
       [](const SpeakRoom& r) -> core::Frame { return core::RoleUpdate{.role = r.speakers, .perms = 0}; },
       [](const SpeakRoom& r) -> core::Frame { return core::RoleUpdate{.role = r.speakers, .perms = Permission::SPEAK}; }},
      {"an override denying it to her role", nullptr,
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.hall, kRole, r.speakers, 0, Permission::SPEAK}; },
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.hall, kRole, r.speakers, 0, 0}; }},
      {"an override denying it to her", nullptr,
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.hall, kMember, r.bea, 0, Permission::SPEAK}; },
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.hall, kMember, r.bea, 0, 0}; }},
      {"her tier changed", from_tier,
       [](const SpeakRoom& r) -> core::Frame { return core::RoleSet{r.bea, core::limits::role::guest}; },
       [](const SpeakRoom& r) -> core::Frame { return core::RoleSet{r.bea, core::limits::role::member}; }},
      {"the role that gave it taken from her", from_speakers,
       [](const SpeakRoom& r) -> core::Frame { return core::MemberRolesSet{r.bea, {kMemberRoleId}}; },
       [](const SpeakRoom& r) -> core::Frame { return core::MemberRolesSet{r.bea, {kMemberRoleId, r.speakers}}; }},
      {"her tier's mask changed", nullptr,
       [](const SpeakRoom& r) -> core::Frame { return core::PermSet{r.hall, core::limits::role::member, kAllButSpeak}; },
       [](const SpeakRoom& r) -> core::Frame { return core::PermSet{r.hall, core::limits::role::member, kDefault}; }},
  };
  using Heard = std::pair<std::size_t, std::size_t>;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    SpeakRoom r(way.arrange);
    const std::string seated = "channel " + std::to_string(r.hall);
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      EXPECT_EQ(r.heard_from_bea(r.hall, road, 1), Heard(1, 1)) << "before the change, over " << speak_road_name(road);
    }
    for (const auto& session : {r.ada_session, r.bea_session, r.cy_session}) {
      drain(*session);
    }

    r.moderate(way.take(r));
    for (const auto& [who, session] : {std::pair{"Bea", r.bea_session}, std::pair{"Ada", r.ada_session}}) {
      EXPECT_EQ(last_facet_of(*session, r.bea), seated + " mute") << who << " was not told Bea is silenced";
    }
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      EXPECT_EQ(r.heard_from_bea(r.hall, road, 4), Heard(0, 0))
          << "of Bea's 4 frames over " << speak_road_name(road) << " once she may not speak, (Ada, Cy) heard";
    }

    r.moderate(way.give(r));
    for (const auto& [who, session] : {std::pair{"Bea", r.bea_session}, std::pair{"Ada", r.ada_session}}) {
      EXPECT_EQ(last_facet_of(*session, r.bea), seated) << who << " was not told Bea is heard again";
    }
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      EXPECT_EQ(r.heard_from_bea(r.hall, road, 4), Heard(4, 4))
          << "of Bea's 4 frames over " << speak_road_name(road) << " once speak is back, (Ada, Cy) heard";
    }
  }
}

// Bea sits in `hall` and whispers to Ada in `side`. Once an override denies Bea speak in `side`, to her or to her
// role, nothing she sends there reaches Ada on either road.
TEST(SpeakFollowed, a_whisper_reaches_no_one_in_a_channel_where_its_sender_may_no_longer_speak) {
  constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
  constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
  const struct Case {
    const char* name;
    core::Frame (*deny)(const SpeakRoom&);
  } cases[] = {
      {"an override denying it to her",
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.side, kMember, r.bea, 0, Permission::SPEAK}; }},
      {"an override denying it to her role",
       [](const SpeakRoom& r) -> core::Frame { return core::ChanOverrideSet{r.side, kRole, r.speakers, 0, Permission::SPEAK}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakRoom r;
    r.ada_session->with([&](SessionState& s) { s.voice_channel = r.side; });
    ASSERT_TRUE(run_awaitable(handlers::dispatch(r.room.h.state(), r.bea_session, core::WhisperTarget{r.side, r.ada})));
    EXPECT_EQ(refusals_among(*r.bea_session), SentErrors{});
    std::size_t heard = 0;
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      heard += r.heard_from_bea(r.side, road, 1).first;
    }
    EXPECT_EQ(heard, 2u) << "of Bea's whisper before the change, Ada heard";

    r.moderate(c.deny(r));
    heard = 0;
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      heard += r.heard_from_bea(r.side, road, 4).first;
    }
    EXPECT_EQ(heard, 0u) << "of Bea's 8 whispered frames once she may not speak in side, Ada heard";
  }
}

// Bea's desktop talks in `hall` beside Ada and Cy; a second session of hers (a phone) sits down in `side`, which
// Cy may not view. Bea is heard and counted in both channels, so Cy reads her in `hall`, where he hears her: what
// he was told of her, what a fresh AUTH_OK of his places her in and counts in `hall`, and whether her voice in
// `hall` reaches him agree after each step, until the seat he sees her in ends.
TEST(SeenSeat, one_who_may_view_only_one_of_two_seats_reads_the_member_where_he_hears_it) {
  SpeakRoom r([](SpeakRoom& room) {
    testing_support::set_override(room.room.h.store(), room.side, OverrideKind::member, room.cy, 0,
                                  Permission::VIEW_CHANNELS);
  });
  StateHarness& h = r.room.h;
  handled(send_auth_ok(h.state(), r.cy_session));
  VoicePicture told;
  told.take_all(drain(*r.cy_session).frames);
  auto phone = r.keyed(h.connect({.user = r.bea}));
  // What Cy was told of Bea and of `hall`'s headcount, what a fresh session of his is, and how many of two
  // datagrams Bea sends into `hall` (one on each road) reach him.
  auto agreement = [&] {
    told.take_all(drain(*r.cy_session).frames);
    auto fresh_session = r.keyed(h.connect({.user = r.cy}));
    handled(send_auth_ok(h.state(), fresh_session));
    VoicePicture fresh;
    fresh.take_all(drain(*fresh_session).frames);
    (void)h.state().take_session(fresh_session->id());
    std::size_t heard = 0;
    for (const SpeakRoad road : {SpeakRoad::udp, SpeakRoad::websocket}) {
      heard += r.heard_from_bea(r.hall, road, 1).second;
    }
    return "told " + told.facets[r.bea] + ", fresh " + fresh.facets[r.bea] + " in hall of " +
           fresh.rows[r.hall].substr(0, fresh.rows[r.hall].find(" status")) + ", heard " + std::to_string(heard);
  };
  const std::string hall = "channel " + std::to_string(r.hall);
  const struct Step {
    const char* name;
    std::function<void()> act;
    std::string agreed;
  } steps[] = {
      {"her phone sits in side",
       [&] { ASSERT_TRUE(run_awaitable(handlers::handle_voice_state(h.state(), phone, {r.side, false, false, false}))); },
       "told " + hall + " speaking, fresh " + hall + " speaking in hall of members 3, heard 2"},
      {"her desktop mutes itself in hall",
       [&] {
         ASSERT_TRUE(run_awaitable(handlers::handle_voice_state(h.state(), r.bea_session, {r.hall, true, false, false})));
       },
       "told " + hall + " mute, fresh " + hall + " mute in hall of members 3, heard 2"},
      {"a moderator mutes her", [&] { r.moderate(core::UserVoice{r.bea, true, std::nullopt}); },
       "told " + hall + " mute server-mute, fresh " + hall + " mute server-mute in hall of members 3, heard 0"},
      {"her desktop leaves hall",
       [&] { ASSERT_TRUE(run_awaitable(handlers::handle_voice_state(h.state(), r.bea_session, {0, false, false, false}))); },
       "told channel 0, fresh channel 0 in hall of members 2, heard 0"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(agreement(), step.agreed) << "after " << step.name;
  }
}

// One session of a member switches out of a channel while another of its sessions switches in, from two
// threads. A viewer's ticket rests on the member's seat in the channel: where the switch out came first,
// the member had no seat there for a moment, and the ticket ended then, whatever the switch in does after.
// Which came first is read from the seats' order, taken under the join lock both switches hold.
TEST(VoiceState, a_ticket_ends_in_the_gap_between_one_sessions_leave_and_anothers_arrival) {
  VoiceRoom r;
  auto leaver = r.seat(r.u3);
  auto arriver = r.seat(r.u3);
  StreamTickets& tickets = r.h.state().voice().stream_tickets();
  const std::uint64_t now_s = now_ms() / 1000;
  constexpr int kRounds = 1500;
  int gaps = 0;
  int kept_over_a_gap = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(r.voice(arriver, {r.hidden, false, false, false}));
    ASSERT_TRUE(r.voice(leaver, {r.open, false, false, false}));
    const std::string ticket = "viewer ticket " + std::to_string(round);
    tickets.hand(ticket, r.open, r.u3, false, now_s + 600, now_s);
    ASSERT_TRUE(tickets.honours(ticket, r.open, r.u3, false));

    std::thread out([&] { ASSERT_TRUE(r.voice(leaver, {r.small, false, false, false})); });
    std::thread in([&] { ASSERT_TRUE(r.voice(arriver, {r.open, false, false, false})); });
    out.join();
    in.join();
    const auto order = [](const std::shared_ptr<Session>& s) {
      return s->with([](const SessionState& state) { return state.seat_order; });
    };
    if (order(leaver) < order(arriver)) {
      ++gaps;
      kept_over_a_gap += tickets.honours(ticket, r.open, r.u3, false) ? 1 : 0;
    }
    (void)drain(*leaver);
    (void)drain(*arriver);
  }
  EXPECT_EQ(kept_over_a_gap, 0) << "of " << gaps << " rounds with a gap in " << kRounds;
  EXPECT_GT(gaps, 0) << "no round left a gap";
}

}  // namespace
}  // namespace harbek::server
