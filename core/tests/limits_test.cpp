/*
 * Checks the small validation rules for roles, statuses, stream qualities, badges, usernames,
 * colours and display names, mostly by pairing accepted values with near misses.
 */
#include "limits/limits.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace harbek::core::limits {
namespace {

// Matching is case-sensitive and exact, and tiers run from 1 to 4, with 0 and 5 just outside.
TEST(Limits, VocabulariesCompareExactly) {
  EXPECT_FALSE(role::is_known(0));
  EXPECT_TRUE(role::is_known(1));
  EXPECT_TRUE(role::is_known(4));
  EXPECT_FALSE(role::is_known(5));
  const std::pair<std::uint64_t, std::string_view> tier_names[] = {
      {0, "unknown"}, {1, "guest"}, {2, "member"}, {3, "admin"}, {4, "superadmin"}, {5, "unknown"}};
  for (const auto& [tier, name] : tier_names) EXPECT_EQ(role::name(tier), name) << "tier " << tier;

  for (auto s : {"dnd", "looking", "online", "invisible"}) EXPECT_TRUE(status_id::is_valid(s)) << s;
  for (auto s : {"Online", "away", ""}) EXPECT_FALSE(status_id::is_valid(s)) << s;

  EXPECT_TRUE(stream_quality::is_known("4k60"));
  for (auto s : {"1440p30", "4k30", "720P30"}) EXPECT_FALSE(stream_quality::is_known(s)) << s;

  EXPECT_TRUE(badge_id::is_builtin("og"));
  EXPECT_TRUE(badge_id::is_builtin("email_verified"));
  EXPECT_FALSE(badge_id::is_builtin("OG"));
  EXPECT_FALSE(badge_id::is_builtin("email-verified"));
}

// Three to 32 characters are allowed. An underscore may stand at either end, but a dot or dash may
// not. The last refused name is four bytes long, so it fails for its non-ASCII letter and not for
// its length.
TEST(Limits, UsernameRule) {
  for (std::string s : std::initializer_list<std::string>{"abc", "a_b", "_ab_", "a.b-c", std::string(32, 'x')}) {
    EXPECT_TRUE(valid_username(s)) << s;
  }
  for (std::string s : std::initializer_list<std::string>{"ab", std::string(33, 'x'), "Abc", ".abc", "abc.", "-abc", "abc-", "a b", "ab\xc3\xa9"}) {
    EXPECT_FALSE(valid_username(s)) << s;
  }
}

// Needs the # and exactly six lower-case hex digits.
TEST(Limits, FlairColourRule) {
  EXPECT_TRUE(valid_flair_colour("#00ff7f"));
  for (auto s : {"#00FF7F", "00ff7f", "#00ff7", "#00ff7fa", "#00gg7f"}) EXPECT_FALSE(valid_flair_colour(s)) << s;
}

// A name counts as generated if, once trimmed and with case ignored, it is empty, "unnamed", or
// "web-" and five ASCII letters or digits.
TEST(Limits, GeneratedDisplayNames) {
  // U+3000 (ideographic space) and U+00A0 are Unicode white space, trimmed like ASCII spaces.
  for (auto s : {"", "   ", "Unnamed", " UNNAMED ", "web-ab12c", "WEB-AB12C", "\xe3\x80\x80web-ab12c\xc2\xa0"}) {
    EXPECT_TRUE(is_generated_display_name(s)) << s;
  }
  // The last name has five bytes after the dash, but two of them form one accented letter, so
  // counting bytes is not enough.
  for (auto s : {"web-ab12", "web-ab12cd", "web-ab_2c", "unnamed1", "Night Owl", "web-\xc3\xa9\x62\x31\x32"}) {
    EXPECT_FALSE(is_generated_display_name(s)) << s;
  }
}

// Bytes that are not valid UTF-8 must come through unchanged, not be dropped or taken for white
// space.
TEST(Limits, TrimsUnicodeWhiteSpaceAndKeepsStrayBytes) {
  EXPECT_EQ(trim_unicode_whitespace("\u2028 a b \u3000"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xFF \x80"), "\xFF \x80");
  EXPECT_EQ(trim_unicode_whitespace(" \xE3\x80"), "\xE3\x80") << "a cut-off ideographic space is no space";
  EXPECT_EQ(trim_unicode_whitespace("\u200B"), "\u200B") << "zero width space is not White_Space";
}

}  // namespace
}  // namespace harbek::core::limits
