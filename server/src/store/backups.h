#pragma once

// The store's backups queries (defined in store/backups.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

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

namespace store {

// The opaque identity backup, the account sync blob (written compare-and-swap) and the hub account a
// user is bound to.
class Backups : Family {
 public:
  Result<std::optional<IdentityBackupRow>> identity_backup(std::uint32_t user_id);
  Result<void> put_identity_backup(std::uint32_t user_id, std::span<const std::uint8_t> blob, std::uint64_t now_ms);
  Result<bool> delete_identity_backup(std::uint32_t user_id);
  Result<std::optional<AccountSyncRow>> account_sync(std::uint32_t user_id);
  // Writes only when the stored version is `expected_version` (0: nothing stored yet).
  Result<SyncWrite> put_account_sync(std::uint32_t user_id, std::uint64_t expected_version,
                                     std::span<const std::uint8_t> blob, std::uint64_t now_ms);
  Result<std::optional<GlobalAccountRow>> global_account_for(std::uint32_t user_id);
  Result<void> bind_global_account(std::uint32_t user_id, std::uint64_t account_id, std::string_view hub_id,
                                   std::span<const std::uint8_t> token, std::uint64_t expires_at_ms,
                                   std::uint64_t now_ms);

 private:
  friend class harbek::server::Store;
  explicit Backups(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
