/*
 * Exercises a Session as the place where outgoing frames wait for their writer: what it queues,
 * refuses, logs and reports about its user. Tests push frames with send, reply, send_media or
 * send_stream_bytes and take them out again with drain, which plays the writer. Fan-out through
 * send is bounded by kQueueCapacity, replies pass that bound, and close or end stops both. The
 * later tests set SessionState inside with() and check what member, has_role, is_admin and
 * watches_stream make of it. Time comes from a FakeClock, so no test has to wait.
 */
#include "session/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::FakeClock;
using testing_support::frames_of;

// The number travels as the error code, so codes() can read back which frames survived and in what
// order.
core::Frame numbered(std::uint64_t n) { return core::Error{n, std::nullopt}; }

SharedBytes viewer_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Looks at Error frames alone; a frame of another type in the drained output would not show in the
// result.
std::vector<std::uint64_t> codes(const testing_support::Drained& d) {
  std::vector<std::uint64_t> out;
  for (const auto& e : frames_of<core::Error>(d)) {
    out.push_back(e.code);
  }
  return out;
}

// The end is left out: range(0, 256) gives the 256 values 0 to 255, matching the codes queued by a
// loop that stops below 256.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) {
    out.push_back(i);
  }
  return out;
}

// The frames are numbered so that the drain shows which were lost: codes 0 to 255 prove that a
// full queue refuses the newcomer and does not push out an older frame. Media datagrams count
// against the same bound as frames.
TEST(Session, drops_fan_out_past_256_waiting_items_and_keeps_the_first) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  for (std::uint64_t i = 0; i < Session::kQueueCapacity; ++i) {
    ASSERT_TRUE(session.send(numbered(i))) << "send " << i << " of the first 256 was refused";
  }
  EXPECT_FALSE(session.send(numbered(999))) << "the 257th send was queued";
  EXPECT_FALSE(session.send_media(std::vector<std::uint8_t>{1, 2})) << "a datagram went past the bound";
  EXPECT_EQ(codes(drain(session)), range(0, 256));
  EXPECT_TRUE(session.send(numbered(7))) << "a drained queue takes frames again";
}

TEST(Session, keeps_every_reply_to_its_own_request_past_the_bound) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  for (std::uint64_t i = 0; i < Session::kQueueCapacity; ++i) {
    ASSERT_TRUE(session.send(numbered(i)));
  }
  // A handshake on a large server answers with more frames than the bound.
  for (std::uint64_t i = 256; i < 600; ++i) {
    // A requester waits for its reply, so reply() ignores the bound that send() keeps. The 344
    // replies from 256 to 599 go behind the 256 frames already queued, and the queue stays closed
    // to fan-out while it is over the bound.
    ASSERT_TRUE(session.reply(numbered(i))) << "reply " << i << " was dropped";
  }
  EXPECT_FALSE(session.send(numbered(999))) << "replies freed room for fan-out";
  EXPECT_EQ(codes(drain(session)), range(0, 600)) << "replies arrive whole and in queue order";
}

