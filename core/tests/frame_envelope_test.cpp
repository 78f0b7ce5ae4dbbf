/*
 * Runs CBOR written as hex through Frame::decode and compares what comes out: a FrameError with
 * its kind, opcode, field and text, or a typed message read back with get. Encoding is checked the
 * other way, from a typed frame to its exact bytes. A frame is one CBOR map in which key 0 holds
 * the opcode and the other keys hold that message's fields. The last tests look at the opcode
 * table and the debug text without touching the wire. No test leaves state for another, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include "frame/frame.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::to_hex;

TEST(FrameEnvelope, EveryFailureHasItsText) {
  struct Case {
    const char* input;
    FrameError error;
    const char* text;  // nullptr: the parser's own description, not fixed
  };
  // The rows also fix precedence. An array followed by a stray ff is reported as not a map, not as
  // trailing bytes. A text key gives not_a_map, while a negative key (20 is -1) gives bad_cbor.
  // With no key 0 the error names opcode 0, and an opcode value of 0 is reported the same way. In
  // a1 00 19 01 2c the head 19 takes two bytes, 0x012c = 300.
  const Case cases[] = {
      {"", FrameError::bad_cbor(""), nullptr},
      {"a1 00 18 22 00", FrameError::trailing_bytes(1), "bad_frame: 1 bytes after the CBOR map"},
      {"82 00 18 22 ff", FrameError::not_a_map(), "bad_frame: top level value is not a CBOR map"},
      {"a2 00 18 22 61 6b 01", FrameError::not_a_map(), "bad_frame: top level value is not a CBOR map"},
      {"a2 00 18 22 20 01", FrameError::bad_cbor("map key is not an unsigned integer"),
       "bad_frame: unparseable CBOR (map key is not an unsigned integer)"},
      {"a1 01 05", FrameError::missing_field(0, 0), "bad_frame: opcode 0 is missing field 0"},
      {"a1 00 00", FrameError::missing_field(0, 0), "bad_frame: opcode 0 is missing field 0"},
      {"a1 00 61 78", FrameError::wrong_type(0, 0, "uint"), "bad_frame: opcode 0 field 0 is not uint"},
      {"a1 00 04", FrameError::unknown_opcode(4), "bad_frame: unknown opcode 4"},
      {"a1 00 19 01 2c", FrameError::unknown_opcode(300), "bad_frame: unknown opcode 300"},
      {"a1 00 18 21", FrameError::missing_field(33, 1), "bad_frame: opcode 33 is missing field 1"},
      {"a2 00 18 21 01 20", FrameError::wrong_type(33, 1, "uint"), "bad_frame: opcode 33 field 1 is not uint"},
      {"a2 00 18 21 01 f9 3c 00", FrameError::wrong_type(33, 1, "uint"), nullptr},
      {"a2 00 18 21 01 c1 05", FrameError::wrong_type(33, 1, "uint"), nullptr},
      {"a3 00 18 89 01 01 02 f6", FrameError::wrong_type(137, 2, "text"), nullptr},
      // IDENT_SET: a 31-byte and a 33-byte public key, and a text where bytes belong.
      {"a3 00 12 01 61 61 02 58 1f 00000000000000000000000000000000000000000000000000000000000000",
       FrameError::invalid_length(18, 2, 32, 31), "bad_frame: opcode 18 field 2 is 31 bytes, expected 32"},
      {"a3 00 12 01 61 61 02 58 21 000000000000000000000000000000000000000000000000000000000000000000",
       FrameError::too_large(18, 2, 32, 33), "bad_frame: opcode 18 field 2 is 33 bytes, max 32"},
      // ROLE_REORDER with 65 role ids: a count, and the text says bytes all the same, as clients compare it.
      {"a2 00 18 67 01 98 41 00*65", FrameError::too_large(103, 1, 64, 65),
       "bad_frame: opcode 103 field 1 is 65 bytes, max 64"},
      {"a3 00 12 01 61 61 02 78 20 6161616161616161616161616161616161616161616161616161616161616161",
       FrameError::wrong_type(18, 2, "bytes"), nullptr},
      // WELCOME with proto 2 is refused before its missing keys are noticed.
      {"a2 00 18 80 03 02", FrameError::invalid(128, 3, "proto 2 is not 1"),
       "bad_frame: opcode 128 field 3 proto 2 is not 1"},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.input));
    // decode has to fail before r.error() may be read; ASSERT ends the whole test at the first row
    // that decodes.
    ASSERT_FALSE(r) << c.input;
    // Taken by the empty input row: the parser's wording is not fixed there, so nothing beyond the
    // kind is compared.
    if (c.error.kind == FrameError::Kind::BadCbor && c.error.text.empty()) {
      EXPECT_EQ(r.error().kind, FrameError::Kind::BadCbor) << c.input;
    } else if (c.text == nullptr) {
      // Rows without a text compare kind and position but not the expected type name, so a changed
      // type name would pass here.
      EXPECT_EQ(r.error().kind, c.error.kind) << c.input;
      EXPECT_EQ(r.error().opcode, c.error.opcode) << c.input;
      EXPECT_EQ(r.error().field, c.error.field) << c.input;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.input << ": " << r.error().to_string();
    }
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text) << c.input;
    }
  }
}

TEST(FrameEnvelope, EncodesKeyZeroFirstThenAscendingKeys) {
  auto roster = Frame(RosterReq{}).encode();
  ASSERT_TRUE(roster);
  // 0x22 is 34, above 23, so CBOR needs the 18 prefix byte; a message without fields is a map of
  // one pair.
  EXPECT_EQ(to_hex(*roster), "a1 00 18 22");
  auto ping = Frame(Ping{5}).encode();
  ASSERT_TRUE(ping);
  EXPECT_EQ(to_hex(*ping), "a2 00 18 21 01 05");
  for (const auto& bytes : {*roster, *ping}) {
    auto back = Frame::decode(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back->encode(), bytes);
  }
}

TEST(FrameEnvelope, MapRulesForKeys) {
  // Key 0 twice: the last occurrence gives the opcode.
  auto pong = Frame::decode(hex("a4 00 18 21 00 18 87 01 07 02 08"));
  // The first key 0 says 0x21 (33, Ping) and the second 0x87 (135, Pong), so keys 1 and 2 are read
  // as the fields of Pong.
  ASSERT_TRUE(pong) << pong.error().to_string();
  ASSERT_TRUE(pong->is<Pong>());
  EXPECT_EQ(*pong->get<Pong>(), (Pong{7, 8}));
  // A repeated field: the first wins even when the second has the wrong type; unknown keys are ignored.
  auto ping = Frame::decode(hex("a4 00 18 21 01 05 01 61 78 18 63 f6"));
  ASSERT_TRUE(ping) << ping.error().to_string();
  EXPECT_EQ(ping->get<Ping>()->nonce, 5u);
  // A frame without fields ignores every key but 0.
  auto roster = Frame::decode(hex("a2 00 18 22 01 f6"));
  ASSERT_TRUE(roster) << roster.error().to_string();
  EXPECT_TRUE(roster->is<RosterReq>());
}

// d8 40 is the head of tag 64, here around the 32 bytes of key 2, while key 3 carries its bytes
// untagged. Not every tag is looked through: c1 05, tag 1 around a uint, is refused as wrong_type
// in the failure table.
TEST(FrameEnvelope, Tag64AroundBytesReadsAsBytes) {
  auto ident = Frame::decode(hex("a4 00 12 01 61 61 02 d8 40 58 20 "
                                 "0101010101010101010101010101010101010101010101010101010101010101 "
                                 "03 58 20 0202020202020202020202020202020202020202020202020202020202020202"));
  ASSERT_TRUE(ident) << ident.error().to_string();
  EXPECT_EQ(ident->get<IdentSet>()->pubkey[0], 1);
  EXPECT_FALSE(ident->get<IdentSet>()->proof);
}

// The two bytes put in first would expose a partial write as well as a cleared buffer.
TEST(FrameEnvelope, EncodeFailureLeavesTheBufferAsItWas) {
  std::vector<std::uint8_t> out = {0xde, 0xad};
  Hello hello{1, std::string(65, 'x'), "1.0"};
  auto st = Frame(hello).encode_into(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), FrameError::too_large(1, 2, 64, 65));
  EXPECT_EQ(to_hex(out), "de ad");
}

TEST(Opcode, FromU64NamesTheAssignedNumbers) {
  std::size_t count = 0;
  // The loop must reach the highest assigned number: an opcode above 300 would be missed and count
  // would fall short of kOpcodeCount.
  for (std::uint64_t n = 0; n <= 300; ++n) {
    if (auto op = Opcode::from_u64(n)) {
      ++count;
      EXPECT_EQ(op->number(), n);
      EXPECT_FALSE(op->name().empty());
    }
  }
  EXPECT_EQ(count, kOpcodeCount);
  for (std::uint64_t n : {0u, 4u, 15u, 72u, 75u, 93u, 99u, 108u, 127u, 146u, 150u, 199u, 244u, 252u}) {
    EXPECT_FALSE(Opcode::from_u64(n)) << n;
  }
  // Numbers 136 and 31 share a base name; the suffix on 136 is what keeps the two apart in text.
  EXPECT_EQ(Opcode::from_u64(136)->name(), "RTC_SIGNAL(server)");
  EXPECT_EQ(Opcode::from_u64(31)->name(), "RTC_SIGNAL");
  EXPECT_EQ(Opcode::from_u64(19)->direction(), Direction::both);
  EXPECT_EQ(Opcode::from_u64(129)->direction(), Direction::server);
}

// A message without fields prints as its bare name, and a present optional prints inside Some with
// its text quoted.
TEST(FrameDebug, NamesTheVariantAndItsFieldsInOrder) {
  EXPECT_EQ(Frame(Ping{5}).debug(), "Ping { nonce: 5 }");
  EXPECT_EQ(Frame(RosterReq{}).debug(), "RosterReq");
  EXPECT_EQ(Frame(Error{8, std::string("no")}).debug(), "Error { code: 8, detail: Some(\"no\") }");
}

}  // namespace
}  // namespace harbek::core
