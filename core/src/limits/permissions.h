/*
 * Gives each permission its own bit of a 64-bit mask, so sets combine with | and are tested with
 * &. A bit's position is also its index in the name table of permissions.cpp, so a new permission
 * needs the next free bit, a place in ALL, a name at that index and a new value in the assertion
 * below.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace harbek::core::limits {

// Permission bits of roles, channel overrides and channel masks; only the low 18 are defined.
struct Permission {
  static constexpr std::uint64_t VIEW_CHANNELS = 0x1;
  static constexpr std::uint64_t SEND_MESSAGES = 0x2;
  static constexpr std::uint64_t ADD_REACTIONS = 0x4;
  static constexpr std::uint64_t ATTACH_FILES = 0x8;
  static constexpr std::uint64_t SPEAK = 0x10;
  static constexpr std::uint64_t MANAGE_MESSAGES = 0x20;
  static constexpr std::uint64_t MANAGE_CHANNELS = 0x40;
  static constexpr std::uint64_t SHARE_SCREEN = 0x80;
  static constexpr std::uint64_t MENTION_EVERYONE = 0x100;
  static constexpr std::uint64_t MUTE_MEMBERS = 0x200;
  static constexpr std::uint64_t MOVE_MEMBERS = 0x400;
  static constexpr std::uint64_t KICK_MEMBERS = 0x800;
  static constexpr std::uint64_t BAN_MEMBERS = 0x1000;
  static constexpr std::uint64_t TIME_OUT_MEMBERS = 0x2000;
  static constexpr std::uint64_t MANAGE_ROLES = 0x4000;
  static constexpr std::uint64_t MANAGE_SERVER = 0x8000;
  static constexpr std::uint64_t VIEW_AUDIT_LOG = 0x10000;
  // Nothing in this type makes this bit imply the others; code that wants that effect has to test
  // for it.
  static constexpr std::uint64_t ADMINISTRATOR = 0x20000;
  // `mask & ~ALL` is non-zero exactly when a mask holds an undefined bit.
  static constexpr std::uint64_t ALL = VIEW_CHANNELS | SEND_MESSAGES | ADD_REACTIONS | ATTACH_FILES | SPEAK |
                                       MANAGE_MESSAGES | MANAGE_CHANNELS | SHARE_SCREEN | MENTION_EVERYONE |
                                       MUTE_MEMBERS | MOVE_MEMBERS | KICK_MEMBERS | BAN_MEMBERS | TIME_OUT_MEMBERS |
                                       MANAGE_ROLES | MANAGE_SERVER | VIEW_AUDIT_LOG | ADMINISTRATOR;

  // The display name of a single known bit; "unknown" for 0, several bits or a higher bit.
  static std::string_view name(std::uint64_t mask);
};

// A permission left out of ALL, or two sharing one value, would leave a hole in the mask and stop
// the build here.
static_assert(Permission::ALL == 0x3ffff, "the eighteen permission bits are 0 to 17, with no gap");

}  // namespace harbek::core::limits
