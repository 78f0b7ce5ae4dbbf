#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "frame/frame_error.h"
#include "limits/permissions.h"

namespace harbek::core {

using Bytes = std::vector<std::uint8_t>;
template <std::size_t N>
using FixedBytes = std::array<std::uint8_t, N>;
using Bytes16 = FixedBytes<16>;
using Bytes24 = FixedBytes<24>;
using Bytes32 = FixedBytes<32>;
using Bytes64 = FixedBytes<64>;

// A "map of user id to bytes": (user id, bytes) pairs in wire order; repeated ids are kept.
using WrappedMap = std::vector<std::pair<std::uint64_t, Bytes>>;

// The display colours of the tiers: (tier, colour) pairs sorted by tier.
using ColourMap = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <class T>
using FrameResult = tl::expected<T, FrameError>;
using FrameStatus = tl::expected<void, FrameError>;

inline tl::unexpected<FrameError> frame_fail(FrameError e) { return tl::unexpected(std::move(e)); }

inline constexpr std::uint64_t kAllPermissions = limits::Permission::ALL;
static_assert(kAllPermissions == 0x3ffff);

}  // namespace harbek::core
