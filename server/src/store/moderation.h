#pragma once

// The store's moderation queries (defined in store/moderation.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct BanRow {
  std::uint32_t user_id = 0;
  std::optional<std::string> reason;
  // 0: permanent.
  std::uint64_t until = 0;
  // 0 when no user banned (the admin panel).
  std::uint32_t banned_by = 0;
  std::uint64_t created_at = 0;
  bool operator==(const BanRow&) const = default;
};

struct AuditLogRow {
  std::uint64_t at = 0;
  // 0 when no known user acted.
  std::uint32_t actor = 0;
  std::string action;
  std::optional<std::string> detail;
  bool operator==(const AuditLogRow&) const = default;
};

namespace store {

// Bans, timeouts and the audit log.
class Moderation : Family {
 public:
  Result<void> ban_user(std::uint32_t user_id, const std::optional<std::string>& reason, std::uint64_t until_ms,
                        std::uint32_t banned_by, std::uint64_t now_ms);
  Result<void> unban_user(std::uint32_t user_id);
  // The ban while it lasts; one found expired is deleted.
  Result<std::optional<BanRow>> active_ban(std::uint32_t user_id, std::uint64_t now_ms);
  Result<std::vector<BanRow>> list_bans();
  // The `limit` most recent bans, in user id order.
  Result<std::vector<BanRow>> newest_bans(std::size_t limit);
  // The end of the user's timeout while it runs; one found expired is deleted.
  Result<std::optional<std::uint64_t>> user_timeout(std::uint32_t user_id, std::uint64_t now_ms);
  // `until_ms` 0 lifts the timeout.
  Result<void> set_user_timeout(std::uint32_t user_id, std::uint64_t until_ms, std::uint32_t set_by,
                                std::uint64_t now_ms);
  Result<void> audit(std::uint32_t actor, std::string_view action, const std::optional<std::string>& detail,
                     std::uint64_t at_ms);
  // The newest `limit` rows, newest first.
  Result<std::vector<AuditLogRow>> audit_tail(std::uint64_t limit);

 private:
  friend class harbek::server::Store;
  explicit Moderation(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
