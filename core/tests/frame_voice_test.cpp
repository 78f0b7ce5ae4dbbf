/*
 * Exercises the voice, stream, call, event and soundboard frames both ways: hex text through
 * Frame::decode and structs through Frame::encode. A table handed to register_catalogue during
 * static initialisation supplies one well-formed map for each listed frame number, plus some
 * values that encoding must refuse. The tests after it fix which FrameError is reported, since
 * that depends on the order in which keys are checked. The bytes are CBOR maps whose key 0 holds
 * the frame number, and in the hex text 00*32 stands for the byte 00 repeated 32 times.
 */
#include <gtest/gtest.h>

#include <limits>

#include "frame_catalogue.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::to_hex;

// Only the title varies; the other fields are small fixed values, so a refusal comes from the
// title's length.
Event event_titled(std::string title) { return Event{1, std::move(title), 1000, 1, 2}; }
// The other clip fields keep their defaults; the round trip of 24 such clips below relies on those
// being encodable.
SoundboardClip clip_named(std::string name) { return SoundboardClip{.id = 1, .name = std::move(name)}; }

// Initialising this constant performs the registration, so no test has to call it. Each sample
// states its frame number twice: in "a3 00 18 3c" the map has three pairs and 18 3c is 60. A
// trailing list names keys that may be absent, such as {3} for the mode of frame 81. In the
// refusals, too_large takes frame, key, limit and actual size. An over-long event title or clip
// name is reported under its key inside the record, so frame 242 gives key 2 although the event
// itself sits under key 1.
const bool voice_registered = test::register_catalogue(
    {
      {20, "a5 00 14 01 01 02 f4 03 f4 04 f4"},
      {60, "a3 00 18 3c 01 01 02 61 73"},
      {106, "a2 00 18 6a 01 61 6e"},
      {66, "a3 00 18 42 01 01 02 02"},
      {31, "a4 00 18 1f 01 02 02 01 03 61 70"},
      {136, "a4 00 18 88 01 02 02 01 03 61 70"},
      {32, "a2 00 18 20 01 58 20 00*32"},
      {52, "a2 00 18 34 01 01"},
      {53, "a3 00 18 35 01 01 02 41 01"},
      {54, "a2 00 18 36 01 01"},
      {55, "a2 00 18 37 01 01"},
      {51, "a4 00 18 33 01 01 02 02 03 f5"},
      {226, "a4 00 18 e2 01 01 02 02 03 f5"},
      {227, "a4 00 18 e3 01 01 02 02 03 41 01"},
      {237, "a3 00 18 ed 01 01 02 81 02"},
      {89, "a3 00 18 59 01 01 02 f4"},
      {249, "a3 00 18 f9 01 01 02 a4 01 61 75 02 61 72 03 61 74 04 18 3c"},
      {81, "a4 00 18 51 01 58 20 00*32 02 01 03 02", {3}},
      {82, "a3 00 18 52 01 50 00*16 02 f5"},
      {80, "a2 00 18 50 01 50 00*16"},
      {90, "a6 00 18 5a 01 50 00*16 02 02 03 01 04 41 78 05 03", {5}},
      {247, "ad 00 18 f7 01 50 00*16 02 01 03 01 04 58 20 00*32 05 02 06 58 20 00*32 07 01 08 f4 09 19 03 e8 0a f4 "
            "0b 02 0c a4 01 61 75 02 61 72 03 61 74 04 18 3c",
       {10, 11, 12}},
      {76, "a1 00 18 4c"},
      {77, "a8 00 18 4d 01 01 02 50 00*16 03 61 63 04 19 01 f4 05 58 20 00*32 06 58 18 00*24 07 58 20 00*32"},
      {78, "a2 00 18 4e 01 01"},
      {79, "a2 00 18 4f 01 01"},
      {245, "a2 00 18 f5 01 80"},
      {246, "a3 00 18 f6 01 03 02 a9 01 01 02 50 00*16 03 61 63 04 19 01 f4 05 03 06 58 20 00*32 07 58 18 00*24 08 "
            "58 20 00*32 09 19 03 e8"},
      {69, "a4 00 18 45 01 61 74 02 19 03 e8 03 01"},
      {70, "a3 00 18 46 01 01 02 f5"},
      {71, "a1 00 18 47"},
      {242, "a4 00 18 f2 01 a5 01 01 02 61 74 03 19 03 e8 04 01 05 02 02 f5 03 01"},
      {243, "a2 00 18 f3 01 a5 01 01 02 61 74 03 19 03 e8 04 01 05 02"},
    },
    {
        {"VOICE_STATUS text over 320", [] { return Frame(VoiceStatus{1, std::string(321, 's')}); },
         FrameError::too_large(60, 2, 320, 321)},
        {"RTC_SIGNAL payload over 8192", [] { return Frame(RtcSignal{2, 1, std::string(8193, 'p')}); },
         FrameError::too_large(31, 3, 8192, 8193)},
        {"RTC_SIGNAL(server) payload over 8192", [] { return Frame(RtcSignalOut{2, 1, std::string(8193, 'p')}); },
         FrameError::too_large(136, 3, 8192, 8193)},
        {"EVENT_STATE title over 320",
         [] { return Frame(EventState{.event = event_titled(std::string(321, 't'))}); },
         FrameError::too_large(242, 2, 320, 321)},
        {"EVENT_REMINDER title over 320", [] { return Frame(EventReminder{event_titled(std::string(321, 't'))}); },
         FrameError::too_large(243, 2, 320, 321)},
        {"SOUNDBOARD_STATE clip name over 48",
         [] { return Frame(SoundboardState{{clip_named(std::string(49, 'c'))}}); },
         FrameError::too_large(245, 3, 48, 49)},
        {"SOUNDBOARD_PLAYING clip name over 48",
         [] { return Frame(SoundboardPlaying{3, clip_named(std::string(49, 'c'))}); },
         FrameError::too_large(246, 3, 48, 49)},
    });

