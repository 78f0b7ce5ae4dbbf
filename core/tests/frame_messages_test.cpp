/*
 * Registers sample wire maps and oversized frames with the shared catalogue, then tests the chat,
 * history, direct message and attachment frames in both directions. Tables pair a hex map or a
 * typed frame with the exact FrameError or message it must give. They cover size limits, the order
 * in which fields are read, optional and repeated keys, and arrays of nested messages. id16 and
 * message build the values, and expect_refused carries the decode failures. The tests keep no
 * common state; the catalogue is filled before any of them runs.
 */
#include <gtest/gtest.h>

#include "frame_catalogue.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::to_hex;

// One repeated byte makes an id that is easy to write in hex: id16(5) is 05*16 on the wire.
Bytes16 id16(std::uint8_t b) {
  Bytes16 out;
  out.fill(b);
  return out;
}

// Builds a message that encodes as it stands, with ct_size zero bytes as ciphertext. Members not
// set here keep their defaults: the signature goes out as 64 zero bytes, key 7 as 0, and the
// optional keys are left out. Passing 8193 or more gives a message that fails on ct alone.
MsgFields message(std::size_t ct_size = 0) {
  return MsgFields{.channel = 1, .msg_id = id16(0), .sender = 2, .ct = Bytes(ct_size), .sent_at = 3};
}

// The map fails to decode with exactly `error`.
void expect_refused(const std::string& map, const FrameError& error) {
  auto r = Frame::decode(hex(map));
  // ASSERT returns from this helper only, so a calling loop still goes on to its next row.
  ASSERT_FALSE(r) << map.substr(0, 80);
  EXPECT_EQ(r.error(), error) << map.substr(0, 80) << ": " << r.error().to_string();
}

// The initializer makes the call during static initialization, before main starts the tests. In
// the first list the number must equal the opcode under key 0, as 222 does with 18 de, and the map
// head must count key 0 too: a4 is the opcode plus three fields. In the hex shorthand 00*16 means
// sixteen zero bytes, so 50 00*16 is a byte string of length 16. The second list holds lambdas, so
// its oversized frames are built only when called.
const bool messages_registered = test::register_catalogue(
    {
        {16, "a7 00 10 01 01 02 50 00*16 03 40 04 58 40 00*64 05 02 06 00"},
        {17, "a4 00 11 01 01 02 00 03 18 32"},
        {19, "a2 00 13 01 01"},
        {41, "a2 00 18 29 01 02"},
        {42, "a2 00 18 2a 01 03"},
        {43, "a1 00 18 2b"},
        {56, "a4 00 18 38 01 58 20 00*32 02 63 68 3a 31 03 18 3c"},
        {57, "a6 00 18 39 01 01 02 50 00*16 03 40 04 58 40 00*64 05 07"},
        {58, "a3 00 18 3a 01 01 02 50 00*16"},
        {83, "a4 00 18 53 01 01 02 50 00*16 03 f4"},
        {84, "a2 00 18 54 01 01"},
        {131, "a8 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00"},
        {138, "a4 00 18 8a 01 01 02 80 03 f4"},
        {139, "a7 00 18 8b 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 09"},
        {140, "a5 00 18 8c 01 01 02 50 00*16 03 02 04 09"},
        {222, "a4 00 18 de 01 01 02 02 03 80"},
        {228, "a9 00 18 e4 01 01 02 50 00*16 03 58 20 00*32 04 40 05 58 40 00*64 06 05 07 00 09 58 20 00*32"},
        {229, "a3 00 18 e5 01 50 00*16 02 01"},
        {230, "a4 00 18 e6 01 01 02 0a 03 58 20 00*32"},
        {231, "a3 00 18 e7 01 50 00*16 02 00"},
        {232, "a4 00 18 e8 01 50 00*16 02 00 03 40"},
        {233, "a2 00 18 e9 01 50 00*16"},
        {234, "a3 00 18 ea 01 50 00*16 02 58 20 00*32"},
        {235, "a3 00 18 eb 01 50 00*16 02 00"},
        {236, "a4 00 18 ec 01 50 00*16 02 06 03 60"},
        {248, "a3 00 18 f8 01 01 02 80"},
    },
    {
        {"MSG_SEND route over 255", [] { return Frame(MsgSend{.route = std::string(256, 'r')}); },
         FrameError::too_large(16, 8, 255, 256)},
        {"MSG_SEND relay_ct over 8192", [] { return Frame(MsgSend{.relay_ct = Bytes(8193)}); },
         FrameError::too_large(16, 9, 8192, 8193)},
        {"MSG_SEND five attachment ids",
         [] { return Frame(MsgSend{.attach_ids = std::vector<Bytes16>(5, id16(7))}); },
         FrameError::too_large(16, 11, 4, 5)},
        {"HISTORY 201 messages", [] { return Frame(History{.messages = std::vector<MsgFields>(201)}); },
         FrameError::too_large(138, 2, 200, 201)},
        {"ROUTE_GRANT peer_server over 255", [] { return Frame(RouteGrant{.peer_server = std::string(256, 'h')}); },
         FrameError::too_large(56, 2, 255, 256)},
        {"ATTACH_FAIL detail over 200", [] { return Frame(AttachFail{.detail = std::string(201, 'd')}); },
         FrameError::too_large(236, 3, 200, 201)},
    });

