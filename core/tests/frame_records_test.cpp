/*
 * Checks how single records are read from and written to CBOR, separately from the frames that
 * carry them. Two helpers convert records to hex text and back, so the tests can compare exact
 * bytes, defaults for omitted keys, and which error wins when the input has several faults. An
 * error carries an opcode and a key. A fault in one field usually names the record's own key,
 * while a value of the wrong overall type names the key the caller passed in, so tests pass
 * distinct numbers where the difference matters.
 */
#include <gtest/gtest.h>

#include "cbor.h"
#include "frame/records.h"
#include "test_bytes.h"

namespace harbek::core {
namespace {

using test::hex;
using test::to_hex;

// Fails the calling test if the writer refuses the record, so each use also asserts that the
// writer accepts the value. Tests that expect a refusal call write_record directly.
template <class R>
std::string write(const R& r, std::uint64_t opcode = 200, std::uint64_t key = 1) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  auto st = write_record(w, r, opcode, key);
  EXPECT_TRUE(st) << st.error().to_string();
  return to_hex(out);
}

// Turns a failed status from read_record into a failed result, so a test can compare the error
// itself. The opcode and field do not select the record type, which comes from R; they supply the
// numbers that errors report.
template <class R>
FrameResult<R> read(std::string_view hex_text, std::uint64_t opcode = 200, std::uint64_t field = 1) {
  const auto bytes = hex(hex_text);
  auto parsed = cbor::parse(bytes);
  EXPECT_TRUE(parsed) << hex_text;
  R r;
  if (auto st = read_record(parsed->document.root(), opcode, field, r); !st) {
    return frame_fail(st.error());
  }
  return r;
}

TEST(Records, ChannelDefaultsAndOmissions) {
  // a8 announces eight pairs, keys 1 to 8, so perms at key 9 is absent and becomes 262143, which
  // is 0x3ffff or the low 18 bits set. The writer spells the default out, hence a9 on the way
  // back.
  auto c = read<Channel>("a8 01 01 02 00 03 61 67 04 00 05 00 06 00 07 f4 08 00", 129, 4);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->perms, 262143u);
  EXPECT_EQ(c->limit, 0u);
  EXPECT_EQ(c->slowmode, 0u);
  EXPECT_EQ(c->status, "");
  EXPECT_EQ(write(*c), "a9 01 01 02 00 03 61 67 04 00 05 00 06 00 07 f4 08 00 09 1a 00 03 ff ff");
  // Zero has to reach the wire: a reader that finds no key 9 yields 262143, which would turn no
  // permissions into all 18 bits.
  c->perms = 0;
  EXPECT_EQ(read<Channel>(write(*c))->perms, 0u);
  // Empty names and unknown permission bits pass at the record level.
  Channel odd{.name = "", .perms = 1u << 20};
  EXPECT_EQ(read<Channel>(write(odd))->perms, 1u << 20);
  // Key 3 is left out and is the key named. The 4 passed in surfaces only when the item is not a
  // map at all, as with the empty array 80 below.
  EXPECT_EQ(read<Channel>("a7 01 01 02 00 04 00 05 00 06 00 07 f4 08 00", 129, 4).error(),
            FrameError::missing_field(129, 3));
  EXPECT_EQ(read<Channel>("80", 129, 4).error(), FrameError::wrong_type(129, 4, "CHANNEL"));
}

