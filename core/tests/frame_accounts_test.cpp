/*
 * Checks the wire form of the account, profile, friend, presence, news and sync frames. At
 * start-up it registers catalogue rows, which the shared walk in frame_catalogue_test.cpp decodes
 * and encodes again. The tests here cover what that walk does not: limits, the order in which
 * faults are reported, and empty against absent fields. Byte strings are CBOR in hex with the
 * opcode under key 0, and a form such as 00*32 stands for that byte 32 times.
 */
#include <gtest/gtest.h>

#include "frame_catalogue.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::repeat;
using test::to_hex;

// Runs while globals are initialised, so the rows are in place before the tests start; the bool
// exists to make the call happen. In row 37, a4 opens a map of four pairs, 00 18 25 gives opcode
// 0x25 = 37, 01 61 75 is the text u, and 02 40 and 03 40 are empty byte strings. Row 223 lists key
// 8 as optional because the encoder writes it even when empty. The second list is for limits that
// the decoder alone checks.
const bool accounts_registered = test::register_catalogue(
    {
        {37, "a4 00 18 25 01 61 75 02 40 03 40"},
        {38, "a1 00 18 26"},
        {39, "a1 00 18 27"},
        {40, "a2 00 18 28 01 61 75"},
        {220, "a1 00 18 dc"},
        {221, "a3 00 18 dd 01 61 75 02 f5"},
        {200, "a1 00 18 c8"},
        {201, "a2 00 18 c9 01 80"},
        {202, "a2 00 18 ca 01 80"},
        {203, "a4 00 18 cb 01 61 6d 02 40 03 a0"},
        {204, "a2 00 18 cc 01 01"},
        {205, "a4 00 18 cd 01 01 02 61 6d 03 40"},
        {212, "a3 00 18 d4 01 01 02 a0"},
        {206, "a2 00 18 ce 01 61 61"},
        {207, "a3 00 18 cf 01 61 73 02 61 68"},
        {211, "a2 00 18 d3 01 80"},
        {61, "a2 00 18 3d 01 61 6e"},
        {241, "a2 00 18 f1 01 61 67"},
        {44, "a3 00 18 2c 01 58 20 00*32 02 40"},
        {45, "a3 00 18 2d 01 58 20 00*32 02 f5"},
        {46, "a2 00 18 2e 01 58 20 00*32"},
        {47, "a1 00 18 2f"},
        {48, "a3 00 18 30 01 58 20 00*32 02 f4"},
        {223, "a8 00 18 df 01 58 20 00*32 02 01 03 01 04 40 05 01 06 f4 08 60", {8}},
        {224, "a4 00 18 e0 01 58 20 00*32 02 01 03 f5"},
        {67, "a2 00 18 43 01 61 75"},
        {68, "a2 00 18 44 01 80"},
        {145, "a2 00 18 91 01 80"},
        {64, "a2 00 18 40 01 80"},
        {142, "a2 00 18 8e 01 80"},
        {65, "a2 00 18 41 01 80"},
        {143, "a2 00 18 8f 01 80"},
        {91, "a1 00 18 5b"},
        {92, "a3 00 18 5c 01 01 02 40"},
        {250, "a2 00 18 fa 01 01"},
        {88, "a1 00 18 58"},
        {144, "a2 00 18 90 01 80"},
        {107, "a2 00 18 6b 01 61 6d"},
        {251, "a2 00 18 fb 01 01"},
    },
    {
        {"AVATAR mime over 64", [] { return Frame(Avatar{1, std::string(65, 'm'), {}, {}}); },
         FrameError::too_large(205, 2, 64, 65)},
        {"AVATAR wrapped over 4096", [] { return Frame(Avatar{1, "m", {}, Bytes(4097)}); },
         FrameError::too_large(205, 4, 4096, 4097)},
        {"EMAIL_STATE state over 16", [] { return Frame(EmailState{std::string(17, 's'), "h", {}}); },
         FrameError::too_large(207, 1, 16, 17)},
        {"EMAIL_STATE hint over 254", [] { return Frame(EmailState{"s", std::string(255, 'h'), {}}); },
         FrameError::too_large(207, 2, 254, 255)},
        {"EMAIL_STATE detail over 512", [] { return Frame(EmailState{"s", "h", std::string(513, 'd')}); },
         FrameError::too_large(207, 3, 512, 513)},
        {"FRIEND_STATE home over 255",
         [] { return Frame(FriendState{.state = 1, .home = std::string(256, 'h')}); },
         FrameError::too_large(223, 8, 255, 256)},
        {"AVATAR_PUT wrap over 4096", [] { return Frame(AvatarPut{"m", {}, {{1, Bytes(4097)}}}); },
         FrameError::too_large(203, 3, 4096, 4097)},
        {"AVATAR_WRAP_PUT wrap over 4096", [] { return Frame(AvatarWrapPut{1, {{1, Bytes(4097)}}}); },
         FrameError::too_large(212, 2, 4096, 4097)},
    });

