/*
 * Checks the wire form of the channel, role, override, invite, ban and settings frames. Rows go
 * into the shared catalogue at start-up, and the tests then cover checks made on both sides,
 * values at their limits, defaults for missing keys and faults inside nested records. Several
 * tests fix the order of the checks, because a frame with two faults reports one of them, and for
 * ROLE_CREATE the encoder and the decoder pick different ones.
 */
#include <gtest/gtest.h>

#include "frame_catalogue.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::repeat;
using test::to_hex;

// These texts go into the expected errors, so they have to follow the codec's wording.
const char* const kTierText = "role must be 1 guest, 2 member, 3 admin or 4 superadmin";
const char* const kColourText = "colour must be 0 (none) or 1 to 8";
const char* const kPermsText = "permissions carry a bit this build does not know";
// Bit 18 alone, 2^18, written 1a 00 04 00 00 on the wire. The widest mask accepted by ROLE_CREATE
// below is 0x3ffff, bits 0 to 17, so this is the first value past it.
constexpr std::uint64_t kTooManyBits = 262144;

// Opcode 23 is the last that fits in the CBOR head byte, so its row has 00 17 where the others
// need 00 18 and one more byte. The number lists name optional keys that the row writes anyway;
// the catalogue drops each in turn and expects the map still to decode. Row 63 lists both 2 and 3
// because either flag will do, while the second list shows that neither will not. Row 219 must
// include keys 5 to 10, since the encoder writes them even at their defaults.
const bool channels_registered = test::register_catalogue(
    {
        {23, "a4 00 17 01 00 02 61 63 05 a0"},
        {24, "a2 00 18 18 01 01"},
        {25, "a2 00 18 19 01 01"},
        {27, "a3 00 18 1b 01 01 02 02"},
        {28, "a3 00 18 1c 01 01 02 61 72", {2}},
        {29, "a4 00 18 1d 01 01 02 61 72 03 18 3c", {2, 3}},
        {30, "a3 00 18 1e 01 01 02 02"},
        {35, "a1 00 18 23"},
        {36, "a1 00 18 24"},
        {49, "a1 00 18 31"},
        {50, "a2 00 18 32 01 01"},
        {59, "a4 00 18 3b 01 01 02 02 03 03"},
        {62, "a3 00 18 3e 01 01 02 08"},
        {63, "a4 00 18 3f 01 01 02 f5 03 f4", {2, 3}},
        {73, "a3 00 18 49 01 01 02 18 1e"},
        {74, "a3 00 18 4a 01 01 02 18 3c"},
        {87, "a1 00 18 57"},
        {100, "a6 00 18 64 01 61 72 02 01 03 f5 04 f4 05 1a 00 03 ff ff"},
        {101, "a2 00 18 65 01 01"},
        {102, "a2 00 18 66 01 01"},
        {103, "a2 00 18 67 01 82 02 01"},
        {104, "a3 00 18 68 01 01 02 81 03"},
        {105, "a6 00 18 69 01 01 02 00 03 02 04 01 05 02"},
        {132, "a3 00 18 84 01 01 02 a9 01 01 02 00 03 61 63 04 00 05 00 06 00 07 f4 08 00 09 1a 00 03 ff ff", {2}},
        {133, "a3 00 18 85 01 02 03 05", {3}},
        {141, "a4 00 18 8d 01 01 02 02 03 03"},
        {147, "a2 00 18 93 01 81 a7 01 01 02 61 72 03 02 04 00 05 f5 06 f4 07 05"},
        {148, "a4 00 18 94 01 01 02 80 03 02"},
        {149, "a3 00 18 95 01 01 02 81 a4 01 00 02 01 03 01 04 02"},
        {214, "a2 00 18 d6 01 60"},
        {215, "a1 00 18 d7"},
        {216, "a2 00 18 d8 01 01"},
        {217, "a3 00 18 d9 01 a7 01 01 02 61 6c 03 02 04 03 05 04 06 00 07 f4 02 58 20 00*32", {2}},
        {218, "a2 00 18 da 01 81 a7 01 01 02 61 6c 03 02 04 03 05 04 06 00 07 f4"},
        {219, "ab 00 18 db 01 18 1e 02 19 03 e8 03 60 04 60 05 1a 00 27 8d 00 06 60 07 60 08 60 09 60 0a 00",
         {5, 6, 7, 8, 9, 10}},
        {225, "a2 00 18 e1 01 81 a6 01 07 02 61 6e 03 61 78 04 09 05 01 06 02"},
        {238, "a2 00 18 ee 01 a2 01 02 03 01"},
        {239, "a2 00 18 ef 01 81 a3 01 01 02 02 03 61 61"},
    },
    {
        {"USER_KICK reason over 48", [] { return Frame(UserKick{1, std::string(49, 'r')}); },
         FrameError::too_large(28, 2, 48, 49)},
        {"USER_BAN reason over 48", [] { return Frame(UserBan{1, std::string(49, 'r'), 60}); },
         FrameError::too_large(29, 2, 48, 49)},
        {"USER_EVENT reason over 512", [] { return Frame(UserEvent{.op = 4, .reason = std::string(513, 'r')}); },
         FrameError::too_large(133, 5, 512, 513)},
        {"USER_VOICE with neither flag", [] { return Frame(UserVoice{.user = 1}); },
         FrameError::invalid(63, 2, "USER_VOICE needs a mute or a deaf field")},
        {"AUDIT 201 entries", [] { return Frame(Audit{std::vector<AuditRow>(201)}); },
         FrameError::too_large(239, 1, 200, 201)},
        {"CHAN_CREATE 1025 wrapped entries",
         [] { return Frame(ChanCreate{.name = "c", .wrapped = WrappedMap(1025, {1, Bytes{}})}); },
         FrameError::too_large(23, 5, 1024, 1025)},
        {"CHAN_CREATE wrapped value over 4096",
         [] { return Frame(ChanCreate{.name = "c", .wrapped = {{1, Bytes(4097)}}}); },
         FrameError::too_large(23, 5, 4096, 4097)},
    });

