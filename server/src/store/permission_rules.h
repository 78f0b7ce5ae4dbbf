#pragma once

// How a permission mask follows from rows already read. The store resolves with them row by row; the
// server's in-memory permission view resolves with the same functions, so the two cannot drift apart.

#include <cstdint>
#include <optional>
#include <span>

#include "store/rows.h"

namespace harbek::server::permission_rules {

// A role the user holds that has a `roles` row.
struct HeldRole {
  std::uint64_t id = 0;
  std::uint64_t perms = 0;

  bool operator==(const HeldRole&) const = default;
};

// `tier` is the user row's; none for a user that does not exist, who has @everyone alone. `everyone` is
// already masked to the known bits.
BaseMask base_mask(std::optional<std::uint64_t> tier, std::uint64_t everyone, std::span<const HeldRole> held);

// The mask in one channel, given the user's base mask, held roles and the channel's overrides.
std::uint64_t member_mask(const BaseMask& base, std::span<const HeldRole> held, std::uint32_t user,
                          std::span<const OverrideRecord> overrides);
// The same, given the channel's overrides of roles (any others among them are passed over) and the user's
// own override there, if it has one.
std::uint64_t member_mask(const BaseMask& base, std::span<const HeldRole> held,
                          std::span<const OverrideRecord> role_overrides, const OverrideRecord* member);

// The legacy per-tier mask of a channel with these overrides.
std::uint64_t tier_mask(std::uint64_t tier, std::span<const OverrideRecord> overrides);

}  // namespace harbek::server::permission_rules
