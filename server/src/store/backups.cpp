/*
 * Keeps three per-user records in SQLite: an identity backup, a versioned sync blob and a binding
 * to a hub account. The inserts name user_id as their conflict target, so each table holds at most
 * one row for a user. Reads pass a small row function to query_one, and a user without a row comes
 * back as an empty optional. The sync blob is the only versioned record: a writer reads it with
 * account_sync, then hands that version back to put_account_sync, which stores only if it is still
 * current. Blobs go in and out as plain bytes and are not interpreted here.
 */
#include <limits>
#include <ostream>

#include "store/statements.h"
#include "store/sqlite.h"
#include "store/backups.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::changed_any;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_one;

}  // namespace

// A refused write at expected version 7 prints as (stored false, version 8).
std::ostream& operator<<(std::ostream& out, const SyncWrite& write) {
  return out << "(stored " << (write.stored ? "true" : "false") << ", version " << write.version << ")";
}

Result<std::optional<IdentityBackupRow>> store::Backups::identity_backup(std::uint32_t user_id) {
  const Call call(*this, "reading identity backup");
  return query_one(
      *conn_, "SELECT blob, updated_at FROM identity_backup WHERE user_id = ?1",
      [](const sqlite::Statement& row) -> Result<IdentityBackupRow> {
        auto blob = row.blob(0);
        auto updated = as_u64(row.int64(1));
        // Both columns are read before either is used, since dereferencing a failed result is
        // undefined. Keep a new column in this check before it goes into the struct.
        if (auto e = first_error(blob, updated)) {
          return tl::unexpected(std::move(*e));
        }
        return IdentityBackupRow{std::move(*blob), *updated};
      },
      user_id);
}

Result<void> store::Backups::put_identity_backup(std::uint32_t user_id, std::span<const std::uint8_t> blob,
                                                 std::uint64_t now_ms) {
  const Call call(*this, "putting identity backup");
  // A second backup replaces the first in place, so no earlier blob is kept.
  return done(execute(*conn_,
                      "INSERT INTO identity_backup (user_id, blob, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (user_id) DO UPDATE SET blob = excluded.blob, updated_at = excluded.updated_at",
                      user_id, blob, now_ms));
}

Result<bool> store::Backups::delete_identity_backup(std::uint32_t user_id) {
  const Call call(*this, "deleting identity backup");
  // A DELETE that matches no row still succeeds in SQL, so a missing backup is told apart by the
  // bool and not by an error.
  return changed_any(execute(*conn_, "DELETE FROM identity_backup WHERE user_id = ?1", user_id));
}

Result<std::optional<AccountSyncRow>> store::Backups::account_sync(std::uint32_t user_id) {
  const Call call(*this, "reading account sync");
  return query_one(
      *conn_, "SELECT version, blob FROM account_sync WHERE user_id = ?1",
      [](const sqlite::Statement& row) -> Result<AccountSyncRow> {
        auto version = as_u64(row.int64(0));
        auto blob = row.blob(1);
        if (auto e = first_error(version, blob)) {
          return tl::unexpected(std::move(*e));
        }
        return AccountSyncRow{*version, std::move(*blob)};
      },
      user_id);
}

Result<SyncWrite> store::Backups::put_account_sync(std::uint32_t user_id, std::uint64_t expected_version,
                                                   std::span<const std::uint8_t> blob, std::uint64_t now_ms) {
  constexpr auto max_stored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The expected version comes from a client. No stored version can reach the signed maximum, and
  // E + 1 would wrap or bind negative there, so such a write can only be a conflict.
  if (expected_version >= max_stored) {
    // The reply saturates at the unsigned maximum, because adding one there would wrap to 0.
    const std::uint64_t next =
        expected_version == std::numeric_limits<std::uint64_t>::max() ? expected_version : expected_version + 1;
    return SyncWrite{false, next};
  }
  const std::uint64_t next = expected_version + 1;
  // Opened only after the range check, so an impossible version is answered without touching the
  // database.
  const Call call(*this, "putting account sync");
  // Version 0 means no row yet, so that case inserts version 1 and gives way to an existing row.
  // For other values the version test sits in the WHERE clause, which makes compare and write one
  // statement: with 7 expected, a row at 7 becomes 8, while a row at 9 is not matched and stays as
  // it is.
  auto changed =
      HARBEK_TRY(expected_version == 0
                     ? execute(*conn_,
                               "INSERT INTO account_sync (user_id, version, blob, updated_at) VALUES (?1, 1, ?2, ?3) "
                               "ON CONFLICT (user_id) DO NOTHING",
                               user_id, blob, now_ms)
                     : execute(*conn_,
                               "UPDATE account_sync SET version = ?3, blob = ?4, updated_at = ?5 "
                               "WHERE user_id = ?1 AND version = ?2",
                               user_id, expected_version, next, blob, now_ms));
  // One changed row means this call won. On a conflict next is just the expected version plus one,
  // not what the table holds, so the caller has to read account_sync again before retrying.
  return SyncWrite{changed == 1, next};
}

// Returns the binding as stored, including one whose expires_at has passed; no clock is consulted
// here, so the caller compares the times.
Result<std::optional<GlobalAccountRow>> store::Backups::global_account_for(std::uint32_t user_id) {
  const Call call(*this, "reading global account");
  return query_one(
      *conn_,
      "SELECT user_id, account_id, hub_id, token, expires_at, updated_at FROM global_account WHERE user_id = ?1",
      [](const sqlite::Statement& row) -> Result<GlobalAccountRow> {
        auto user = row.user_id(0);
        auto account = as_u64(row.int64(1));
        auto hub = row.text(2);
        auto token = row.blob(3);
        auto expires = as_u64(row.int64(4));
        auto updated = as_u64(row.int64(5));
        if (auto e = first_error(user, account, hub, token, expires, updated)) {
          return tl::unexpected(std::move(*e));
        }
        return GlobalAccountRow{*user, *account, std::move(*hub), std::move(*token), *expires, *updated};
      },
      user_id);
}

Result<void> store::Backups::bind_global_account(std::uint32_t user_id, std::uint64_t account_id,
                                                 std::string_view hub_id, std::span<const std::uint8_t> token,
                                                 std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  const Call call(*this, "binding global account");
  // Binding again overwrites the account, hub, token and both times together, so a token never
  // stays beside another binding's hub.
  return done(execute(*conn_,
                      "INSERT INTO global_account (user_id, account_id, hub_id, token, expires_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (user_id) DO UPDATE SET "
                      "account_id = excluded.account_id, hub_id = excluded.hub_id, token = excluded.token, "
                      "expires_at = excluded.expires_at, updated_at = excluded.updated_at",
                      user_id, account_id, hub_id, token, expires_at_ms, now_ms));
}

store::Backups Store::backups() { return store::Backups(*this); }

}  // namespace harbek::server
