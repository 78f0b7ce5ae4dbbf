/*
 * Makes raw bytes printable and cuts UTF-8 text at Unicode white space. The splitter walks the
 * text one sequence at a time, decodes it and tests the code point; its pieces are views into the
 * caller's text, which must outlive them.
 */
#include "selftest/text.h"

#include <cstdint>
#include <vector>

#include "utf8.h"

namespace harbek::server::selftest {
namespace {

using core::utf8::sequence_length;

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    return lead;
  }
  // The mask narrows as the sequence grows. For C2 A0 it is 0xFF >> 3 = 0x1F, so the lead gives 2,
  // and 2 << 6 | 0x20 is 0xA0.
  char32_t c = lead & (0xFF >> (sequence.size() + 1));
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return c;
}

}  // namespace

std::string lossy_text(std::string_view bytes) { return core::utf8::lossy(bytes); }

std::string lossy_text(std::span<const std::uint8_t> bytes) {
  return lossy_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    const bool whole = n != 0 && i + n <= text.size();
    if (!whole) {
      // A byte that starts no whole sequence is stepped over alone and stays in its piece.
      n = 1;
    }
    if (whole && is_white_space(decode(text.substr(i, n)))) {
      // Equal at leading or repeated white space, where a push would add an empty piece.
      if (i > start) {
        pieces.push_back(text.substr(start, i - start));
      }
      start = i + n;
    }
    i += n;
  }
  if (text.size() > start) {
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

}  // namespace harbek::server::selftest
