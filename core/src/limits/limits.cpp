/*
 * Answers membership questions about fixed vocabularies, checks the shape of names and colours,
 * and normalises text. The vocabulary checks scan small constant arrays, and the shape checks
 * compare ASCII bytes directly, so no locale affects them. The Unicode helpers either walk the
 * UTF-8 bytes in place with ICU macros or convert to an ICU UTF-16 string and back. Folding a
 * login name chains these helpers: trim, lower-case, then swap look-alike letters. No state is
 * kept between calls.
 */
#include "limits/limits.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "utf8.h"

namespace harbek::core::limits {

namespace {

// The comparison is exact and case-sensitive, so "Online" does not match "online".
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The explicit ranges do not depend on the C locale and stay well defined for bytes above 0x7F,
// which std::isalnum must not be given as negative chars.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Look-alike letters of other scripts, after lower-casing, and the Latin letter each stands for.
// All lie in the Basic Multilingual Plane outside the surrogates, so one UTF-16 unit is one character.
constexpr std::pair<char16_t, char16_t> kLookAlikes[] = {
    {0x0251, u'a'}, {0x03B1, u'a'}, {0x0430, u'a'}, {0x03B2, u'b'}, {0x0432, u'b'}, {0x03F2, u'c'}, {0x0441, u'c'},
    {0x0501, u'd'}, {0x03B5, u'e'}, {0x0435, u'e'}, {0x0261, u'g'}, {0x04BB, u'h'}, {0x0131, u'i'}, {0x03B9, u'i'},
    {0x0456, u'i'}, {0x03F3, u'j'}, {0x0458, u'j'}, {0x03BA, u'k'}, {0x043A, u'k'}, {0x04CF, u'l'}, {0x043C, u'm'},
    {0x03B7, u'n'}, {0x03BF, u'o'}, {0x043E, u'o'}, {0x03C1, u'p'}, {0x0440, u'p'}, {0x051B, u'q'}, {0x017F, u's'},
    {0x0455, u's'}, {0x03C4, u't'}, {0x03C5, u'u'}, {0x03BD, u'v'}, {0x0475, u'v'}, {0x03C9, u'w'}, {0x03C7, u'x'},
    {0x0445, u'x'}, {0x0443, u'y'},
};

// Returns `c` itself when no entry matches, which fold_username reads as nothing to replace. The
// keys are lower-case, so capital U+0410 would pass through unchanged.
char16_t latin_for(char16_t c) {
  for (const auto& [look_alike, latin] : kLookAlikes) {
    if (c == look_alike) {
      return latin;
    }
  }
  return c;
}

}  // namespace

bool role::is_known(std::uint64_t tier) { return tier >= guest && tier <= superadmin; }

// Tiers start at 1, hence the subtraction: tier 3 reads names[2], "admin". is_known must come
// first, because tier 0 would wrap to a huge index.
std::string_view role::name(std::uint64_t tier) {
  static constexpr std::array<std::string_view, 4> names = {"guest", "member", "admin", "superadmin"};
  return is_known(tier) ? names[tier - guest] : "unknown";
}

bool status_id::is_valid(std::string_view id) {
  static constexpr std::array<std::string_view, 6> ids = {"online", "idle", "dnd", "looking", "offline", "invisible"};
  return one_of(id, ids);
}

// Hiding is decided before "looking" is translated, so another viewer of a disconnected "looking"
// user gets "offline" whatever their client understands. Users see their own stored status even
// when invisible or disconnected. `stored` is not checked against is_valid here.
std::string status_id::presented_status(std::string_view stored, bool connected, bool viewer_is_user,
                                        bool understands_looking) {
  if (!viewer_is_user && (!connected || stored == "invisible")) {
    return "offline";
  }
  if (stored == "looking" && !understands_looking) {
    return "online";
  }
  return std::string(stored);
}

bool stream_quality::is_known(std::string_view quality) {
  static constexpr std::array<std::string_view, 5> names = {"720p30", "1080p30", "1080p60", "1440p60", "4k60"};
  return one_of(quality, names);
}

bool badge_id::is_builtin(std::string_view id) {
  static constexpr std::array<std::string_view, 3> ids = {og, staff, email_verified};
  return one_of(id, ids);
}

// Only ASCII passes, so the byte count equals the character count. The length check also makes
// front() and back() valid. An underscore may stand at either end: "_ab" passes, ".ab" and "ab-"
// do not. Capitals are refused, not folded.
bool valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > account::max_username) {
    return false;
  }
  const bool chars_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  auto bad_end = [](char c) { return c == '.' || c == '-'; };
  return chars_ok && !bad_end(name.front()) && !bad_end(name.back());
}

// The size test comes first because the index and the iterator offset after it need a non-empty
// view. "#a1b2c3" passes, "#A1B2C3" does not.
bool valid_flair_colour(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' &&
         std::all_of(colour.begin() + 1, colour.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    // U8_NEXT moves `next` past the character and makes `c` negative for an invalid sequence.
    // `begin` follows only once the character proves to be white space, so the stopping character
    // is kept.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // `begin` is the lower bound, so the backward walk stays out of the part already trimmed. For
    // text that is all white space, `begin` equals `length`, this loop does not run and the view
    // is empty.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool has_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    // Each step advances at least one byte even on invalid input, so the loop ends and the scan
    // goes on behind a bad sequence.
    U8_NEXT(s, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      return true;
    }
  }
  return false;
}

bool is_generated_display_name(std::string_view name) {
  const std::string_view t = trim_unicode_whitespace(name);
  if (t.empty() || utf8::equals_ignoring_ascii_case(t, "unnamed")) {
    return true;
  }
  // Nine bytes are the four of "web-" plus five more, so " Web-a1B2c " counts as generated and
  // "web-a1B2" does not.
  return t.size() == 9 && utf8::equals_ignoring_ascii_case(t.substr(0, 4), "web-") &&
         std::all_of(t.begin() + 4, t.end(), ascii_alnum);
}

// Conversion to UTF-16 turns invalid UTF-8 into U+FFFD, and a mapping can lengthen the text, so
// the output need not have the input's size.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the full, language-neutral mapping (U+0130 becomes "i" and a combining dot).
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string fold_username(std::string_view name) {
  // Lower-casing has to precede the look-alike pass, whose table holds lower-case letters: U+0410
  // becomes U+0430 here and 'a' below.
  const std::string lowered = lower_case(trim_unicode_whitespace(name));
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(lowered);
  // One unit replaces one unit, so the length and the index stay valid. Surrogate halves match no
  // entry and pass through intact.
  for (std::int32_t i = 0; i < folded.length(); ++i) {
    const char16_t c = folded.charAt(i);
    const char16_t latin = latin_for(c);
    if (latin != c) {
      folded.setCharAt(i, latin);
    }
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

}  // namespace harbek::core::limits