// Frames whose checks bind both sides: the encoder refuses the value, and the decoder refuses its bytes with
// the same error.
TEST(ChannelFrames, ChecksMadeOnBothSidesGiveTheSameError) {
  struct Case {
    Frame frame;
    // Breaks the same check as frame, but other fields may differ: the SETTINGS_STATE rows write
    // 05 00 where the C++ value keeps its default.
    std::string wire;
    FrameError error;
  };
  // RoleColourSet{0, 9} has a bad tier and a bad colour, and the tier is reported. In
  // ChanOverrideSet{1, 1, 1, 5, 4} the masks are 101 and 100 in binary and share bit 2; that
  // overlap is reported under key 4, the allow mask, while an unknown bit is reported under the
  // key that holds it. The rows for ROLES, BANS and INVITES repeat full records, so that the count
  // is what fails.
  const Case cases[] = {
      {ChanCreate{.name = ""}, "a4 00 17 01 00 02 60 05 a0", FrameError::invalid(23, 2, "channel name is empty")},
      {ChanCreate{.name = std::string(65, 'c')}, "a4 00 17 01 00 02 78 41 63*65 05 a0",
       FrameError::too_large(23, 2, 64, 65)},
      {ChanUpdate{.channel = 1, .name = std::string(65, 'c')}, "a3 00 18 18 01 01 02 78 41 63*65",
       FrameError::too_large(24, 2, 64, 65)},
      {RoleSet{1, 0}, "a3 00 18 1e 01 01 02 00", FrameError::invalid(30, 2, kTierText)},
      {RoleSet{1, 5}, "a3 00 18 1e 01 01 02 05", FrameError::invalid(30, 2, kTierText)},
      {RoleColourSet{0, 9}, "a3 00 18 3e 01 00 02 09", FrameError::invalid(62, 1, kTierText)},
      {RoleColourSet{1, 9}, "a3 00 18 3e 01 01 02 09", FrameError::invalid(62, 2, kColourText)},
      {RoleCreate{.name = std::string(33, 'r')}, "a6 00 18 64 01 78 21 72*33 02 00 03 f4 04 f4 05 00",
       FrameError::too_large(100, 1, 32, 33)},
      {RoleCreate{.name = "r", .perms = kTooManyBits}, "a6 00 18 64 01 61 72 02 00 03 f4 04 f4 05 1a 00 04 00 00",
       FrameError::invalid(100, 5, kPermsText)},
      {RoleUpdate{.role = 1, .name = std::string(33, 'r')}, "a3 00 18 65 01 01 02 78 21 72*33",
       FrameError::too_large(101, 2, 32, 33)},
      {RoleUpdate{.role = 1, .colour = 9}, "a3 00 18 65 01 01 03 09", FrameError::invalid(101, 3, kColourText)},
      {RoleUpdate{.role = 1, .perms = kTooManyBits}, "a3 00 18 65 01 01 06 1a 00 04 00 00",
       FrameError::invalid(101, 6, kPermsText)},
      {ChanOverrideSet{1, 2, 1, 1, 1}, "a6 00 18 69 01 01 02 02 03 01 04 01 05 01",
       FrameError::invalid(105, 2, "override kind must be 0 (role) or 1 (member)")},
      {ChanOverrideSet{1, 1, 1, 5, 4}, "a6 00 18 69 01 01 02 01 03 01 04 05 05 04",
       FrameError::invalid(105, 4, "an override cannot allow and deny the same bit")},
      {ChanOverrideSet{1, 0, 1, kTooManyBits, 0}, "a6 00 18 69 01 01 02 00 03 01 04 1a 00 04 00 00 05 00",
       FrameError::invalid(105, 4, kPermsText)},
      {ChanOverrideSet{1, 0, 1, 0, kTooManyBits}, "a6 00 18 69 01 01 02 00 03 01 04 00 05 1a 00 04 00 00",
       FrameError::invalid(105, 5, kPermsText)},
      {RoleReorder{std::vector<std::uint64_t>(65)}, "a2 00 18 67 01 98 41 00*65", FrameError::too_large(103, 1, 64, 65)},
      {MemberRolesSet{1, std::vector<std::uint64_t>(17)}, "a3 00 18 68 01 01 02 91 00*17",
       FrameError::too_large(104, 2, 16, 17)},
      {Roles{std::vector<Role>(65)},
       "a2 00 18 93 01 98 41 " + repeat("a7 01 00 02 60 03 00 04 00 05 f4 06 f4 07 00", 65),
       FrameError::too_large(147, 1, 64, 65)},
      {Bans{std::vector<BanEntry>(4097)},
       "a2 00 18 e1 01 99 10 01 " + repeat("a6 01 00 02 60 03 60 04 00 05 00 06 00", 4097),
       FrameError::too_large(225, 1, 4096, 4097)},
      {Invites{std::vector<InviteEntry>(4097)},
       "a2 00 18 da 01 99 10 01 " + repeat("a7 01 00 02 60 03 00 04 00 05 00 06 00 07 f4", 4097),
       FrameError::too_large(218, 1, 4096, 4097)},
      {SettingsSet{.gif_provider = std::string(65, 'g')}, "a2 00 18 24 02 78 41 67*65",
       FrameError::too_large(36, 2, 64, 65)},
      {SettingsSet{.gif_key = std::string(129, 'k')}, "a2 00 18 24 03 78 81 6b*129",
       FrameError::too_large(36, 3, 128, 129)},
      {SettingsState{.stun_url = std::string(257, 's')},
       "ab 00 18 db 01 00 02 00 03 60 04 60 05 00 06 79 01 01 73*257 07 60 08 60 09 60 0a 00",
       FrameError::too_large(219, 6, 256, 257)},
      {SettingsState{.turn_username = std::string(129, 'u')},
       "ab 00 18 db 01 00 02 00 03 60 04 60 05 00 06 60 07 60 08 78 81 75*129 09 60 0a 00",
       FrameError::too_large(219, 8, 128, 129)},
      {InviteCreate{.label = std::string(65, 'l')}, "a2 00 18 d6 01 78 41 6c*65", FrameError::too_large(214, 1, 64, 65)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.debug().substr(0, 80));
    auto encoded = c.frame.encode();
    ASSERT_FALSE(encoded) << "encoded although the value breaks a check";
    EXPECT_EQ(encoded.error(), c.error) << "encode: " << encoded.error().to_string();
    auto decoded = Frame::decode(hex(c.wire));
    ASSERT_FALSE(decoded) << "decoded although the value breaks a check";
    EXPECT_EQ(decoded.error(), c.error) << "decode: " << decoded.error().to_string();
  }
}

