#include "people/accounts.h"

#include <sodium.h>

#include <cstdint>
#include <utility>

#include "config/text.h"
#include "crypto.h"
#include "http/request.h"
#include "http/response.h"
#include "limits/limits.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace harbek::server::accounts {

namespace {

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

char16_t latin_for(char16_t c) {
  for (const auto& [look_alike, latin] : kLookAlikes) {
    if (c == look_alike) {
      return latin;
    }
  }
  return c;
}

}  // namespace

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
  const std::string lowered = lower_case(core::limits::trim_unicode_whitespace(name));
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(lowered);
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

std::optional<std::string> normalize_address(std::string_view address) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(address);
  if (trimmed.empty() || trimmed.size() > 254) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || c <= 0x20 || (c >= 0x7f && c <= 0x9f) || u_isUWhiteSpace(c)) {
      return std::nullopt;
    }
  }
  const auto at_sign = trimmed.find('@');
  if (at_sign == 0 || at_sign == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view domain = trimmed.substr(at_sign + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
      domain.front() == '.' || trimmed.back() == '.') {
    return std::nullopt;
  }
  return http::ascii_lowercase(trimmed);
}

std::array<std::uint8_t, 32> address_hash(std::string_view normalized, const std::array<std::uint8_t, 32>& server_id) {
  return core::crypto::sha256({core::crypto::text_bytes(normalized), server_id});
}

std::string base64_url(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<Token> token_from_link_part(std::string_view text) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(text);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (trimmed.size() == 64) {
    auto hex = config_text::hex_decode(trimmed);
    if (!hex) {
      return std::nullopt;
    }
    bytes = std::move(*hex);
  } else {
    bytes = http::base64_any_to_vec(trimmed);
  }
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  Token token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

}  // namespace harbek::server::accounts
