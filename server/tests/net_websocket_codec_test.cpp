/*
 * Checks the server's WebSocket codec in both directions: a Reader turning client bytes into
 * messages or a refusal, and the writer's frame heads and close payloads. Most reader tests
 * describe frames as data, encode them with wire() and pass the bytes through read_all(), which
 * feeds them in pieces and drains the reader after each one. The same bytes are fed in several
 * piece sizes, so a result that depends on where a read happens to end is caught. The last test
 * joins the halves by reading back what the writer produced.
 */
#include "net/websocket_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ws_test_client.h"

namespace harbek::server::http::ws {
namespace {

using testing_support::bytes_of;
using testing_support::ClientFrame;
using testing_support::encode_client_frame;
using testing_support::kWsBinary;
using testing_support::kWsClose;
using testing_support::kWsContinuation;
using testing_support::kWsFin;
using testing_support::kWsPing;
using testing_support::kWsPong;
using testing_support::kWsText;

// What one message from the reader should look like. `length` is separate from the payload's size
// because a reader may keep fewer bytes than arrived.
struct Expected {
  Message::Kind kind = Message::Kind::binary;
  std::vector<std::uint8_t> payload;
  std::size_t length = 0;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

Expected data(Message::Kind kind, std::string_view text) {
  return {kind, bytes_of(text), text.size(), std::nullopt, {}};
}

// Joins the encoded frames with nothing between them, as they would follow one another in a TCP
// stream.
std::vector<std::uint8_t> wire(const std::vector<ClientFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) {
    auto bytes = encode_client_frame(f);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Messages read before a refusal are kept beside the error, so a test can check both.
struct Outcome {
  std::vector<Message> messages;
  std::optional<std::string> error;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once), taking every message as soon as it is there.
Outcome read_all(const std::vector<std::uint8_t>& bytes, std::size_t step, Limits limits = {}) {
  Reader reader(limits);
  Outcome out;
  // At least 1 even for empty input, so the stride is never zero.
  const std::size_t piece = step == 0 ? std::max<std::size_t>(bytes.size(), 1) : step;
  for (std::size_t at = 0; at < bytes.size() && !out.error; at += piece) {
    // The last piece may be shorter: an 11-byte frame fed 7 at a time arrives as 7 and then 4
    // bytes.
    reader.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    // One piece can complete several messages, so the reader is drained before more is fed. next()
    // has three outcomes: an error, success holding nothing when more bytes are needed, and
    // success holding a message.
    while (true) {
      auto next = reader.next();
      if (!next) {
        out.error = next.error().message();
        break;
      }
      if (!*next) {
        break;
      }
      out.messages.push_back(std::move(**next));
    }
  }
  return out;
}

// With an error set, `messages` lists what must still come out before the refusal; without one,
// the whole input must be accepted.
struct ReadCase {
  std::string name;
  std::vector<ClientFrame> frames;
  std::vector<Expected> messages;
  // Part of the error text, when the bytes must be refused after `messages`.
  std::optional<std::string> error;
};

TEST(WebSocketReader, reads_client_frames_whatever_the_chunking) {
  // 70000 is past 65535, the most a 16-bit length can express, so this payload needs the 64-bit
  // form.
  const std::vector<std::uint8_t> big(70000, 0x5a);
  // A close message keeps its status bytes in the payload as well as decoding them: 0x03 0xe8 is
  // 1000, and 0x03 0xed is the refused 1005. Invalid UTF-8 is refused in a close reason but passed
  // through in a text message. A ping between fragments comes out ahead of the message it
  // interrupts, because that message is not complete yet.
  const std::vector<ReadCase> cases = {
      {"a masked binary message", {{kWsFin | kWsBinary, bytes_of("hello")}}, {data(Message::Kind::binary, "hello")}, {}},
      {"a text message", {{kWsFin | kWsText, bytes_of("h\xc3\xa9")}}, {data(Message::Kind::text, "h\xc3\xa9")}, {}},
      {"an empty message", {{kWsFin | kWsBinary, {}}}, {data(Message::Kind::binary, "")}, {}},
      {"a 16-bit length", {{kWsFin | kWsBinary, std::vector<std::uint8_t>(300, 7)}},
       {{Message::Kind::binary, std::vector<std::uint8_t>(300, 7), 300}}, {}},
      {"a 64-bit length", {{kWsFin | kWsBinary, big}}, {{Message::Kind::binary, big, big.size()}}, {}},
      {"fragments in order",
       {{kWsBinary, bytes_of("ab")}, {kWsContinuation, bytes_of("cd")}, {kWsFin | kWsContinuation, bytes_of("e")}},
       {data(Message::Kind::binary, "abcde")}, {}},
      {"control frames between fragments",
       {{kWsText, bytes_of("ab")}, {kWsFin | kWsPing, bytes_of("p")}, {kWsFin | kWsContinuation, bytes_of("c")}},
       {data(Message::Kind::ping, "p"), data(Message::Kind::text, "abc")}, {}},
      {"a pong", {{kWsFin | kWsPong, bytes_of("x")}}, {data(Message::Kind::pong, "x")}, {}},
      {"a close without status", {{kWsFin | kWsClose, {}}}, {{Message::Kind::close, {}, 0, std::nullopt, ""}}, {}},
      {"a close with status and reason",
       {{kWsFin | kWsClose, {0x03, 0xe8, 'b', 'y', 'e'}}},
       {{Message::Kind::close, {0x03, 0xe8, 'b', 'y', 'e'}, 5, 1000, "bye"}}, {}},
      {"several messages in one read",
       {{kWsFin | kWsBinary, bytes_of("one")}, {kWsFin | kWsPing, {}}, {kWsFin | kWsBinary, bytes_of("two")}},
       {data(Message::Kind::binary, "one"), data(Message::Kind::ping, ""), data(Message::Kind::binary, "two")}, {}},
      {"an unmasked frame", {{kWsFin | kWsBinary, bytes_of("x"), false}}, {}, "unmasked"},
      {"a reserved bit", {{kWsFin | 0x40 | kWsBinary, bytes_of("x")}}, {}, "reserved bits"},
      {"an unknown opcode", {{kWsFin | 0x3, bytes_of("x")}}, {}, "unknown opcode 3"},
      {"an unknown control opcode", {{kWsFin | 0xB, {}}}, {}, "unknown opcode 11"},
      {"a fragmented ping", {{kWsPing, bytes_of("x")}}, {}, "fragmented control"},
      {"a ping over 125 bytes", {{kWsFin | kWsPing, std::vector<std::uint8_t>(126, 1)}}, {}, "over 125"},
      {"a close over 125 bytes", {{kWsFin | kWsClose, std::vector<std::uint8_t>(200, 'a')}}, {}, "over 125"},
      {"a continuation with no message", {{kWsFin | kWsContinuation, bytes_of("x")}}, {}, "continuation"},
      {"a new message inside a fragmented one",
       {{kWsBinary, bytes_of("a")}, {kWsFin | kWsBinary, bytes_of("b")}}, {}, "before the last one ended"},
      {"a one-byte close payload", {{kWsFin | kWsClose, {0x03}}}, {}, "one-byte"},
      {"a close with a reserved status", {{kWsFin | kWsClose, {0x03, 0xed}}}, {}, "invalid status 1005"},
      {"a close reason that is not utf-8", {{kWsFin | kWsClose, {0x03, 0xe8, 0xff}}}, {}, "not utf-8"},
      {"a text message that is not utf-8, taken as bytes", {{kWsFin | kWsText, {0xa1, 0x00}}},
       {{Message::Kind::text, {0xa1, 0x00}, 2}}, {}},
      {"a long length form for a short payload", {{kWsFin | kWsBinary, bytes_of("x"), true, {1, 2, 3, 4}, 2}}, {},
       "shortest form"},
      {"a message before a violation", {{kWsFin | kWsBinary, bytes_of("ok")}, {kWsFin | 0x20 | kWsBinary, {}}},
       {data(Message::Kind::binary, "ok")}, "reserved bits"},
  };
  for (const auto& c : cases) {
    const auto bytes = wire(c.frames);
    // One byte at a time puts a break at every position inside the head, mask and payload. Seven
    // at a time splits the masked "hello" frame after its 2-byte head, 4-byte mask and first
    // payload byte.
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", fed " + (step == 0 ? std::string("at once") : std::to_string(step) + " at a time"));
      const Outcome got = read_all(bytes, step);
      // Stops here on a mismatch, because the loop below indexes `got.messages` by the expected
      // count.
      ASSERT_EQ(got.messages.size(), c.messages.size()) << "messages read";
      for (std::size_t i = 0; i < c.messages.size(); ++i) {
        const Message& m = got.messages[i];
        const Expected& want = c.messages[i];
        EXPECT_EQ(m.kind, want.kind) << "kind of message " << i;
        EXPECT_EQ(m.payload, want.payload) << "payload of message " << i;
        EXPECT_EQ(m.length, want.length) << "length of message " << i;
        EXPECT_EQ(m.close_code, want.close_code) << "close status of message " << i;
        EXPECT_EQ(m.close_reason, want.close_reason) << "close reason of message " << i;
      }
      if (c.error) {
        ASSERT_TRUE(got.error) << "the bytes were accepted";
        EXPECT_NE(got.error->find(*c.error), std::string::npos) << "error was: " << *got.error;
      } else {
        EXPECT_FALSE(got.error) << "refused with: " << got.error.value_or("");
      }
    }
  }
}

TEST(WebSocketReader, refuses_frames_and_messages_over_the_limits_from_the_head_alone) {
  // The frame limit is below the message limit, so a message can break the second without any
  // frame breaking the first.
  const Limits small{.max_message = 100, .max_frame = 60, .max_kept = 100};
  struct LimitCase {
    std::string name;
    std::vector<ClientFrame> frames;
    std::string error;
  };
  // The last field of a frame is the length its head claims, whatever payload follows. A claim of
  // 61 breaks the frame limit of 60. A claim of 41 is a legal frame, but after a 60-byte fragment
  // it makes 101 and breaks the message limit of 100.
  const std::vector<LimitCase> cases = {
      // Only the head is sent: the refusal must not wait for a payload that would be buffered.
      {"a frame over the frame limit", {{kWsFin | kWsBinary, {}, true, {1, 2, 3, 4}, 0, 61}}, "frame over"},
      {"fragments over the message limit",
       {{kWsBinary, std::vector<std::uint8_t>(60, 1)}, {kWsFin | kWsContinuation, {}, true, {1, 2, 3, 4}, 0, 41}},
       "message over"},
      {"a 64-bit length with the top bit set",
       {{kWsFin | kWsBinary, {}, true, {1, 2, 3, 4}, 8, 0x8000000000000000ULL}}, "frame over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = read_all(wire(c.frames), 0, small);
    ASSERT_TRUE(got.error) << "accepted";
    EXPECT_NE(got.error->find(c.error), std::string::npos) << "error was: " << *got.error;
  }
  // Both limits are inclusive: the first fragment is exactly the 60-byte frame limit, and 60 + 40
  // is exactly the 100-byte message limit.
  const Outcome at_limit =
      read_all(wire({{kWsBinary, std::vector<std::uint8_t>(60, 1)}, {kWsFin | kWsContinuation, std::vector<std::uint8_t>(40, 2)}}),
               0, small);
  EXPECT_FALSE(at_limit.error) << "a message of exactly the limit was refused: " << at_limit.error.value_or("");
  EXPECT_EQ(at_limit.messages.size(), 1u);
}

TEST(WebSocketReader, keeps_only_max_kept_bytes_and_reports_the_real_length) {
  const Limits limits{.max_kept = 10};
  std::vector<std::uint8_t> payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The values repeat every 256 bytes, but the first ten are 0 to 9, so keeping any other ten
    // from near the start would show.
    payload[i] = static_cast<std::uint8_t>(i);
  }
  // The long message is cut into two fragments of 500 with a ping between them, so the count of
  // kept bytes has to survive both a fragment boundary and a control frame. The short message
  // after it shows that the discarded bytes were still consumed.
  const auto bytes = wire({{kWsBinary, {payload.begin(), payload.begin() + 500}},
                           {kWsFin | kWsPing, bytes_of("mid")},
                           {kWsFin | kWsContinuation, {payload.begin() + 500, payload.end()}},
                           {kWsFin | kWsBinary, bytes_of("next")}});
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{333}}) {
    SCOPED_TRACE("fed " + std::to_string(step) + " at a time");
    Reader reader(limits);
    std::vector<Message> got;
    std::size_t most_buffered = 0;
    const std::size_t piece = step == 0 ? bytes.size() : step;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      // An error ends this loop as well; it would then show as a wrong message count below.
      while (auto next = reader.next()) {
        if (!*next) {
          break;
        }
        got.push_back(std::move(**next));
      }
      // Measured after draining, so it covers only what the reader still holds while waiting for
      // more bytes.
      most_buffered = std::max(most_buffered, reader.buffered());
    }
    ASSERT_EQ(got.size(), 3u);
    // The ping comes first although the long message began before it, since that message ends only
    // with its second fragment.
    EXPECT_EQ(got[0].kind, Message::Kind::ping);
    EXPECT_EQ(got[1].payload, std::vector<std::uint8_t>(payload.begin(), payload.begin() + 10)) << "kept bytes";
    EXPECT_EQ(got[1].length, 1000u) << "the real length was lost";
    EXPECT_EQ(got[2].payload, bytes_of("next")) << "the message after a cut one";
    // 14 is the longest head a client frame can have: 2 fixed bytes, 8 of extended length and 4 of
    // mask.
    EXPECT_LE(most_buffered, 14u + 10u) << "more than a frame head and the kept bytes stayed buffered";
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// After a violation the reader can no longer trust where the next frame starts, so even a
// well-formed frame fed later must be refused. A false result here means an error; a reader merely
// short of bytes would return success holding nothing.
TEST(WebSocketReader, stays_failed_after_a_violation) {
  Reader reader;
  reader.feed(encode_client_frame({kWsFin | kWsBinary, bytes_of("x"), false}));
  EXPECT_FALSE(reader.next());
  reader.feed(encode_client_frame({kWsFin | kWsBinary, bytes_of("y")}));
  EXPECT_FALSE(reader.next()) << "a failed reader read on";
}

TEST(WebSocketWriter, frame_heads_use_the_shortest_length_form) {
  struct HeadCase {
    Opcode opcode;
    std::size_t length;
    std::vector<std::uint8_t> head;
  };
  // The first byte is the final-fragment bit 0x80 plus the opcode, so binary gives 0x82. The
  // lengths sit on either side of each change of form: 125 fits in the second byte, 126 to 65535
  // take two more bytes, and 65536 takes eight, highest byte first.
  const std::vector<HeadCase> cases = {
      {Opcode::binary, 0, {0x82, 0}},
      {Opcode::binary, 125, {0x82, 125}},
      {Opcode::binary, 126, {0x82, 126, 0, 126}},
      {Opcode::pong, 65535, {0x8A, 126, 0xff, 0xff}},
      {Opcode::binary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {Opcode::close, 2, {0x88, 2}},
  };
  for (const auto& c : cases) {
    const FrameHead head = frame_head(c.opcode, c.length);
    EXPECT_EQ(std::vector<std::uint8_t>(head.view().begin(), head.view().end()), c.head) << "length " << c.length;
  }
}

TEST(WebSocketWriter, close_payload_cuts_the_reason_at_a_character_boundary) {
  struct CloseCase {
    std::string name;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::vector<std::uint8_t> want_prefix;
    std::size_t want_size;
  };
  // 61 two-byte characters are 122 bytes; one more does not fit in 123 and must not be cut in half.
  std::string accented;
  for (int i = 0; i < 62; ++i) {
    accented += "\xc3\xa9";
  }
  // A control frame carries at most 125 bytes, and the status takes 2, leaving 123 for the reason.
  // Without a status there is nowhere to put a reason, so it is dropped and the payload is empty.
  // The status 4000 is 0x0f 0xa0, and with the 6 letters of "kicked" that makes 8 bytes.
  const std::vector<CloseCase> cases = {
      {"no status", std::nullopt, "ignored", {}, 0},
      {"a status alone", 1000, "", {0x03, 0xe8}, 2},
      {"a short reason", 4000, "kicked", {0x0f, 0xa0, 'k'}, 8},
      {"an ascii reason over 123 bytes", 1000, std::string(200, 'a'), {0x03, 0xe8, 'a'}, 125},
      {"a reason cut inside a character", 1000, accented, {0x03, 0xe8, 0xc3, 0xa9}, 2 + 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = close_payload(c.code, c.reason);
    // Checked first because the comparison below reads as many payload bytes as the prefix has.
    ASSERT_EQ(payload.size(), c.want_size);
    EXPECT_TRUE(std::equal(c.want_prefix.begin(), c.want_prefix.end(), payload.begin()));
    // Payloads with a reason are read back: a character cut in half would be refused as invalid
    // UTF-8.
    if (payload.size() > 2) {
      // What a reader accepts is what the writer sends.
      const Outcome back = read_all(encode_client_frame({kWsFin | kWsClose, payload}), 0);
      EXPECT_FALSE(back.error) << back.error.value_or("");
    }
  }
}

}  // namespace
}  // namespace harbek::server::http::ws
