/*
 * Turns one permission bit into its display name by using the bit's position as a table index, so
 * the names must stand in bit order.
 */
#include "limits/permissions.h"

#include <array>
#include <bit>
#include <cstddef>

namespace harbek::core::limits {

namespace {

constexpr std::array<std::string_view, 18> kPermissionNames = {
    "view channels",   "send messages",      "add reactions", "attach files",     "speak",
    "manage messages", "manage channels",    "share screen",  "mention everyone", "mute members",
    "move members",    "kick members",       "ban members",   "time out members", "manage roles",
    "manage server",   "view the audit log", "administrator",
};

// This catches a missing or surplus name, but not two names in swapped places.
static_assert(std::size(kPermissionNames) == static_cast<std::size_t>(std::bit_width(Permission::ALL)),
              "one name per defined bit");

}  // namespace

std::string_view Permission::name(std::uint64_t mask) {
  if (std::popcount(mask) != 1) {
    return "unknown";
  }
  // ADD_REACTIONS is 0x4, so its position is 2 and it reads "add reactions".
  const auto bit = static_cast<std::size_t>(std::countr_zero(mask));
  return bit < kPermissionNames.size() ? kPermissionNames[bit] : "unknown";
}

}  // namespace harbek::core::limits
