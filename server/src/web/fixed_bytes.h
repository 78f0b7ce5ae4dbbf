#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/text.h"
#include "net/response.h"

// The fixed-width ids, keys and signatures of the server-to-server requests, read into arrays.
namespace harbek::server::http {

// The member `key` as exactly N bytes, hex or Base64 (`bytes_field`).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_field(const nlohmann::json& body, std::string_view key) {
  const auto bytes = bytes_field(body, key, N);
  if (!bytes) {
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Hex of either case that decodes to exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_hex(std::string_view text) {
  const auto bytes = config_text::hex_decode(text);
  if (!bytes || bytes->size() != N) {
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace harbek::server::http
