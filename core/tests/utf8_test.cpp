/*
 * Checks the UTF-8 helpers against tables of hand-written byte strings: validation, lossy repair,
 * counting and cutting to a byte limit. Each test loops over its own table and reports the failing
 * case by name or text. The repair test also passes its output back through the validator, which
 * ties the two functions together.
 */
#include "utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace harbek::core::utf8 {
namespace {

// Runs of known length place a bad byte at a chosen offset: after ascii(7) it is the eighth byte,
// after ascii(8) the ninth, on either side of an eight-byte boundary.
std::string ascii(std::size_t n) { return std::string(n, 'a'); }

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The refused sequences sit just past the allowed ranges: ED A0 80 would be U+D800 and F4 90 80
  // 80 would be U+110000. Literals such as "\xe2\x82" "a" are split because a hex escape would
  // otherwise take the a as another digit.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", ascii(37), true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"first after the surrogates", "\xee\x80\x80", true},
      {"mixed after an ascii run", ascii(9) + "\xc3\xa9" + ascii(8) + "\xe2\x82\xac", true},
      {"overlong two-byte", "\xc0\x80", false},
      {"overlong two-byte C1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte F5", "\xf5\x80\x80\x80", false},
      {"lead byte FF", "\xff", false},
      {"lone continuation byte", "\x80", false},
      {"cut-off two-byte", "\xc3", false},
      {"cut-off four-byte", "\xf0\x9f\x98", false},
      {"continuation replaced by ascii", "\xe2\x82" "a", false},
      {"bad byte at the end of a word of ascii", ascii(7) + "\xff", false},
      {"bad byte just after a word of ascii", ascii(8) + "\xff", false},
      {"bad byte after two words of ascii", ascii(16) + "\x80", false},
      {"bad byte deep in ascii", ascii(40) + "\xc3" + ascii(3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, LossyTextReplacesEachIllFormedByteAndKeepsTheRest) {
  // U+FFFD in UTF-8. It takes three bytes, so repaired text can be longer than its input.
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // There is one replacement for each bad byte, not for each broken sequence: a cut-off E2 82
  // gives two and the surrogate ED A0 80 gives three.
  const Case cases[] = {
      {"well formed", "a\xc3\xa9\xf0\x9f\x98\x80", "a\xc3\xa9\xf0\x9f\x98\x80"},
      {"lone byte FF", "a\xff" "b", "a" + replacement + "b"},
      {"cut-off at the end", "ab\xe2\x82", "ab" + replacement + replacement},
      {"overlong", "\xc0\x80", replacement + replacement},
      {"surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.bytes), c.text) << c.name;
    EXPECT_TRUE(valid(lossy(c.bytes))) << c.name;
  }
}

TEST(Utf8, CountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t code_points;
  };
  // The third text has five bytes but three code points, as each accented letter takes two bytes.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},
      {"\xe2\x82\xac" "5", 2},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_code_points(c.text), c.code_points) << c.text;
  }
}

TEST(Utf8, CutsToAByteLimitWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string prefix;
  };
  // A character that does not fit whole is left out. Two four-byte characters within 7 bytes leave
  // only the first, and a three-byte character within 2 leaves nothing.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80"},
      {"\xe2\x82\xac", 2, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix_within(c.text, c.max_bytes), c.prefix) << c.text << " within " << c.max_bytes;
  }
}

}  // namespace
}  // namespace harbek::core::utf8
