/*
 * Checks the session frames (greeting, sign-in, keys, errors) through Frame's encode and decode.
 * Start-up registration hands sample bytes and oversized frames to the shared catalogue, and the
 * tests here cover what tables cannot show: flags left out when false, checks made on only one
 * side, optional fields, and the handling of repeated map keys. In the bytes, key 0 holds the
 * opcode and the frame's own fields start at key 1. Errors name the opcode, the key and, for
 * sizes, the limit followed by the actual size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "frame_catalogue.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::to_hex;

// The initialiser runs during static initialisation, so no test body has to call it. The first
// table pairs an opcode with sample bytes, where 00*32 is shorthand for 32 zero bytes and must
// agree with the length before it (58 20 is 32). Opcodes above 23 need the 18 prefix, so 128 is 18
// 80. The second table pairs a function that builds an oversized frame with the error expected for
// it: a name of 100 bytes against a limit of 64 gives too_large(128, 7, 64, 100).
const bool session_registered = test::register_catalogue(
    {
      {1, "a4 00 01 01 01 02 61 63 03 61 31"},
      {128, "a9 00 18 80 01 58 20 00*32 02 58 20 00*32 03 01 04 50 00*16 05 58 20 00*32 06 f4 07 61 73 09 19 20 fc"},
      {2, "a2 00 02 01 58 20 00*32"},
      {3, "a2 00 03 01 58 20 00*32"},
      {18, "a4 00 12 01 61 6e 02 58 20 00*32 03 58 20 00*32"},
      {129, "a8 00 18 81 01 01 02 02 03 58 20 00*32 04 80 05 80 06 80 07 05"},
      {130, "a2 00 18 82 01 04"},
      {21, "a3 00 15 01 01 02 00"},
      {22, "a5 00 16 01 01 02 00 03 a0 04 58 40 00*64"},
      {26, "a5 00 18 1a 01 01 02 01 03 58 20 00*32 04 a0"},
      {134, "a4 00 18 86 01 01 02 01 03 40"},
      {33, "a2 00 18 21 01 05"},
      {135, "a3 00 18 87 01 05 02 06"},
      {137, "a2 00 18 89 01 08"},
      {34, "a1 00 18 22"},
      {85, "a1 00 18 55"},
      {240, "a3 00 18 f0 01 41 01 02 09"},
      {86, "a2 00 18 56 01 41 01"},
      {208, "a2 00 18 d0 01 41 01"},
      {209, "a1 00 18 d1"},
      {210, "a1 00 18 d2"},
      {213, "a1 00 18 d5"},
    },
    {
        {"WELCOME name over 64", [] { return Frame(Welcome{.name = std::string(100, 'n')}); },
         FrameError::too_large(128, 7, 64, 100)},
        {"WELCOME motd over 512",
         [] { return Frame(Welcome{.name = "s", .motd = std::string(513, 'm')}); },
         FrameError::too_large(128, 8, 512, 513)},
        {"ADMIN_AUTH verifier over 256", [] { return Frame(AdminAuth{.new_verifier = Bytes(257)}); },
         FrameError::too_large(3, 2, 256, 257)},
        {"AUTH_OK 1025 channels", [] { return Frame(AuthOk{.channels = std::vector<Channel>(1025)}); },
         FrameError::too_large(129, 4, 1024, 1025)},
        {"AUTH_OK 4097 members", [] { return Frame(AuthOk{.members = std::vector<Member>(4097)}); },
         FrameError::too_large(129, 5, 4096, 4097)},
        {"AUTH_OK 4097 keys", [] { return Frame(AuthOk{.keys = std::vector<KeyBlob>(4097)}); },
         FrameError::too_large(129, 6, 4096, 4097)},
        {"ERROR detail over 512", [] { return Frame(Error{1, std::string(600, 'd')}); },
         FrameError::too_large(137, 2, 512, 600)},
        {"AUTH_FAIL detail over 512", [] { return Frame(AuthFail{1, std::string(513, 'd')}); },
         FrameError::too_large(130, 2, 512, 513)},
        {"KEY_BLOB wrapped over 4096", [] { return Frame(KeyBlobMsg{.key = {.wrapped = Bytes(5000)}}); },
         FrameError::too_large(134, 3, 4096, 5000)},
        {"CHAN_KEY wrapped value over 4096", [] { return Frame(ChanKey{.wrapped = {{1, Bytes(4097)}}}); },
         FrameError::too_large(26, 4, 4096, 4097)},
        {"KEY_PUT 1025 wrapped entries",
         [] { return Frame(KeyPut{.wrapped = WrappedMap(1025, {1, Bytes{}})}); },
         FrameError::too_large(22, 3, 1024, 1025)},
    });

TEST(SessionFrames, HelloFlagsAreWrittenOnlyWhenTrue) {
  auto bare = Frame::decode(hex("a4 00 01 01 01 02 61 63 03 61 31"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->get<Hello>()->understands_looking);
  EXPECT_FALSE(bare->get<Hello>()->understands_categories);
  // a5 counts the opcode, keys 1 to 3 and key 5. Key 4, the flag that is false, is absent rather
  // than sent as f4.
  auto with_categories = Frame(Hello{2, "c", "1", false, true}).encode();
  ASSERT_TRUE(with_categories);
  EXPECT_EQ(to_hex(*with_categories), "a5 00 01 01 02 02 61 63 03 61 31 05 f5");
  // The codec leaves the protocol version to the server.
  EXPECT_TRUE(Frame::decode(*with_categories));
}

TEST(SessionFrames, SizeChecksOnBothSides) {
  struct Case {
    Frame frame;
    FrameError error;
  };
  // Apart from the opcode and key, each row is one byte over its limit. In the last row the
  // oversized text sits inside a nested capability, and the error names key 10, where the frame
  // holds it, not a key of the inner record.
  const Case cases[] = {
      {Hello{1, std::string(65, 'x'), "1"}, FrameError::too_large(1, 2, 64, 65)},
      {Hello{1, "c", std::string(65, 'x')}, FrameError::too_large(1, 3, 64, 65)},
      {IdentSet{.display_name = std::string(49, 'x')}, FrameError::too_large(18, 1, 48, 49)},
      {AuthOk{.account = std::string(33, 'a')}, FrameError::too_large(129, 8, 32, 33)},
      {GlobalBind{Bytes(4097)}, FrameError::too_large(86, 1, 4096, 4097)},
      {GlobalToken{Bytes(4097), 1}, FrameError::too_large(240, 1, 4096, 4097)},
      {IdentBackupPut{Bytes(65537)}, FrameError::too_large(208, 1, 65536, 65537)},
      {IdentBackup{Bytes(65537)}, FrameError::too_large(210, 1, 65536, 65537)},
      {Welcome{.name = "s", .stream = StreamCapability{std::string(17, 'q'), 1}},
       FrameError::too_large(128, 10, 16, 17)},
  };
  for (const auto& c : cases) {
    auto r = c.frame.encode();
    ASSERT_FALSE(r) << c.frame.debug();
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  // 16 characters of 3 bytes each make exactly 48 bytes.
  std::string name;
  for (int i = 0; i < 16; ++i) {
    name += "\xe2\x82\xac";
  }
  // The limit of 48 counts bytes, not characters, so this name sits exactly on it, and both
  // encoder and decoder must accept it. The 49-byte name above is refused.
  auto ok = Frame(IdentSet{.display_name = name}).encode();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Frame::decode(*ok));
}

TEST(SessionFrames, WelcomeChecksItsProtocolFirst) {
  Welcome w{.proto = 2, .name = "s"};
  auto bytes = Frame(w).encode();
  ASSERT_TRUE(bytes);  // the check is the decoder's alone
  auto back = Frame::decode(*bytes);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), FrameError::invalid(128, 3, "proto 2 is not 1"));
  // A valid capability travels; one that is not a preset is refused at key 10.
  w.proto = 1;
  // Round-trips the whole frame, so the comparison below covers the nested capability together
  // with the fields left at their defaults.
  w.stream = StreamCapability{"1440p60", 2};
  auto good = Frame::decode(*Frame(w).encode());
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(*good->get<Welcome>(), w);
  // Seven bytes is within the limit of 16, so encoding succeeds; only the decoder compares the
  // text with the presets, and it does so by exact case.
  w.stream->quality_max = "1440P60";
  auto bad = Frame::decode(*Frame(w).encode());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), FrameError::invalid(128, 10, "quality_max 1440P60 is not a documented preset"));
}

TEST(SessionFrames, OptionalFieldsAndWrappedMaps) {
  // Key 2 may be missing, as in the catalogue's sample for opcode 2, but when present it must be
  // exactly 32 bytes. 58 1f declares 31.
  auto join = Frame::decode(hex("a3 00 02 01 58 20 00*32 02 58 1f 00*31"));
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error(), FrameError::invalid_length(2, 2, 32, 31));

  // 40 is a byte string of length zero. It is accepted and yields empty Bytes, so a zero length at
  // key 2 is not an error.
  auto admin = Frame::decode(hex("a3 00 03 01 58 20 00*32 02 40"));
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->get<AdminAuth>()->new_verifier, Bytes{});

  // A colour map travels only when it has entries.
  AuthOk ok{.role_colours = {}};
  auto plain = Frame(ok).encode();
  ASSERT_TRUE(plain);
  EXPECT_EQ(Frame::decode(*plain)->get<AuthOk>()->role_colours, ColourMap{});
  // Set with role 3 first, but expected back with role 1 first, because the writer sorts the
  // entries by role.
  ok.role_colours = {{3, 1}, {1, 2}};
  auto coloured = Frame::decode(*Frame(ok).encode());
  ASSERT_TRUE(coloured);
  EXPECT_EQ(coloured->get<AuthOk>()->role_colours, (ColourMap{{1, 2}, {3, 1}}));

  // A frame cut off just before the value of key 4: a5 promises five pairs and the text ends on
  // the key, so each case has to append exactly one item to complete it.
  const char* chan_key = "a5 00 18 1a 01 01 02 01 03 58 20 00*32 04 ";
  struct Case {
    const char* map;
    FrameError error;
  };
  // 20 encodes -1, a number that cannot be a user id, so it is invalid, whereas a text key is the
  // wrong type for the map. 59 10 01 declares 0x1001 or 4097 bytes, one over the limit for a
  // single wrapped value. All four errors name key 4, the map itself, not the entry at fault.
  const Case cases[] = {
      {"a1 20 40", FrameError::invalid(26, 4, "wrapped map key is not a user id")},
      {"a1 61 61 40", FrameError::wrong_type(26, 4, "map<user_id, bytes>")},
      {"a1 01 59 10 01 00*4097", FrameError::too_large(26, 4, 4096, 4097)},
      {"a1 01 01", FrameError::wrong_type(26, 4, "bytes")},
  };
  for (const auto& c : cases) {
    auto r = Frame::decode(hex(std::string(chan_key) + c.map));
    ASSERT_FALSE(r) << c.map;
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  // Repeated user ids are kept, in wire order.
  auto repeated = Frame::decode(hex(std::string(chan_key) + "a2 07 41 01 07 41 02"));
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  // Holds only while WrappedMap is a sequence of pairs. A container with unique keys would drop
  // one of the two entries for user 7. Role colours follow the opposite rule and refuse a repeated
  // role.
  EXPECT_EQ(repeated->get<ChanKey>()->wrapped, (WrappedMap{{7, {1}}, {7, {2}}}));
}

TEST(SessionFrames, KeyBlobCarriesTheRecordInItsOwnMap) {
  KeyBlob key{.channel = 7, .epoch = 3, .wrapped = {0xaa, 0xbb}, .old_epoch = 2};
  // emplace creates the array inside the empty optional and returns it, so it can be filled at
  // once. Setting the hash and the proof makes keys 5 and 6 appear on the wire.
  key.new_key_hash.emplace().fill(0x11);
  key.proof.emplace().fill(0x22);
  // The record's keys 1 to 6 sit beside the opcode at key 0 in one map of seven, with no nested
  // map around them. This works because the record does not use key 0; a new field there would
  // collide with the opcode.
  const auto bytes = hex("a7 00 18 86 01 07 02 03 03 42 aa bb 04 02 05 58 20 11*32 06 58 40 22*64");
  auto encoded = Frame(KeyBlobMsg{key}).encode();
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, bytes);
  auto decoded = Frame::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_NE(decoded->get<KeyBlobMsg>(), nullptr);
  EXPECT_EQ(decoded->get<KeyBlobMsg>()->key, key);
  // The wrapper member key does not appear in the text. Empty bytes print as 0x and unset
  // optionals as None.
  EXPECT_EQ(Frame(KeyBlobMsg{.key = {.channel = 1}}).debug(),
            "KeyBlobMsg { channel: 1, epoch: 0, wrapped: 0x, old_epoch: None, new_key_hash: None, proof: None }")
      << "the frame prints as its own fields";
}

TEST(SessionFrames, ErrorCodeNames) {
  // Rows without an enumerator probe the edges: 0 lies below the first code, 15 just past the
  // last, and the largest 64-bit value shows that a code is not narrowed before the lookup. All of
  // them fall back to the name error, so an unknown code from a peer still has printable text.
  const struct {
    std::uint64_t code;
    std::optional<ErrorCode> named;
    std::string_view name;
  } cases[] = {
      {0, std::nullopt, "error"},
      {1, ErrorCode::bad_frame, "bad_frame"},
      {2, ErrorCode::proto_mismatch, "proto_mismatch"},
      {3, ErrorCode::auth_required, "auth_required"},
      {4, ErrorCode::auth_failed, "auth_failed"},
      {5, ErrorCode::forbidden, "forbidden"},
      {6, ErrorCode::not_found, "not_found"},
      {7, ErrorCode::rate_limited, "rate_limited"},
      {8, ErrorCode::invalid, "invalid"},
      {9, ErrorCode::server_full, "server_full"},
      {10, ErrorCode::no_key, "no_key"},
      {11, ErrorCode::email_disabled, "email_disabled"},
      {12, ErrorCode::email_token, "email_token"},
      {13, ErrorCode::recovery_disabled, "recovery_disabled"},
      {14, ErrorCode::no_identity_backup, "no_identity_backup"},
      {15, std::nullopt, "error"},
      {21, std::nullopt, "error"},
      {0xffffffffffffffff, std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code_name(c.code), c.name) << "code " << c.code;
    if (c.named) {
      // Ties each enumerator to its wire number, so inserting one in the middle of the enum fails
      // here instead of silently renumbering the later codes. The name is then looked up again
      // through the enumerator, which must agree with the lookup by raw number.
      EXPECT_EQ(static_cast<std::uint64_t>(*c.named), c.code) << c.name;
      EXPECT_EQ(error_code_name(*c.named), c.name) << "code " << c.code;
    }
  }
}

}  // namespace
}  // namespace harbek::core
