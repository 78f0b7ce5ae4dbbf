/*
 * Drives the screen-share, ticket, whisper and voice-status handlers directly against an
 * in-process server state, with no network. Apart from one check of a refusal's wording, the tests
 * build a ShareRoom, seat sessions in its channels, run a handler to its end and read what the
 * sessions' queues were sent. Queues, share slots and permission views persist between calls, so a
 * test drains a queue before the step it wants to judge. The later tests let a rival change (a
 * lost view, a removed session, a timeout) land while a claim waits on the store, and check that
 * nothing improper outlives it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "handlers/channels.h"
#include "handlers/client_bytes.h"
#include "handlers/moderation.h"
#include "handlers/roles.h"
#include "handlers/streams.h"
#include "handlers/tiers.h"
#include "handlers/voice_frames.h"
#include "handlers/whisper.h"
#include "log.h"
#include "media/streaming.h"
#include "media_test_support.h"
#include "selftest/fake_media_server.h"
#include "session/stream_queue.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/services.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/moderation.h"
#include "store/rows.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::refusals_among;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::StateHarness;

constexpr char kKey[] = "media-key";
constexpr char kSecret[] = "media secret";

// Builds a config with the media server's address, key and secret filled in, so that shares and
// tickets work. `slots` is how many users may share in one channel at once; tests of a full
// channel pass 1 or fill the default 2.
Config sharing_config(std::uint32_t slots) {
  Config config = Config::defaults();
  config.livekit.url = "wss://media.example:7880";
  config.livekit.api_key = kKey;
  config.livekit.api_secret = kSecret;
  config.livekit.max_shares_per_channel = slots;
  return config;
}

// Voice channels `a` and `b`, a text channel, user 1 without speak in `b`, and voice channel `hidden`,
// which user 3 may not view.
struct ShareRoom {
  // Declared first because members are initialised in declaration order and the ones below write
  // their rows through `h.store()`.
  StateHarness h;
  std::uint32_t owner;
  std::uint32_t u1;
  std::uint32_t u2;
  std::uint32_t u3;
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t text;
  std::uint64_t hidden;

  // Users and channels are rows written to the store here, before the reloads in the body; a row
  // or override added later by a test needs its own reload before a handler that goes by the
  // loaded view takes it into account.
  explicit ShareRoom(Config config = sharing_config(2))
      : h(std::move(config)),
        owner(testing_support::add_owner(h)),
        u1(testing_support::add_user(h.store(), 1)),
        u2(testing_support::add_user(h.store(), 2)),
        u3(testing_support::add_user(h.store(), 3)),
        a(add_channel(h.store(), ChannelKind::voice, "a")),
        b(add_channel(h.store(), ChannelKind::voice, "b")),
        text(add_channel(h.store(), ChannelKind::text, "text")),
        hidden(add_channel(h.store(), ChannelKind::voice, "hidden")) {
    // The 0 is the allowed set and the last argument the denied one: user 1 loses speak in `b` and
    // user 3 loses the view of `hidden`, each by a member override, so the other users keep their
    // rights there.
    testing_support::set_override(h.store(), b, OverrideKind::member, u1, 0, Permission::SPEAK);
    testing_support::set_override(h.store(), hidden, OverrideKind::member, u3, 0, Permission::VIEW_CHANNELS);
    // Handlers judge by a permission view loaded from the store, and the overrides above went past
    // it. Without this reload, user 1 could still speak in `b` and user 3 still see `hidden`.
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    // The server reads the relay's channel view at start; these rows went straight into the store.
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
    // Detached work is destroyed without being run, so that a request meant for the media server
    // never leaves the test. A test that wants to count such work puts its own function here.
    h.state().services().set_detach([](boost::asio::awaitable<void>) {});
  }

  // Gives the session its seat at connect, without the handler for joining voice. Channel 0 means
  // no seat. The id is narrowed to 16 bits, so a channel of 65536 or more would seat the session
  // in another one.
  std::shared_ptr<Session> in(std::uint32_t user, std::uint64_t channel) {
    return h.connect({.user = user, .voice_channel = static_cast<std::uint16_t>(channel)});
  }

  // Runs the handler to its end and returns the refusals sent to `who`. A refusal is a frame to
  // the caller and not a failed result, so a refused request still has to return success here.
  // Callers repeat requests on one session and expect the answer to the latest alone, which is why
  // tests that want other frames, such as a ticket, call the handler themselves.
  template <class Handler, class Frame>
  SentErrors send(Handler handler, const std::shared_ptr<Session>& who, Frame frame) {
    auto done = run_awaitable(handler(h.state(), who, std::move(frame)));
    EXPECT_TRUE(done) << done.error().report();
    return refusals_among(*who);
  }

  SentErrors start(const std::shared_ptr<Session>& who, std::uint64_t channel) {
    return send(handlers::handle_stream_start, who, core::StreamStart{channel});
  }

  // Alice shares in `a`, where Bob sits; what Bob was sent until now is gone.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> alice_shares_to_bob() {
    // The drain takes the announcement of the share out of Bob's queue, so what a test finds there
    // afterwards comes from its own steps.
    auto alice = in(u1, a);
    auto bob = in(u2, a);
    EXPECT_EQ(start(alice, a), SentErrors{});
    drain(*bob);
    return {alice, bob};
  }

  // Returns nothing, because a chunk that is not relayed is dropped without a refusal: a test
  // learns what became of it from the viewers' queues.
  void chunk(const std::shared_ptr<Session>& who, std::uint64_t channel, core::Bytes data) {
    auto done =
        run_awaitable(handlers::handle_stream_chunk(h.state(), who, core::StreamChunk{channel, std::move(data)}));
    EXPECT_TRUE(done) << done.error().report();
  }
};

// With two slots, Alice and Bob fill the channel and Carol is the third who is turned away. A
// refused start takes no slot, so the two refusals at the top do not count towards the limit.
TEST(StreamStart, claims_a_slot_in_the_callers_voice_channel_and_tells_everyone) {
  ShareRoom r;
  auto alice = r.in(r.u1, r.a);
  auto bob = r.in(r.u2, r.a);
  auto carol = r.in(r.u3, r.a);
  auto lurker = r.in(r.owner, 0);
  auto in_text = r.in(r.u3, r.text);
  // Alice sits in `a` and may not speak in `b` either; the refusal she gets is the one about her
  // seat.
  EXPECT_EQ(r.start(alice, r.b), (SentErrors{{8, "join the voice channel before sharing a screen"}}));
  EXPECT_EQ(r.start(in_text, r.text), (SentErrors{{8, "a stream can only be shared in a voice channel"}}));
  // The owner is in no voice at all, yet has to hear of the share: the announcement goes beyond
  // the channel's own members.
  drain(*lurker);
  ASSERT_EQ(r.start(alice, r.a), SentErrors{});
  for (const auto& s : {bob, lurker}) {
    EXPECT_EQ(frames_of<core::StreamState>(drain(*s)), (std::vector<core::StreamState>{{r.a, r.u1, true}}));
  }
  drain(*carol);
  ASSERT_EQ(r.start(bob, r.a), SentErrors{});
  drain(*alice);
  drain(*bob);
  drain(*carol);
  EXPECT_EQ(r.start(carol, r.a), (SentErrors{{8, "this channel already has two shares"}}));
  // A sharer who starts again holds a slot already, so the limit of two does not refuse her. Her
  // share is announced once more, which is the single STREAM_STATE Bob finds on the next line.
  EXPECT_EQ(r.start(alice, r.a), SentErrors{}) << "a sharer's repeat in a full channel";
  EXPECT_EQ(frames_of<core::StreamState>(drain(*bob)), (std::vector<core::StreamState>{{r.a, r.u1, true}}));
}

// The limit is spelled out as a word. The text for 1 is also what the ticket request test expects
// when the only slot of a channel is taken.
TEST(StreamStart, names_the_limit_in_words) {
  EXPECT_EQ(handlers::channel_full_text(1), "this channel already has one shares");
  EXPECT_EQ(handlers::channel_full_text(3), "this channel already has three shares");
  EXPECT_EQ(handlers::channel_full_text(4), "this channel already has four shares");
}

// A chunk goes to the sessions of other users that are fully joined, sit in the sharer's channel
// and either never picked shares or picked this one. The sessions below each break one of these
// conditions, apart from `bob` and `picked_alice`, who meet them all.
TEST(StreamChunk, reaches_exactly_the_other_users_watching_in_the_channel) {
  ShareRoom r;
  auto alice = r.in(r.u1, r.a);
  auto alice_phone = r.in(r.u1, r.a);
  auto bob = r.in(r.u2, r.a);
  auto picky = r.in(r.u3, r.a);
  auto picked_alice = r.in(r.u3, r.a);
  auto elsewhere = r.in(r.u2, r.b);
  // Has the same user and seat as `bob`, but is still in the Greeted phase: a seat without a
  // finished join brings no chunks.
  auto greeted =
      r.h.connect({.user = r.u2, .phase = Phase::Greeted, .voice_channel = static_cast<std::uint16_t>(r.a)});
  // Once `explicit_subscriptions` is set, a session gets only the (channel, user) pairs it picked.
  // This one picked user 2, so Alice's chunks must pass it by although it sits in the channel.
  picky->with([&](SessionState& s) {
    s.explicit_subscriptions = true;
    s.stream_subscriptions = {{r.a, r.u2}};
  });
  picked_alice->with([&](SessionState& s) {
    s.explicit_subscriptions = true;
    s.stream_subscriptions = {{r.a, r.u1}};
  });
  ASSERT_EQ(r.start(alice, r.a), SentErrors{});
  for (const auto& s : {alice, alice_phone, bob, picky, picked_alice, elsewhere, greeted}) {
    drain(*s);
  }
  r.chunk(alice, r.a, {1, 2, 3});
  const core::StreamFrame expected{r.a, r.u1, {1, 2, 3}};
  for (const auto& s : {bob, picked_alice}) {
    EXPECT_EQ(frames_of<core::StreamFrame>(drain(*s)), std::vector<core::StreamFrame>{expected});
  }
  for (const auto& s : {alice, alice_phone, picky, elsewhere, greeted}) {
    EXPECT_TRUE(drain(*s).frames.empty()) << "session " << s->id() << " got the chunk";
  }
  // Bob never started a share. `picky` has picked exactly Bob, so if a chunk without a slot were
  // relayed, it would turn up in this queue.
  r.chunk(bob, r.a, {4});
  EXPECT_TRUE(drain(*picky).frames.empty()) << "a chunk without a share was relayed";
}

// Checks that one encoded frame is shared between the viewers instead of being copied for each,
// and that a viewer who does not read is bounded by its queue's limit.
TEST(StreamChunk, every_viewer_queue_holds_the_same_bytes_counted_whole) {
  ShareRoom r;
  auto alice = r.in(r.u1, r.a);
  std::vector<StreamQueue::Receiver> receivers;
  std::vector<std::shared_ptr<StreamQueue>> queues;
  for (std::uint32_t user : {r.u2, r.u3}) {
    auto viewer = r.in(user, r.a);
    auto [queue, receiver] = StreamQueue::create();
    // With a stream queue set, the session's chunks go there and not among its other frames, so
    // the test reads them from the receiver.
    viewer->set_stream_queue(queue);
    queues.push_back(queue);
    receivers.push_back(std::move(receiver));
  }
  ASSERT_EQ(r.start(alice, r.a), SentErrors{});
  r.chunk(alice, r.a, core::Bytes(1000, 7));
  auto first = receivers[0].pop();
  auto second = receivers[1].pop();
  ASSERT_TRUE(first && second);
  // Compares the addresses and not the contents: equal bytes in two buffers would fail here.
  EXPECT_EQ(first->get(), second->get()) << "each viewer got a copy of its own";
  auto frame = core::Frame::decode(**first);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->get<core::StreamFrame>());
  EXPECT_EQ(frame->get<core::StreamFrame>()->data, core::Bytes(1000, 7));
  // Nothing pops from here on, so 64 chunks of 30000 bytes offer each viewer 1,920,000 bytes. That
  // is more than the queue's limit, and the surplus has to be counted as dropped while the queued
  // bytes stay within the limit.
  for (std::size_t i = 0; i < 64; ++i) {
    r.chunk(alice, r.a, core::Bytes(30000, 1));
  }
  for (const auto& q : queues) {
    EXPECT_LE(q->queued(), StreamQueue::kDefaultLimit);
    EXPECT_GT(q->dropped(), 0u) << "a full queue took everything";
  }
}

// A share fed by chunks lives only as long as they keep coming. Once it has gone stale, a late
// chunk neither goes out nor revives it, and viewers are not sent a STREAM_STATE about its end.
TEST(StreamChunk, a_share_silent_for_more_than_ten_seconds_is_dropped_without_a_word) {
  ShareRoom r;
  auto [alice, bob] = r.alice_shares_to_bob();
  // Moves the time of Alice's last chunk back by 20 seconds, twice what a silent share is allowed,
  // to save the test from waiting. She is the only sharer, so hers is the front entry.
  r.h.state().voice().with_streams([&](auto& shares) { shares.at(r.a).front().seen_ms = now_ms() - 20000; });
  // Sent twice: the second would be relayed if the first had brought the share back to life.
  r.chunk(alice, r.a, {1});
  r.chunk(alice, r.a, {2});
  EXPECT_TRUE(drain(*bob).frames.empty()) << "a stale share's chunk went out, or its end was announced";
  EXPECT_TRUE(streaming::live_shares(r.h.state(), r.a, now_ms()).empty());
}

TEST(StreamStop, retires_only_a_share_there_is) {
  ShareRoom r;
  auto [alice, bob] = r.alice_shares_to_bob();
  log::Capture capture;
  // Bob has no share, and his stop is no error: it is neither refused, logged nor announced, and
  // it leaves Alice's share alone, as her own stop below still finds one to end.
  EXPECT_EQ(r.send(handlers::handle_stream_stop, bob, core::StreamStop{r.a}), SentErrors{});
  EXPECT_EQ(capture.count("screen share stopped"), 0u);
  EXPECT_TRUE(drain(*alice).frames.empty());
  drain(*alice);
  r.send(handlers::handle_stream_stop, alice, core::StreamStop{r.a});
  EXPECT_EQ(capture.count("screen share stopped"), 1u);
  EXPECT_EQ(frames_of<core::StreamState>(drain(*bob)), (std::vector<core::StreamState>{{r.a, r.u1, false}}));
}

// Alice shares in `hidden`, where Bob sits; the owner may view it from no voice, her phone is in no voice,
// and Carol, who may not view it, sits in `a`. Each STREAM_STATE of the share, at its start, its stop and
// its end by a leave, reaches those who may view the channel and Alice's own sessions, never Carol.
TEST(StreamState, a_share_is_told_only_to_those_who_may_view_its_channel) {
  ShareRoom r;
  auto alice = r.in(r.u1, r.hidden);
  auto alice_phone = r.in(r.u1, 0);
  auto bob = r.in(r.u2, r.hidden);
  auto onlooker = r.in(r.owner, 0);
  auto carol = r.in(r.u3, r.a);
  // Going to voice channel 0 is a leave. No STREAM_STOP is sent here; the end of the share has to
  // follow from the end of the seat.
  auto leave = [&] {
    EXPECT_TRUE(
        run_awaitable(handlers::handle_voice_state(r.h.state(), alice, core::VoiceState{0, false, false, false})));
  };
  // The steps run in order on one room and each starts from what the one before it left: the stop
  // needs the first start, and the leave needs a share started again.
  const struct Step {
    const char* what;
    std::function<void()> act;
    bool live;
  } steps[] = {
      {"STREAM_START", [&] { EXPECT_EQ(r.start(alice, r.hidden), SentErrors{}); }, true},
      {"STREAM_STOP",
       [&] { EXPECT_EQ(r.send(handlers::handle_stream_stop, alice, core::StreamStop{r.hidden}), SentErrors{}); },
       false},
      {"STREAM_START again", [&] { EXPECT_EQ(r.start(alice, r.hidden), SentErrors{}); }, true},
      {"a leave", leave, false},
  };
  for (const Step& step : steps) {
    step.act();
    // Draining after each step leaves one STREAM_STATE per session to compare, so a repeated or
    // missing announcement fails as much as a wrong one.
    const std::vector<core::StreamState> told{{r.hidden, r.u1, step.live}};
    for (const auto& [who, session] :
         {std::pair{"Bob, in the channel", bob}, std::pair{"the owner, in no voice", onlooker},
          std::pair{"Alice's phone", alice_phone}}) {
      EXPECT_EQ(frames_of<core::StreamState>(drain(*session)), told) << step.what << ": " << who;
    }
    EXPECT_EQ(frames_of<core::StreamState>(drain(*carol)), std::vector<core::StreamState>{})
        << step.what << ": Carol, who may not view the channel";
  }
}

// A member in no voice may ask who shares. The answer is a roster, empty if nobody does, followed
// by one STREAM_STATE for each live share in the roster's order.
TEST(StreamWatch, answers_the_roster_then_each_live_share_to_a_member_outside_the_channel) {
  ShareRoom r(sharing_config(4));
  auto member = r.in(r.owner, 0);
  run_awaitable(handlers::handle_stream_watch(r.h.state(), member, core::StreamWatch{r.a}));
  auto answered = drain(*member).frames;
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(*answered[0].get<core::StreamRoster>(), (core::StreamRoster{r.a, {}}));

  const std::uint64_t now = now_ms();
  // The slots are claimed directly so that their times can be chosen. User 2's share was last fed
  // 20 seconds ago by chunks and is stale; user 3's is fresh; user 1's is as old as the first but
  // backed by a ticket, which the ten-second silence does not end. That leaves users 3 and 1,
  // hence one roster and two states.
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.a, r.u2, streaming::Backing::chunks, now - 20000));
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.a, r.u3, streaming::Backing::chunks, now));
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.a, r.u1, streaming::Backing::ticket, now - 20000));
  run_awaitable(handlers::handle_stream_watch(r.h.state(), member, core::StreamWatch{r.a}));
  answered = drain(*member).frames;
  ASSERT_EQ(answered.size(), 3u);
  EXPECT_EQ(*answered[0].get<core::StreamRoster>(), (core::StreamRoster{r.a, {r.u3, r.u1}}));
  EXPECT_EQ(*answered[1].get<core::StreamState>(), (core::StreamState{r.a, r.u3, true}));
  EXPECT_EQ(*answered[2].get<core::StreamState>(), (core::StreamState{r.a, r.u1, true}));
}

// The first STREAM_SUBSCRIBE turns a session from getting all shares in its channel to getting
// only picked ones, and nothing here turns it back. The helper returns that switch and the number
// of picks after each request.
TEST(StreamSubscribe, picks_only_in_the_own_channel_and_turns_explicit_for_good) {
  ShareRoom r;
  auto viewer = r.in(r.u2, r.a);
  auto subscribe = [&](std::uint64_t channel, std::uint64_t user, bool on) {
    run_awaitable(handlers::handle_stream_subscribe(r.h.state(), viewer, core::StreamSubscribe{channel, user, on}));
    return viewer->with(
        [](const SessionState& s) { return std::make_pair(s.explicit_subscriptions, s.stream_subscriptions.size()); });
  };
  // A pick for a channel the viewer does not sit in is not stored, yet the switch to explicit
  // picks is made all the same, so from now on even `a` shows him nothing until he picks there.
  EXPECT_EQ(subscribe(r.b, r.u1, true), std::make_pair(true, std::size_t{0})) << "another channel";
  EXPECT_FALSE(viewer->with([&](const SessionState& s) { return s.watches_stream(r.a, r.u1); }));
  EXPECT_EQ(subscribe(r.a, r.u1, true), std::make_pair(true, std::size_t{1}));
  EXPECT_TRUE(viewer->with([&](const SessionState& s) { return s.watches_stream(r.a, r.u1); }));
  // `r.a + 65536` has the same low 16 bits as `r.a`: with an id of 5 it would be 65541, which
  // narrows to 5 again. The ids must be compared at full width, or a second pick would be stored
  // here.
  EXPECT_EQ(subscribe(r.a + 65536, r.u1, true), std::make_pair(true, std::size_t{1}))
      << "a channel wider than 16 bits";
  // Letting go of the last pick does not bring back the default of seeing all shares: the session
  // stays explicit with nothing picked.
  EXPECT_EQ(subscribe(r.a, r.u1, false), std::make_pair(true, std::size_t{0}));
  auto nobody = r.h.connect({.user = std::nullopt});
  run_awaitable(handlers::handle_stream_subscribe(r.h.state(), nobody, core::StreamSubscribe{0, 1, true}));
  EXPECT_FALSE(nobody->with([](const SessionState& s) { return s.explicit_subscriptions; }))
      << "a session without a user";
}

// A member who lost the view of the channel he sits in may let shares go but pick none; the DM of his
// accepted call takes his picks whatever the view there says.
TEST(StreamSubscribe, picking_needs_the_view_of_the_channel_but_in_an_accepted_calls_dm) {
  ShareRoom r;
  auto made = r.h.store().dm().create_dm(r.u2, std::vector<std::uint32_t>{r.u2, r.u3}, 1000);
  ASSERT_TRUE(made) << made.error().report();
  const std::uint64_t dm = *made;
  // The same override is put on both channels, so the accepted call below is the only thing that
  // can make the two answers differ.
  for (const std::uint64_t channel : {r.a, dm}) {
    testing_support::set_override(r.h.store(), channel, OverrideKind::member, r.u2, 0, Permission::VIEW_CHANNELS);
  }
  ASSERT_TRUE(run_awaitable(r.h.state().permissions().reload()));
  testing_support::accept_a_call(r.h.state(), 7, r.u2, r.u3, dm);

  struct Case {
    const char* what;
    std::uint64_t channel;
    bool on;
    SentErrors refusals;
    std::size_t picked;
  };
  // Letting go is allowed without the view so that a member can still drop what he picked before
  // he lost it; only a new pick is refused with code 5.
  const std::vector<Case> cases{
      {"picking where he may not view", r.a, true, {{5, "you may not view channels in this channel"}}, 0},
      {"letting go where he may not view", r.a, false, {}, 0},
      {"picking in his call's DM", dm, true, {}, 1},
  };
  for (const Case& c : cases) {
    // A new session for each case starts with no picks, so the counts do not add up over the
    // cases.
    auto viewer = r.in(r.u2, c.channel);
    EXPECT_EQ(r.send(handlers::handle_stream_subscribe, viewer, core::StreamSubscribe{c.channel, r.u3, c.on}),
              c.refusals)
        << c.what;
    EXPECT_EQ(viewer->with([](const SessionState& s) { return s.stream_subscriptions.size(); }), c.picked) << c.what;
  }
}

// One slot, which user 2 holds from the start. The requests show which check answers first: that
// the channel exists, then the seat, then the right to speak, then a free slot.
TEST(StreamTicketRequest, refuses_in_order_and_touches_nothing_when_refused) {
  ShareRoom r(sharing_config(1));
  auto alice = r.in(r.u1, r.b);
  auto bob = r.in(r.u2, r.a);
  auto carol = r.in(r.u3, r.a);
  auto outside = r.in(r.u3, 0);
  auto ask = [&](const std::shared_ptr<Session>& who, std::uint64_t channel, bool publish) {
    return r.send(handlers::handle_stream_ticket_request, who, core::StreamTicketRequest{channel, publish});
  };
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.a, r.u2, streaming::Backing::chunks));
  // `outside` sits in no voice, which is also stored as 0, so comparing seats alone would let this
  // request through. The channel has to be looked up first.
  EXPECT_EQ(ask(outside, 0, false), (SentErrors{{6, "there is no voice channel with that id"}}));
  EXPECT_EQ(ask(carol, r.b, false), (SentErrors{{8, "join the voice channel before watching or sharing its screen"}}));
  // Alice does sit in `b`, so the seat passes and the missing right to speak is what refuses her.
  // It is asked of her because she wants to publish.
  EXPECT_EQ(ask(alice, r.b, true), (SentErrors{{5, "you may not speak in this channel"}}));
  EXPECT_EQ(ask(carol, r.a, true), (SentErrors{{8, "this channel already has one shares"}}));
  // The time left is rounded up to whole seconds: a little under 90.5 seconds reads as 91. The
  // extra half second is slack, as the text would change to 90 only if more than 500 ms passed
  // before the request.
  carol->with([](SessionState& s) { s.timeout_until = now_ms() + 90500; });
  EXPECT_EQ(ask(carol, r.a, false), (SentErrors{{5, "timed out: 91 s left"}}));
  // The timeout still runs, so the answer shows that a ban is reported ahead of it. The ban goes
  // straight into the store with no reload, and the request has to find it there.
  ASSERT_TRUE(r.h.store().moderation().ban_user(r.u3, std::nullopt, 0, r.owner, now_ms()));
  EXPECT_EQ(ask(carol, r.a, false), (SentErrors{{5, "you cannot share a screen while banned"}}));
  drain(*bob);
  // Only the share claimed for Bob at the start is left: none of the refused requests took a slot
  // or cost him his.
  EXPECT_EQ(streaming::live_shares(r.h.state(), r.a, now_ms()).size(), 1u);
}

// A session keeps its voice channel in 16 bits; a channel whose low 16 bits are the session's is another one.
TEST(StreamFrames, a_channel_beyond_sixteen_bits_is_not_the_callers) {
  ShareRoom r;
  const std::uint64_t wide = testing_support::add_wide_voice_channel(r.h.store(), r.a);
  ASSERT_TRUE(run_awaitable(r.h.state().permissions().reload()));
  auto bob = r.in(r.u2, r.a);
  EXPECT_EQ(r.start(bob, wide), (SentErrors{{8, "join the voice channel before sharing a screen"}}));
  EXPECT_EQ(r.send(handlers::handle_stream_ticket_request, bob, core::StreamTicketRequest{wide, true}),
            (SentErrors{{8, "join the voice channel before watching or sharing its screen"}}));
  // Plants a pick for the wide channel. The request below names that same channel and user, and
  // the list still ends up empty: the new pick is not stored and the old one, which is not for the
  // caller's channel, is cleared.
  bob->with([&](SessionState& s) { s.stream_subscriptions = {{wide, r.u1}}; });
  run_awaitable(handlers::handle_stream_subscribe(r.h.state(), bob, core::StreamSubscribe{wide, r.u1, true}));
  EXPECT_TRUE(bob->with([](const SessionState& s) { return s.stream_subscriptions.empty(); }));
  EXPECT_TRUE(streaming::live_shares(r.h.state(), wide, now_ms()).empty());
  EXPECT_TRUE(streaming::live_shares(r.h.state(), r.a, now_ms()).empty());
}

TEST(StreamTicketRequest, a_server_without_screen_share_says_so) {
  for (const bool hub : {true, false}) {
    Config config = sharing_config(2);
    // With the hub enabled, a full set of media settings does not make the server share screens,
    // and the request is refused with the same text as on a server without them.
    config.hub.enabled = hub;
    config.livekit.api_secret = hub ? kSecret : "";
    ShareRoom r(config);
    auto alice = r.in(r.u2, r.a);
    EXPECT_EQ(r.send(handlers::handle_stream_ticket_request, alice, core::StreamTicketRequest{r.a, true}),
              (SentErrors{{8, "this server does not share screens"}}));
  }
}

TEST(StreamTicketRequest, a_sharer_gets_a_ticket_and_keeps_its_slot_for_the_ticket) {
  ShareRoom r;
  auto bob = r.in(r.u2, r.a);
  // Set to an address other than the media server's, so that the check of the ticket's url shows
  // it comes from the config and not from the session's host.
  bob->with([](SessionState& s) { s.host = "chat.example:8443"; });
  log::Capture capture;
  ASSERT_TRUE(
      run_awaitable(handlers::handle_stream_ticket_request(r.h.state(), bob, core::StreamTicketRequest{r.a, true})));
  const auto tickets = frames_of<core::StreamTicket>(drain(*bob));
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].channel, r.a);
  EXPECT_EQ(tickets[0].ticket.url, "wss://media.example:7880");
  EXPECT_EQ(tickets[0].ticket.room, "harbek-" + r.h.state().identity().server_id_hex() + "-v" + std::to_string(r.a));
  EXPECT_EQ(tickets[0].ticket.expires_in, 600u);
  // Checks the token with the pair the server was configured with, as the media server would. The
  // subject is "u" and the user's id, so user 7 would be "u7".
  auto verified = selftest::verify_media_token(tickets[0].ticket.token, kKey, kSecret, now_unix_secs());
  ASSERT_TRUE(verified) << verified.error().report();
  EXPECT_NE(verified->claims.find(R"("sub":"u)" + std::to_string(r.u2) + "\""), std::string::npos);
  EXPECT_EQ(capture.count("stream ticket issued"), 1u);
  // Asks for the shares as of five minutes ahead, with no chunk ever sent. A share backed by
  // chunks would be gone after ten seconds; this one stands because the ticket, good for 600
  // seconds, holds it.
  const auto live = streaming::live_shares(r.h.state(), r.a, now_ms() + 300000);
  ASSERT_EQ(live.size(), 1u) << "the ticket's share did not outlive ten seconds";
  EXPECT_EQ(live[0].user, r.u2);
}

TEST(StreamTicketRequest, a_failed_mint_gives_a_sharers_slot_back_and_leaves_a_viewer_alone) {
  Config config = sharing_config(2);
  // A public url with no host in it makes the minting fail, and it does so only after the request
  // has passed its checks and, for a sharer, taken a slot.
  config.livekit.public_url = "///";
  ShareRoom r(config);
  auto bob = r.in(r.u2, r.a);
  auto carol = r.in(r.u3, r.a);
  // Carol's own share has to survive both failures, so the count of live shares is 1 after each
  // round.
  ASSERT_TRUE(streaming::claim_slot(r.h.state(), r.a, r.u3, streaming::Backing::chunks));
  log::Capture capture;
  // A viewer's request takes no slot, so its failure has nothing to undo and Carol hears nothing.
  // A sharer's slot is given back and its end announced; that single STREAM_STATE also shows that
  // the share was not announced as live before the mint.
  for (const bool publish : {false, true}) {
    EXPECT_EQ(r.send(handlers::handle_stream_ticket_request, bob, core::StreamTicketRequest{r.a, publish}),
              (SentErrors{{8, "the screen share ticket could not be signed"}}))
        << publish;
    const auto states = frames_of<core::StreamState>(drain(*carol));
    const std::vector<core::StreamState> given_back{{r.a, r.u2, false}};
    EXPECT_EQ(states, publish ? given_back : std::vector<core::StreamState>{}) << publish;
    ASSERT_EQ(streaming::live_shares(r.h.state(), r.a, now_ms()).size(), 1u) << publish;
  }
  EXPECT_EQ(capture.count("could not mint a stream ticket"), 2u);
}

// Ada (user 1) sits in `a` beside Xan (user 2), who shares there, and Cy (user 3); Ada and Cy pick Xan's
// share and Ada holds a viewer's ticket into `a`'s screen-share room. Each way Ada's seat in `a` ends takes
// her out of the room, as a sharer is taken out (the channel's delete takes Xan out too), and from then on the
// /rtc proxy refuses her ticket; her picks are gone and Xan's chunks reach Cy alone. The last row leaves
// first and then loses the view: taken out once, at the leave.
TEST(StreamTicketSeat, every_way_a_viewers_seat_ends_takes_it_out_of_the_room_and_ends_its_ticket) {
  struct Ending {
    const char* way;
    std::function<void(ShareRoom&, const std::shared_ptr<Session>& ada, const std::shared_ptr<Session>& owner)> end;
    // How many pieces of work the ending hands to the detach function. It is 1 where Ada alone is
    // taken out and 2 where the channel's delete takes out the sharer as well.
    std::size_t removals;
    // Cy still sits in `a` and gets Xan's chunks.
    bool share_stands = true;
  };
  // An ASSERT inside a lambda returns from the lambda only, so a failed handler is recorded but
  // the test goes on to the checks that follow.
  const auto handled = [](Result<void> done) { ASSERT_TRUE(done) << done.error().report(); };
  // Goes through the handler and not straight to the store, because the leave that ends Ada's seat
  // is a consequence of the handler's change.
  const auto hide_a_from_ada = [handled](ShareRoom& r, const std::shared_ptr<Session>& owner) {
    const core::ChanOverrideSet deny{r.a, static_cast<std::uint64_t>(OverrideKind::member), r.u1, 0,
                                     Permission::VIEW_CHANNELS};
    handled(run_awaitable(handlers::handle_chan_override_set(r.h.state(), owner, deny)));
  };
  const Ending endings[] = {
      {"her own leave",
       [&](ShareRoom& r, const auto& ada, const auto&) {
         handled(
             run_awaitable(handlers::handle_voice_state(r.h.state(), ada, core::VoiceState{0, false, false, false})));
       },
       1},
      {"her own switch",
       [&](ShareRoom& r, const auto& ada, const auto&) {
         // User 1 may view `hidden`, only user 3 may not, so the switch goes through and she ends
         // up seated in another channel instead of being refused.
         handled(run_awaitable(
             handlers::handle_voice_state(r.h.state(), ada, core::VoiceState{r.hidden, false, false, false})));
       },
       1},
      {"a moderator's move",
       [&](ShareRoom& r, const auto&, const auto& owner) {
         handled(run_awaitable(handlers::handle_user_move(r.h.state(), owner, core::UserMove{r.u1, r.hidden})));
       },
       1},
      {"a kick",
       [&](ShareRoom& r, const auto&, const auto& owner) {
         handled(run_awaitable(handlers::handle_user_kick(r.h.state(), owner, core::UserKick{r.u1, std::nullopt})));
       },
       1},
      {"a ban",
       [&](ShareRoom& r, const auto&, const auto& owner) {
         handled(run_awaitable(
             handlers::handle_user_ban(r.h.state(), owner, core::UserBan{r.u1, std::nullopt, std::nullopt})));
       },
       1},
      {"the loss of her view", [&](ShareRoom& r, const auto&, const auto& owner) { hide_a_from_ada(r, owner); }, 1},
      {"the channel's delete",
       [&](ShareRoom& r, const auto&, const auto& owner) {
         handled(run_awaitable(handlers::handle_chan_delete(r.h.state(), owner, core::ChanDelete{r.a})));
       },
       2, false},
      {"the end of her session",
       [&](ShareRoom& r, const auto& ada, const auto&) {
         // As the session's loop ends it: out of the table, then the departure.
         (void)run_awaitable(r.h.state().remove_session(ada->id()));
         run_awaitable([](ServerState& state, std::uint32_t user) -> boost::asio::awaitable<bool> {
           co_await handlers::handle_departure(state, user);
           co_return true;
         }(r.h.state(), r.u1));
       },
       1},
      {"her own leave, then the loss of her view",
       [&](ShareRoom& r, const auto& ada, const auto& owner) {
         // The leave has taken her out of the room already, so the lost view finds no seat to end
         // and must not ask the media server again: the count stays at 1.
         handled(
             run_awaitable(handlers::handle_voice_state(r.h.state(), ada, core::VoiceState{0, false, false, false})));
         hide_a_from_ada(r, owner);
       },
       1},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.way);
    ShareRoom r;
    // Shared, because the function given to the services keeps its own hold on the counter while
    // the test reads it.
    auto removals = std::make_shared<std::size_t>(0);
    // Replaces the room's own function. The work is still destroyed unrun, only counted. The
    // counter is not reset before the ending, so the share, the picks and the ticket must not
    // detach anything themselves.
    r.h.state().services().set_detach([removals](boost::asio::awaitable<void>) { ++*removals; });
    auto owner = r.in(r.owner, 0);
    auto ada = r.in(r.u1, r.a);
    auto xan = r.in(r.u2, r.a);
    auto cy = r.in(r.u3, r.a);
    ASSERT_EQ(r.start(xan, r.a), SentErrors{});
    for (const auto& watcher : {ada, cy}) {
      ASSERT_EQ(r.send(handlers::handle_stream_subscribe, watcher, core::StreamSubscribe{r.a, r.u2, true}),
                SentErrors{});
    }
    // Called directly and not through `send`, as the ticket has to be read from Ada's queue
    // afterwards. She asks to watch, so no slot is taken.
    handled(
        run_awaitable(handlers::handle_stream_ticket_request(r.h.state(), ada, core::StreamTicketRequest{r.a, false})));
    const auto handed = frames_of<core::StreamTicket>(drain(*ada));
    ASSERT_EQ(handed.size(), 1u);
    const std::string token = handed[0].ticket.token;
    // The ticket has to open the room first, or its refusal after the ending would prove nothing.
    EXPECT_TRUE(streaming::admits(r.h.state(), token)) << "her ticket did not open the room while she sat there";
    drain(*cy);

    e.end(r, ada, owner);
    EXPECT_EQ(*removals, e.removals) << "the media server was not asked to take her out of the room";
    EXPECT_FALSE(streaming::admits(r.h.state(), token)) << "the /rtc proxy still lets her ticket in";
    // Xan's share outlives Ada's seat except when the channel is deleted; then his chunk has no
    // share to belong to and Cy gets nothing either.
    r.chunk(xan, r.a, core::Bytes{1, 2, 3});
    // The sessions are looked up again because some endings take Ada's out of the table; then
    // there is nothing to check. Where she stays connected, both her picks and her queue have to
    // be empty.
    for (const auto& session : r.h.state().sessions().of(r.u1)) {
      EXPECT_TRUE(session->with([](const SessionState& s) { return s.stream_subscriptions.empty(); }))
          << "her pick of Xan's share stands";
      EXPECT_TRUE(frames_of<core::StreamFrame>(drain(*session)).empty()) << "Xan's chunk reached her";
    }
    EXPECT_EQ(frames_of<core::StreamFrame>(drain(*cy)).size(), e.share_stands ? 1u : 0u)
        << "Xan's chunk did not reach Cy as before";
  }
}

// `Handler` run on a frame the coroutine keeps: the handlers take theirs by reference, as the dispatcher
// keeps each alive for the whole call.
template <auto Handler, class Frame>
boost::asio::awaitable<Result<void>> owning_frame(ServerState& state, std::shared_ptr<Session> session, Frame frame) {
  // Awaiting here keeps `state`, `session` and `frame` in this coroutine until the handler is
  // done. Returning the handler's awaitable without awaiting it would leave it with references to
  // parameters that are gone.
  co_return co_await Handler(state, session, frame);
}

// A claim resting on a seat, sent by the session to the room.
using Send = std::function<boost::asio::awaitable<Result<void>>(ServerState&, const std::shared_ptr<Session>&,
                                                                const ShareRoom&)>;

// A claim resting on the caller's seat in voice and its view of the channel, sent by Xan, who sits in `a`
// beside Bob, bound for media. While it waits on its last store call, Xan loses the view of `a`: the
// permission view read again and the leave that follows it run (the seat gone by the answer), or only the
// view read again (the seat not yet taken). Either way the claim is refused, and once the leave has run,
// nothing of it is left: no share, no ticket handed, no whisper, no status.
TEST(VoiceClaims, a_claim_that_waited_on_the_store_while_the_view_went_is_refused_and_leaves_nothing) {
  struct Claim {
    const char* what;
    // The store calls the handler makes before it would claim.
    std::size_t store_calls;
    Send send;
    SentErrors after_the_leave;
    SentErrors before_the_leave;
  };
  // Code 5 is the answer where the missing view is what refuses the claim; the answers that rest
  // on a missing seat use code 8.
  const SentErrors unseen{{5, "you may not view channels in this channel"}};
  // The counts have to match the handlers: they let the rival in during the last store call, after
  // the handler's earlier checks have passed. If a handler gains or loses a store call, its count
  // here must follow, or the change lands at another point. The whisper to the whole channel and
  // the status are refused for the view in both orders.
  const std::vector<Claim> claims{
      {"STREAM_START", 1,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_stream_start>(s, x, core::StreamStart{r.a});
       },
       {{8, "join the voice channel before sharing a screen"}}, unseen},
      {"STREAM_TICKET_REQUEST to publish", 2,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_stream_ticket_request>(s, x, core::StreamTicketRequest{r.a, true});
       },
       {{8, "join the voice channel before watching or sharing its screen"}}, unseen},
      {"STREAM_TICKET_REQUEST to watch", 2,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_stream_ticket_request>(s, x, core::StreamTicketRequest{r.a, false});
       },
       {{8, "join the voice channel before watching or sharing its screen"}}, unseen},
      {"WHISPER_TARGET to Bob", 2,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_whisper_target>(s, x, core::WhisperTarget{.channel = r.a, .user = r.u2});
       },
       {{8, "join a voice channel before whispering"}}, {{8, "that person is not in the whisper channel"}}},
      {"WHISPER_TARGET to the channel", 1,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_whisper_target>(s, x, core::WhisperTarget{.channel = r.a, .user = 0});
       },
       unseen, unseen},
      {"VOICE_STATUS", 1,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_voice_status>(s, x, core::VoiceStatus{r.a, "raid night"});
       },
       unseen, unseen},
  };
  for (const Claim& claim : claims) {
    for (const bool leave_first : {true, false}) {
      const std::string trace =
          std::string(claim.what) + (leave_first ? ", the leave done" : ", the view gone and the leave to come");
      SCOPED_TRACE(trace);
      ShareRoom r;
      ServerState& state = r.h.state();
      auto xan = r.in(r.u1, r.a);
      auto bob = r.in(r.u2, r.a);
      {
        // Registers Xan for media, without which he could set no whisper and the check for a
        // leftover one would prove nothing. The lock ends with this block, before the claim runs.
        MediaState::Locked locked(state.media());
        locked.registry().register_session(r.u1, xan->id(), testing_support::media_token(r.u1));
      }
      const auto lose_the_view = [&] {
        // Copied into locals so that the function run on the store's thread holds plain values and
        // does not reach into the room.
        const std::uint64_t a = r.a;
        const std::uint32_t xan_id = r.u1;
        r.h.on_store_thread([a, xan_id](Store& store) {
          testing_support::set_override(store, a, OverrideKind::member, xan_id, 0, Permission::VIEW_CHANNELS);
          return true;
        });
        // Both ways load the new permissions. `reload_permissions` also takes members out of
        // channels they may no longer view; the plain reload leaves Xan in his seat, so the claim
        // has to notice the lost view by itself.
        if (leave_first) {
          EXPECT_TRUE(run_awaitable(handlers::reload_permissions(state)));
        } else {
          EXPECT_TRUE(run_awaitable(state.permissions().reload()));
        }
      };
      auto done = testing_support::run_with_rival_after_first_store_call(state, claim.send(state, xan, r),
                                                                         lose_the_view, claim.store_calls);
      ASSERT_TRUE(done) << done.error().report();
      // Drained once and kept, since both the refusals and a possible ticket are looked for in it
      // and a second drain would find the queue empty.
      const testing_support::Drained told = drain(*xan);
      SentErrors refused;
      for (const core::Error& e : frames_of<core::Error>(told)) {
        refused.emplace_back(e.code, e.detail.value_or(""));
      }
      EXPECT_EQ(refused, leave_first ? claim.after_the_leave : claim.before_the_leave);
      EXPECT_EQ(frames_of<core::StreamTicket>(told).size(), 0u) << "a ticket was handed";
      // Runs the leave that is still to come when only the view was read again, and repeats it
      // otherwise. After it both orders must end in the same state, which the checks below share.
      EXPECT_TRUE(run_awaitable(handlers::reload_permissions(state)));
      EXPECT_EQ(xan->snapshot().voice_channel, 0u) << "Xan still sits in the channel";
      EXPECT_TRUE(streaming::live_shares(state, r.a, now_ms()).empty()) << "a share is left";
      EXPECT_EQ(state.voice().status(r.a), "") << "a status is left";
      MediaState::Locked locked(state.media());
      EXPECT_EQ(locked.registry().whisper_target(r.u1), std::nullopt) << "a whisper is left";
    }
  }
}

// The session is taken out of the table (kicked, banned or erased) while its claim waits on the store: a
// session out of the table sits nowhere, and its claim leaves nothing behind it.
TEST(VoiceClaims, a_claim_of_a_session_taken_out_of_the_table_meanwhile_leaves_nothing) {
  // What, its store calls before it would claim, and how it is sent.
  const std::vector<std::tuple<const char*, std::size_t, Send>> claims{
      {"STREAM_START", 1,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_stream_start>(s, x, core::StreamStart{r.a});
       }},
      {"STREAM_TICKET_REQUEST to publish", 2,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_stream_ticket_request>(s, x, core::StreamTicketRequest{r.a, true});
       }},
      {"VOICE_STATUS", 1,
       [](ServerState& s, const std::shared_ptr<Session>& x, const ShareRoom& r) {
         return owning_frame<handlers::handle_voice_status>(s, x, core::VoiceStatus{r.a, "raid night"});
       }},
  };
  for (const auto& [what, store_calls, send] : claims) {
    SCOPED_TRACE(what);
    ShareRoom r;
    ServerState& state = r.h.state();
    auto xan = r.in(r.u1, r.a);
    auto bob = r.in(r.u2, r.a);
    // Takes the session out of the table and nothing more: no leave or departure runs. `xan` still
    // holds the object, so the handler goes on with a live session that the server no longer
    // knows, and has to find that out before it claims.
    const auto take_xan = [&] { (void)state.take_session(xan->id()); };
    auto done =
        testing_support::run_with_rival_after_first_store_call(state, send(state, xan, r), take_xan, store_calls);
    // No refusal is looked for, as only what is left behind matters here: the handler has to
    // finish normally and leave no share or status.
    ASSERT_TRUE(done) << done.error().report();
    EXPECT_TRUE(streaming::live_shares(state, r.a, now_ms()).empty()) << "a share of the departed session is left";
    EXPECT_EQ(state.voice().status(r.a), "") << "a status of the departed session is left";
    // Empty means not even a start followed by a stop: the claim must not be announced first and
    // undone afterwards.
    EXPECT_TRUE(frames_of<core::StreamState>(drain(*bob)).empty()) << "Bob was told of a share of the departed session";
  }
}

// A moderator times the member out while its ticket request waits on the store: the request, which reads the
// timeout once its waits are over, is refused and hands nothing.
TEST(StreamTicketRequest, a_timeout_landing_while_the_request_waits_refuses_it) {
  for (const bool publish : {true, false}) {
    // A request for a ticket makes two store calls. A timeout landing at either must be seen, so
    // reading it before the first wait, or between the two, would not be enough.
    for (std::size_t calls = 1; calls <= 2; ++calls) {
      SCOPED_TRACE(std::string(publish ? "to publish" : "to watch") + ", the timeout landing at store call " +
                   std::to_string(calls));
      ShareRoom r;
      ServerState& state = r.h.state();
      auto owner = r.h.connect({.user = r.owner, .role = 4});
      auto bob = r.in(r.u2, r.a);
      // Runs the moderator's whole command while Bob's request waits. Bob's queue is emptied at
      // the end, so that what is found there later is the answer to his request and nothing the
      // timeout itself sent him.
      const auto time_bob_out = [&] {
        auto done =
            run_awaitable(handlers::handle_user_timeout(state, owner, core::UserTimeout{.user = r.u2, .seconds = 600}));
        EXPECT_TRUE(done) << done.error().report();
        EXPECT_EQ(refusals_among(*owner), SentErrors{});
        (void)drain(*bob);
      };
      auto done = testing_support::run_with_rival_after_first_store_call(
          state,
          owning_frame<handlers::handle_stream_ticket_request>(state, bob, core::StreamTicketRequest{r.a, publish}),
          time_bob_out, calls);
      ASSERT_TRUE(done) << done.error().report();
      const testing_support::Drained told = drain(*bob);
      EXPECT_EQ(frames_of<core::StreamTicket>(told).size(), 0u) << "a timed-out member was handed a ticket";
      EXPECT_TRUE(streaming::live_shares(state, r.a, now_ms()).empty()) << "a timed-out member holds a slot";
      SentErrors refused;
      for (const core::Error& e : frames_of<core::Error>(told)) {
        refused.emplace_back(e.code, e.detail.value_or(""));
      }
      // The seconds left are rounded up, so a timeout set moments ago still reads as 600; it would
      // read 599 only if a full second had passed.
      EXPECT_EQ(refused, (SentErrors{{5, "timed out: 600 s left"}}));
    }
  }
}

// An admin session passes every view check and keeps its seat through the leave: its claim stands.
TEST(VoiceClaims, an_admin_sessions_share_stands_through_its_users_loss_of_the_view) {
  ShareRoom r;
  // The same user and seat as in the tests above, but marked as an admin session. That flag
  // belongs to the session, while the override below is put on the user.
  auto xan = r.h.connect({.user = r.u1, .voice_channel = static_cast<std::uint16_t>(r.a), .admin = true});
  auto hide = [&] {
    const std::uint64_t a = r.a;
    const std::uint32_t xan_id = r.u1;
    r.h.on_store_thread([a, xan_id](Store& store) {
      testing_support::set_override(store, a, OverrideKind::member, xan_id, 0, Permission::VIEW_CHANNELS);
      return true;
    });
    // The full reload with its leave, which unseats an ordinary session in this position. This one
    // has to keep its seat, and its waiting STREAM_START has to succeed.
    EXPECT_TRUE(run_awaitable(handlers::reload_permissions(r.h.state())));
  };
  auto done = testing_support::run_with_rival_after_first_store_call(
      r.h.state(), owning_frame<handlers::handle_stream_start>(r.h.state(), xan, core::StreamStart{r.a}), hide);
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_EQ(refusals_among(*xan), SentErrors{});
  EXPECT_EQ(xan->snapshot().voice_channel, r.a);
  EXPECT_EQ(streaming::live_shares(r.h.state(), r.a, now_ms()).size(), 1u);
}

}  // namespace
}  // namespace harbek::server