TEST(Records, MemberAndMessageOmissions) {
  Member m{.id = 1, .display_name = "a", .role = 2};
  const std::string bytes = write(m);
  auto back = read<Member>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(bytes.substr(0, 2), "ab") << "keys 1 to 9, 11 and 12 (both false)";
  EXPECT_NE(bytes.find("0b f4 0c f4"), std::string::npos);
  Member short_key = m;
  // Key 8 holds 32 bytes under the header 58 20. The edit declares 31 (1f) and inserts one extra
  // byte, so 33 follow the header and two are left over, enough for one more key and value. A
  // single stray byte would shift later keys into value positions.
  auto r = read<Member>(write(short_key).replace(write(short_key).find("08 58 20"), 8, "08 58 1f 00"), 129, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::invalid_length(129, 8, 32, 31));

  MsgFields msg{.channel = 1, .sender = 2, .ct = {1}, .sent_at = 3, .kind = 1};
  const std::string msg_bytes = write(msg, 138, 2);
  EXPECT_EQ(msg_bytes.substr(0, 2), "a7") << "keys 1 to 7 only";
  EXPECT_EQ(*read<MsgFields>(msg_bytes, 138, 2), msg);
  // A member writes its key 11 even when false, but a message leaves key 11 out until deleted is
  // true.
  msg.deleted = true;
  EXPECT_NE(write(msg, 138, 2).find("0b f5"), std::string::npos);

  struct Case {
    std::size_t ct;
    bool ok;
  };
  // The writer enforces the 8192-byte limit on ct, and its error names key 4 even though the
  // caller passed 0.
  for (auto [size, ok] : {Case{8192, true}, Case{8193, false}}) {
    MsgFields big = msg;
    big.ct.assign(size, 0);
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    auto st = write_record(w, big, 131, 0);
    EXPECT_EQ(static_cast<bool>(st), ok) << size;
    if (!ok) {
      EXPECT_EQ(st.error(), FrameError::too_large(131, 4, 8192, 8193));
    }
  }
}

TEST(Records, ColourMaps) {
  struct Case {
    const char* map;
    std::optional<ColourMap> pairs;
    std::optional<FrameError> error;  // every error names the map's own key
  };
  // The five-entry map also repeats role 1, yet the count is what gets reported, so the limit of 4
  // takes precedence over the duplicate check. The first row sends role 3 before role 1 and still
  // equals the pairs listed in role order.
  const Case cases[] = {
      {"a2 03 01 01 02", ColourMap{{1, 2}, {3, 1}}, std::nullopt},
      {"a0", ColourMap{}, std::nullopt},
      {"a2 01 03 01 04", std::nullopt, FrameError::invalid(147, 10, "duplicate role")},
      {"a1 05 01", std::nullopt, FrameError::invalid(147, 10, "unknown role")},
      {"a1 02 09", std::nullopt, FrameError::invalid(147, 10, "unknown colour")},
      {"a5 01 01 02 01 03 01 04 01 01 01", std::nullopt, FrameError::too_large(147, 10, 4, 5)},
      {"a1 61 61 01", std::nullopt, FrameError::wrong_type(147, 10, "role")},
      {"a1 01 61 61", std::nullopt, FrameError::wrong_type(147, 10, "colour")},
      {"80", std::nullopt, FrameError::wrong_type(147, 10, "map of role to colour")},
  };
  for (const auto& c : cases) {
    const auto input = hex(c.map);
    auto parsed = cbor::parse(input);
    auto r = read_colour_map(parsed->document.root(), 147, 10);
    // Tests whether a result is expected, not whether it has entries: the a0 row expects success
    // with an empty map.
    if (c.pairs) {
      ASSERT_TRUE(r) << c.map;
      EXPECT_EQ(*r, *c.pairs);
    } else {
      ASSERT_FALSE(r) << c.map;
      EXPECT_EQ(r.error(), *c.error) << r.error().to_string();
    }
  }
  // The writer sorts by tier and checks nothing.
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  colour_map(w, {{3, 1}, {1, 2}});
  EXPECT_EQ(to_hex(out), "a2 01 02 03 01");
}

// The first call has both a bad kind and overlapping bits, and the kind is reported. 262144 is 1
// << 18, the first bit above the known mask 262143; it is refused at key 4 in the allow argument
// and at key 5 in the deny argument. A channel record, by contrast, lets unknown bits through.
TEST(Records, OverrideCheckOrder) {
  EXPECT_EQ(check_override(105, 2, 1, 1).error(), FrameError::invalid(105, 2, "override kind must be 0 (role) or 1 (member)"));
  EXPECT_EQ(check_override(105, 1, 1, 1).error(),
            FrameError::invalid(105, 4, "an override cannot allow and deny the same bit"));
  EXPECT_EQ(check_override(105, 0, 262144, 0).error().field, 4u);
  EXPECT_EQ(check_override(105, 0, 0, 262144).error(),
            FrameError::invalid(105, 5, "permissions carry a bit this build does not know"));
  EXPECT_TRUE(check_override(105, 1, 262143, 0));
  EXPECT_EQ(check_colour(62, 2, 9).error(), FrameError::invalid(62, 2, "colour must be 0 (none) or 1 to 8"));
}