// Each limit holds on both sides: the frame over it does not encode, and its bytes do not decode.
TEST(MessageFrames, SizeChecksOnBothSides) {
  struct Case {
    Frame over;
    std::string over_hex;
    FrameError error;
  };
  // The length heads spell the first value over each limit: 59 20 01 is 0x2001 = 8193 bytes, 5a 00
  // 01 00 01 is 65537, 98 c9 is an array of 201 and 98 41 one of 65. A head must agree with the
  // repeat count after it, or the map would fail as CBOR before the limit is tested. The limit of
  // HISTORY_REQ is a value and not a length, so 201 gives invalid instead of too_large.
  const Case cases[] = {
      {MsgSend{.ct = Bytes(8193)},
       "a7 00 10 01 01 02 50 00*16 03 59 20 01 00*8193 04 58 40 00*64 05 02 06 00",
       FrameError::too_large(16, 3, 8192, 8193)},
      {MsgEdit{.ct = Bytes(8193)}, "a6 00 18 39 01 01 02 50 00*16 03 59 20 01 00*8193 04 58 40 00*64 05 07",
       FrameError::too_large(57, 3, 8192, 8193)},
      {MsgEdited{.ct = Bytes(8193)},
       "a7 00 18 8b 01 01 02 50 00*16 03 02 04 59 20 01 00*8193 05 58 40 00*64 06 09",
       FrameError::too_large(139, 4, 8192, 8193)},
      {DmRelay{.ct = Bytes(8193)},
       "a9 00 18 e4 01 01 02 50 00*16 03 58 20 00*32 04 59 20 01 00*8193 05 58 40 00*64 06 05 07 00 09 58 20 00*32",
       FrameError::too_large(228, 4, 8192, 8193)},
      {Msg{message(8193)}, "a8 00 18 83 01 01 02 50 00*16 03 02 04 59 20 01 00*8193 05 58 40 00*64 06 03 07 00",
       FrameError::too_large(131, 4, 8192, 8193)},
      {AttachChunk{.data = Bytes(65537)}, "a4 00 18 e8 01 50 00*16 02 00 03 5a 00 01 00 01 00*65537",
       FrameError::too_large(232, 3, 65536, 65537)},
      {HistoryReq{.limit = 201}, "a4 00 11 01 01 02 00 03 18 c9",
       FrameError::invalid(17, 3, "201 exceeds the 200 message limit")},
      // Counts are tested before any element is read: the elements here are not even maps or ids.
      {Pins{.messages = std::vector<MsgFields>(201)}, "a3 00 18 f8 01 01 02 98 c9 f6*201",
       FrameError::too_large(248, 2, 200, 201)},
      {DmState{.members = std::vector<std::uint64_t>(65, 1)}, "a4 00 18 de 01 01 02 02 03 98 41 60*65",
       FrameError::too_large(222, 3, 64, 65)},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the debug text covers the fields, and these hold thousands of
    // bytes.
    SCOPED_TRACE(c.over.debug().substr(0, 40));
    auto encoded = c.over.encode();
    ASSERT_FALSE(encoded);
    // The same expected error serves both directions, so encoder and decoder have to agree on
    // opcode, field, limit and actual size.
    EXPECT_EQ(encoded.error(), c.error) << encoded.error().to_string();
    auto decoded = Frame::decode(hex(c.over_hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error) << decoded.error().to_string();
  }
}

TEST(MessageFrames, ValuesAtTheirLimitsRoundTrip) {
  // The zero values matter as much as the large ones: first_idx 0 and the all-zero thread and
  // thread_peer are present optionals, and must come back present instead of being taken for
  // absent.
  const Frame frames[] = {
      MsgSend{.ct = Bytes(8192, 1), .attach_ids = std::vector<Bytes16>(4, id16(9))},
      MsgEdit{.ct = Bytes(8192, 2)},
      MsgEdited{.ct = Bytes(8192, 3)},
      DmRelay{.ct = Bytes(8192, 4), .reply_to = id16(5)},
      Msg{message(8192)},
      AttachChunk{.data = Bytes(65536, 6)},
      HistoryReq{.limit = 200},
      Pins{.channel = 3, .messages = std::vector<MsgFields>(200, message(1))},
      History{.messages = std::vector<MsgFields>(200, message()), .more = true, .first_idx = 0},
      DmState{.members = std::vector<std::uint64_t>(64, 9), .thread = Bytes32{}, .thread_peer = Bytes32{}},
      RouteGrant{.peer_server = std::string(255, 'h')},
      AttachFail{.detail = std::string(200, 'd')},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.debug().substr(0, 40));
    auto bytes = f.encode();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    // Compares whole frames, so a field dropped by either direction shows up even when both calls
    // succeed.
    EXPECT_EQ(*back, f);
  }
}