// The last value inside each limit travels both ways.
TEST(ChannelFrames, ValuesAtTheirLimitsRoundTrip) {
  // ChanOverrideSet uses 0x3 and 0x3fffc, which fill all 18 bits without sharing one. Some frames
  // are looser than their counterparts and must stay so: Roles, ChanOverrides and PermSet accept
  // kTooManyBits, MemberRoles takes 100 ids where MemberRolesSet stops at 16, and ChanUpdate takes
  // the empty name that ChanCreate refuses.
  const Frame frames[] = {
      ChanCreate{.kind = 2, .name = std::string(64, 'c'), .parent = 3, .position = 0, .wrapped = {{7, {1, 2}}},
                 .limit = 10},
      ChanUpdate{.channel = 1, .name = "", .parent = 0, .position = 4, .limit = 0},
      RoleSet{1, 1},
      RoleSet{1, 4},
      RoleColourSet{4, 8},
      RoleCreate{std::string(32, 'r'), 8, true, false, kAllPermissions},
      RoleUpdate{1, std::string(32, 'r'), 0, false, true, kAllPermissions},
      ChanOverrideSet{1, 1, 9, 0x3, 0x3fffc},
      RoleReorder{std::vector<std::uint64_t>(64, 5)},
      MemberRolesSet{1, std::vector<std::uint64_t>(16, 5)},
      MemberRoles{1, std::vector<std::uint64_t>(100, 5), 2},
      Roles{std::vector<Role>(64, Role{1, "r", 9, 0, true, true, kTooManyBits})},
      ChanOverrides{1, {{5, 1, kTooManyBits, kTooManyBits}}},
      PermSet{1, 9, kTooManyBits},
      UserBan{1, std::string(48, 'r'), 0},
      UserEvent{5, Member{.id = 3, .display_name = "m", .nickname = "n"}, 3, 4, std::string(512, 'r')},
      ChanEvent{2, Channel{.id = 1, .name = "c", .perms = 0, .status = "s", .slowmode = 5}, 1},
      Invite{InviteEntry{.id = 1, .label = "l", .revoked = true}, Bytes32{1}},
      SettingsSet{0, std::string(64, 'g'), std::string(128, 'k')},
      SettingsState{1, 2, "tenor", "key", 0, "stun:a", "turn:b", "user", "cred", 60},
      Audit{std::vector<AuditRow>(200, AuditRow{1, 2, "a", "d"})},
      RoleColours{{{1, 0}, {2, 8}, {3, 1}, {4, 2}}},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.debug().substr(0, 80));
    auto bytes = f.encode();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = Frame::decode(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == f) << "read back as " << back->debug().substr(0, 80);
  }
}