TEST(Records, BanAndAuditRows) {
  // Keys 5 and 6 are absent and read as 0, but the writer emits both, so a4 comes back as a6. The
  // audit row below differs: its unset detail is left out.
  auto ban = read<BanEntry>("a4 01 01 02 61 61 03 61 62 04 05", 225, 1);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->banned_by, 0u);
  EXPECT_EQ(ban->created_at, 0u);
  EXPECT_EQ(write(*ban), "a6 01 01 02 61 61 03 61 62 04 05 05 00 06 00");
  AuditRow row{.at = 1, .actor = 2, .action = "x"};
  EXPECT_EQ(write(row), "a3 01 01 02 02 03 61 78");
  auto long_detail = read<AuditRow>("a4 01 01 02 02 03 61 78 04 79 02 01 " + std::string(513 * 3, '0'), 239, 1);
  ASSERT_FALSE(long_detail);
  EXPECT_EQ(long_detail.error(), FrameError::too_large(239, 4, 512, 513));
}

TEST(Records, ProfileReadOrderAndTriStateFindable) {
  auto p = read<ProfileEntry>("a5 01 07 02 61 61 03 61 62 04 60 05 60", 202, 1);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->badges.empty());
  EXPECT_TRUE(p->global);
  EXPECT_FALSE(p->findable);
  EXPECT_EQ(write(*p), "a9 01 07 02 61 61 03 61 62 04 60 05 60 07 80 08 80 0b 00 0d f5");
  // An explicit false must survive the round trip as a value distinct from unset, which is why the
  // writer omits findable only when it holds nothing.
  p->findable = false;
  auto back = read<ProfileEntry>(write(*p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->findable, std::optional<bool>(false));
  auto not_global = read<ProfileEntry>("a6 01 07 02 61 61 03 61 62 04 60 05 60 0d f4");
  EXPECT_FALSE(not_global->global);
  // Badges are read first, and a badge list that is no array names the profile's own key.
  EXPECT_EQ(read<ProfileEntry>("a1 07 a0", 202, 1).error(), FrameError::wrong_type(202, 1, "array of BADGE"));
  // 98 21 is an array header for 33 items, one over the limit of 32.
  std::string hidden = "a2 01 07 08 98 21";
  for (int i = 0; i < 33; ++i) {
    hidden += " 61 78";
  }
  EXPECT_EQ(read<ProfileEntry>(hidden, 202, 1).error(), FrameError::too_large(202, 8, 32, 33));
}

TEST(Records, BadgeKeysAreSwapped) {
  BadgeEntry b{.id = "og", .label = "l", .description = "d", .user_id = 7, .issued_at = 1000};
  // Key 4 carries issued_at (19 03 e8 is 1000) and key 5 carries user_id, the reverse of their
  // order in the struct. Lining the keys up with the struct would exchange the two values without
  // any type error.
  EXPECT_EQ(write(b), "a5 01 62 6f 67 02 61 6c 03 61 64 04 19 03 e8 05 07");
  auto swapped = read<BadgeEntry>("a5 01 62 6f 67 02 61 6c 03 61 64 04 07 05 19 03 e8");
  EXPECT_EQ(swapped->issued_at, 7u);
  EXPECT_EQ(swapped->user_id, 1000u);
}