// MSG_SEND reads channel, ciphertext and kind before the other keys; HISTORY_REQ reads and checks its limit first.
TEST(MessageFrames, ReadOrderDecidesWhichFaultIsReported) {
  struct Case {
    const char* what;
    const char* map;
    FrameError error;
  };
  // Most rows hold two faults and expect the one met first. A 15-byte msg_id (4f) with no kind
  // reports key 6, since kind is read before msg_id; once kind is there, the same msg_id is
  // reported ahead of the text under key 4. For HISTORY_REQ, 19 01 f4 is 500, and that limit is
  // refused before the missing channel is noticed. Reordering the reads in the decoder changes
  // these results.
  const Case cases[] = {
      {"no ct and no msg_id", "a5 00 10 01 01 04 58 40 00*64 05 02 06 00", FrameError::missing_field(16, 3)},
      {"oversized ct and no msg_id", "a6 00 10 01 01 03 59 20 01 00*8193 04 58 40 00*64 05 02 06 00",
       FrameError::too_large(16, 3, 8192, 8193)},
      {"short msg_id and no kind", "a6 00 10 01 01 02 4f 00*15 03 40 04 58 40 00*64 05 02",
       FrameError::missing_field(16, 6)},
      {"short msg_id and a text sig", "a7 00 10 01 01 02 4f 00*15 03 40 04 61 73 05 02 06 00",
       FrameError::invalid_length(16, 2, 16, 15)},
      {"kind of the wrong type and no sig", "a6 00 10 01 01 02 50 00*16 03 40 05 02 06 61 6b",
       FrameError::wrong_type(16, 6, "uint")},
      {"limit 500 and no channel", "a3 00 11 02 00 03 19 01 f4",
       FrameError::invalid(17, 3, "500 exceeds the 200 message limit")},
      {"limit as text and no channel", "a3 00 11 02 00 03 61 31", FrameError::wrong_type(17, 3, "uint")},
      {"no limit and no channel", "a2 00 11 02 00", FrameError::missing_field(17, 3)},
  };
  for (const auto& c : cases) {
    // The helper reports its own source line for all rows, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.what);
    expect_refused(c.map, c.error);
  }
}