// The limit for NEWS is 20 items, so the tests ask for 21 to break it and 20 to meet it.
std::vector<NewsItem> news_items(std::size_t n) {
  return std::vector<NewsItem>(n, NewsItem{.kind = "news"});
}

// Each case goes one past a limit, once as a frame and once as bytes, and both sides must give the
// same error. The arguments of too_large are opcode, key, limit and size found: 37, 1, 32, 33
// means 33 characters under key 1 of opcode 37, where 32 are allowed.
TEST(AccountFrames, LimitsAreCheckedOnBothSides) {
  struct Case {
    const char* name;
    Frame frame;
    std::string bytes;  // the same limit broken on the wire
    FrameError error;
  };
  // b9 04 01 opens a map of 0x0401 = 1025 pairs, and each pair 01 40 is id 1 with an empty byte
  // string. The count is refused, not the repeated id.
  const std::string wraps1025 = "b9 04 01 " + repeat("01 40", 1025);
  // Lengths on the wire have to agree with the C++ values: 5a 00 02 00 01 announces 0x20001 =
  // 131073 bytes. Some lists hold elements of the wrong type, such as 101 uints for ACCOUNT_KEYS,
  // which wants 32-byte strings. Those rows pass only if the decoder checks the count before it
  // reads an element.
  const Case cases[] = {
      {"ACCOUNT_PUT username", AccountPut{std::string(33, 'a'), {}, {}}, "a4 00 18 25 01 78 21 61*33 02 40 03 40",
       FrameError::too_large(37, 1, 32, 33)},
      {"ACCOUNT_PUT salt", AccountPut{"u", Bytes(33), {}}, "a4 00 18 25 01 61 75 02 58 21 00*33 03 40",
       FrameError::too_large(37, 2, 32, 33)},
      {"ACCOUNT_PUT wrapped", AccountPut{"u", {}, Bytes(131073)},
       "a4 00 18 25 01 61 75 02 40 03 5a 00 02 00 01 00*131073", FrameError::too_large(37, 3, 131072, 131073)},
      {"ACCOUNT_GET username", AccountGet{std::string(33, 'a')}, "a2 00 18 26 01 78 21 61*33",
       FrameError::too_large(38, 1, 32, 33)},
      {"ACCOUNT_AVAILABLE username", AccountAvailable{std::string(33, 'a')}, "a2 00 18 28 01 78 21 61*33",
       FrameError::too_large(40, 1, 32, 33)},
      {"ACCOUNT_INFO salt", AccountInfo{.salt = Bytes(33)}, "a2 00 18 dc 02 58 21 00*33",
       FrameError::too_large(220, 2, 32, 33)},
      {"ACCOUNT_INFO held username", AccountInfo{.held_username = std::string(33, 'a')},
       "a2 00 18 dc 04 78 21 61*33", FrameError::too_large(220, 4, 32, 33)},
      {"ACCOUNT_AVAILABILITY username", AccountAvailability{std::string(33, 'a'), true, {}},
       "a3 00 18 dd 01 78 21 61*33 02 f5", FrameError::too_large(221, 1, 32, 33)},
      {"PROFILE_SET about", ProfileSet{.about = std::string(1121, 'a')}, "a2 00 18 c8 04 79 04 61 61*1121",
       FrameError::too_large(200, 4, 1120, 1121)},
      {"PROFILE_SET banner colour", ProfileSet{.banner_colour = "#1234567"}, "a2 00 18 c8 07 68 61*8",
       FrameError::too_large(200, 7, 7, 8)},
      {"PROFILE_SET badge id", ProfileSet{.hidden_badges = std::vector<std::string>{std::string(33, 'b')}},
       "a2 00 18 c8 06 81 78 21 61*33", FrameError::too_large(200, 6, 32, 33)},
      {"PROFILE_GET ids", ProfileGet{std::vector<std::uint64_t>(4097)}, "a2 00 18 c9 01 99 10 01 00*4097",
       FrameError::too_large(201, 1, 4096, 4097)},
      {"PROFILE profiles", Profile{std::vector<ProfileEntry>(4097)}, "a2 00 18 ca 01 99 10 01 a0*4097",
       FrameError::too_large(202, 1, 4096, 4097)},
      {"AVATAR_PUT blob", AvatarPut{"m", Bytes(32809), {}}, "a4 00 18 cb 01 61 6d 02 59 80 29 00*32809 03 a0",
       FrameError::too_large(203, 2, 32808, 32809)},
      {"AVATAR_PUT wraps", AvatarPut{"m", {}, WrappedMap(1025, {1, Bytes{}})},
       "a4 00 18 cb 01 61 6d 02 40 03 " + wraps1025, FrameError::too_large(203, 3, 1024, 1025)},
      {"AVATAR blob", Avatar{1, "m", Bytes(32809), {}}, "a4 00 18 cd 01 01 02 61 6d 03 59 80 29 00*32809",
       FrameError::too_large(205, 3, 32808, 32809)},
      {"AVATAR_WRAP_PUT wraps", AvatarWrapPut{1, WrappedMap(1025, {1, Bytes{}})}, "a3 00 18 d4 01 01 02 " + wraps1025,
       FrameError::too_large(212, 2, 1024, 1025)},
      {"EMAIL_SET address", EmailSet{std::string(255, 'a')}, "a2 00 18 ce 01 78 ff 61*255",
       FrameError::too_large(206, 1, 254, 255)},
      {"BADGE_LIST badges", BadgeList{std::vector<BadgeEntry>(4097)}, "a2 00 18 d3 01 99 10 01 a0*4097",
       FrameError::too_large(211, 1, 4096, 4097)},
      {"NICK_SET nickname", NickSet{std::string(49, 'n')}, "a2 00 18 3d 01 78 31 61*49",
       FrameError::too_large(61, 1, 48, 49)},
      {"PLAYING_SET game", PlayingSet{std::string(257, 'g')}, "a2 00 18 f1 01 79 01 01 61*257",
       FrameError::too_large(241, 1, 256, 257)},
      {"FRIEND_REQUEST note", FriendRequest{{}, Bytes(513), {}}, "a3 00 18 2c 01 58 20 00*32 02 59 02 01 00*513",
       FrameError::too_large(44, 2, 512, 513)},
      {"FRIEND_REQUEST host", FriendRequest{{}, {}, std::string(256, 'h')},
       "a4 00 18 2c 01 58 20 00*32 02 40 03 79 01 00 61*256", FrameError::too_large(44, 3, 255, 256)},
      {"FRIEND_STATE note", FriendState{.state = 1, .note = Bytes(513)},
       "a8 00 18 df 01 58 20 00*32 02 01 03 01 04 59 02 01 00*513 05 01 06 f4 08 60",
       FrameError::too_large(223, 4, 512, 513)},
      {"FRIEND_LOOKUP username", FriendLookup{std::string(33, 'a')}, "a2 00 18 43 01 78 21 61*33",
       FrameError::too_large(67, 1, 32, 33)},
      {"ACCOUNT_KEYS keys", AccountKeys{std::vector<Bytes32>(101)}, "a2 00 18 44 01 98 65 00*101",
       FrameError::too_large(68, 1, 100, 101)},
      {"ACCOUNT_KEY_STATES entries", AccountKeyStates{std::vector<AccountKeyEntry>(101)},
       "a2 00 18 91 01 98 65 a0*101", FrameError::too_large(145, 1, 100, 101)},
      {"GLOBAL_PROFILE_GET keys", GlobalProfileGet{std::vector<Bytes32>(101)}, "a2 00 18 40 01 98 65 00*101",
       FrameError::too_large(64, 1, 100, 101)},
      {"GLOBAL_PROFILES profiles", GlobalProfiles{std::vector<GlobalProfileEntry>(101)},
       "a2 00 18 8e 01 98 65 a0*101", FrameError::too_large(142, 1, 100, 101)},
      {"PRESENCE_WATCH keys", PresenceWatch{std::vector<Bytes32>(501)}, "a2 00 18 41 01 99 01 f5 00*501",
       FrameError::too_large(65, 1, 500, 501)},
      {"PRESENCE entries", Presence{std::vector<PresenceEntry>(501)}, "a2 00 18 8f 01 99 01 f5 a0*501",
       FrameError::too_large(143, 1, 500, 501)},
      {"NEWS items", News{news_items(21)}, "a2 00 18 90 01 95 a0*21", FrameError::too_large(144, 1, 20, 21)},
      {"SYNC_PUT blob", SyncPut{1, Bytes(65537)}, "a3 00 18 5c 01 01 02 5a 00 01 00 01 00*65537",
       FrameError::too_large(92, 2, 65536, 65537)},
      {"SYNC_STATE blob", SyncState{1, Bytes(65537), {}}, "a3 00 18 fa 01 01 02 5a 00 01 00 01 00*65537",
       FrameError::too_large(250, 2, 65536, 65537)},
      {"SUPPORT_SEND message", SupportSend{std::string(4001, 'm')}, "a2 00 18 6b 01 79 0f a1 61*4001",
       FrameError::too_large(107, 1, 4000, 4001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = c.frame.encode();
    ASSERT_FALSE(encoded) << "encoder accepted it";
    EXPECT_EQ(encoded.error(), c.error) << "encoder: " << encoded.error().to_string();
    // The bytes are written by hand because the encoder has just refused to produce them.
    auto decoded = Frame::decode(hex(c.bytes));
    ASSERT_FALSE(decoded) << "decoder accepted it";
    EXPECT_EQ(decoded.error(), c.error) << "decoder: " << decoded.error().to_string();
  }
}

// The counterpart of the test above: a size equal to its limit must pass both ways, which catches
// a check written with >= in place of >.
TEST(AccountFrames, FramesAtTheirLimitsRoundTrip) {
  // The first AvatarPut carries 1024 wraps of 4096 bytes, about 4 MiB, next to a full blob, so a
  // smaller cap on the whole frame would fail here. Its wraps all have id 9, so the comparison
  // also needs repeated ids to survive.
  const Frame frames[] = {
      AccountPut{std::string(32, 'u'), Bytes(32, 1), Bytes(131072, 2)},
      AccountPut{"u", {}, {}},
      ProfileSet{.about = std::string(1120, 'a'),
                 .hidden_badges = std::vector<std::string>(32, std::string(32, 'b')),
                 .banner_colour = "#abcdef"},
      ProfileGet{std::vector<std::uint64_t>(4096, 7)},
      AvatarPut{std::string(64, 'm'), Bytes(32808, 3), WrappedMap(1024, {9, Bytes(4096)})},
      AvatarWrapPut{1, WrappedMap(1024, {2, Bytes{4}})},
      Avatar{1, std::string(64, 'm'), Bytes(32808), Bytes(4096)},
      FriendRequest{{}, Bytes(512), std::string(255, 'h')},
      AccountKeys{std::vector<Bytes32>(100)},
      GlobalProfileGet{std::vector<Bytes32>(100)},
      PresenceWatch{std::vector<Bytes32>(500)},
      Presence{std::vector<PresenceEntry>(500)},
      AccountKeyStates{std::vector<AccountKeyEntry>(100)},
      News{news_items(20)},
      SyncPut{3, Bytes(65536)},
      SupportSend{std::string(4000, 'm')},
      EmailState{std::string(16, 's'), std::string(254, 'h'), std::string(512, 'd')},
  };
  for (const auto& f : frames) {
    auto bytes = f.encode();
    // The streamed text is built only when the assertion fails, so error() is not called on a
    // success. The cut to 80 characters keeps a frame with megabytes of payload readable.
    ASSERT_TRUE(bytes) << f.debug().substr(0, 80) << ": " << bytes.error().to_string();
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << f.debug().substr(0, 80) << ": " << back.error().to_string();
    EXPECT_TRUE(*back == f) << "round trip changed " << f.debug().substr(0, 80);
  }
}

// Pins which fault the encoder names when a frame has more than one. This order is not key order,
// so moving a check changes the error a caller sees even though the frame is still refused.
TEST(AccountFrames, EncoderReportsTheFirstCheckInItsOwnOrder) {
  struct Case {
    const char* name;
    Frame frame;
    FrameError error;
  };
  // One over the limit of 32 that usernames and badge ids share.
  const std::string long_name(33, 'a');
  // In PROFILE_SET, 33 badges of 33 letters break both the count and the id limit, and the count
  // is reported. With just ok and long_name the count passes and the second id gives 32, 33, still
  // ahead of the banner colour of 8 characters. FRIEND_STATE with state 4 and a note of 513 bytes
  // reports the state.
  const Case cases[] = {
      // The byte strings come before the username, whatever their keys.
      {"ACCOUNT_PUT salt before username", AccountPut{long_name, Bytes(33), {}},
       FrameError::too_large(37, 2, 32, 33)},
      {"ACCOUNT_PUT wrapped before username", AccountPut{long_name, {}, Bytes(131073)},
       FrameError::too_large(37, 3, 131072, 131073)},
      {"ACCOUNT_PUT salt before wrapped", AccountPut{"u", Bytes(33), Bytes(131073)},
       FrameError::too_large(37, 2, 32, 33)},
      // The image, then the wrap count, then the media type.
      {"AVATAR_PUT blob first", AvatarPut{std::string(65, 'm'), Bytes(32809), WrappedMap(1025)},
       FrameError::too_large(203, 2, 32808, 32809)},
      {"AVATAR_PUT wraps before mime", AvatarPut{std::string(65, 'm'), {}, WrappedMap(1025)},
       FrameError::too_large(203, 3, 1024, 1025)},
      {"AVATAR_PUT mime last", AvatarPut{std::string(65, 'm'), {}, {}}, FrameError::too_large(203, 1, 64, 65)},
      // Keys 1 to 5, the badge count, each badge id, then keys 7 and 8.
      {"PROFILE_SET avatar id before badges",
       ProfileSet{.avatar_id = std::string(65, 'a'), .hidden_badges = std::vector<std::string>(33)},
       FrameError::too_large(200, 5, 64, 65)},
      {"PROFILE_SET badge count before ids",
       ProfileSet{.hidden_badges = std::vector<std::string>(33, long_name), .banner_colour = "#1234567"},
       FrameError::invalid(200, 6, "at most 32 hidden badges are accepted")},
      {"PROFILE_SET badge id before colours",
       ProfileSet{.hidden_badges = std::vector<std::string>{"ok", long_name}, .banner_colour = "#1234567"},
       FrameError::too_large(200, 6, 32, 33)},
      {"PROFILE_SET banner before accent", ProfileSet{.banner_colour = "#1234567", .accent_colour = "#1234567"},
       FrameError::too_large(200, 7, 7, 8)},
      // The state range, then the note.
      {"FRIEND_STATE state before note", FriendState{.state = 4, .note = Bytes(513)},
       FrameError::invalid(223, 2, "state must be 1 pending, 2 accepted or 3 blocked, got 4")},
      {"FRIEND_STATE state 0", FriendState{.state = 0},
       FrameError::invalid(223, 2, "state must be 1 pending, 2 accepted or 3 blocked, got 0")},
  };
  for (const auto& c : cases) {
    auto r = c.frame.encode();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().to_string();
  }
}

// Both sides stop at 33 badges, but the encoder gives an invalid error with a text and the decoder
// a too_large error, so code that matches on the error has to expect either.
TEST(AccountFrames, HiddenBadgeCountIsRefusedDifferentlyByEachSide) {
  ProfileSet full{.hidden_badges = std::vector<std::string>(32, std::string(32, 'b'))};
  ASSERT_TRUE(Frame(full).encode());
  // A one-letter id, so the count of 33 is the only fault.
  full.hidden_badges->push_back("b");
  auto encoded = Frame(full).encode();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), FrameError::invalid(200, 6, "at most 32 hidden badges are accepted"));
  // 98 21 announces 0x21 = 33 texts, and each 60 is an empty one, so no id is over its limit.
  auto decoded = Frame::decode(hex("a2 00 18 c8 06 98 21 60*33"));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), FrameError::too_large(200, 6, 32, 33));
}

