#pragma once

// Rows the store returns for users, channels, roles, permissions and channel-key custody.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbek::server {

// One `users` row.
struct UserRecord {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 32> ed25519{};
  std::array<std::uint8_t, 32> x25519{};
  std::string display_name;
  std::optional<std::string> nickname;
  // Absent when the stored text is blank: the display name is spoken then.
  std::optional<std::string> voice_name;
  std::uint64_t voice_name_set_at = 0;
  // The legacy tier (`harbek::core::limits::role`).
  std::uint64_t role = 0;
  std::uint64_t created_at = 0;
  std::uint64_t last_seen = 0;

  bool operator==(const UserRecord&) const = default;
};

enum class ChannelKind : std::uint64_t { text = 0, voice = 1, dm = 2, category = 3 };

// One `channels` row.
struct ChannelRecord {
  std::uint64_t id = 0;
  // A `ChannelKind` value, stored as given.
  std::uint64_t kind = 0;
  std::string name;
  // 0 for the top level.
  std::uint64_t parent = 0;
  std::uint64_t position = 0;
  std::uint64_t epoch = 1;
  std::uint32_t created_by = 0;
  // 0 for no limit.
  std::uint64_t voice_limit = 0;
  std::uint64_t slowmode_s = 0;

  bool operator==(const ChannelRecord&) const = default;
};

inline constexpr std::uint64_t kEveryoneRoleId = 1;
inline constexpr std::uint64_t kMemberRoleId = 2;
inline constexpr std::uint64_t kAdminRoleId = 3;

// One `roles` row.
struct RoleRecord {
  std::uint64_t id = 0;
  std::string name;
  // 0 for none.
  std::uint64_t colour = 0;
  // Higher ranks above lower; @everyone is 0.
  std::uint64_t position = 0;
  bool hoist = false;
  bool mentionable = false;
  std::uint64_t perms = 0;

  bool operator==(const RoleRecord&) const = default;
};

struct MemberRoleRow {
  std::uint32_t user = 0;
  std::uint64_t role = 0;

  bool operator==(const MemberRoleRow&) const = default;
};

struct RoleColourRow {
  std::uint64_t tier = 0;
  std::uint64_t colour = 0;

  bool operator==(const RoleColourRow&) const = default;
};

// Permission bits; only the low 18 are defined.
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
  static constexpr std::uint64_t ADMINISTRATOR = 0x20000;
  static constexpr std::uint64_t ALL = 0x3ffff;

  // The display name of a single known bit; "unknown" for 0, several bits or a higher bit.
  static std::string_view name(std::uint64_t mask);
};

enum class OverrideKind : std::uint64_t { role = 0, member = 1 };

// One `channel_overrides` row of a channel.
struct OverrideRecord {
  // An `OverrideKind` value.
  std::uint64_t kind = 0;
  // A role id (1 for @everyone) or a user id.
  std::uint64_t target = 0;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;

  bool operator==(const OverrideRecord&) const = default;
};

struct BaseMask {
  std::uint64_t mask = 0;
  // True only for tier 4.
  bool superadmin = false;

  bool operator==(const BaseMask&) const = default;
};

struct ChannelWithMask {
  ChannelRecord channel;
  std::uint64_t mask = 0;

  bool operator==(const ChannelWithMask&) const = default;
};

// One `channel_key_cache` row: a channel key sealed to one member, with the rotation data it came with.
struct KeyRow {
  std::uint64_t channel_id = 0;
  std::uint64_t epoch = 0;
  std::uint32_t user_id = 0;
  std::vector<std::uint8_t> wrapped;
  std::optional<std::uint64_t> old_epoch;
  std::optional<std::array<std::uint8_t, 32>> new_key_hash;
  std::optional<std::vector<std::uint8_t>> proof;

  bool operator==(const KeyRow&) const = default;
};

struct SealedEpochRow {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;

  bool operator==(const SealedEpochRow&) const = default;
};

}  // namespace harbek::server