// A few frames read a later key first; an error there wins over an earlier key's fault.
TEST(ChannelFrames, ReadOrderDecidesWhichFaultIsReported) {
  struct Case {
    const char* what;
    const char* wire;
    FrameError error;
  };
  // CHAN_CREATE reads the name (2), then the kind (1), then the wrapped map (5). ROLE_SET reads
  // the tier (2) before the user (1). USER_VOICE asks whether key 2 or 3 is there, reads them, and
  // takes the user last. ROLE_CREATE, ROLE_UPDATE and ROLE_COLOUR_SET check a tier or colour as
  // soon as it is read, so it wins over a fault in a later key. CHAN_OVERRIDE_SET reads key 5
  // before it checks the kind, so kind 2 without key 5 is a missing field.
  const Case cases[] = {
      {"CHAN_CREATE without kind and name", "a2 00 17 05 a0", FrameError::missing_field(23, 2)},
      {"CHAN_CREATE with an empty name and no kind", "a3 00 17 02 60 05 a0",
       FrameError::invalid(23, 2, "channel name is empty")},
      {"CHAN_CREATE with a text kind and an empty name", "a3 00 17 01 61 78 02 60",
       FrameError::invalid(23, 2, "channel name is empty")},
      {"CHAN_CREATE with a text kind and no wrapped map", "a3 00 17 01 61 78 02 61 63",
       FrameError::wrong_type(23, 1, "uint")},
      {"CHAN_CREATE with a name, a kind and no wrapped map", "a3 00 17 01 00 02 61 63", FrameError::missing_field(23, 5)},
      {"ROLE_SET without user and a bad tier", "a2 00 18 1e 02 05", FrameError::invalid(30, 2, kTierText)},
      {"ROLE_SET with a text user and a bad tier", "a3 00 18 1e 01 61 78 02 00", FrameError::invalid(30, 2, kTierText)},
      {"ROLE_SET without either key", "a1 00 18 1e", FrameError::missing_field(30, 2)},
      {"ROLE_SET without user", "a2 00 18 1e 02 03", FrameError::missing_field(30, 1)},
      {"USER_VOICE with no keys", "a1 00 18 3f",
       FrameError::invalid(63, 2, "USER_VOICE needs a mute or a deaf field")},
      {"USER_VOICE with a text user and no flags", "a2 00 18 3f 01 61 78",
       FrameError::invalid(63, 2, "USER_VOICE needs a mute or a deaf field")},
      {"USER_VOICE with a text mute and no user", "a2 00 18 3f 02 61 78", FrameError::wrong_type(63, 2, "bool")},
      {"USER_VOICE with a numeric deaf and no user", "a3 00 18 3f 02 f5 03 00", FrameError::wrong_type(63, 3, "bool")},
      {"USER_VOICE with deaf alone and no user", "a2 00 18 3f 03 f4", FrameError::missing_field(63, 1)},
      {"ROLE_COLOUR_SET with a bad tier and no colour", "a2 00 18 3e 01 00", FrameError::invalid(62, 1, kTierText)},
      {"ROLE_CREATE with a bad colour and no later keys", "a3 00 18 64 01 61 72 02 09",
       FrameError::invalid(100, 2, kColourText)},
      {"ROLE_CREATE with a bad colour and a bad mask", "a6 00 18 64 01 61 72 02 09 03 f4 04 f4 05 1a 00 04 00 00",
       FrameError::invalid(100, 2, kColourText)},
      {"ROLE_UPDATE with a bad colour and a text hoist", "a4 00 18 65 01 01 03 09 04 61 78",
       FrameError::invalid(101, 3, kColourText)},
      {"ROLE_UPDATE with a bad mask and a bad colour", "a4 00 18 65 01 01 03 09 06 1a 00 04 00 00",
       FrameError::invalid(101, 3, kColourText)},
      {"CHAN_OVERRIDE_SET with a bad kind and no deny", "a5 00 18 69 01 01 02 02 03 01 04 01",
       FrameError::missing_field(105, 5)},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.wire));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": got " << r.error().to_string();
  }
}