// A field that is present but empty or false must stay present through decode and encode. If it
// were dropped, the bytes compared at the end of the loop would be shorter than the row.
TEST(AccountFrames, ProfileSetTellsEmptyFromAbsent) {
  struct Case {
    const char* bytes;
    ProfileSet expected;
  };
  // 0e is key 14, with f4 for false and f5 for true. 06 80 is an empty badge list and 07 60 an
  // empty text; both have to read as values, not as missing fields.
  const Case cases[] = {
      {"a2 00 18 c8 0e f4", ProfileSet{.findable = false}},
      {"a2 00 18 c8 0e f5", ProfileSet{.findable = true}},
      {"a3 00 18 c8 06 80 07 60", ProfileSet{.hidden_badges = std::vector<std::string>{}, .banner_colour = ""}},
      {"a3 00 18 c8 01 60 08 60", ProfileSet{.display_name = "", .accent_colour = ""}},
  };
  for (const auto& c : cases) {
    auto frame = Frame::decode(hex(c.bytes));
    ASSERT_TRUE(frame) << c.bytes << ": " << frame.error().to_string();
    ASSERT_TRUE(frame->is<ProfileSet>()) << c.bytes;
    EXPECT_EQ(*frame->get<ProfileSet>(), c.expected) << c.bytes << " read as " << frame->debug();
    auto again = frame->encode();
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(*again), to_hex(hex(c.bytes)));
  }
  // The codec leaves the colour's form to the account code.
  EXPECT_TRUE(Frame(ProfileSet{.banner_colour = "not hex"}).encode());
}

