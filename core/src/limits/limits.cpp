#include "limits/limits.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace harbek::core::limits {

namespace {

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x | 0x20) : x) == y;
         });
}

}  // namespace

bool role::is_known(std::uint64_t tier) { return tier >= guest && tier <= superadmin; }

std::string_view role::name(std::uint64_t tier) {
  static constexpr std::array<std::string_view, 4> names = {"guest", "member", "admin", "superadmin"};
  return is_known(tier) ? names[tier - guest] : "unknown";
}

bool status_id::is_valid(std::string_view id) {
  static constexpr std::array<std::string_view, 6> ids = {"online", "idle", "dnd", "looking", "offline", "invisible"};
  return one_of(id, ids);
}

bool stream_quality::is_known(std::string_view quality) {
  static constexpr std::array<std::string_view, 5> names = {"720p30", "1080p30", "1080p60", "1440p60", "4k60"};
  return one_of(quality, names);
}

bool badge_id::is_builtin(std::string_view id) {
  static constexpr std::array<std::string_view, 3> ids = {og, staff, email_verified};
  return one_of(id, ids);
}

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

bool valid_flair_colour(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' &&
         std::all_of(colour.begin() + 1, colour.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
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
    U8_NEXT(s, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      return true;
    }
  }
  return false;
}

bool is_generated_display_name(std::string_view name) {
  const std::string_view t = trim_unicode_whitespace(name);
  if (t.empty() || equals_ignoring_ascii_case(t, "unnamed")) {
    return true;
  }
  return t.size() == 9 && equals_ignoring_ascii_case(t.substr(0, 4), "web-") &&
         std::all_of(t.begin() + 4, t.end(), ascii_alnum);
}

}  // namespace harbek::core::limits
