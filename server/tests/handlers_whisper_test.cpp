/*
 * Drives handle_whisper_target against a fresh server state and checks both what the caller is
 * told and what the media registry holds afterwards. The fixture seats four users in voice
 * channels, which takes two records per user: the session's own voice channel and a registration
 * in the media registry. A test sends a request as Alice, compares the errors queued on her
 * session, then reads her whisper back from the registry. Some tests first alter one of those two
 * records, or delete the channel midway, to reach a single refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlers/channels.h"
#include "handlers/whisper.h"
#include "media_test_support.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state_test_support.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using handlers::handle_whisper_target;
using testing_support::add_channel;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;

// Alice sits in voice channel `a`, Bob in `b`; Alice may not speak in `mute`, where Carol sits; she may
// speak in `hidden`, where Dave sits, but may not view it.
struct Voices {
  // Stays the first member: members are initialised in declaration order, and the ids below come
  // from calls that need its store.
  StateHarness h;
  std::uint32_t owner = testing_support::add_owner(h);
  std::uint32_t alice = testing_support::add_user(h.store(), 1);
  std::uint32_t bob = testing_support::add_user(h.store(), 2);
  std::uint32_t carol = testing_support::add_user(h.store(), 3);
  std::uint32_t dave = testing_support::add_user(h.store(), 4);
  std::uint64_t a = add_channel(h.store(), ChannelKind::voice, "a");
  std::uint64_t b = add_channel(h.store(), ChannelKind::voice, "b");
  std::uint64_t mute = add_channel(h.store(), ChannelKind::voice, "mute");
  std::uint64_t text = add_channel(h.store(), ChannelKind::text, "text");
  std::uint64_t hidden = add_channel(h.store(), ChannelKind::voice, "hidden");
  std::shared_ptr<Session> alice_session;
  std::shared_ptr<Session> dave_session;

  Voices() {
    // The last two arguments are the allowed and the denied permissions. Both overrides go
    // straight into the store, so the reload below has to follow them before the permission state
    // can answer with them.
    testing_support::set_override(h.store(), mute, OverrideKind::member, alice, 0, Permission::SPEAK);
    testing_support::set_override(h.store(), hidden, OverrideKind::member, alice, Permission::SPEAK,
                                  Permission::VIEW_CHANNELS);
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    alice_session = seat(alice, a);
    seat(bob, b);
    seat(carol, mute);
    dave_session = seat(dave, hidden);
  }

  // Fills both places a whisper depends on. A session with a voice channel but no registration is
  // refused later, as needs_a_media_binding shows. The channel is narrowed to 16 bits, so it must
  // be 65535 or less.
  std::shared_ptr<Session> seat(std::uint32_t user, std::uint64_t channel) {
    auto session = h.connect({.user = user, .voice_channel = static_cast<std::uint16_t>(channel)});
    MediaState::Locked locked(h.state().media());
    locked.registry().register_session(user, session->id(), testing_support::media_token(user));
    return session;
  }

  // A refusal is not a failed Result: the handler succeeds and the reason goes out as an error on
  // Alice's session. Callers compare the whole list, so each call counts on getting only the
  // errors sent since the one before.
  SentErrors whisper(std::uint64_t channel, std::uint64_t user) {
    auto done = run_awaitable(
        handle_whisper_target(h.state(), alice_session, core::WhisperTarget{.channel = channel, .user = user}));
    EXPECT_TRUE(done) << done.error().report();
    return sent_errors(*alice_session);
  }

  // Empty when no whisper is set; a whisper to a whole channel is a value whose user is 0.
  std::optional<Whisper> alices_whisper() {
    MediaState::Locked locked(h.state().media());
    return locked.registry().whisper_target(alice);
  }
};

TEST(WhisperTarget, refuses_what_it_cannot_carry_and_keeps_the_earlier_whisper) {
  struct Case {
    const char* name;
    std::uint64_t channel;
    std::uint64_t user;
    SentErrors refusal;
  };
  Voices v;
  // If Bob's id were 3, this would be 4294967299, which cut to 32 bits is 3 again. Bob does sit in
  // `b`, so a handler that narrowed the id before looking it up would accept the request.
  const std::uint64_t wide_bob = (std::uint64_t{1} << 32) + v.bob;
  // Rows also fix which check answers first. Alice sits in `a`, so naming herself in `b` fails the
  // membership check too, yet the answer must be the one about oneself. Carol does sit in `mute`,
  // which leaves the missing speak permission as the reason there.
  const Case cases[] = {
      {"an unknown channel", 999, 0, {{6, "no channel with id 999"}}},
      {"a text channel", v.text, 0, {{8, "a whisper only reaches a voice channel"}}},
      {"no speak permission there", v.mute, v.carol, {{5, "you may not speak in this channel"}}},
      {"oneself", v.b, v.alice, {{8, "a whisper needs somebody else"}}},
      {"an unknown user", v.b, 4242, {{6, "no user with id 4242"}}},
      // Its low 32 bits are Bob's.
      {"an id wider than 32 bits", v.b, wide_bob, {{6, "no user with id " + std::to_string(wide_bob)}}},
      {"somebody outside the channel", v.b, v.carol, {{8, "that person is not in the whisper channel"}}},
      {"the whole of a channel she may not view", v.hidden, 0, {{5, "you may not view channels in this channel"}}},
  };
  // A whisper has to be in place before the loop, or the check that refusals leave it alone would
  // prove nothing.
  ASSERT_EQ(v.whisper(v.b, v.bob), SentErrors{});
  ASSERT_EQ(v.alices_whisper(), (Whisper{v.bob, static_cast<std::uint16_t>(v.b)}));
  for (const auto& c : cases) {
    EXPECT_EQ(v.whisper(c.channel, c.user), c.refusal) << c.name;
    EXPECT_EQ(v.alices_whisper(), (Whisper{v.bob, static_cast<std::uint16_t>(v.b)}))
        << c.name << ": a refusal touched the earlier whisper";
  }
}

// Alice may speak in `hidden` but not view it: whether Dave sits there is not hers to learn, so he is
// answered for as somebody outside the channel either way, and no whisper is set.
TEST(WhisperTarget, a_caller_who_may_not_view_the_channel_hears_the_same_whether_or_not_the_target_sits_there) {
  struct Case {
    const char* name;
    std::uint16_t daves_channel;
  };
  Voices v;
  const Case cases[] = {
      {"dave in the channel", static_cast<std::uint16_t>(v.hidden)},
      {"dave in another channel", static_cast<std::uint16_t>(v.b)},
      {"dave in no channel", 0},
  };
  for (const Case& c : cases) {
    // Moves Dave by his session state alone; his media registration stays as the fixture made it.
    v.dave_session->with([&](SessionState& s) { s.voice_channel = c.daves_channel; });
    EXPECT_EQ(v.whisper(v.hidden, v.dave), (SentErrors{{8, "that person is not in the whisper channel"}})) << c.name;
    EXPECT_FALSE(v.alices_whisper()) << c.name << ": a whisper was set into a channel she may not view";
  }
}

TEST(WhisperTarget, a_caller_outside_voice_may_stop_but_not_start) {
  Voices v;
  // Sets a whisper first, so that the final check shows the stop request cleared something.
  ASSERT_EQ(v.whisper(v.b, 0), SentErrors{});
  v.alice_session->with([](SessionState& s) { s.voice_channel = 0; });
  EXPECT_EQ(v.whisper(v.b, 0), (SentErrors{{8, "join a voice channel before whispering"}}));
  // Channel 0 is the request to stop, and it is accepted although the session's voice channel is
  // now 0 as well.
  EXPECT_EQ(v.whisper(0, 0), SentErrors{}) << "stopping needs no voice channel";
  EXPECT_FALSE(v.alices_whisper());
}

TEST(WhisperTarget, target_zero_pins_the_voice_to_the_channel_without_target_checks) {
  Voices v;
  EXPECT_EQ(v.whisper(v.b, 0), SentErrors{});
  // The 0 is stored as the whisper's user, so no single listener is named.
  EXPECT_EQ(v.alices_whisper(), (Whisper{0, static_cast<std::uint16_t>(v.b)}));
}

TEST(WhisperTarget, needs_a_media_binding) {
  Voices v;
  {
    // Undoes only the registry half of seat(). The session still has its voice channel, so the
    // request gets past that check and is refused for the missing binding. The inner scope
    // releases the lock before the handler runs.
    MediaState::Locked locked(v.h.state().media());
    locked.registry().forget_session(v.alice_session->id(), v.alice, std::nullopt);
  }
  EXPECT_EQ(v.whisper(v.b, v.bob), (SentErrors{{8, "join voice before whispering"}}));
}

// The relay addresses voice channels in 16 bits: channel 65536 + a would otherwise become channel a.
TEST(WhisperTarget, refuses_a_voice_channel_whose_id_does_not_fit_sixteen_bits) {
  Voices v;
  // With `b` as 4 this is 65540, whose low 16 bits are 4 again. The row is inserted by hand
  // because the test has to choose the id.
  const std::uint64_t far = 65536 + v.b;
  ASSERT_TRUE(StoreTestAccess::conn(v.h.store())
                  .exec("INSERT INTO channels (id, kind, name) VALUES (" + std::to_string(far) + ", 1, 'far')"));
  EXPECT_EQ(v.whisper(far, 0), (SentErrors{{8, "voice reaches channels with ids up to 65535 only"}}));
  // The message is evaluated only when the expectation fails, which is when the optional holds a
  // value to dereference.
  EXPECT_FALSE(v.alices_whisper()) << "the whisper went to channel " << v.alices_whisper()->channel;
}

// A delete that lands between the whisper's look-up of the channel and its setting closes the channel's voice
// first: the whisper is refused as one into no channel, even for an admin session, which every view check lets
// through, and nothing is left aimed at the id for the channel made next.
TEST(WhisperTarget, a_channel_deleted_while_the_whisper_is_looked_up_takes_no_whisper) {
  Voices v;
  v.alice_session->with([](SessionState& s) { s.admin = true; });
  auto owner = v.h.connect({.user = v.owner});
  // The coroutine reads its captures through this lambda object, so the lambda is kept in a named
  // local that outlives the run.
  const auto whisper = [&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await handle_whisper_target(v.h.state(), v.alice_session, core::WhisperTarget{.channel = v.b, .user = 0});
  };
  // Returns nothing because ASSERT_TRUE can only be used in a void function.
  const auto remove = [&] {
    auto done = run_awaitable(handlers::handle_chan_delete(v.h.state(), owner, core::ChanDelete{.channel = v.b}));
    ASSERT_TRUE(done) << done.error().report();
  };
  // The deletion runs once the whisper's first store call is done, so the handler goes on with a
  // channel that existed when it looked.
  auto done = testing_support::run_with_rival_after_first_store_call(v.h.state(), whisper(), remove);
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_EQ(testing_support::refusals_among(*v.alice_session),
            (SentErrors{{6, "no channel with id " + std::to_string(v.b)}}));
  // No whisper was set earlier in this test, so a value here could only come from the refused
  // request.
  EXPECT_FALSE(v.alices_whisper()) << "a whisper was set into the deleted channel";
}

}  // namespace
}  // namespace harbek::server
