/*
 * Sends datagrams into the server's UDP media road and checks who hears them, who is answered and
 * what is counted. The last two tests run the listener coroutine on a socket and threads of its
 * own; the others call the batch handler directly through `MediaRoom::arrive`. A test sets up
 * users and a channel, then sessions, then bound addresses, and only then lets datagrams arrive.
 * To show that a datagram was dropped, a test usually sends a good one after it and expects that
 * one first, which needs no waiting for silence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/channels.h"
#include "handlers/dms.h"
#include "limits/limits.h"
#include "media.h"
#include "media/udp_listener.h"
#include "media_test_support.h"
#include "runtime/blocking_pool.h"
#include "state/abuse.h"
#include "state/listeners.h"
#include "state/media_state.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using core::media::MediaHeader;
using core::media::MediaKind;
using testing_support::media_datagram;
using testing_support::media_token;
using testing_support::MediaRoom;
using testing_support::run_awaitable;
using testing_support::UdpPeer;
using testing_support::voice;

// `payload` cuts the encoded pair of numbers: 16 bytes keep both, 8 keep only the first and 0
// leave the header alone.
std::vector<std::uint8_t> ping(std::uint64_t first, std::size_t payload = 16) {
  MediaHeader header;
  header.kind = MediaKind::Ping;
  auto values = core::media::control_payload(first, 99);
  std::vector<std::uint8_t> bytes(values.begin(), values.end());
  bytes.resize(payload);
  return header.build(bytes);
}

// The pong `peer` got next: its sender and echoed value; fails the test when something else came.
std::optional<std::pair<std::uint32_t, std::uint64_t>> next_pong(UdpPeer& peer) {
  // Waits up to the default five seconds, so a missing answer ends in a failure and not in a hang.
  auto got = peer.receive();
  if (!got) {
    ADD_FAILURE() << "no answer came";
    return std::nullopt;
  }
  auto parsed = MediaHeader::parse(*got);
  if (!parsed || parsed->header.kind != MediaKind::Pong) {
    ADD_FAILURE() << "the answer is no pong";
    return std::nullopt;
  }
  auto values = core::media::parse_control_payload(parsed->payload);
  EXPECT_TRUE(values.has_value()) << "a pong carries two numbers";
  EXPECT_GT(values ? values->second : 0, 0u) << "a pong carries the server time";
  // When the payload does not parse, the failure is already recorded above and 0 stands in for the
  // echoed value.
  return std::make_pair(parsed->header.sender, values ? values->first : 0);
}

// The next datagram `peer` got, which must be the relayed one with sequence number `seq`.
void expect_next_seq(UdpPeer& peer, std::uint32_t seq, const std::string& what) {
  // The ASSERTs here leave only this helper and not the test that called it, so a loop over cases
  // goes on with its next case.
  auto got = peer.receive();
  ASSERT_TRUE(got) << what << ": nothing arrived";
  auto parsed = MediaHeader::parse(*got);
  ASSERT_TRUE(parsed) << what;
  EXPECT_EQ(parsed->header.seq, seq) << what << ": a datagram that should have been dropped arrived first";
}

// Alice and Bob in one voice channel at `epoch`, each bound to a socket of their own.
struct TwoInRoom {
  // `channel` can be made in the initializer list because `room` is declared before it and is
  // therefore already built. Joining comes before binding, so both users have sessions when their
  // addresses are registered.
  explicit TwoInRoom(std::uint64_t epoch = 1) : channel(room.add_voice_channel("room", epoch)) {
    room.join(alice, channel);
    room.join(bob, channel);
    room.bind(alice, alice_udp);
    room.bind(bob, bob_udp);
  }

  // The order of these members matters twice: they are initialized in it, so `room` must come
  // first, and tests unpack the struct with structured bindings that go by position.
  MediaRoom room;
  std::uint32_t alice = room.add_member(1);
  std::uint32_t bob = room.add_member(2);
  std::uint16_t channel;
  UdpPeer alice_udp, bob_udp, stranger;
};

// The client has no user, session or bound address, and it is still answered, with sender 0. A
// payload too short for two numbers is answered as well, echoing 0.
TEST(MediaUdp, a_ping_is_answered_with_its_first_value) {
  MediaRoom room;
  UdpPeer client;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::uint64_t echoed;
  };
  const Case cases[] = {
      {"two numbers", ping(42), 42},
      {"an 8-byte payload", ping(42, 8), 0},
      {"no payload", ping(42, 0), 0},
  };
  for (const auto& c : cases) {
    room.arrive(client, c.datagram);
    auto got = next_pong(client);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, std::make_pair(std::uint32_t{0}, c.echoed)) << c.name;
  }
}

TEST(MediaUdp, a_bind_with_a_live_proof_binds_the_source_and_is_answered_with_the_user_id) {
  MediaRoom room;
  const auto alice = room.add_member(1);
  const auto channel = room.add_voice_channel("room");
  auto session = room.join(alice, channel);
  // `join` stores the token in the session's state, so the optional holds a value here.
  const Key32 token = *session->snapshot().media_token;
  UdpPeer client;

  auto good = bind_frame(token);
  // 28 bytes of header and 32 of proof.
  ASSERT_EQ(good.size(), 60u);
  auto shorter = good;
  shorter.pop_back();
  auto longer = good;
  longer.push_back(0);
  // `build` writes a header of its own, so the first 28 bytes are cut off and only the altered
  // proof of 31 or 33 bytes is passed on. Proof 777 is well formed but was registered for none of
  // the sessions here.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> ignored = {
      {"59 bytes", MediaHeader{.kind = MediaKind::Bind}.build({shorter.begin() + 28, shorter.end()})},
      {"61 bytes", MediaHeader{.kind = MediaKind::Bind}.build({longer.begin() + 28, longer.end()})},
      {"an unknown proof", bind_frame(media_token(777))},
  };
  for (const auto& [name, datagram] : ignored) {
    room.arrive(client, datagram);
    // Loopback keeps order: the first answer is the ping's when the bind went unanswered.
    room.arrive(client, ping(5));
    auto got = next_pong(client);
    EXPECT_EQ(got, std::make_pair(std::uint32_t{0}, std::uint64_t{5})) << name << " was answered";
    // Each round's lock ends with the loop body, before the next datagrams are handed in.
    MediaState::Locked locked(room.h.state().media());
    EXPECT_FALSE(locked.registry().addr_of(alice)) << name << " bound an address";
  }

  // The good bind comes last, so that no address already bound could hide one bound by an ignored
  // frame.
  room.arrive(client, good);
  auto got = next_pong(client);
  EXPECT_EQ(got, std::make_pair(alice, std::uint64_t{0})) << "the bind's pong names the user";
  MediaState::Locked locked(room.h.state().media());
  EXPECT_EQ(locked.registry().addr_of(alice), client.address());
  // The binding remembers which session's proof made it, which lets it go when that session ends.
  EXPECT_EQ(locked.registry().binding(alice)->session, session->id());
}

// Alice's phone sits in voice beside Bob; her laptop, in another channel, binds a socket of its own after the
// phone did, each with its own session's proof. Once the laptop's session ends its socket hears nothing
// more: Bob's voice reaches the phone's, and the phone's voice reaches Bob.
TEST(MediaUdp, a_bound_address_goes_with_the_session_whose_proof_bound_it) {
  MediaRoom room;
  const auto alice = room.add_member(1);
  const auto bob = room.add_member(2);
  const auto channel = room.add_voice_channel("room");
  const auto elsewhere = room.add_voice_channel("elsewhere");
  auto phone = room.join(alice, channel);
  auto laptop = room.join(alice, elsewhere);
  room.join(bob, channel);
  UdpPeer phone_udp, laptop_udp, bob_udp;
  // Bob is bound straight through the registry, as only Alice's bindings are under test.
  room.bind(bob, bob_udp);
  // The order counts: the laptop binds last, so ending its session has to bring back the phone's
  // earlier address and not merely leave it in place.
  for (const auto& [session, peer] : {std::pair{phone, &phone_udp}, std::pair{laptop, &laptop_udp}}) {
    room.arrive(*peer, bind_frame(*session->snapshot().media_token));
    EXPECT_EQ(next_pong(*peer), std::make_pair(alice, std::uint64_t{0})) << "session " << session->id();
  }
  room.h.state().take_session(laptop->id());
  {
    MediaState::Locked locked(room.h.state().media());
    EXPECT_EQ(locked.registry().addr_of(alice), phone_udp.address()) << "the phone's address did not come back";
  }

  const auto from_bob = voice(channel, bob, 1, 1);
  room.arrive(bob_udp, from_bob);
  EXPECT_EQ(phone_udp.receive(), from_bob) << "Bob's voice did not reach the phone";
  // `drain` does not wait; it is called after the phone's copy has come, when the relay has
  // already dealt with Bob's datagram.
  EXPECT_TRUE(laptop_udp.drain().empty()) << "the closed laptop's socket heard Bob";
  // Sequence number 1 is used again and still passes, since Bob's 1 says nothing about Alice's.
  const auto from_phone = voice(channel, alice, 1, 1);
  room.arrive(phone_udp, from_phone);
  EXPECT_EQ(bob_udp.receive(), from_phone) << "the phone's voice did not reach Bob";
}

TEST(MediaUdp, voice_reaches_bound_peers_byte_identical_and_unbound_peers_on_every_session) {
  MediaRoom room;
  const auto alice = room.add_member(1);
  const auto bob = room.add_member(2);
  const auto carol = room.add_member(3);
  const auto dave = room.add_member(4);
  const auto channel = room.add_voice_channel("room");
  const auto elsewhere = room.add_voice_channel("elsewhere");
  UdpPeer alice_udp, bob_udp, dave_udp;
  room.join(alice, channel);
  room.join(bob, channel);
  // Carol stays unbound, so voice can reach her only through her sessions. She has one in the
  // channel, one authenticated outside it and one that has only been greeted.
  auto carol_phone = room.join(carol, channel);
  auto carol_laptop = room.h.connect({.user = carol});  // authenticated, not in voice: still hears over its socket
  auto carol_greeted = room.h.connect({.user = carol, .phase = Phase::Greeted});
  room.join(dave, elsewhere);
  room.bind(alice, alice_udp);
  room.bind(bob, bob_udp);
  room.bind(dave, dave_udp);

  // Whole datagrams are compared below, so a change to any header field or payload byte on the way
  // would show.
  const auto datagram = media_datagram(MediaKind::Video, channel, alice, 1, 1, 1200, 0x3c);
  room.arrive(alice_udp, datagram);

  EXPECT_EQ(bob_udp.receive(), datagram) << "the bound peer did not get the datagram as sent";
  // Exactly one copy is expected on each session, with the same bytes as over UDP.
  for (const auto& session : {carol_phone, carol_laptop}) {
    const auto media = testing_support::drain(*session).media;
    ASSERT_EQ(media.size(), 1u) << "session " << session->id() << " of the unbound peer";
    EXPECT_EQ(media[0], datagram);
  }
  EXPECT_TRUE(testing_support::drain(*carol_greeted).media.empty()) << "a session before authentication heard voice";
  // Had the relay sent the video back to Alice, it would be waiting ahead of the pong, and
  // `next_pong` would fail on it.
  room.arrive(alice_udp, ping(1));
  EXPECT_TRUE(next_pong(alice_udp)) << "the sender heard itself";
  EXPECT_TRUE(dave_udp.drain().empty()) << "a user in another channel heard it";
}

// Each case sends one datagram the UDP road must drop, then a good one: the receiver's first datagram
// must be the good one.
TEST(MediaUdp, drops_what_the_udp_road_refuses) {
  using Setup = TwoInRoom;
  // The datagram is made by a function because the channel and user ids are known only once the
  // room of that case exists.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> (*datagram)(Setup&);
    bool from_stranger = false;
  };
  // The oversized frame has 4069 bytes of payload and 28 of header, 4097 in all. The last case is
  // a valid frame in Alice's name that comes from a socket she has not bound.
  const Case cases[] = {
      {"no sender", [](Setup& s) { return voice(s.channel, 0, 7, 1); }},
      {"an unknown channel", [](Setup& s) { return voice(s.channel + 50, s.alice, 7, 1); }},
      {"epoch 5 while the channel is at 7", [](Setup& s) { return voice(s.channel, s.alice, 5, 1); }},
      {"4097 bytes", [](Setup& s) { return media_datagram(MediaKind::Voice, s.channel, s.alice, 7, 1, 4097 - 28); }},
      {"an address other than the bound one", [](Setup& s) { return voice(s.channel, s.alice, 7, 1); }, true},
  };
  for (const auto& c : cases) {
    // A new room for each case keeps sequence numbers and counters from carrying over. At epoch 7
    // the frame of epoch 5 is two behind, one more than is let through.
    Setup s(7);
    const UdpPeer& from = c.from_stranger ? s.stranger : s.alice_udp;
    s.room.arrive(from, c.datagram(s));
    s.room.arrive(s.alice_udp, voice(s.channel, s.alice, 7, 2));
    expect_next_seq(s.bob_udp, 2, c.name);
    // These refusals leave Alice's `dropped` counter untouched.
    EXPECT_EQ(s.room.dropped(s.alice), 0u) << c.name;
  }
}

TEST(MediaUdp, frames_one_epoch_behind_pass_and_two_behind_do_not) {
  struct Case {
    // A channel's epoch has 64 bits and a frame's only 16, so larger channel epochs are compared
    // as 65535. At 70000 a frame of 65534 therefore counts as one behind and passes.
    std::uint64_t current;
    std::uint16_t frame;
    bool passes;
  };
  const Case cases[] = {{7, 7, true}, {7, 6, true}, {7, 5, false}, {65535, 65535, true}, {70000, 65534, true}};
  for (const auto& c : cases) {
    TwoInRoom t(c.current);
    auto& [room, alice, bob, channel, alice_udp, bob_udp, stranger] = t;
    // Bob holds the current epoch, so only the stale test decides.
    const auto current = static_cast<std::uint16_t>(std::min<std::uint64_t>(c.current, 65535));
    {
      // The inner block ends the lock before the datagram is handed in.
      MediaState::Locked locked(room.h.state().media());
      locked.registry().note_progress(bob, channel, current);
    }
    room.arrive(alice_udp, voice(channel, alice, c.frame, 1));
    const std::string name = "epoch " + std::to_string(c.frame) + " at " + std::to_string(c.current);
    if (c.passes) {
      expect_next_seq(bob_udp, 1, name);
    } else {
      // A frame at the current epoch, which passes, so its arrival as the first one shows that the
      // stale frame was dropped.
      room.arrive(alice_udp, voice(channel, alice, current, 2));
      expect_next_seq(bob_udp, 2, name);
    }
  }
}

TEST(MediaUdp, only_members_of_a_direct_message_speak_in_it) {
  MediaRoom room;
  const auto alice = room.add_member(1);
  const auto bob = room.add_member(2);
  const auto mallory = room.add_member(3);
  // Mallory is left out of the members but later joins and binds like the others, so only
  // membership can keep her frame from Bob.
  const std::vector<std::uint32_t> members{alice, bob};
  auto dm = room.h.store().dm().create_dm(alice, members, 1);
  ASSERT_TRUE(dm);
  // The direct message was written straight to the store, so the relay's view has to be reloaded
  // before frames on it can pass.
  room.reload_channels();
  const auto channel = static_cast<std::uint16_t>(*dm);
  UdpPeer alice_udp, bob_udp, mallory_udp;
  room.join(alice, channel);
  room.join(bob, channel);
  room.join(mallory, channel);
  room.bind(alice, alice_udp);
  room.bind(bob, bob_udp);
  room.bind(mallory, mallory_udp);
  room.arrive(mallory_udp, voice(channel, mallory, 1, 1));
  room.arrive(alice_udp, voice(channel, alice, 1, 2));
  expect_next_seq(bob_udp, 2, "a voice frame from outside the DM");
}

// A channel's writers bring the relay up to date before they answer: the first frame on a channel made a
// moment ago is relayed, with no reading of the channels by the relay in between.
TEST(MediaUdp, the_first_frame_on_a_channel_made_a_moment_ago_is_relayed) {
  // The two kinds of channel are written by different handlers, and each has to refresh the relay
  // by itself.
  struct Case {
    const char* name;
    bool direct_message;
  };
  const Case cases[] = {{"a voice channel just created", false}, {"a direct message just opened", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaRoom room;
    const auto alice = room.add_member(1);
    const auto bob = room.add_member(2);
    // The relay's view as it stood before the write.
    room.reload_channels();
    // The channel is made through the handlers and not with `add_voice_channel`, which reloads the
    // relay's view itself and would hide a handler that leaves it stale.
    auto writer = room.h.connect({.user = alice, .role = core::limits::role::admin, .admin = true});
    std::uint64_t made = 0;
    if (c.direct_message) {
      ASSERT_TRUE(run_awaitable(handlers::handle_dm_open(room.h.state(), writer, core::DmOpen{bob})));
      auto pair = room.h.store().dm().dm_for_pair(alice, bob);
      // The store returns a result around an optional: the first test covers a failed read, the
      // second a pair without a direct message.
      ASSERT_TRUE(pair && *pair) << "no direct message was opened";
      made = **pair;
    } else {
      core::ChanCreate create{static_cast<std::uint64_t>(ChannelKind::voice), "fresh", std::nullopt,
                              std::nullopt, {}, std::nullopt};
      ASSERT_TRUE(run_awaitable(handlers::handle_chan_create(room.h.state(), writer, std::move(create))));
      const auto rows = room.h.store().channels().list_channels();
      ASSERT_TRUE(rows);
      for (const ChannelRecord& row : *rows) {
        // Keeps the id of the row named `fresh`; if there is none, `made` stays 0 and the check
        // below ends the test.
        made = row.name == "fresh" ? row.id : made;
      }
      ASSERT_NE(made, 0u) << "no channel was created";
    }
    // Removes the writer's session, so the one made by `join` is the only session Alice has when
    // the frame arrives.
    run_awaitable(room.h.state().remove_session(writer->id()));
    const auto channel = static_cast<std::uint16_t>(made);
    UdpPeer alice_udp, bob_udp;
    room.join(alice, channel);
    room.join(bob, channel);
    room.bind(alice, alice_udp);
    room.bind(bob, bob_udp);
    room.arrive(alice_udp, voice(channel, alice, 1, 1));
    expect_next_seq(bob_udp, 1, c.name);
  }
}

TEST(MediaUdp, a_timed_out_user_sends_video_but_no_voice) {
  TwoInRoom t;
  auto& [room, alice, bob, channel, alice_udp, bob_udp, stranger] = t;
  // The timeout is a point in time in milliseconds, here ten minutes ahead. The 0 given further
  // down lies in the past and so lifts it.
  room.h.state().abuse().note_timeout(alice, now_ms() + 600000);
  room.arrive(alice_udp, voice(channel, alice, 1, 1));
  // Video follows the refused voice from the same user and address, so its arrival shows that the
  // timeout applies to the kind of media and not to the sender as a whole.
  room.arrive(alice_udp, media_datagram(MediaKind::Video, channel, alice, 1, 2));
  expect_next_seq(bob_udp, 2, "voice from a timed-out user");
  room.h.state().abuse().note_timeout(alice, 0);
  // Takes a new sequence number, so the replay check cannot be what decides here.
  room.arrive(alice_udp, voice(channel, alice, 1, 3));
  expect_next_seq(bob_udp, 3, "voice once the timeout was lifted");
}

TEST(MediaUdp, a_replayed_datagram_is_relayed_once_and_only_counted) {
  TwoInRoom t;
  auto& [room, alice, bob, channel, alice_udp, bob_udp, stranger] = t;
  const auto datagram = voice(channel, alice, 1, 1);
  // Both copies go in as one batch, so the second must be recognized while the batch that brought
  // the first is still being handled.
  room.arrive({{&alice_udp, datagram}, {&alice_udp, datagram}});
  // If the second copy were relayed, Bob would get sequence number 1 twice and the check for 2
  // would fail.
  room.arrive(alice_udp, voice(channel, alice, 1, 2));
  expect_next_seq(bob_udp, 1, "the first copy");
  expect_next_seq(bob_udp, 2, "the replayed copy");
  // A replay has a counter of its own and does not add to `dropped`.
  EXPECT_EQ(room.replayed(alice), 1u);
  EXPECT_EQ(room.dropped(alice), 0u);
}

TEST(MediaUdp, the_listener_answers_on_its_socket_and_stops_on_shutdown) {
  MediaRoom room;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back below to learn where the client
  // must send.
  auto socket = std::make_shared<boost::asio::ip::udp::socket>(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto at = socket->local_endpoint();
  // Replaces the socket that `MediaRoom` registered. This has to come before the listener starts,
  // because the coroutine is given only the state and takes its socket from there.
  room.h.state().listeners().set_udp(socket, at);
  // A plain bool is enough: the runner thread writes it, and the test reads it only after joining
  // that thread.
  bool ended = false;
  boost::asio::co_spawn(io, run_udp_listener(room.h.shared(), room.h.state().shutdown_receiver()),
                        [&](std::exception_ptr) { ended = true; });
  UdpPeer client;
  const auto server = UdpAddress::v4({127, 0, 0, 1}, at.port());
  // Started after the coroutine was spawned, since `run` returns at once when it has no work.
  std::thread runner([&] { io.run(); });
  client.send_to(server, ping(31));
  auto got = next_pong(client);
  EXPECT_EQ(got, std::make_pair(std::uint32_t{0}, std::uint64_t{31}));
  // One byte over the largest datagram reads as too long and is dropped, unanswered.
  client.send_to(server, media_datagram(MediaKind::Ping, 0, 0, 0, 0, 4097 - 28));
  client.send_to(server, ping(32));
  got = next_pong(client);
  EXPECT_EQ(got, std::make_pair(std::uint32_t{0}, std::uint64_t{32}));
  // `run` returns only when the listener has no work left, so a listener that ignored the shutdown
  // would leave the join below waiting.
  room.h.state().shutdown();
  runner.join();
  // The pool's threads may still be letting go of this runtime's strand.
  settle_pool_calls();
  EXPECT_TRUE(ended) << "the listener did not end on shutdown";
  // `io` is declared after `room` and so is destroyed before it; the state has to release the
  // socket while its io_context still exists.
  room.h.state().listeners().release_udp();
}

// The listener on a runtime of several threads, as a server runs it, stopped and started again while pings
// pour in: its waits complete at once, in groups whose branches then finish on other threads.
TEST(MediaUdp, the_listener_stops_and_starts_again_on_many_threads_while_flooded) {
  // A stop that goes wrong only under some thread timing may pass once, so the whole cycle is
  // repeated with a new room and runtime each time.
  constexpr int kRestarts = 15;
  for (int round = 0; round < kRestarts; ++round) {
    MediaRoom room;
    boost::asio::io_context io(4);
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto at = socket->local_endpoint();
    room.h.state().listeners().set_udp(socket, at);
    // Atomic, unlike in the test above, because the loop that waits for an answer reads it while
    // the runner threads are still at work.
    std::atomic<bool> ended = false;
    boost::asio::co_spawn(io, run_udp_listener(room.h.shared(), room.h.state().shutdown_receiver()),
                          [&](std::exception_ptr) { ended = true; });
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t) {
      // Four threads run one io_context, so the listener's handlers may continue on a different
      // thread each time.
      runners.emplace_back([&] { io.run(); });
    }
    UdpPeer client;
    const auto server = UdpAddress::v4({127, 0, 0, 1}, at.port());
    std::atomic<bool> flooding = true;
    std::thread flooder([&] {
      // The same ping can be sent over and over, as the test needs only one answer to know that
      // the listener serves.
      const auto datagram = ping(7);
      while (flooding) {
        client.send_to(server, datagram);
      }
    });
    // Served: a pong came back. Then stopped while the pings still pour in.
    std::optional<std::vector<std::uint8_t>> answer;
    // Each `receive` waits up to five seconds. The test of `ended` stops the loop if the listener
    // ended early, when no pong would ever come.
    while (!(answer = client.receive()) && !ended) {
    }
    EXPECT_TRUE(answer) << "round " << round << ": no pong";
    // Shutdown comes while the flood goes on, and the flood stops only after the runners have been
    // joined; ending it sooner would let the listener stop on a quiet socket.
    room.h.state().shutdown();
    for (auto& runner : runners) {
      runner.join();
    }
    flooding = false;
    // The flooder uses `client` and `flooding` by reference, so it must be joined before the round
    // ends and they are destroyed.
    flooder.join();
    settle_pool_calls();
    EXPECT_TRUE(ended) << "round " << round << ": the listener did not end on shutdown";
    room.h.state().listeners().release_udp();
  }
}

}  // namespace
}  // namespace harbek::server