TEST(Session, refuses_everything_once_the_connection_ended) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  ASSERT_TRUE(session.send(numbered(1)));
  session.end();
  EXPECT_FALSE(session.send(numbered(2)));
  EXPECT_FALSE(session.send_error(core::ErrorCode::invalid, "x"));
  EXPECT_FALSE(session.send_media(std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(session.send_stream_bytes(viewer_bytes({1, 2, 3})));
  EXPECT_FALSE(session.reply(numbered(3)));
  // The frame queued before end() is discarded as well, so the drain finds neither that frame nor
  // this close.
  session.close(4000, "bye");
  auto d = drain(session);
  EXPECT_TRUE(d.frames.empty()) << d.frames.size() << " frames were left after the end";
  EXPECT_FALSE(d.close) << "a close was queued after the end";
}

TEST(Session, a_close_reaches_the_writer_even_with_a_full_queue) {
  FakeClock clock;
  int wakes = 0;
  // The callback runs when the queue goes from empty to not empty, so 256 sends wake the writer
  // once. A close has to wake it again although the queue is not empty, which makes two; the
  // second close adds no wake.
  Session session(1, {"127.0.0.1", 1}, clock, [&] { ++wakes; });
  for (std::uint64_t i = 0; i < Session::kQueueCapacity; ++i) {
    ASSERT_TRUE(session.send(numbered(i)));
  }
  EXPECT_EQ(wakes, 1) << "the writer is woken only when the queue stops being empty";
  session.close(4001, "kicked");
  session.close(1000, "second close");
  EXPECT_EQ(wakes, 2) << "a close wakes the writer";
  EXPECT_TRUE(session.closing());
  EXPECT_FALSE(session.send(numbered(1))) << "a closing session took a frame";
  EXPECT_FALSE(session.reply(numbered(1))) << "a closing session took a reply";
  auto d = drain(session);
  EXPECT_EQ(d.frames.size(), 256u);
  ASSERT_TRUE(d.close) << "the close was dropped";
  EXPECT_EQ(d.close->first, 4001) << "the first close is the one written";
  EXPECT_EQ(d.close->second, "kicked");
  // Ended comes after closing: the session refuses new frames from close() on, but counts as ended
  // once the writer has taken the close, behind the 256 frames queued before it.
  EXPECT_TRUE(session.ended()) << "the session ends with its close";
}

// A fan-out the encoder refuses is dropped; a reply becomes an ERROR that tells the requester why, so it
// never waits for an answer that cannot come.
TEST(Session, logs_a_frame_the_encoder_refuses_and_answers_a_refused_reply_with_an_error) {
  core::CallState bad_state;
  // The encoder takes states 1 to 6, so 9 makes a frame that can be built but not sent.
  bad_state.state = 9;
  struct Case {
    const char* name;
    core::Frame frame;
    std::string refusal;
  };
  const Case cases[] = {
      {"a value out of range", bad_state,
       "bad_frame: opcode 247 field 2 state must be 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy or "
       "6 unavailable, got 9"},
      {"a list past its entry count", core::Invites{std::vector<core::InviteEntry>(4097)},
       "bad_frame: opcode 218 field 1 is 4097 bytes, max 4096"},
      {"a blob past its size", core::IdentBackup{core::Bytes(65537)},
       "bad_frame: opcode 210 field 1 is 65537 bytes, max 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Session session(42, {"127.0.0.1", 1}, clock);
    log::Capture capture;
    EXPECT_FALSE(session.send(c.frame));
    EXPECT_EQ(session.queued(), 0u) << "a refused fan-out was queued";
    // Unlike the send above, a refused reply still returns false but leaves one ERROR with code 8
    // in the queue, its text ending in the encoder's own reason.
    EXPECT_FALSE(session.reply(c.frame));
    EXPECT_EQ(frames_of<core::Error>(drain(session)),
              (std::vector<core::Error>{{8, "the server could not send its answer to that request: " + c.refusal}}));
    auto records = capture.records();
    // One record comes from the send and one from the reply; both paths log the refusal.
    ASSERT_EQ(capture.count("refusing to send an invalid frame"), 2u);
    EXPECT_EQ(records.front().level, log::Level::error);
    EXPECT_EQ(records.front().field("session"), "42");
    EXPECT_EQ(records.front().field("error"), c.refusal);
  }
}

// The first chunk is sent before a viewer queue exists and lands in the outgoing queue, where it
// stays: attaching a queue moves nothing over. That is why the session still counts one item at
// the end, while the three later bytes are counted in the first viewer queue.
TEST(Session, sends_stream_bytes_to_its_viewer_queue_once_one_is_attached) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  EXPECT_TRUE(session.send_stream_bytes(viewer_bytes({0xa1, 0x00})));
  EXPECT_EQ(session.queued(), 1u) << "without a viewer queue the bytes go to the outgoing queue";
  auto [first, first_rx] = StreamQueue::with_limit(100);
  auto [second, second_rx] = StreamQueue::with_limit(100);
  session.set_stream_queue(first);
  session.set_stream_queue(second);
  EXPECT_EQ(session.stream_queue(), first) << "a second viewer queue replaced the first";
  EXPECT_TRUE(session.send_stream_bytes(viewer_bytes({1, 2, 3})));
  EXPECT_EQ(first->queued(), 3u);
  EXPECT_EQ(second->queued(), 0u);
  EXPECT_EQ(session.queued(), 1u);
}

TEST(Session, reports_a_nickname_only_when_it_says_something_new) {
  struct Case {
    std::optional<std::string> nickname;
    std::optional<std::string> expected;
  };
  // The display name is \"Ann\". A nickname is trimmed first, so \"  Ann  \" becomes the display
  // name and says nothing new, spaces alone become empty, and \"  Bo \" is reported as \"Bo\".
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"  Ann  ", std::nullopt}, {"   ", std::nullopt},
      {"  Bo ", "Bo"},              {"", std::nullopt},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    Session session(1, {"127.0.0.1", 1}, clock);
    session.with([&](SessionState& s) {
      s.user_id = 5;
      s.display_name = "Ann";
      s.x25519_key = Key32{1};
      s.ed25519_key = Key32{2};
      s.nickname = c.nickname;
    });
    auto m = session.member();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nickname, c.expected) << "nickname \"" << c.nickname.value_or("(absent)") << "\"";
  }
}

