#pragma once

// The store's roles queries (defined in store/roles.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "frame/records.h"
#include "store/family.h"
#include "store/rows.h"

namespace harbek::server {

inline constexpr std::uint64_t kEveryoneRoleId = 1;
inline constexpr std::uint64_t kMemberRoleId = 2;
inline constexpr std::uint64_t kAdminRoleId = 3;

// A `roles` row is the wire's role record.
using RoleRecord = core::Role;

struct MemberRoleRow {
  std::uint32_t user = 0;
  std::uint64_t role = 0;

  bool operator==(const MemberRoleRow&) const = default;
};

namespace store {

// Roles, their order and colours, who holds them, and the legacy tiers.
class Roles : Family {
 public:
  Result<std::vector<RoleRecord>> list_roles();
  Result<std::optional<RoleRecord>> role_by_id(std::uint64_t id);
  tl::expected<std::uint64_t, PermissionError> create_role(std::string_view name, std::uint64_t colour, bool hoist,
                                                           bool mentionable, std::uint64_t perms);
  tl::expected<void, PermissionError> update_role(std::uint64_t id, std::optional<std::string_view> name,
                                                  std::optional<std::uint64_t> colour, std::optional<bool> hoist,
                                                  std::optional<bool> mentionable,
                                                  std::optional<std::uint64_t> perms);
  tl::expected<void, PermissionError> delete_role(std::uint64_t id);
  // Top role first; @everyone always ends at position 0.
  Result<void> reorder_roles(std::span<const std::uint64_t> ids);
  Result<std::vector<std::uint64_t>> member_roles(std::uint32_t user);
  Result<std::vector<std::uint32_t>> role_members(std::uint64_t role);
  Result<std::vector<MemberRoleRow>> all_member_roles();
  // Replaces every held role but @everyone; all or nothing.
  tl::expected<void, PermissionError> set_member_roles(std::uint32_t user, std::span<const std::uint64_t> roles);
  Result<std::vector<RoleColourRow>> role_colours();
  Result<void> set_role_colour(std::uint64_t tier, std::uint64_t colour);
  Result<void> set_role(std::uint32_t user, std::uint64_t tier);
  tl::expected<void, PermissionError> assign_tier(std::uint32_t user, std::uint64_t tier);

 private:
  friend class harbek::server::Store;
  explicit Roles(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
