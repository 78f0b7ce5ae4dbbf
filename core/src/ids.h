#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace harbek::core {

// User ids travel as 64-bit integers but are stored in 32 bits; a wire id beyond that names no user.
constexpr std::optional<std::uint32_t> stored_user_id(std::uint64_t wire) {
  if (wire > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(wire);
}

}  // namespace harbek::core
