#pragma once

// The store's permissions queries (defined in store/permissions.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/rows.h"

namespace harbek::server {

struct ChannelOverrideRow {
  std::uint64_t channel = 0;
  OverrideRecord override;

  bool operator==(const ChannelOverrideRow&) const = default;
};

struct ChannelWithMask {
  ChannelRecord channel;
  std::uint64_t mask = 0;

  bool operator==(const ChannelWithMask&) const = default;
};

namespace store {

// Permission masks resolved from roles and channel overrides, and the overrides themselves.
class Permissions : Family {
 public:
  Result<BaseMask> base_mask(std::uint32_t user);
  Result<std::uint64_t> member_mask(std::uint64_t channel, std::uint32_t user);
  Result<std::optional<ChannelWithMask>> channel_for_user(std::uint64_t channel, std::uint32_t user);
  Result<std::vector<OverrideRecord>> channel_overrides(std::uint64_t channel);
  // Every channel's overrides, ordered by channel, then as `channel_overrides` orders them.
  Result<std::vector<ChannelOverrideRow>> all_channel_overrides();
  // Allow and deny both 0 deletes the override.
  tl::expected<void, PermissionError> set_channel_override(std::uint64_t channel, std::uint64_t kind,
                                                           std::uint64_t target, std::uint64_t allow,
                                                           std::uint64_t deny);
  Result<std::uint64_t> tier_mask(std::uint64_t channel, std::uint64_t tier);
  Result<std::uint64_t> effective_perms(std::uint64_t channel, std::uint64_t tier);
  // Stores a legacy tier mask as overrides of the three built-in roles.
  tl::expected<void, PermissionError> set_channel_perm(std::uint64_t channel, std::uint64_t tier,
                                                       std::uint64_t mask);
  // Recomputes the legacy tier from the roles' permissions; 0 for an unknown user.
  Result<std::uint64_t> refresh_tier(std::uint32_t user);

 private:
  friend class harbek::server::Store;
  explicit Permissions(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