// The encoder checks the mask, then the colour, then the name; the decoder goes by key: name,
// colour, mask. Taking one fault away at a time shows which comes next.
TEST(ChannelFrames, RoleCreateChecksTheMaskFirstWhenEncodingAndTheColourFirstWhenDecoding) {
  // Breaks three checks: 33 letters where 32 are allowed, colour 9 where 8 is the highest, and a
  // bit past the known mask.
  const RoleCreate both_bad{.name = std::string(33, 'r'), .colour = 9, .perms = kTooManyBits};
  auto encoded = Frame(both_bad).encode();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), FrameError::invalid(100, 5, kPermsText)) << encoded.error().to_string();

  auto colour_and_name = Frame(RoleCreate{.name = std::string(33, 'r'), .colour = 9}).encode();
  ASSERT_FALSE(colour_and_name);
  EXPECT_EQ(colour_and_name.error(), FrameError::invalid(100, 2, kColourText)) << colour_and_name.error().to_string();

  // The same three faults as bytes: 78 21 is a text of 33, 02 09 the colour and 1a 00 04 00 00 the
  // mask.
  auto decoded = Frame::decode(hex("a6 00 18 64 01 78 21 72*33 02 09 03 f4 04 f4 05 1a 00 04 00 00"));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), FrameError::too_large(100, 1, 32, 33)) << "the name comes first on decode";
  auto short_name = Frame::decode(hex("a6 00 18 64 01 61 72 02 09 03 f4 04 f4 05 1a 00 04 00 00"));
  ASSERT_FALSE(short_name);
  EXPECT_EQ(short_name.error(), FrameError::invalid(100, 2, kColourText)) << short_name.error().to_string();

  // ROLE_UPDATE checks in key order on both sides: name, colour, mask.
  auto update = Frame(RoleUpdate{.role = 1, .name = std::string(33, 'r'), .colour = 9, .perms = kTooManyBits}).encode();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), FrameError::too_large(101, 2, 32, 33)) << update.error().to_string();
  auto update_colour = Frame(RoleUpdate{.role = 1, .colour = 9, .perms = kTooManyBits}).encode();
  ASSERT_FALSE(update_colour);
  EXPECT_EQ(update_colour.error(), FrameError::invalid(101, 3, kColourText)) << update_colour.error().to_string();
}

