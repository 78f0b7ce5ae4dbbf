/*
 * Checks, counts, cuts and repairs UTF-8 text and changes the case of its ASCII letters. valid
 * decodes every sequence in full, while lossy takes a length from sequence_length and lets valid
 * decide on that slice, so the two agree on what is well-formed. Counting and cutting look only at
 * the continuation pattern 10xxxxxx and therefore rely on text that is already valid.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace harbek::core::utf8 {

namespace {

// Most text is ASCII: skip it eight bytes at a time.
std::size_t ascii_prefix(const std::uint8_t* s, std::size_t n) {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    // memcpy reads the word at any alignment, and the mask tests the top bit of each byte, so byte
    // order does not matter. The second loop finds the exact stop inside the last word.
    std::memcpy(&word, s + i, sizeof word);
    if ((word & high_bits) != 0) {
      break;
    }
  }
  while (i < n && s[i] < 0x80) {
    ++i;
  }
  return i;
}

}  // namespace

bool valid(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      // s[i] is ASCII here, so the prefix is at least one byte long and the loop advances.
      i += ascii_prefix(s + i, n - i);
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Indexed by length: the smallest code point that needs so many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }
  return n;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(bytes[i]));
    if (n != 0 && i + n <= bytes.size() && valid(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // A final E2 82 announces three bytes but has two, so each of them becomes its own U+FFFD.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  // text[end] is the first byte dropped, in range because the text is longer than max_bytes. For
  // 61 E2 82 AC cut at 3, end goes from 3 to 1.
  std::size_t end = max_bytes;
  // Back off the continuation bytes of a character that does not fit whole.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace harbek::core::utf8