// Only a shorter byte string reads as absent. A longer one is too_large, and a text or a null is
// wrong_type, so the leniency covers length and not type.
TEST(MessageFrames, RelaySignatureOfAnotherLengthReadsAsAbsent) {
  // The head a8 announces eight pairs but the string ends after key 0a (10); each row's value is
  // appended to complete the map.
  const std::string head = "a8 00 10 01 01 02 50 00*16 03 40 04 58 40 00*64 05 02 06 00 0a ";
  struct Case {
    const char* value;
    bool present;
  };
  Bytes64 sevens;
  sevens.fill(7);
  // 63, 0 and 1 bytes decode with relay_sig empty. 64 bytes are kept, also inside tag 64 (d8 40).
  const Case lenient[] = {
      {"58 3f 07*63", false}, {"40", false}, {"41 07", false}, {"58 40 07*64", true}, {"d8 40 58 40 07*64", true},
  };
  for (const auto& c : lenient) {
    auto r = Frame::decode(hex(head + c.value));
    ASSERT_TRUE(r) << c.value << ": " << r.error().to_string();
    const auto& sig = r->get<MsgSend>()->relay_sig;
    EXPECT_EQ(sig.has_value(), c.present) << c.value;
    if (sig) {
      EXPECT_EQ(*sig, sevens);
    }
  }
  struct Bad {
    const char* value;
    FrameError error;
  };
  const Bad bad[] = {
      {"58 41 07*65", FrameError::too_large(16, 10, 64, 65)},
      {"78 40 61*64", FrameError::wrong_type(16, 10, "bytes")},
      {"f6", FrameError::wrong_type(16, 10, "bytes")},
  };
  for (const auto& c : bad) {
    expect_refused(head + c.value, c.error);
  }
}

TEST(MessageFrames, AttachmentIdsOfMsgSend) {
  // None: no key 11 on the wire, and an empty list back.
  auto none = Frame(MsgSend{.channel = 1}).encode();
  ASSERT_TRUE(none);
  // All seven pairs are required keys, written even at their defaults: empty ct as 40, the
  // signature as 64 zero bytes, keys 5 and 6 as 0.
  EXPECT_EQ(to_hex(*none), to_hex(hex("a7 00 10 01 01 02 50 00*16 03 40 04 58 40 00*64 05 00 06 00")));
  // Every optional field present survives a round trip.
  MsgSend full{.channel = 1,
               .ct = {1},
               .reply_to = id16(2),
               .route = "peer.example:7000",
               .relay_ct = Bytes{3},
               .relay_sig = Bytes64{},
               .attach_ids = {id16(4), id16(5)}};
  auto bytes = Frame(full).encode();
  ASSERT_TRUE(bytes);
  auto back = Frame::decode(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back->get<MsgSend>(), full);

  // Ends after key 0b (11), so that the row's value becomes the attachment list.
  const std::string head = "a8 00 10 01 01 02 50 00*16 03 40 04 58 40 00*64 05 02 06 00 0b ";
  struct Bad {
    const char* value;
    FrameError error;
  };
  // An id inside the list gives invalid_length whether it is short (4f, 15 bytes) or long (51, 17
  // bytes), unlike a single id field, where 17 bytes give too_large. An element of the wrong type
  // is reported as bytes, and a value that is no array at all as array of bytes16.
  const Bad bad[] = {
      {"81 4f 00*15", FrameError::invalid_length(16, 11, 16, 15)},
      {"81 51 00*17", FrameError::invalid_length(16, 11, 16, 17)},
      {"81 01", FrameError::wrong_type(16, 11, "bytes")},
      {"50 00*16", FrameError::wrong_type(16, 11, "array of bytes16")},
  };
  for (const auto& c : bad) {
    expect_refused(head + c.value, c.error);
  }
}

// MSG's message keys sit beside key 0; the deleted flag is written only when true.
TEST(MessageFrames, MsgCarriesItsMessageInTheFrameMap) {
  MsgFields m = message();
  m.ct = {1};
  m.reply_to = id16(1);
  m.attach_ids = {id16(2)};
  m.edited_at = 4;
  m.deleted = true;
  m.expired_ids = {id16(3)};
  // ad is 13 pairs: the opcode and keys 1 to 12. Keys 8 to 12 are the optional ones, here
  // reply_to, attach_ids, edited_at, deleted (f5, true) and expired_ids, in ascending order.
  const char* full =
      "ad 00 18 83 01 01 02 50 00*16 03 02 04 41 01 05 58 40 00*64 06 03 07 00 08 50 01*16 09 81 50 02*16 0a 04 0b "
      "f5 0c 81 50 03*16";
  auto bytes = Frame(Msg{m}).encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), to_hex(hex(full)));
  auto back = Frame::decode(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->get<Msg>()->msg, m);

  // A present false is read, and then not written back.
  auto explicit_false =
      Frame::decode(hex("a9 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00 0b f4"));
  ASSERT_TRUE(explicit_false) << explicit_false.error().to_string();
  EXPECT_FALSE(explicit_false->get<Msg>()->msg.deleted);
  // Nine pairs come in and eight go out, so decoding and encoding again does not always give the
  // same bytes.
  EXPECT_EQ(to_hex(*explicit_false->encode()),
            to_hex(hex("a8 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00")));

  // Faults of the message name MSG's opcode and the message's own keys.
  expect_refused("a8 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 3f 00*63 06 03 07 00",
                 FrameError::invalid_length(131, 5, 64, 63));
  // 85 opens an array of five ids, one over the limit of 4; the error gives the count, not a byte
  // length.
  expect_refused(
      "a9 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00 09 85 50 00*16 50 00*16 50 00*16 "
      "50 00*16 50 00*16",
      FrameError::too_large(131, 9, 4, 5));
}