// The base of a CALL_STATE map: keys 1 and 3 to 9, without state, mode, answered_elsewhere or ticket.
const std::string kCallId = "01 50 00*16 ";
// Holds seven pairs, while kCallId holds one, and the map head in front must count them. Frame
// number, call id, state and these seven make ten, hence the aa in the maps below; adding a pair
// here means raising those heads.
const std::string kCallParties = "03 01 04 58 20 00*32 05 02 06 58 20 00*32 07 01 08 f5 09 19 03 e8";

// When a map has two faults, the one reported is fixed: keys with a restricted range are read and
// checked before the remaining required keys are asked for.
TEST(VoiceFrames, CallFramesReadAndCheckTheirRangeKeysFirst) {
  struct Case {
    // Text for hex(), repeat notation included; its first byte has to match the number of pairs
    // that follow.
    std::string map;
    FrameError error;
  };
  // In the first case key 1 is absent and the mode is 0, and the expected error is the mode's, not
  // missing_field for key 1. The map starting a8 lacks both keys 1 and 2 and must name key 2,
  // because the state is read first. Only with a good state and mode does the last case get as far
  // as the missing call id.
  const Case cases[] = {
      // CALL_INVITE: the mode wins over a missing fingerprint.
      {"a3 00 18 51 02 01 03 00", FrameError::invalid(81, 3, "mode must be 1 direct or 2 harbek, got 0")},
      {"a4 00 18 51 01 58 20 00*32 02 01 03 03", FrameError::invalid(81, 3, "mode must be 1 direct or 2 harbek, got 3")},
      // CALL_SIGNAL: the kind is read before the call id, so a bad kind wins and a missing one is reported first.
      {"a4 00 18 5a 02 02 03 06 04 41 78",
       FrameError::invalid(90, 3, "kind must be 1 offer, 2 answer, 3 ice, 4 fallback or 5 screen, got 6")},
      {"a5 00 18 5a 01 50 00*16 02 02 03 00 04 41 78",
       FrameError::invalid(90, 3, "kind must be 1 offer, 2 answer, 3 ice, 4 fallback or 5 screen, got 0")},
      {"a3 00 18 5a 02 02 04 41 78", FrameError::missing_field(90, 3)},
      // CALL_STATE: state, then mode, then the rest.
      {"aa 00 18 f7 " + kCallId + "02 00 " + kCallParties,
       FrameError::invalid(
           247, 2, "state must be 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy or 6 unavailable, got 0")},
      {"ab 00 18 f7 " + kCallId + "02 07 " + kCallParties + " 0b 05",
       FrameError::invalid(
           247, 2, "state must be 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy or 6 unavailable, got 7")},
      {"aa 00 18 f7 02 02 " + kCallParties + " 0b 05",
       FrameError::invalid(247, 11, "mode must be 1 direct or 2 harbek, got 5")},
      {"a8 00 18 f7 " + kCallParties, FrameError::missing_field(247, 2)},
      {"aa 00 18 f7 02 02 " + kCallParties + " 0b 02", FrameError::missing_field(247, 1)},
  };
  // ASSERT_FALSE ends the whole test at the first map that decodes, because a successful result
  // has no error to compare.
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.map));
    ASSERT_FALSE(r) << c.map;
    EXPECT_EQ(r.error(), c.error) << c.map << "\n" << r.error().to_string();
  }
  // Five is the top of the kind range and must pass. The data is 40, an empty byte string, so
  // empty data is accepted too.
  auto kind5 = Frame::decode(hex("a5 00 18 5a 01 50 00*16 02 02 03 05 04 40"));
  ASSERT_TRUE(kind5) << kind5.error().to_string();
  EXPECT_EQ(kind5->get<CallSignal>()->kind, 5u);
}

