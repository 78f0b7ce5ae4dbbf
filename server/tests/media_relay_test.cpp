/*
 * Drives the media relay with frames from one speaker and checks who receives them, over loopback
 * UDP sockets and in-process sessions. A shared fixture seats three users in one voice channel; a
 * test then changes session flags, the whisper registry, permissions or the session list, sends a
 * frame and compares what the listeners got. Frames enter either as an arriving UDP datagram or
 * through `handle_ws_media`, and the later tests expect the same outcome on both roads. Sequence
 * numbers must be fresh within a room, because a repeated frame is refused as a replay.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media.h"
#include "media/relay.h"
#include "media/ws_media.h"
#include "media_test_support.h"
#include "state/abuse.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/dm.h"

namespace harbek::server {
namespace {

using core::media::MediaHeader;
using core::media::MediaKind;
using testing_support::drain;
using testing_support::media_datagram;
using testing_support::MediaRoom;
using testing_support::UdpPeer;
using testing_support::voice;

// Alice speaks; Bob and Carol listen, each bound to a UDP socket; everyone sits in `lobby` unless moved.
struct Lobby {
  // Must stay the first member: the initialisers below call it, and members are initialised in
  // declaration order.
  MediaRoom room;
  std::uint32_t alice = room.add_member(1);
  std::uint32_t bob = room.add_member(2);
  std::uint32_t carol = room.add_member(3);
  std::uint16_t lobby = room.add_voice_channel("lobby");
  // Nobody sits here at the start. Tests move people in, or speak into it as a channel that no
  // listener shares.
  std::uint16_t side = room.add_voice_channel("side");
  UdpPeer alice_udp, bob_udp, carol_udp;
  std::shared_ptr<Session> alice_session, bob_session, carol_session;

  Lobby() {
    // The sessions are kept so that a test can change seat, mute and deafen flags directly,
    // without going through a client request.
    alice_session = room.join(alice, lobby);
    bob_session = room.join(bob, lobby);
    carol_session = room.join(carol, lobby);
    room.bind(alice, alice_udp);
    room.bind(bob, bob_udp);
    room.bind(carol, carol_udp);
  }

  // Alice speaks on `channel`, then a probe on the lobby shows what each listener got before it.
  std::vector<std::string> who_hears(std::uint16_t channel, std::uint32_t seq) {
    // The third argument is the key epoch, the fourth the sequence number. Give a new `seq` on
    // each call in the same room: a repeat may be dropped, and the filter below tells frames apart
    // by it.
    room.arrive(alice_udp, voice(channel, alice, 1, seq));
    std::vector<std::string> heard;
    // The fixed order makes the result comparable with a literal list such as {"bob", "carol"}. A
    // frame delivered twice would list its name twice and fail the comparison.
    const std::pair<const char*, UdpPeer*> listeners[] = {{"bob", &bob_udp}, {"carol", &carol_udp}};
    for (const auto& [name, peer] : listeners) {
      for (const auto& d : peer->drain()) {
        auto parsed = MediaHeader::parse(d);
        // Frames left unread from an earlier send carry another `seq` and are not counted for this
        // one.
        if (parsed && parsed->header.seq == seq) {
          heard.push_back(name);
        }
      }
    }
    return heard;
  }
};

using Heard = std::vector<std::string>;

// Every loopback datagram sent before a relay returns is readable by then, so `drain` sees all of them.
TEST(MediaRelay, a_whisper_reaches_only_its_target_and_closes_the_other_channels) {
  Lobby l;
  EXPECT_EQ(l.who_hears(l.lobby, 1), (Heard{"bob", "carol"})) << "before any whisper";
  {
    // The inner scope ends the lock object before the next frame is sent, so the relay does not
    // run while this thread still holds the media state.
    MediaState::Locked locked(l.room.h.state().media());
    ASSERT_TRUE(locked.registry().set_whisper(l.alice, l.lobby, l.carol));
  }
  EXPECT_EQ(l.who_hears(l.lobby, 2), (Heard{"carol"})) << "whispering to carol";
  EXPECT_EQ(l.who_hears(l.side, 3), Heard{}) << "a channel other than the whisper's";
  {
    MediaState::Locked locked(l.room.h.state().media());
    // Target 0 names no user, so the whole whisper channel hears it. The call replaces the whisper
    // to Carol set above.
    ASSERT_TRUE(locked.registry().set_whisper(l.alice, l.lobby, 0));
  }
  EXPECT_EQ(l.who_hears(l.lobby, 4), (Heard{"bob", "carol"})) << "a whisper to nobody in particular";
  // Carol leaves the lobby: a whisper to her there reaches nobody.
  {
    MediaState::Locked locked(l.room.h.state().media());
    ASSERT_TRUE(locked.registry().set_whisper(l.alice, l.lobby, l.carol));
  }
  // Only her seat changes; the whisper stays registered. Bob is not its target and Carol is no
  // longer in the lobby, so the list is empty rather than falling back to the channel.
  l.carol_session->with([](SessionState& s) { s.voice_channel = 0; });
  EXPECT_EQ(l.who_hears(l.lobby, 5), Heard{}) << "the target left the whisper channel";
}

TEST(MediaRelay, a_whispering_sender_need_not_sit_in_the_whisper_channel) {
  Lobby l;
  // Bob is the only one in `side` and Alice sits nowhere, as 0 means no channel. The first frame
  // proves that her seat alone does not let her in, so the second gets through because of the
  // whisper.
  l.bob_session->with([&](SessionState& s) { s.voice_channel = l.side; });
  l.alice_session->with([](SessionState& s) { s.voice_channel = 0; });
  EXPECT_EQ(l.who_hears(l.side, 1), Heard{}) << "a sender outside the channel without a whisper";
  {
    MediaState::Locked locked(l.room.h.state().media());
    ASSERT_TRUE(locked.registry().set_whisper(l.alice, l.side, l.bob));
  }
  EXPECT_EQ(l.who_hears(l.side, 2), (Heard{"bob"}));
}

// Alice whispers from the lobby into `side`, where Bob sits, then loses the view of `side` and stays in the
// lobby: from that frame on her whisper reaches nobody there, on either road, whoever it named.
TEST(MediaRelay, a_whisper_stops_reaching_a_channel_its_sender_may_no_longer_view) {
  enum class Road : std::uint8_t { udp, websocket };
  struct Case {
    const char* name;
    bool to_bob;
    Road road;
  };
  const Case cases[] = {
      {"to bob over UDP", true, Road::udp},
      {"to bob over the WebSocket", true, Road::websocket},
      {"to the whole channel over UDP", false, Road::udp},
      {"to the whole channel over the WebSocket", false, Road::websocket},
  };
  for (const Case& c : cases) {
    // A new room for each case: the whisper, the override and the sequence numbers 1 and 2 must
    // not carry over from the case before.
    Lobby l;
    l.bob_session->with([&](SessionState& s) { s.voice_channel = l.side; });
    {
      MediaState::Locked locked(l.room.h.state().media());
      ASSERT_TRUE(locked.registry().set_whisper(l.alice, l.side, c.to_bob ? l.bob : 0)) << c.name;
    }
    // Sends one frame into `side` by the case's road and returns how many datagrams reached Bob.
    // He listens over UDP in all four cases, so only the sender's road differs.
    const auto speak = [&](std::uint32_t seq) {
      const std::vector<std::uint8_t> datagram = voice(l.side, l.alice, 1, seq);
      if (c.road == Road::udp) {
        l.room.arrive(l.alice_udp, datagram);
      } else {
        handle_ws_media(l.room.h.state(), l.alice_session, datagram);
      }
      return l.bob_udp.drain().size();
    };
    EXPECT_EQ(speak(1), 1u) << c.name << ": while she may view the channel";
    // Allows nothing and denies the view for Alice alone. This writes to the store; the reload
    // below is what brings it into the permissions the running server uses. The whisper entry is
    // left in place, so the second frame must be stopped by the permission.
    testing_support::set_override(l.room.h.store(), l.side, OverrideKind::member, l.alice, 0,
                                  Permission::VIEW_CHANNELS);
    ASSERT_TRUE(testing_support::run_awaitable(l.room.h.state().permissions().reload()));
    EXPECT_EQ(speak(2), 0u) << c.name << ": once she may not";
  }
}

// The relay acts on the `server_*` flags and ignores the `self_*` ones: a frame from a self-muted
// sender still goes out, and a self-deafened listener still gets it.
TEST(MediaRelay, only_a_moderator_stops_delivery) {
  struct Case {
    const char* name;
    // Applied to a fresh lobby before its single frame is sent.
    void (*arrange)(Lobby&);
    Heard heard;
  };
  const Case cases[] = {
      {"bob deafened by a moderator",
       [](Lobby& l) { l.bob_session->with([](SessionState& s) { s.server_deaf = true; }); },
       {"carol"}},
      {"bob deafened himself",
       [](Lobby& l) { l.bob_session->with([](SessionState& s) { s.self_deaf = true; }); },
       {"bob", "carol"}},
      {"alice muted herself",
       [](Lobby& l) { l.alice_session->with([](SessionState& s) { s.self_mute = true; }); },
       {"bob", "carol"}},
      {"alice muted by a moderator",
       [](Lobby& l) { l.alice_session->with([](SessionState& s) { s.server_mute = true; }); },
       {}},
      {"alice muted by a moderator, whispering",
       [](Lobby& l) {
         l.alice_session->with([](SessionState& s) { s.server_mute = true; });
         // A whisper takes its own route to the listeners, so the moderator's mute has to hold
         // there too.
         MediaState::Locked locked(l.room.h.state().media());
         locked.registry().set_whisper(l.alice, l.lobby, l.bob);
       },
       {}},
  };
  for (const auto& c : cases) {
    Lobby l;
    c.arrange(l);
    EXPECT_EQ(l.who_hears(l.lobby, 1), c.heard) << c.name;
  }
}

TEST(MediaRelay, a_user_whose_sessions_left_the_channel_hears_it_no_more) {
  Lobby l;
  // Carol speaks in the lobby, so her latest frame names it; then she leaves.
  l.room.arrive(l.carol_udp, voice(l.lobby, l.carol, 1, 100));
  // Her UDP binding is not touched here; only the seat changes. Bob's socket still holds her frame
  // with sequence number 100, which `who_hears` skips because it looks for 1.
  l.carol_session->with([](SessionState& s) { s.voice_channel = 0; });
  EXPECT_EQ(l.who_hears(l.lobby, 1), (Heard{"bob"})) << "a user who left the channel still hears it";
  // Setting the seat back is enough to hear again, with no new bind.
  l.carol_session->with([&](SessionState& s) { s.voice_channel = l.lobby; });
  EXPECT_EQ(l.who_hears(l.lobby, 2), (Heard{"bob", "carol"})) << "back in the channel";
}

TEST(MediaRelay, a_session_that_ends_takes_its_user_out_of_the_channel) {
  Lobby l;
  // The fixture still owns the `Session` object, so Carol stops hearing because the server state
  // no longer lists her session, not because the object is gone.
  l.room.h.state().take_session(l.carol_session->id());
  EXPECT_EQ(l.who_hears(l.lobby, 1), (Heard{"bob"}));
}

TEST(MediaRelay, relay_frame_counts_each_delivery) {
  Lobby l;
  // Dave has no UDP socket, so his copies come over the WebSocket. The second session is opened
  // with nothing but his user id and is expected to get the frame as well.
  auto dave_phone = l.room.join(l.room.add_member(4), l.lobby);
  auto dave_laptop = l.room.h.connect({.user = dave_phone->user_id()});
  const auto datagram = voice(l.lobby, l.alice, 1, 1);
  const auto header = MediaHeader::parse(datagram)->header;
  // The result counts deliveries, not users: two datagrams plus two sessions of one user make 4.
  EXPECT_EQ(relay_frame(l.room.h.state(), l.alice, header, datagram), 4u)
      << "bob and carol over UDP, dave on both of his sessions";
  EXPECT_EQ(l.bob_udp.receive(), datagram);
  EXPECT_EQ(l.carol_udp.receive(), datagram);
  EXPECT_EQ(drain(*dave_phone).media.size(), 1u);
  EXPECT_EQ(drain(*dave_laptop).media.size(), 1u);
  l.carol_session->with([](SessionState& s) { s.server_deaf = true; });
  // The same datagram goes out a second time and is delivered again: `relay_frame` does not filter
  // repeats itself. With Carol out, 4 becomes 3.
  EXPECT_EQ(relay_frame(l.room.h.state(), l.alice, header, datagram), 3u) << "carol deafened by a moderator";
}

TEST(MediaWs, relays_voice_of_the_sessions_own_user_and_nothing_else) {
  Lobby l;
  // Dave is not bound over UDP, so what the relay sends him lands in his session, where `drain`
  // can count it.
  auto unbound = l.room.join(l.room.add_member(4), l.lobby);
  const std::uint32_t dave = *unbound->user_id();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool relayed;
  };
  // The order matters, as all cases share one room: the last sends exactly the frame the one
  // before it got through, and is refused only because that frame was already seen. Ping and bind
  // are well-formed datagrams but carry no media to relay.
  const Case cases[] = {
      {"a malformed datagram", std::vector<std::uint8_t>(10, 1), false},
      {"another user's voice", voice(l.lobby, l.bob, 1, 1), false},
      {"a ping", media_datagram(MediaKind::Ping, 0, l.alice, 0, 0, 16), false},
      {"a bind", media_datagram(MediaKind::Bind, 0, l.alice, 0, 0, 32), false},
      {"her own voice", voice(l.lobby, l.alice, 1, 2), true},
      {"the same again", voice(l.lobby, l.alice, 1, 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_ws_media(l.room.h.state(), l.alice_session, c.datagram), c.relayed) << c.name;
    const auto media = drain(*unbound).media;
    EXPECT_EQ(media.size(), c.relayed ? 1u : 0u) << c.name << ": what dave got over his WebSocket";
    if (c.relayed && !media.empty()) {
      EXPECT_EQ(media[0], c.datagram) << c.name;
    }
  }
  // Only the repeated voice frame counts as a replay; the four refusals before it do not.
  EXPECT_EQ(l.room.replayed(l.alice), 1u);
  // The frame itself is well formed and names a real member. With no user on the session, there is
  // nobody the sender id could match.
  auto stranger = l.room.h.connect({.user = std::nullopt, .phase = Phase::Greeted});
  EXPECT_FALSE(handle_ws_media(l.room.h.state(), stranger, voice(l.lobby, dave, 1, 9))) << "a session without a user";
}

// The channel view's checks, run through both roads: Alice sends one datagram and Bob, bound over UDP and
// seated with her in the channel it names, hears it or not. Each case and road starts from a room of its
// own: a voice channel at key epoch 7, and a direct message of Bob and Carol.
TEST(MediaRoads, both_roads_drop_what_the_channel_view_refuses) {
  enum class Road : std::uint8_t { udp, websocket };
  struct Room {
    MediaRoom room;
    std::uint32_t alice = room.add_member(1);
    std::uint32_t bob = room.add_member(2);
    std::uint32_t carol = room.add_member(3);
    // Inside this struct the name hides the `voice` helper. The cases below sit outside it and can
    // use both.
    std::uint16_t voice = room.add_voice_channel("voice", 7);
    std::uint16_t dm = 0;
    UdpPeer alice_udp, bob_udp;

    Room() {
      const std::vector<std::uint32_t> members{bob, carol};
      // Alice is left out of the members, which the last case relies on. The row goes straight to
      // the store, so the channels must be reloaded before the relay can know it.
      auto made = room.h.store().dm().create_dm(bob, members, 1);
      EXPECT_TRUE(made);
      // A constructor cannot use the ASSERT macros, which return from the function, so a failed
      // creation is only recorded and the id falls back to 0.
      dm = static_cast<std::uint16_t>(made.value_or(0));
      room.reload_channels();
    }
  };
  struct Case {
    const char* name;
    // The channel both sit in and the datagram Alice sends there.
    std::uint16_t (*seat)(const Room&);
    // Functions rather than values, because the channel and user ids exist only once the case's
    // own room is built.
    std::vector<std::uint8_t> (*datagram)(const Room&);
    bool relayed;
  };
  // With the channel at epoch 7, frames of epoch 7 and 6 pass and 5 is refused, so one step behind
  // is tolerated. In the last two cases both users are seated in the very channel the frame names,
  // so a missing seat cannot be what stops it.
  const Case cases[] = {
      {"a frame at the current epoch", [](const Room& r) { return r.voice; },
       [](const Room& r) { return voice(r.voice, r.alice, 7, 1); }, true},
      {"a frame one epoch behind", [](const Room& r) { return r.voice; },
       [](const Room& r) { return voice(r.voice, r.alice, 6, 1); }, true},
      {"a frame two epochs behind", [](const Room& r) { return r.voice; },
       [](const Room& r) { return voice(r.voice, r.alice, 5, 1); }, false},
      {"an unknown channel", [](const Room& r) { return static_cast<std::uint16_t>(r.voice + 50); },
       [](const Room& r) { return voice(static_cast<std::uint16_t>(r.voice + 50), r.alice, 7, 1); }, false},
      {"a direct message the sender is not in", [](const Room& r) { return r.dm; },
       [](const Room& r) { return voice(r.dm, r.alice, 1, 1); }, false},
  };
  for (const Case& c : cases) {
    for (const Road road : {Road::udp, Road::websocket}) {
      const std::string name = std::string(c.name) + (road == Road::udp ? " over UDP" : " over the WebSocket");
      Room r;
      auto alice_session = r.room.join(r.alice, c.seat(r));
      r.room.join(r.bob, c.seat(r));
      r.room.bind(r.alice, r.alice_udp);
      r.room.bind(r.bob, r.bob_udp);
      const std::vector<std::uint8_t> datagram = c.datagram(r);
      if (road == Road::udp) {
        r.room.arrive(r.alice_udp, datagram);
      } else {
        // Only this road returns a verdict. Over UDP the outcome shows solely in what Bob's socket
        // received.
        EXPECT_EQ(handle_ws_media(r.room.h.state(), alice_session, datagram), c.relayed) << name;
      }
      const auto heard = r.bob_udp.drain();
      EXPECT_EQ(heard.size(), c.relayed ? 1u : 0u) << name << ": what Bob heard";
    }
  }
}

TEST(MediaWs, a_timed_out_user_is_as_silent_over_the_websocket_as_over_udp) {
  Lobby l;
  // The end is an absolute time in milliseconds: 600000 is ten minutes from now, well past the end
  // of the test.
  l.room.h.state().abuse().note_timeout(l.alice, now_ms() + 600000);
  EXPECT_FALSE(handle_ws_media(l.room.h.state(), l.alice_session, voice(l.lobby, l.alice, 1, 1)))
      << "a timed-out user's voice went out over the WebSocket";
  EXPECT_TRUE(l.bob_udp.drain().empty()) << "bob heard a timed-out user";
  // The timeout is still in force and the sender is the same. A new sequence number keeps the
  // replay check out of the result.
  EXPECT_TRUE(
      handle_ws_media(l.room.h.state(), l.alice_session, media_datagram(MediaKind::Video, l.lobby, l.alice, 1, 2)))
      << "video is not stopped by a timeout";
}

}  // namespace
}  // namespace harbek::server
