#pragma once

// Rows the store returns for login accounts, e-mail, backups, sync, profiles, avatars and badges.
// Times are milliseconds since the Unix epoch; a duration says its unit in its name (`slowmode_s`).

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "store/refusal.h"

namespace harbek::server {

// A live hold on a vacated login name, kept for its former owner.
struct UsernameHold {
  std::string username_key;
  std::uint32_t user_id = 0;
  std::uint64_t release_at = 0;

  bool operator==(const UsernameHold&) const = default;
};

// `put_account`'s refusal: the name belongs to, or is held for, another user.
struct UsernameTaken {
  static constexpr std::string_view kText = "that username already belongs to another account";

  std::string_view text() const { return kText; }
  bool operator==(const UsernameTaken&) const = default;
};
std::ostream& operator<<(std::ostream& out, const UsernameTaken&);

// What `put_account` fails with: a refused name, which the account handler answers as such, or a
// database error.
using PutAccountError = std::variant<UsernameTaken, Error>;

// What a client needs to open its identity on another device.
struct AccountLogin {
  std::uint32_t user_id = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> wrapped;

  bool operator==(const AccountLogin&) const = default;
};

struct EmailRow {
  std::uint32_t user_id = 0;
  // Absent when the server keeps no addresses, only their hashes.
  std::optional<std::string> address;
  std::array<std::uint8_t, 32> address_hash{};
  std::string hint;
  std::optional<std::uint64_t> verified_at;
  std::uint64_t created_at = 0;

  bool operator==(const EmailRow&) const = default;
};

// The result of spending a mail token.
struct ClaimOutcome {
  enum class Kind : std::uint8_t { Claimed, Used, Expired, Unknown };

  Kind kind = Kind::Unknown;
  // The token's user; set only when claimed.
  std::uint32_t user_id = 0;

  bool operator==(const ClaimOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ClaimOutcome& outcome);

struct IdentityBackupRow {
  std::vector<std::uint8_t> blob;
  std::uint64_t updated_at = 0;

  bool operator==(const IdentityBackupRow&) const = default;
};

struct AccountSyncRow {
  std::uint64_t version = 0;
  std::vector<std::uint8_t> blob;

  bool operator==(const AccountSyncRow&) const = default;
};

// The answer of a compare-and-swap sync write: `version` is the new stored version only when `stored`.
struct SyncWrite {
  bool stored = false;
  std::uint64_t version = 0;

  bool operator==(const SyncWrite&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SyncWrite& write);

struct GlobalAccountRow {
  std::uint32_t user_id = 0;
  std::uint64_t account_id = 0;
  std::string hub_id;
  std::vector<std::uint8_t> token;
  std::uint64_t expires_at = 0;
  std::uint64_t updated_at = 0;

  bool operator==(const GlobalAccountRow&) const = default;
};

struct ProfileRow {
  std::uint32_t user_id = 0;
  std::string status_id;
  std::string status_text;
  std::string about;
  std::optional<std::string> avatar_mime;
  std::optional<std::string> avatar_id;
  std::vector<std::string> hidden_badges;
  std::string banner_colour;
  std::string accent_colour;
  bool findable = true;
  std::uint64_t updated_at = 0;

  bool operator==(const ProfileRow&) const = default;
};
// Names all eleven fields in declared order.
std::ostream& operator<<(std::ostream& out, const ProfileRow& row);

struct AvatarRow {
  std::uint32_t user_id = 0;
  std::string avatar_id;
  std::string mime;
  std::vector<std::uint8_t> blob;
  std::uint64_t created_at = 0;

  bool operator==(const AvatarRow&) const = default;
};

// An avatar's image key sealed to one viewer.
struct AvatarWrap {
  std::uint32_t viewer = 0;
  std::vector<std::uint8_t> wrapped;
};

struct BadgeRow {
  std::uint32_t user_id = 0;
  std::string badge_id;
  std::uint64_t issued_at = 0;

  bool operator==(const BadgeRow&) const = default;
};

// What erasing a user removed: rows of the user's own, and direct-message channels left without members
// (whose rows are not in `rows`).
struct ErasureCounts {
  std::uint64_t rows = 0;
  std::uint64_t dm_channels = 0;

  bool operator==(const ErasureCounts&) const = default;
};

}  // namespace harbek::server