// HISTORY and PINS carry arrays of messages; element faults are reported under the outer frame's opcode at key 2
// or at the message's own key.
TEST(MessageFrames, MessageArraysOfHistoryAndPins) {
  // A message inside an array has seven pairs, keys 1 to 7, and needs no opcode of its own.
  const std::string element = "a7 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00";
  struct Case {
    std::string map;
    FrameError error;
  };
  // An element that is not a map is blamed on the array at key 2, while a fault inside an element
  // uses the message's key. The two can look alike: an element without its key 3 and a HISTORY
  // without its own key 3 both give missing_field(138, 3). Likewise the 15-byte msg_id in PINS is
  // reported at field 2, which is also the key of the array.
  const Case cases[] = {
      {"a4 00 18 8a 01 01 02 81 61 78 03 f4", FrameError::wrong_type(138, 2, "array of MSG")},
      {"a4 00 18 8a 01 01 02 a0 03 f4", FrameError::wrong_type(138, 2, "array")},
      {"a4 00 18 8a 01 01 02 82 " + element + " a6 01 01 02 50 00*16 04 40 05 58 40 00*64 06 03 07 00 03 f4",
       FrameError::missing_field(138, 3)},
      {"a3 00 18 f8 01 01 02 82 " + element + " f6", FrameError::wrong_type(248, 2, "array of MSG")},
      {"a3 00 18 f8 01 01 02 81 a7 01 01 02 4f 00*15 03 02 04 40 05 58 40 00*64 06 03 07 00",
       FrameError::invalid_length(248, 2, 16, 15)},
      {"a3 00 18 8a 01 01 02 80", FrameError::missing_field(138, 3)},
      {"a4 00 18 8a 01 01 02 80 03 f6", FrameError::wrong_type(138, 3, "bool")},
  };
  for (const auto& c : cases) {
    expect_refused(c.map, c.error);
  }

  // A key 0 inside an element is set aside; the messages keep their wire order.
  auto pins = Frame::decode(hex("a3 00 18 f8 01 05 02 82 a8 00 18 83 01 01 02 50 00*16 03 02 04 40 05 58 40 00*64 06 "
                                "03 07 00 a7 01 02 02 50 00*16 03 02 04 40 05 58 40 00*64 06 03 07 00"));
  ASSERT_TRUE(pins) << pins.error().to_string();
  // Must stop the test on a wrong size, since the lines after it index both elements.
  ASSERT_EQ(pins->get<Pins>()->messages.size(), 2u);
  EXPECT_EQ(pins->get<Pins>()->messages[0].channel, 1u);
  EXPECT_EQ(pins->get<Pins>()->messages[1].channel, 2u);

  // On encode the count is checked before the messages; then the first bad message wins.
  std::vector<MsgFields> messages(3, message());
  // Two different oversizes show which message was reported: 8193 means the second, 9000 would
  // mean the third.
  messages[1].ct = Bytes(8193);
  messages[2].ct = Bytes(9000);
  auto history = Frame(History{.messages = messages}).encode();
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), FrameError::too_large(138, 4, 8192, 8193));
  auto few = Frame(Pins{.messages = messages}).encode();
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error(), FrameError::too_large(248, 4, 8192, 8193));
  auto many = Frame(Pins{.messages = std::vector<MsgFields>(201, message(9000))}).encode();
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), FrameError::too_large(248, 2, 200, 201));

  // A present false is written; first_idx only when present.
  auto page = Frame(History{.channel = 1, .more = false, .first_idx = 7}).encode();
  ASSERT_TRUE(page);
  // The empty message array is still written, as 80, and more goes out as f4; the deleted flag of
  // a message is left out when false.
  EXPECT_EQ(to_hex(*page), "a5 00 18 8a 01 01 02 80 03 f4 04 07");
}