// Keys 5 to 10 may be missing and then read as defaults, but a value that is present, even zero,
// is kept. The encoder writes these keys in either case.
TEST(ChannelFrames, SettingsStateReadsDefaultsForItsLaterKeysAndAlwaysWritesThem) {
  // a5 covers the opcode and keys 1 to 4: 18 1e is 30 and 19 03 e8 is 1000.
  auto old_peer = Frame::decode(hex("a5 00 18 db 01 18 1e 02 19 03 e8 03 60 04 60"));
  ASSERT_TRUE(old_peer) << old_peer.error().to_string();
  // Members left out here take the struct's defaults, so the comparison needs the decoder to fill
  // in the same ones.
  const SettingsState expected{.retention_days = 30, .messages_per_channel = 1000};
  EXPECT_EQ(*old_peer->get<SettingsState>(), expected) << old_peer->debug();
  // 30 days in seconds, 30 * 86400. It is spelled out because the comparison above would pass for
  // any default that struct and decoder share.
  EXPECT_EQ(old_peer->get<SettingsState>()->dm_ttl_s, 2'592'000u);
  EXPECT_EQ(old_peer->get<SettingsState>()->turn_ttl_s, 0u);

  // Zero and empty values are written too, and zero reads back as zero rather than as the default.
  auto zeros = Frame(SettingsState{.dm_ttl_s = 0}).encode();
  ASSERT_TRUE(zeros);
  // ab is a map of eleven pairs: the opcode and keys 1 to 10.
  EXPECT_EQ(to_hex(*zeros), to_hex(hex("ab 00 18 db 01 00 02 00 03 60 04 60 05 00 06 60 07 60 08 60 09 60 0a 00")));
  EXPECT_EQ(Frame::decode(*zeros)->get<SettingsState>()->dm_ttl_s, 0u);

  // A present key must still have its type and size.
  struct Case {
    const char* wire;
    FrameError error;
  };
  // Each map holds keys 1 to 4 and one faulty later key. Null (f6) under key 10 must be refused
  // and not read as absent, which would give the default.
  const Case cases[] = {
      {"a6 00 18 db 01 00 02 00 03 60 04 60 05 60", FrameError::wrong_type(219, 5, "uint")},
      {"a6 00 18 db 01 00 02 00 03 60 04 60 07 00", FrameError::wrong_type(219, 7, "text")},
      {"a6 00 18 db 01 00 02 00 03 60 04 60 09 79 01 01 63*257", FrameError::too_large(219, 9, 256, 257)},
      {"a6 00 18 db 01 00 02 00 03 60 04 60 0a f6", FrameError::wrong_type(219, 10, "uint")},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.wire));
    ASSERT_FALSE(r) << c.wire;
    EXPECT_EQ(r.error(), c.error) << c.wire << ": got " << r.error().to_string();
  }
}

