#pragma once

// Rows the store returns for users, channels, roles, permissions and channel-key custody.
// Times are milliseconds since the Unix epoch; a duration says its unit in its name (`slowmode_s`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "limits/permissions.h"
#include "store/refusal.h"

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

// `register_user`'s refusal of a new identity: the server holds as many users as it may.
struct ServerFull {
  std::uint64_t users = 0;
  std::uint64_t limit = 0;

  std::string text() const;
  bool operator==(const ServerFull&) const = default;
};

using RegisterError = std::variant<ServerFull, Error>;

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

// Why a channel was not created or changed.
struct ChannelRefusal {
  enum class Kind : std::uint8_t { LimitReached, NameTaken, VoiceLimitTooHigh };

  Kind kind = Kind::LimitReached;
  // LimitReached: the channels there are and the limit.
  std::uint64_t channels = 0;
  std::uint64_t limit = 0;
  // NameTaken: the name a sibling of the same kind already has.
  std::string name;

  std::string text() const;
  bool operator==(const ChannelRefusal&) const = default;
};

using ChannelError = std::variant<ChannelRefusal, Error>;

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

using core::limits::Permission;

// Why a role, a member's roles, an override or a tier mask was not written.
struct PermissionRefusal {
  enum class Kind : std::uint8_t {
    BuiltInRole,
    NoSuchRole,
    NoSuchChannel,
    UnknownMaskBits,
    UnknownOverrideBits,
    AllowAndDeny,
    UnknownOverrideKind,
    NotATier,
    OwnerTier,
  };

  Kind kind = Kind::NoSuchRole;
  // The role, channel, mask, override kind or tier refused; 0 for the kinds that name none.
  std::uint64_t subject = 0;

  std::string text() const;
  bool operator==(const PermissionRefusal&) const = default;
};

using PermissionError = std::variant<PermissionRefusal, Error>;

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

struct ChannelOverrideRow {
  std::uint64_t channel = 0;
  OverrideRecord override;

  bool operator==(const ChannelOverrideRow&) const = default;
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