// The decoder reads and checks the state under key 2 before the other fields, then takes the rest
// in key order. Each row gives the one error that this order leads to.
TEST(AccountFrames, FriendStateReadsItsStateFirst) {
  const std::string fp = "01 58 20 00*32 ";
  // Keys 3 to 6: uint 1, empty bytes, uint 1 and false. The trailing space lets a row append key 7
  // or 8.
  const std::string rest = "03 01 04 40 05 01 06 f4 ";
  struct Case {
    std::string bytes;
    FrameError error;
  };
  const std::string bad = "state must be 1 pending, 2 accepted or 3 blocked, got ";
  // The head byte counts the pairs: a7 for the opcode and keys 1 to 6, a8 once key 7 or 8 joins
  // them. 1b with eight ff bytes is 2^64 - 1, and the text must show all its digits, so the state
  // has to be checked and printed before any narrowing. Null (f6) under key 8 is a wrong type,
  // although a missing key 8 is accepted.
  const Case cases[] = {
      // A bad state wins over a missing fingerprint.
      {"a2 00 18 df 02 04", FrameError::invalid(223, 2, bad + "4")},
      {"a7 00 18 df " + fp + "02 00 " + rest, FrameError::invalid(223, 2, bad + "0")},
      {"a2 00 18 df 02 1b ff ff ff ff ff ff ff ff", FrameError::invalid(223, 2, bad + "18446744073709551615")},
      // A missing state is reported before the fingerprint.
      {"a1 00 18 df", FrameError::missing_field(223, 2)},
      {"a2 00 18 df 02 61 31", FrameError::wrong_type(223, 2, "uint")},
      // With a good state the other keys are read in order.
      {"a2 00 18 df 02 03", FrameError::missing_field(223, 1)},
      {"a7 00 18 df 01 58 1f 00*31 02 01 " + rest, FrameError::invalid_length(223, 1, 32, 31)},
      {"a8 00 18 df " + fp + "02 02 " + rest + "07 58 1f 00*31", FrameError::invalid_length(223, 7, 32, 31)},
      {"a8 00 18 df " + fp + "02 02 " + rest + "08 f6", FrameError::wrong_type(223, 8, "text")},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes << ": " << r.error().to_string();
  }

  for (std::uint64_t state : {1u, 2u, 3u}) {
    // The state becomes the second hex digit of a byte, which works for values below 10.
    auto r = Frame::decode(hex("a7 00 18 df " + fp + "02 0" + std::to_string(state) + " " + rest));
    ASSERT_TRUE(r) << "state " << state << ": " << r.error().to_string();
    const auto& f = *r->get<FriendState>();
    EXPECT_EQ(f.state, state);
    EXPECT_EQ(f.home, "") << "a missing home reads as empty";
    // Unlike home, these two stay empty when absent and are not written, so the encoded map gains
    // just 08 60 and its head goes from a7 to a8.
    EXPECT_FALSE(f.peer_box);
    EXPECT_FALSE(f.last_seen);
    // The empty home is written back.
    EXPECT_EQ(to_hex(*r->encode()), to_hex(hex("a8 00 18 df " + fp + "02 0" + std::to_string(state) + " " + rest +
                                                "08 60")));
  }

  // Values are given by position, so they depend on the member order of FriendState. This one also
  // fills peer_box and last_seen, which the loop above leaves empty.
  FriendState full{Bytes32{1}, 2, 7, Bytes{1, 2}, 1000, true, Bytes32{3}, "hub.example", 2000};
  auto back = Frame::decode(*Frame(full).encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back->get<FriendState>(), full);
}