TEST(Session, has_no_member_entry_without_a_user_and_both_keys) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  // The user id and one key are set first and the other key later, so the first check shows that a
  // half-filled state gives no entry.
  session.with([](SessionState& s) {
    s.user_id = 5;
    s.x25519_key = Key32{1};
  });
  EXPECT_FALSE(session.member()) << "a member with only one key";
  session.with([](SessionState& s) {
    s.ed25519_key = Key32{2};
    s.voice_channel = 7;
    s.self_mute = false;
    // With the member's own mute off, the reported mute can come only from the server's.
    s.server_mute = true;
  });
  auto m = session.member();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 5u);
  EXPECT_EQ(m->channel, 7u);
  EXPECT_TRUE(m->mute) << "a server mute shows as mute";
  EXPECT_FALSE(m->deaf);
}

TEST(Session, grants_roles_and_admin_only_once_authenticated) {
  struct Case {
    Phase phase;
    bool expected;
  };
  const Case cases[] = {{Phase::New, false}, {Phase::Greeted, false}, {Phase::Authenticated, true}};
  FakeClock clock;
  for (const auto& c : cases) {
    Session session(1, {"127.0.0.1", 1}, clock);
    session.with([&](SessionState& s) {
      s.phase = c.phase;
      // Role 4 meets a demand for role 3, so has_role is no test for equality. Role and admin are
      // set in every phase, which leaves the phase alone to decide the answer.
      s.role = 4;
      s.admin = true;
    });
    EXPECT_EQ(session.has_role(3), c.expected) << "phase " << static_cast<int>(c.phase);
    EXPECT_EQ(session.is_admin(), c.expected) << "phase " << static_cast<int>(c.phase);
  }
}

TEST(Session, watches_every_stream_until_it_subscribes_explicitly) {
  FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  // Until explicit_subscriptions is set, the set of subscriptions is not consulted and any stream
  // counts as watched. Afterwards only the listed pair {3, 8} does, and {3, 9} is lost.
  session.with([](SessionState& s) {
    EXPECT_TRUE(s.watches_stream(3, 9));
    s.explicit_subscriptions = true;
    s.stream_subscriptions.insert({3, 8});
    EXPECT_FALSE(s.watches_stream(3, 9));
    EXPECT_TRUE(s.watches_stream(3, 8));
  });
}

TEST(Session, draws_its_own_nonce_and_salt_and_counts_connected_seconds) {
  FakeClock clock;
  Session a(1, {"127.0.0.1", 1}, clock);
  Session b(2, {"127.0.0.1", 2}, clock);
  auto na = a.with([](SessionState& s) { return std::make_pair(s.nonce, s.salt); });
  auto nb = b.with([](SessionState& s) { return std::make_pair(s.nonce, s.salt); });
  EXPECT_NE(na.first, nb.first);
  EXPECT_NE(na.second, nb.second);
  // 2999 ms are two whole seconds; the part of a second is cut off, not rounded up.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(a.connected_seconds(), 2u);
}

}  // namespace
}  // namespace harbek::server