// A Frame can be built around bad values; encode is what refuses them, and it follows the same
// order of checks as the decoder.
TEST(VoiceFrames, EncoderRefusesOutOfRangeValuesInTheSameOrder) {
  struct Case {
    Frame frame;
    FrameError error;
  };
  // Some entries carry two faults to fix the order: state 7 with mode 5 reports key 2, and a
  // ticket with an over-long url and an even longer token reports 512 and 513, the url's numbers.
  // A ticket's fault is filed under the key that holds the ticket in the frame, 12 in CallState
  // and 2 in StreamTicket.
  const Case cases[] = {
      {CallInvite{.mode = 0}, FrameError::invalid(81, 3, "mode must be 1 direct or 2 harbek, got 0")},
      {CallInvite{.mode = 3}, FrameError::invalid(81, 3, "mode must be 1 direct or 2 harbek, got 3")},
      {CallSignal{.kind = 6}, FrameError::invalid(90, 3, "kind must be 1 offer, 2 answer, 3 ice, 4 fallback or 5 "
                                                          "screen, got 6")},
      // The kind is checked before the data's size.
      {CallSignal{.kind = 0, .data = Bytes(16385)},
       FrameError::invalid(90, 3, "kind must be 1 offer, 2 answer, 3 ice, 4 fallback or 5 screen, got 0")},
      {CallSignal{.kind = 1, .data = Bytes(16385)}, FrameError::too_large(90, 4, 16384, 16385)},
      {CallState{.state = 7, .mode = 5},
       FrameError::invalid(
           247, 2, "state must be 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy or 6 unavailable, got 7")},
      {CallState{.state = 2, .mode = 5}, FrameError::invalid(247, 11, "mode must be 1 direct or 2 harbek, got 5")},
      {CallState{.state = 1, .ticket = CallTicket{.url = std::string(513, 'u')}},
       FrameError::too_large(247, 12, 512, 513)},
      {StreamTicket{.ticket = CallTicket{.url = std::string(513, 'u'), .token = std::string(2049, 't')}},
       FrameError::too_large(249, 2, 512, 513)},
      {StreamChunk{1, Bytes(524289)}, FrameError::too_large(53, 2, 524288, 524289)},
      {StreamFrame{1, 2, Bytes(524289)}, FrameError::too_large(227, 3, 524288, 524289)},
      {StreamRoster{1, std::vector<std::uint64_t>(4097)}, FrameError::too_large(237, 2, 4096, 4097)},
      {SoundboardState{std::vector<SoundboardClip>(25)}, FrameError::too_large(245, 1, 24, 25)},
      {VoiceNameSet{std::string(97, 'n')}, FrameError::too_large(106, 1, 96, 97)},
      {SoundboardAdd{.name = std::string(49, 'c')}, FrameError::too_large(77, 3, 48, 49)},
  };
  for (const auto& c : cases) {
    auto r = c.frame.encode();
    ASSERT_FALSE(r) << c.frame.debug();
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
}

// The sizes here are the largest accepted ones, and one step more is refused in the other tests,
// as with 524288 and 524289 payload bytes. Moving a limit therefore means changing both sides.
TEST(VoiceFrames, LimitsOnBothSidesRoundTripAtTheirMaximum) {
  // Eighty four-byte characters fill both title limits at once: 80 characters for the encoder and
  // 320 bytes for the decoder.
  std::string emoji_title;
  for (int i = 0; i < 80; ++i) {
    emoji_title += "\xf0\x9f\x8e\x89";  // four bytes, one character
  }
  // 24 is the most clips a list may hold. The numbered names make the elements distinct, so a
  // reordered list would fail the comparison.
  std::vector<SoundboardClip> clips(24);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    clips[i] = clip_named("clip " + std::to_string(i));
  }
  // The 64-bit maximum in RtcSignal needs CBOR's eight-byte integer form and must keep all its
  // bits. CallState sets answered_elsewhere, mode and ticket, and CallSignal sets from, so keys
  // that may be absent make the trip as well.
  const Frame frames[] = {
      StreamChunk{7, Bytes(524288, 0xab)},
      StreamFrame{7, 9, Bytes(524288, 0xcd)},
      StreamRoster{7, std::vector<std::uint64_t>(4096, 3)},
      SoundboardState{clips},
      CallSignal{.kind = 5, .data = Bytes(16384, 1), .from = 4},
      VoiceNameSet{std::string(96, 'n')},
      EventCreate{emoji_title, 1000, 1},
      RtcSignal{2, std::numeric_limits<std::uint64_t>::max(), "p"},
      CallState{.state = 6, .answered_elsewhere = true, .mode = 1, .ticket = CallTicket{"u", "r", "t", 60}},
  };
  for (const auto& f : frames) {
    auto bytes = f.encode();
    ASSERT_TRUE(bytes) << f.debug() << ": " << bytes.error().to_string();
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == f) << back->debug();
  }
}