// Opcodes 49, 35, 87 and 215 carry no fields, so the only pair left to write back is the opcode.
TEST(ChannelFrames, FramesWithoutFieldsIgnoreEveryOtherKey) {
  for (const char* op : {"18 31", "18 23", "18 57", "18 d7"}) {
    // The first piece is a std::string because two character pointers cannot be added. The extra
    // keys are 1 with the text x, 2 with null and 99 with an array of two numbers.
    const std::string wire = std::string("a4 00 ") + op + " 01 61 78 02 f6 18 63 82 01 02";
    auto r = Frame::decode(hex(wire));
    ASSERT_TRUE(r) << wire << ": " << r.error().to_string();
    auto again = r->encode();
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(*again), to_hex(hex(std::string("a1 00 ") + op))) << "extra keys were kept";
  }
}

// An optional flag has three states on the wire: true, false and no key at all. Losing a false
// would turn it into the third.
TEST(ChannelFrames, PresentFalseFlagsAreWrittenAndAbsentOnesAreNot) {
  auto voice = Frame(UserVoice{.user = 1, .mute = false}).encode();
  ASSERT_TRUE(voice);
  EXPECT_EQ(to_hex(*voice), to_hex(hex("a3 00 18 3f 01 01 02 f4")));
  auto voice_back = Frame::decode(*voice);
  ASSERT_TRUE(voice_back) << "a present false satisfies the presence rule: " << voice_back.error().to_string();
  // Comparing whole optionals checks both that mute is there and that it is false.
  EXPECT_EQ(voice_back->get<UserVoice>()->mute, std::optional<bool>(false));
  EXPECT_EQ(voice_back->get<UserVoice>()->deaf, std::nullopt);

  auto update = Frame(RoleUpdate{.role = 1, .hoist = false}).encode();
  ASSERT_TRUE(update);
  EXPECT_EQ(to_hex(*update), to_hex(hex("a3 00 18 65 01 01 04 f4")));
  EXPECT_EQ(Frame::decode(*update)->get<RoleUpdate>()->hoist, std::optional<bool>(false));

  // Required flags are written whatever they hold.
  auto create = Frame(RoleCreate{.name = "r"}).encode();
  ASSERT_TRUE(create);
  // The flags of RoleCreate are not optional, so a6 counts the opcode and all five keys, with 03
  // f4 and 04 f4 for the two that are false.
  EXPECT_EQ(to_hex(*create), to_hex(hex("a6 00 18 64 01 61 72 02 00 03 f4 04 f4 05 00")));

  // Fixes the debug form: the type name, then the members, with an optional shown as Some or None.
  EXPECT_EQ(Frame(UserVoice{.user = 7, .mute = true}).debug(), "UserVoice { user: 7, mute: Some(true), deaf: None }");
}

// The encoder checks the number of entries before it looks at one. A bad entry gives the same text
// whether its tier or its colour is out of range.
TEST(ChannelFrames, RoleColoursChecksCountThenEntriesOnEncode) {
  struct Case {
    ColourMap colours;
    FrameError error;
  };
  // The first case has five entries, the last with tier 0 and colour 99, and must report 4, 5 and
  // not the bad entry. The others each break one half: tier 0, tier 5 and colour 9, against tiers
  // 1 to 4 and colours 0 to 8.
  const Case cases[] = {
      {{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 99}}, FrameError::too_large(238, 1, 4, 5)},
      {{{1, 0}, {0, 1}}, FrameError::invalid(238, 1, "invalid role colour entry")},
      {{{5, 1}}, FrameError::invalid(238, 1, "invalid role colour entry")},
      {{{2, 9}}, FrameError::invalid(238, 1, "invalid role colour entry")},
  };
  for (const auto& c : cases) {
    auto r = Frame(RoleColours{c.colours}).encode();
    ASSERT_FALSE(r) << Frame(RoleColours{c.colours}).debug();
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  // The map is required, so an empty one is still written; entries go out sorted by tier.
  auto empty = Frame(RoleColours{}).encode();
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_hex(*empty), to_hex(hex("a2 00 18 ee 01 a0")));
  EXPECT_EQ(Frame::decode(*empty)->get<RoleColours>()->colours, ColourMap{});
  auto unsorted = Frame(RoleColours{{{3, 1}, {1, 2}}}).encode();
  ASSERT_TRUE(unsorted);
  // Given as tier 3, then 1; written as tier 1 with colour 2, then tier 3 with colour 1.
  EXPECT_EQ(to_hex(*unsorted), to_hex(hex("a2 00 18 ee 01 a2 01 02 03 01")));

  // Tier 1 appears twice, with colours 3 and 4. The decoder refuses this and does not pick one,
  // unlike the wraps of AVATAR_PUT, which keep their repeats.
  auto repeated = Frame::decode(hex("a2 00 18 ee 01 a2 01 03 01 04"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), FrameError::invalid(238, 1, "duplicate role")) << repeated.error().to_string();
}

