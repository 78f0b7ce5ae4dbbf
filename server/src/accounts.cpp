#include "accounts.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace harbek::server::accounts {

namespace {

// Look-alike letters of other scripts, after lower-casing, and the Latin letter each stands for.
// All lie in the Basic Multilingual Plane outside the surrogates, so one UTF-16 unit is one character.
char16_t latin_for(char16_t c) {
  switch (c) {
    case 0x0251: case 0x03B1: case 0x0430: return u'a';
    case 0x03B2: case 0x0432: return u'b';
    case 0x03F2: case 0x0441: return u'c';
    case 0x0501: return u'd';
    case 0x03B5: case 0x0435: return u'e';
    case 0x0261: return u'g';
    case 0x04BB: return u'h';
    case 0x0131: case 0x03B9: case 0x0456: return u'i';
    case 0x03F3: case 0x0458: return u'j';
    case 0x03BA: case 0x043A: return u'k';
    case 0x04CF: return u'l';
    case 0x043C: return u'm';
    case 0x03B7: return u'n';
    case 0x03BF: case 0x043E: return u'o';
    case 0x03C1: case 0x0440: return u'p';
    case 0x051B: return u'q';
    case 0x017F: case 0x0455: return u's';
    case 0x03C4: return u't';
    case 0x03C5: return u'u';
    case 0x03BD: case 0x0475: return u'v';
    case 0x03C9: return u'w';
    case 0x03C7: case 0x0445: return u'x';
    case 0x0443: return u'y';
    default: return c;
  }
}

bool white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  length = static_cast<std::size_t>(i) - at;
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && white_space_at(text, 0, length)) {
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // White space ends in at most three bytes; find where the last character starts.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!white_space_at(text, start, length) || start + length != text.size()) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

std::string fold_username(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  icu::UnicodeString folded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  // The root locale gives the full, language-neutral mapping (U+0130 becomes "i" and a combining dot).
  folded.toLower(icu::Locale::getRoot());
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

}  // namespace harbek::server::accounts