// The lengths are spelled out in the CBOR heads: 5a 00 08 00 01 announces 0x80001, or 524289,
// bytes and 99 10 01 announces 4097 elements. The filler has to be as long as its head says, or
// the map would be truncated as well as oversized.
TEST(VoiceFrames, DecoderRefusesOversizedListsAndPayloads) {
  struct Case {
    std::string map;
    FrameError error;
  };
  // Fields of one fixed size report invalid_length with the wanted and actual length, such as 24
  // and 23 for the head 57, whereas fields with a maximum report too_large. The map ending in 81
  // 60 puts an empty text in a list of permitted length, and there the element's type is what gets
  // reported.
  const Case cases[] = {
      {"a3 00 18 35 01 01 02 5a 00 08 00 01 00*524289", FrameError::too_large(53, 2, 524288, 524289)},
      {"a4 00 18 e3 01 01 02 02 03 5a 00 08 00 01 00*524289", FrameError::too_large(227, 3, 524288, 524289)},
      {"a3 00 18 35 01 01 02 61 78", FrameError::wrong_type(53, 2, "bytes")},
      // The count is refused before any element is looked at (these elements are of the wrong type).
      {"a3 00 18 ed 01 01 02 99 10 01 60*4097", FrameError::too_large(237, 2, 4096, 4097)},
      {"a2 00 18 f5 01 98 19 00*25", FrameError::too_large(245, 1, 24, 25)},
      {"a3 00 18 ed 01 01 02 81 60", FrameError::wrong_type(237, 2, "uint")},
      {"a5 00 18 5a 01 50 00*16 02 02 03 01 04 59 40 01 00*16385", FrameError::too_large(90, 4, 16384, 16385)},
      {"a2 00 18 20 01 58 1f 00*31", FrameError::invalid_length(32, 1, 32, 31)},
      {"a8 00 18 4d 01 01 02 50 00*16 03 61 63 04 19 01 f4 05 58 20 00*32 06 57 00*23 07 58 20 00*32",
       FrameError::invalid_length(77, 6, 24, 23)},
      {"a2 00 18 6a 01 78 61 " + std::string("6e*97"), FrameError::too_large(106, 1, 96, 97)},
      // Records that are not maps name the frame's key and the record.
      {"ab 00 18 f7 " + kCallId + "02 02 " + kCallParties + " 0c 01", FrameError::wrong_type(247, 12, "CALL_TICKET")},
      {"a3 00 18 f9 01 01 02 01", FrameError::wrong_type(249, 2, "CALL_TICKET")},
      {"a3 00 18 f6 01 01 02 01", FrameError::wrong_type(246, 2, "SOUNDBOARD_CLIP")},
      {"a4 00 18 f2 01 05 02 f5 03 01", FrameError::wrong_type(242, 1, "EVENT")},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.map));
    ASSERT_FALSE(r) << c.map.substr(0, 60);
    EXPECT_EQ(r.error(), c.error) << c.map.substr(0, 60) << "\n" << r.error().to_string();
  }
}