TEST(Records, GlobalProfileNeedsEveryEarlyKey) {
  GlobalProfileEntry g{.username = "u"};
  const std::string full = write(g, 142, 1);
  // Copies the full record minus one pair. The header is written first with one pair fewer, so the
  // key asked for must be present or the count would be wrong.
  auto without = [&](const char* key_hex) {
    const auto input = hex(full);
    auto parsed = cbor::parse(input);
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    const auto root = parsed->document.root();
    w.map(root.size() - 1);
    bool is_key = true, skip = false;
    for (auto item : root.map_items()) {
      if (is_key) {
        // Decided on a key and kept for the value after it, so both halves of the pair are dropped
        // together.
        skip = item.as_uint() == hex(key_hex)[0];
      }
      if (!skip) {
        w.value(item);
      }
      is_key = !is_key;
    }
    return to_hex(out);
  };
  EXPECT_EQ(read<GlobalProfileEntry>(without("0a"), 142).error(), FrameError::missing_field(142, 10));
  EXPECT_EQ(read<GlobalProfileEntry>(without("08"), 142).error(), FrameError::missing_field(142, 8));
}

TEST(Records, NewsKindIsReadFirst) {
  struct Case {
    const char* kind_hex;
    FrameError error;
  };
  // An unknown kind of acceptable length is blamed on the record's key 1, while one over 16 bytes
  // is blamed on key 2. The comparison is case-sensitive.
  const Case cases[] = {
      {"64 4e 65 77 73", FrameError::wrong_type(144, 1, "NEWS_ITEM kind")},                         // "News"
      {"65 6e 65 77 73 73", FrameError::wrong_type(144, 1, "NEWS_ITEM kind")},                      // "newss"
      {"71 61616161616161616161616161616161 61", FrameError::too_large(144, 2, 16, 17)},          // 17 bytes
  };
  for (const auto& c : cases) {
    // No id at key 1: the kind's fault still wins.
    auto r = read<NewsItem>(std::string("a1 02 ") + c.kind_hex, 144, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  EXPECT_EQ(read<NewsItem>("a1 02 64 6e 65 77 73", 144).error(), FrameError::missing_field(144, 1));
}

TEST(Records, TicketsCapabilitiesAndEvents) {
  CallTicket t{.url = std::string(513, 'u'), .token = std::string(3000, 't')};
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  // The url error takes whichever key the caller passes, 12 or 2 here, rather than a key inside
  // the ticket.
  EXPECT_EQ(write_record(w, t, 247, 12).error(), FrameError::too_large(247, 12, 512, 513));
  EXPECT_EQ(write_record(w, t, 249, 2).error(), FrameError::too_large(249, 2, 512, 513));
  t.url.resize(512);
  t.token.clear();
  EXPECT_TRUE(write_record(w, t, 247, 12));

  EXPECT_TRUE(read<StreamCapability>("a2 01 67 31 34 34 30 70 36 30 02 01", 128, 10));
  EXPECT_EQ(read<StreamCapability>("a2 01 67 31 34 34 30 50 36 30 02 01", 128, 10).error(),
            FrameError::invalid(128, 10, "quality_max 1440P60 is not a documented preset"));
  // This text is no preset either, but the writer reports its length; presets are checked on
  // reading.
  EXPECT_EQ(write_record(w, StreamCapability{std::string(17, 'q'), 1}, 128, 10).error(),
            FrameError::too_large(128, 10, 16, 17));

  Event e{.id = 1, .title = std::string(320, 't')};
  EXPECT_TRUE(read<Event>(write(e), 242));
  // The write helper accepts 321 characters, so the title limit is enforced by the reader.
  e.title.push_back('t');
  EXPECT_EQ(read<Event>(write(e), 242).error(), FrameError::too_large(242, 2, 320, 321));

  auto clip = read<SoundboardClip>("a9 01 01 02 50 " + std::string(32, '0') + " 03 61 63 04 00 05 00 06 58 20 " +
                                       std::string(64, '0') + " 07 57 " + std::string(46, '0') + " 08 58 20 " +
                                       std::string(64, '0') + " 09 00",
                                   245, 1);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error(), FrameError::invalid_length(245, 7, 24, 23));
}

}  // namespace
}  // namespace harbek::core
