#pragma once

// The store's invites queries (defined in store/invites.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct InviteRow {
  std::int64_t id = 0;
  std::uint32_t created_by = 0;
  std::string label;
  std::array<std::uint8_t, 32> token_hash{};
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t max_uses = 0;
  std::uint64_t uses = 0;
  std::optional<std::uint64_t> revoked_at;
  bool grants_admin = false;
  bool operator==(const InviteRow&) const = default;
};

enum class SpendOutcome : std::uint8_t { Spent = 0, Revoked = 1, Expired = 2, UsedUp = 3, NoSuchInvite = 4 };

namespace store {

// Invites: their token hashes, uses, expiry and revocation.
class Invites : Family {
 public:
  Result<std::int64_t> create_invite(std::uint32_t created_by, std::string_view label,
                                     const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at_ms,
                                     std::uint64_t expires_at_ms, std::uint64_t max_uses);
  Result<std::int64_t> create_admin_invite(std::uint32_t created_by, std::string_view label,
                                           const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at_ms,
                                           std::uint64_t expires_at_ms, std::uint64_t max_uses);
  Result<std::optional<InviteRow>> invite_by_id(std::int64_t id);
  Result<std::optional<InviteRow>> invite_by_token_hash(const std::array<std::uint8_t, 32>& token_hash);
  // Newest first, whatever their state.
  Result<std::vector<InviteRow>> list_invites();
  // At most `limit`, newest first: the live ones (neither revoked, expired at `now_ms` nor used up) before the
  // others when there are more.
  Result<std::vector<InviteRow>> newest_invites(std::uint64_t now_ms, std::size_t limit);
  Result<SpendOutcome> spend_invite(std::int64_t id, std::uint64_t now_ms);
  Result<bool> revoke_invite(std::int64_t id, std::uint64_t now_ms);
  Result<bool> has_live_admin_invite(std::uint64_t now_ms);

 private:
  friend class harbek::server::Store;
  explicit Invites(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