// Compares a payload of the largest size by content, because the uniform filler of the round trip
// above would hide bytes that changed places.
TEST(VoiceFrames, StreamChunkPayloadSurvivesDecodeByteForByte) {
  Bytes payload(524288);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The cast keeps the low eight bits: i = 8 gives 255, and i = 9 gives 286, stored as 30. As 31
    // is odd, the pattern runs through all 256 values before it repeats.
    payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  auto bytes = Frame(StreamChunk{3, payload}).encode();
  ASSERT_TRUE(bytes);
  auto back = Frame::decode(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->get<StreamChunk>()->data == payload);
  // Tag 64 around the payload reads the same.
  auto tagged = Frame::decode(hex("a3 00 18 35 01 03 02 d8 40 43 01 02 03"));
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  // d8 40 is the head of tag 64 and 43 the head of three bytes; the tag leaves no trace in data.
  EXPECT_EQ(tagged->get<StreamChunk>()->data, (Bytes{1, 2, 3}));
}

// The two directions measure this title differently, so a frame that decodes can still be refused
// when it is encoded again.
TEST(VoiceFrames, EventCreateCountsCharactersToEncodeAndBytesToDecode) {
  // 81 of these take 324 bytes, which is past 320 as well, yet the expected error says 80 and 81:
  // the encoder counts characters, not bytes.
  std::string emoji_81;
  for (int i = 0; i < 81; ++i) {
    emoji_81 += "\xf0\x9f\x8e\x89";
  }
  auto too_many = Frame(EventCreate{emoji_81, 1000, 1}).encode();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), FrameError::too_large(69, 1, 80, 81));

  // 100 ASCII characters: within the decoder's 320 bytes, over the encoder's 80 characters.
  auto ascii = Frame::decode(hex("a4 00 18 45 01 78 64 61*100 02 01 03 01"));
  ASSERT_TRUE(ascii) << ascii.error().to_string();
  EXPECT_EQ(ascii->get<EventCreate>()->title, std::string(100, 'a'));
  auto again = ascii->encode();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FrameError::too_large(69, 1, 80, 100));

  // 79 01 41 announces 0x141, or 321, bytes, one more than the decoder takes.
  auto long_bytes = Frame::decode(hex("a4 00 18 45 01 79 01 41 61*321 02 01 03 01"));
  ASSERT_FALSE(long_bytes);
  EXPECT_EQ(long_bytes.error(), FrameError::too_large(69, 1, 320, 321));
}

