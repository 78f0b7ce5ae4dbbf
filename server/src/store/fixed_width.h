#pragma once

// Fixed-width keys, ids, nonces and signatures taken out of byte strings and blob columns.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace harbek::server {

// The default failure of a width check: "expected {want} bytes, got {got}".
inline std::string expected_width(std::size_t want, std::size_t got) {
  return "expected " + std::to_string(want) + " bytes, got " + std::to_string(got);
}

// "{name} is not {want} bytes", for readers that name the column.
inline auto named_width(std::string_view name) {
  return [name](std::size_t want, std::size_t) { return std::string(name) + " is not " + std::to_string(want) + " bytes"; };
}

// Exactly N bytes as an array; any other width fails with `wrong_width(N, bytes.size())` as its message.
template <std::size_t N, class WrongWidth = decltype(&expected_width)>
Result<std::array<std::uint8_t, N>> fixed_bytes(std::span<const std::uint8_t> bytes,
                                                WrongWidth wrong_width = &expected_width) {
  if (bytes.size() != N) {
    return fail(wrong_width(N, bytes.size()));
  }
  std::array<std::uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace harbek::server
