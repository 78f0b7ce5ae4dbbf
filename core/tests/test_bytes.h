/*
 * Converts between byte vectors and readable hex text for tests, with inline functions so that
 * several test sources can include it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harbek::test {

// Bytes from hex text; spaces are ignored ("a1 00 18 22"), and "XX*N" stands for N bytes XX ("00*32").
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Returns -1 for a character that is not a hex digit, which the loop below uses to skip
  // separators.
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (digit(text[i]) < 0) {
      ++i;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
    i += 2;
    if (i < text.size() && text[i] == '*') {
      std::size_t n = 0;
      // Reads the decimal count after the star: for "00*32" n goes 3, then 32, and 32 zero bytes
      // are added. A count of 0 adds none.
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + static_cast<std::size_t>(text[i] - '0');
      }
      out.insert(out.end(), n, byte);
    } else {
      out.push_back(byte);
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The space goes before each byte except the first, so a1 00 comes out without a trailing
    // space.
    if (!out.empty()) {
      out += ' ';
    }
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// `n` copies of a hex fragment, each followed by a space.
inline std::string repeat(const std::string& fragment, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += fragment;
    out += ' ';
  }
  return out;
}

}  // namespace harbek::test