// Absent optional keys get a value on decode, and encode then spells that value out, so the output
// can be longer than the input it came from.
TEST(VoiceFrames, CallStateAndInviteDefaultsAreFilledInAndAlwaysWritten) {
  auto state = Frame::decode(hex("aa 00 18 f7 " + kCallId + "02 02 " + kCallParties));
  ASSERT_TRUE(state) << state.error().to_string();
  const auto* cs = state->get<CallState>();
  EXPECT_FALSE(cs->answered_elsewhere);
  EXPECT_EQ(cs->mode, 2u);
  EXPECT_FALSE(cs->ticket);
  // A false answered_elsewhere and the default mode are written; an absent ticket is not.
  auto written = state->encode();
  ASSERT_TRUE(written);
  // Two pairs more than were read: aa becomes ac, with 0a f4 for answered_elsewhere and 0b 02 for
  // the mode. Sending the expected text through hex and to_hex expands its repeats, so both
  // strings have the same form.
  EXPECT_EQ(to_hex(*written), to_hex(hex("ac 00 18 f7 " + kCallId + "02 02 " + kCallParties + " 0a f4 0b 02")));

  // Only the mode is absent here; it becomes 2, and the written map grows from a3 to a4.
  auto invite = Frame::decode(hex("a3 00 18 51 01 58 20 00*32 02 01"));
  ASSERT_TRUE(invite) << invite.error().to_string();
  EXPECT_EQ(invite->get<CallInvite>()->mode, 2u);
  auto invite_written = invite->encode();
  ASSERT_TRUE(invite_written);
  EXPECT_EQ(to_hex(*invite_written), to_hex(hex("a4 00 18 51 01 58 20 00*32 02 01 03 02")));

  // A signal from a client carries no sender, and none is written back.
  auto signal = Frame::decode(hex("a5 00 18 5a 01 50 00*16 02 02 03 01 04 41 78"));
  ASSERT_TRUE(signal) << signal.error().to_string();
  EXPECT_FALSE(signal->get<CallSignal>()->from);
  EXPECT_EQ(to_hex(*signal->encode()), to_hex(hex("a5 00 18 5a 01 50 00*16 02 02 03 01 04 41 78")));
}

// Key 99 (18 63) carries an array, an empty byte string and a text in turn. Skipping it has to
// consume the whole value, nested items included, or the end of the map would be misplaced.
TEST(VoiceFrames, UnusedKeysAreIgnored) {
  // Frames without fields take any other keys, of any type; others skip keys they do not use.
  const char* maps[] = {
      "a3 00 18 4c 01 61 78 18 63 81 01",
      "a4 00 18 47 01 f6 02 a0 18 63 40",
      "a6 00 14 01 01 02 f5 03 f4 04 f5 18 63 61 78",
  };
  for (const char* m : maps) {
    auto r = Frame::decode(hex(m));
    ASSERT_TRUE(r) << m << ": " << r.error().to_string();
  }
  // Keys 2, 3 and 4 hold f5, f4 and f5, which gives true, false, true. The decoded frame is a
  // temporary that lasts for this comparison only, so the pointer from get should not be kept.
  EXPECT_EQ(*Frame::decode(hex(maps[2]))->get<VoiceState>(), (VoiceState{1, true, false, true}));
}

}  // namespace
}  // namespace harbek::core
