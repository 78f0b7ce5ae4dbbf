/*
 * Builds byte arrays and vectors for tests from hex text, a repeated value or the characters of a
 * string.
 */
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "test_bytes.h"

namespace harbek::test {

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const auto bytes = test::hex(text);
  // Must come before the memcpy, which reads exactly N bytes whatever the length of the parsed
  // text.
  if (bytes.size() != N) {
    throw std::invalid_argument("test vector of the wrong length");
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace harbek::test
