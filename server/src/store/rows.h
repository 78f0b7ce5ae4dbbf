#pragma once

// The rows more than one family of queries returns, and those the server's in-memory views hold too.
// Each family's own rows are in its header. Times are milliseconds since the Unix epoch; a duration says
// its unit in its name (`slowmode_s`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "frame/records.h"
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
    NoSuchUser,
    UnknownMaskBits,
    UnknownOverrideBits,
    AllowAndDeny,
    UnknownOverrideKind,
    NotATier,
    OwnerTier,
  };

  Kind kind = Kind::NoSuchRole;
  // The role, channel, user, mask, override kind or tier refused; 0 for the kinds that name none.
  std::uint64_t subject = 0;

  std::string text() const;
  bool operator==(const PermissionRefusal&) const = default;
};

using PermissionError = std::variant<PermissionRefusal, Error>;

enum class OverrideKind : std::uint64_t { role = 0, member = 1 };

// One `channel_overrides` row of a channel, which is the wire's override record. `kind` is an
// `OverrideKind` value; `target` a role id (1 for @everyone) or a user id.
using OverrideRecord = core::ChannelOverride;

struct BaseMask {
  std::uint64_t mask = 0;
  // True only for tier 4.
  bool superadmin = false;

  bool operator==(const BaseMask&) const = default;
};

// Message and attachment ids: random 16-byte values.
using Id16 = std::array<std::uint8_t, 16>;

}  // namespace harbek::server