TEST(MessageFrames, OptionalKeysAndIgnoredExtras) {
  struct Case {
    const char* map;
    Frame expected;
  };
  // Each map is compared with a whole expected frame, so an ignored key that leaked into a field
  // would fail. In the DmOpen row 01 02 is kept and the later 01 61 78, a text, is passed over. In
  // the last row key 4 sets thread, and thread_peer stays empty because key 5 is missing.
  const Case cases[] = {
      // Frames without fields ignore every key but 0, whatever it holds.
      {"a4 00 18 2b 01 61 78 18 63 f6 02 a0", DmList{}},
      {"a3 00 13 01 05 18 63 80", Typing{.channel = 5}},
      {"a3 00 13 01 05 02 09", Typing{.channel = 5, .user = 9}},
      // A repeated key: the first occurrence counts, the second is not even type-checked.
      {"a3 00 18 29 01 02 01 61 78", DmOpen{.user_id = 2}},
      {"a5 00 18 de 01 01 02 02 03 82 07 08 04 58 20 01*32",
       DmState{.channel_id = 1, .kind = 2, .members = {7, 8}, .thread = [] {
                 Bytes32 t;
                 t.fill(1);
                 return t;
               }()}},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.map));
    ASSERT_TRUE(r) << c.map << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << r->debug();
  }
  // Fields carried as null are refused, not read as absent.
  expect_refused("a3 00 13 01 05 02 f6", FrameError::wrong_type(19, 2, "uint"));
  // The bad element is a text (61 31); the error names the array's key 3 and the element type,
  // with no index.
  expect_refused("a4 00 18 de 01 01 02 02 03 81 61 31", FrameError::wrong_type(222, 3, "uint"));
}

TEST(MessageFrames, FixedLengthIdsAndDigests) {
  struct Case {
    const char* map;
    FrameError error;
  };
  // For these fixed-length fields a short value gives invalid_length with the expected and actual
  // size, and a long one gives too_large: a 16-byte id refuses 15 bytes one way and 17 the other.
  // Being optional brings no leniency: a thread_peer of 16 bytes is an error, where a short
  // relay_sig would read as absent.
  const Case cases[] = {
      {"a3 00 18 3a 01 01 02 4f 00*15", FrameError::invalid_length(58, 2, 16, 15)},
      {"a3 00 18 3a 01 01 02 51 00*17", FrameError::too_large(58, 2, 16, 17)},
      {"a4 00 18 e6 01 01 02 0a 03 58 1f 00*31", FrameError::invalid_length(230, 3, 32, 31)},
      {"a3 00 18 ea 01 50 00*16 02 58 21 00*33", FrameError::too_large(234, 2, 32, 33)},
      {"a8 00 18 e4 01 01 02 50 00*16 03 58 20 00*32 04 40 05 58 40 00*64 06 05 07 00",
       FrameError::missing_field(228, 9)},
      {"a9 00 18 e4 01 01 02 50 00*16 03 58 20 00*32 04 40 05 58 40 00*64 06 05 07 00 09 58 1f 00*31",
       FrameError::invalid_length(228, 9, 32, 31)},
      {"a5 00 18 de 01 01 02 02 03 80 05 50 00*16", FrameError::invalid_length(222, 5, 32, 16)},
  };
  for (const auto& c : cases) {
    expect_refused(c.map, c.error);
  }
  // Tag 64 around the bytes is looked through.
  auto tagged = Frame::decode(hex("a2 00 18 e9 01 d8 40 50 05*16"));
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->get<AttachEnd>()->id, id16(5));
}

TEST(MessageFrames, DebugTextNamesTheMessage) {
  const std::string text = Frame(Msg{message()}).debug();
  // rfind with position 0 can match only at the start, so this is a prefix test; the id bytes
  // after 0x are left open.
  EXPECT_EQ(text.rfind("Msg { msg: MsgFields { channel: 1, msg_id: 0x", 0), 0u) << text;
  // The debug text shows the flag even when false, although the encoder leaves it off the wire.
  EXPECT_NE(text.find("deleted: false"), std::string::npos) << text;
  EXPECT_EQ(Frame(DmList{}).debug(), "DmList");
  EXPECT_EQ(Frame(Typing{.channel = 2}).debug(), "Typing { channel: 2, user: None }");
}

}  // namespace
}  // namespace harbek::core