// A nested record of the wrong kind is reported under the frame key that holds it, with the
// record's name as the expected type.
TEST(ChannelFrames, NestedRecordsAndListsReportTheirFrameKey) {
  struct Case {
    const char* what;
    std::string wire;
    FrameError error;
  };
  // The AUDIT detail is the odd one: it is reported under key 4, its key inside the entry, not
  // under key 1 of the frame. An invite token of 31 bytes gives invalid_length, one of 33 gives
  // too_large. Key 2 of CHAN_EVENT may be absent, but null there is a wrong type. In MEMBER_ROLES,
  // 20 is CBOR for -1. The last two rows hold 65 texts and 201 numbers, and must report the count
  // before the first bad element.
  const Case cases[] = {
      {"CHAN_EVENT channel as an array", "a3 00 18 84 01 01 02 80", FrameError::wrong_type(132, 2, "CHANNEL")},
      {"CHAN_EVENT channel as null", "a3 00 18 84 01 01 02 f6", FrameError::wrong_type(132, 2, "CHANNEL")},
      {"USER_EVENT member as a number", "a3 00 18 85 01 01 02 01", FrameError::wrong_type(133, 2, "MEMBER")},
      {"USER_EVENT member without a name", "a3 00 18 85 01 01 02 a1 01 01", FrameError::missing_field(133, 2)},
      {"ROLES element as a text", "a2 00 18 93 01 81 61 78", FrameError::wrong_type(147, 1, "ROLE")},
      {"CHAN_OVERRIDES element as a number", "a3 00 18 95 01 01 02 81 01",
       FrameError::wrong_type(149, 2, "CHAN_OVERRIDE")},
      {"AUDIT element as an array", "a2 00 18 ef 01 81 80", FrameError::wrong_type(239, 1, "AUDIT entry")},
      {"AUDIT detail over 512", "a2 00 18 ef 01 81 a4 01 01 02 02 03 61 61 04 79 02 01 64*513",
       FrameError::too_large(239, 4, 512, 513)},
      {"BANS element as an array", "a2 00 18 e1 01 81 80", FrameError::wrong_type(225, 1, "BAN")},
      {"INVITE entry as an array", "a2 00 18 d9 01 80", FrameError::wrong_type(217, 1, "INVITE")},
      {"INVITES not an array", "a2 00 18 da 01 a0", FrameError::wrong_type(218, 1, "array")},
      {"INVITE token of 31 bytes", "a3 00 18 d9 01 a7 01 01 02 61 6c 03 02 04 03 05 04 06 00 07 f4 02 58 1f 00*31",
       FrameError::invalid_length(217, 2, 32, 31)},
      {"INVITE token of 33 bytes", "a3 00 18 d9 01 a7 01 01 02 61 6c 03 02 04 03 05 04 06 00 07 f4 02 58 21 00*33",
       FrameError::too_large(217, 2, 32, 33)},
      {"ROLE_REORDER with a text id", "a2 00 18 67 01 82 01 61 78", FrameError::wrong_type(103, 1, "an array of ids")},
      {"MEMBER_ROLES with a negative id", "a4 00 18 94 01 01 02 81 20 03 02",
       FrameError::wrong_type(148, 2, "an array of ids")},
      {"ROLE_REORDER of 65 text ids", "a2 00 18 67 01 98 41 " + repeat("61 78", 65),
       FrameError::too_large(103, 1, 64, 65)},
      {"AUDIT of 201 non-maps", "a2 00 18 ef 01 98 c9 " + repeat("01", 201), FrameError::too_large(239, 1, 200, 201)},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(c.wire));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": got " << r.error().to_string();
  }
}

}  // namespace
}  // namespace harbek::core