// These frames carry nothing but the opcode. Extra keys must not make the decode fail, and they
// are gone when the frame is encoded again.
TEST(AccountFrames, FramesWithoutFieldsIgnoreOtherKeys) {
  struct Case {
    std::uint8_t opcode;
    Frame empty;
  };
  const Case cases[] = {{39, AccountDelete{}}, {47, FriendList{}}, {91, SyncGet{}}, {88, NewsGet{}}};
  for (const auto& c : cases) {
    const std::string op = "18 " + to_hex({c.opcode});
    // Key 1 holds null, key 2 the text x, and key 99 (18 63) a map with an empty array inside, so
    // several kinds of value have to be skipped.
    auto r = Frame::decode(hex("a4 00 " + op + " 01 f6 02 61 78 18 63 a1 01 80"));
    // The opcode is a uint8_t, which a stream would print as a character, hence the int.
    ASSERT_TRUE(r) << "opcode " << int(c.opcode) << ": " << r.error().to_string();
    EXPECT_TRUE(*r == c.empty) << "opcode " << int(c.opcode) << " read as " << r->debug();
    EXPECT_EQ(to_hex(*r->encode()), to_hex(hex("a1 00 " + op)));
  }
}

// An optional field is written whenever it holds a value, and false, zero and empty bytes count as
// values.
TEST(AccountFrames, OptionalFieldsStayAbsentAndPresentFalseIsWritten) {
  struct Case {
    const char* name;
    Frame frame;
    const char* bytes;
  };
  // For an optional, {} leaves it empty while Bytes{} or false fills it. SYNC_STATE shows this in
  // the head: a2 with key 1 alone, a3 once key 3 is false (03 f4), a4 with empty bytes (02 40) and
  // true (03 f5). The blob of AVATAR is required, so there {} is still written, as 03 40.
  const Case cases[] = {
      {"SYNC_STATE bare", SyncState{1, {}, {}}, "a2 00 18 fa 01 01"},
      {"SYNC_STATE no conflict", SyncState{1, {}, false}, "a3 00 18 fa 01 01 03 f4"},
      {"SYNC_STATE empty blob", SyncState{1, Bytes{}, true}, "a4 00 18 fa 01 01 02 40 03 f5"},
      {"ACCOUNT_AVAILABILITY taken", AccountAvailability{"u", false, {}}, "a3 00 18 dd 01 61 75 02 f4"},
      {"ACCOUNT_GET by name", AccountGet{"u"}, "a2 00 18 26 01 61 75"},
      {"ACCOUNT_INFO held", AccountInfo{.held_username = "h", .hold_remaining_ms = 0},
       "a3 00 18 dc 04 61 68 05 00"},
      {"AVATAR_GET relayed", AvatarGet{5, 9}, "a3 00 18 cc 01 05 02 09"},
      {"AVATAR one wrap", Avatar{1, "m", {}, Bytes{}}, "a5 00 18 cd 01 01 02 61 6d 03 40 04 40"},
  };
  for (const auto& c : cases) {
    auto bytes = c.frame.encode();
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().to_string();
    // A round trip alone would pass for an encoder and decoder that share a mistake; the bytes pin
    // the key numbers and the pair count.
    EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes))) << c.name;
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_TRUE(*back == c.frame) << c.name << " read back as " << back->debug();
  }
  // A present key must hold its type: null is not absent.
  auto null_from = Frame::decode(hex("a3 00 18 cc 01 05 02 f6"));
  // f6 is null. The optional key 2 of AVATAR_GET takes a uint or must be left out.
  ASSERT_FALSE(null_from);
  EXPECT_EQ(null_from.error(), FrameError::wrong_type(204, 2, "uint"));
  auto null_conflict = Frame::decode(hex("a3 00 18 fa 01 01 03 f6"));
  ASSERT_FALSE(null_conflict);
  EXPECT_EQ(null_conflict.error(), FrameError::wrong_type(250, 3, "bool"));
}

// A fault inside a list or map is reported under the key that holds the list, with no index for
// the element.
TEST(AccountFrames, ArraysAndMapsCheckTheirElements) {
  struct Case {
    std::string bytes;
    FrameError error;
  };
  // A good first element does not hide a bad second one: opcode 68 gets 32 bytes, then 31. The
  // expected type depends on the level: for key 6 of PROFILE_SET it is array of text when the list
  // itself is wrong (a0), but text when an element is (81 01). In opcode 212 the map key 20 is
  // CBOR for -1, which gives an invalid error and not a wrong_type.
  const Case cases[] = {
      {"a2 00 18 2c 01 58 1f 00*31", FrameError::invalid_length(44, 1, 32, 31)},
      {"a2 00 18 44 01 82 58 20 00*32 58 1f 00*31", FrameError::invalid_length(68, 1, 32, 31)},
      {"a2 00 18 41 01 81 61 61", FrameError::wrong_type(65, 1, "bytes")},
      {"a2 00 18 40 01 a0", FrameError::wrong_type(64, 1, "array")},
      {"a2 00 18 c9 01 82 01 61 61", FrameError::wrong_type(201, 1, "uint")},
      {"a2 00 18 c8 06 81 01", FrameError::wrong_type(200, 6, "text")},
      {"a2 00 18 c8 06 a0", FrameError::wrong_type(200, 6, "array of text")},
      {"a3 00 18 d4 01 01 02 a1 20 40", FrameError::invalid(212, 2, "wrapped map key is not a user id")},
      {"a4 00 18 cb 01 61 6d 02 40 03 80", FrameError::wrong_type(203, 3, "map")},
      {"a2 00 18 90 01 81 01", FrameError::wrong_type(144, 1, "NEWS_ITEM")},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes << ": " << r.error().to_string();
  }
  // Wraps keep their order and their repeats.
  AvatarPut put{"image/png", Bytes{1}, {{9, {1}}, {3, {2}}, {9, {3}}}};
  // The wraps go in as 9, 3, 9. Sorting would move 3 to the front, and a container with unique
  // keys would lose one of the entries for 9.
  auto back = Frame::decode(*Frame(put).encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->get<AvatarPut>()->wraps, put.wraps);
}

}  // namespace
}  // namespace harbek::core
