/*
 * Stores login accounts and the timed holds that keep a vacated name for its former owner. Names
 * are folded to a key before a lookup or a write, so folded forms are compared throughout. The
 * rules meet in `put_account`, which in one transaction checks the name against accounts, then
 * against holds, and then writes both tables. The hold readers apply the same strict test as
 * `put_account`: a hold is over at its release time, though its row can stay until the name is
 * taken or held again.
 */
#include <limits>
#include <ostream>

#include "limits/limits.h"
#include "store/statements.h"
#include "store/sqlite.h"
#include "store/accounts.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::done;
using store_sql::execute;
using store_sql::exists;
using store_sql::first_error;
using store_sql::query_one;

// How long a vacated name stays reserved for its former owner: 14 days.
constexpr std::uint64_t kHoldMs = 1209600000;

// Tests against the room left under the maximum, because the sum itself would wrap: with `b` = 10
// and `a` five below the maximum, `a` exceeds maximum - 10 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads columns by position, so both hold queries must select username_key, user_id, release_at in
// this order. All three reads are checked before any is dereferenced.
Result<UsernameHold> read_hold(const sqlite::Statement& row) {
  auto key = row.text(0);
  auto user = row.user_id(1);
  auto release = as_u64(row.int64(2));
  if (auto e = first_error(key, user, release)) {
    return tl::unexpected(std::move(*e));
  }
  return UsernameHold{std::move(*key), *user, *release};
}

// `release_at` stays signed here, as stored, to be compared directly with the clamped current time
// in `put_account`.
struct HoldOwner {
  std::uint32_t user_id;
  std::int64_t release_at;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const UsernameTaken&) { return out << "UsernameTaken"; }

tl::expected<void, PutAccountError> store::Accounts::put_account(std::uint32_t user_id, std::string_view username,
                                                                 std::span<const std::uint8_t> salt,
                                                                 std::span<const std::uint8_t> wrapped,
                                                                 std::uint64_t now_ms) {
  const std::string key = core::limits::fold_username(username);
  const std::int64_t at = sqlite::clamp_to_i64(now_ms);
  // Wraps a store error in the variant, which lets the caller tell it from a refused name.
  auto db_error = [](Error e) { return tl::unexpected(PutAccountError(std::move(e))); };

  const Call call(*this, "putting account");
  // The lookups and writes share one transaction, so a rename and the hold on the old name are
  // committed together.
  auto tx = sqlite::Transaction::begin(*conn_);
  if (!tx) {
    return db_error(std::move(tx.error()));
  }
  // Two layers: `current` fails on a database error, `*current` is empty when the user has no
  // account yet, and `**current` is the stored name.
  auto current = query_one(
      *conn_, "SELECT username_key FROM account WHERE user_id = ?1",
      [](const sqlite::Statement& row) { return row.text(0); }, user_id);
  if (!current) {
    return db_error(std::move(current.error()));
  }
  auto owner = query_one(
      *conn_, "SELECT user_id FROM account WHERE username_key = ?1",
      [](const sqlite::Statement& row) { return row.user_id(0); }, key);
  if (!owner) {
    return db_error(std::move(owner.error()));
  }
  // A row of the user's own passes, since keeping one's name is handled next.
  if (*owner && **owner != user_id) {
    return tl::unexpected(PutAccountError(UsernameTaken{}));
  }
  if (*current && **current == key) {
    // Same name: a client that re-sealed its identity under a new password must have the new salt and
    // sealed identity kept, or it cannot open it at its next sign-in. No hold, no new creation time.
    auto updated =
        execute(*conn_, "UPDATE account SET salt = ?2, wrapped = ?3 WHERE user_id = ?1", user_id, salt, wrapped);
    if (!updated) {
      return db_error(std::move(updated.error()));
    }
    if (auto r = tx->commit(); !r) {
      return db_error(std::move(r.error()));
    }
    return {};
  }

  auto hold = query_one(
      *conn_, "SELECT user_id, release_at FROM account_username_hold WHERE username_key = ?1",
      [](const sqlite::Statement& row) -> Result<HoldOwner> {
        auto holder = row.user_id(0);
        auto release = row.int64(1);
        if (auto e = first_error(holder, release)) {
          return tl::unexpected(std::move(*e));
        }
        return HoldOwner{*holder, *release};
      },
      key);
  if (!hold) {
    return db_error(std::move(hold.error()));
  }
  if (*hold) {
    // Blocks only while the hold is live and belongs to someone else. With `release_at` 1000,
    // another user is refused at 999 and let through at 1000; the former owner may return at any
    // time.
    if ((*hold)->release_at > at && (*hold)->user_id != user_id) {
      return tl::unexpected(PutAccountError(UsernameTaken{}));
    }
    // Reached with an expired hold or the user's own. The row goes because the name is about to be
    // in use again.
    auto freed = execute(*conn_, "DELETE FROM account_username_hold WHERE username_key = ?1", key);
    if (!freed) {
      return db_error(std::move(freed.error()));
    }
  }
  // A present name differs from the new one here, so this is a rename. At `now_ms` 1000 the old
  // name is held until 1209601000. A row already there for that name is overwritten with the new
  // owner and times.
  if (*current) {
    const std::int64_t release_at = sqlite::clamp_to_i64(saturating_add(now_ms, kHoldMs));
    auto held = execute(*conn_,
                        "INSERT INTO account_username_hold (username_key, user_id, held_at, release_at) "
                        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (username_key) DO UPDATE SET "
                        "user_id = excluded.user_id, held_at = excluded.held_at, release_at = excluded.release_at",
                        **current, user_id, at, release_at);
    if (!held) {
      return db_error(std::move(held.error()));
    }
  }
  // One statement covers both cases: a new user gets a row with `last_login` 0, while a rename
  // hits the user_id conflict and leaves `created_at` and `last_login` as they were. Both name
  // columns receive the folded key.
  auto written = execute(*conn_,
                         "INSERT INTO account (user_id, username, username_key, salt, wrapped, created_at, last_login) "
                         "VALUES (?1, ?2, ?2, ?3, ?4, ?5, 0) ON CONFLICT (user_id) DO UPDATE SET "
                         "username = excluded.username, username_key = excluded.username_key, "
                         "salt = excluded.salt, wrapped = excluded.wrapped",
                         user_id, key, salt, wrapped, at);
  if (!written) {
    return db_error(std::move(written.error()));
  }
  if (auto r = tx->commit(); !r) {
    return db_error(std::move(r.error()));
  }
  return {};
}

Result<std::optional<std::string>> store::Accounts::account_for_user(std::uint32_t user_id) {
  const Call call(*this, "reading account for user");
  return query_one(
      *conn_, "SELECT username_key FROM account WHERE user_id = ?1",
      [](const sqlite::Statement& row) { return row.text(0); }, user_id);
}

// Holds are not read here, so a name given up in a rename no longer finds its former owner.
Result<std::optional<AccountLogin>> store::Accounts::account_by_username(std::string_view username) {
  const std::string key = core::limits::fold_username(username);
  const Call call(*this, "reading account by username");
  return query_one(
      *conn_, "SELECT user_id, salt, wrapped FROM account WHERE username_key = ?1",
      [](const sqlite::Statement& row) -> Result<AccountLogin> {
        auto user = row.user_id(0);
        auto salt = row.blob(1);
        auto wrapped = row.blob(2);
        if (auto e = first_error(user, salt, wrapped)) {
          return tl::unexpected(std::move(*e));
        }
        return AccountLogin{*user, std::move(*salt), std::move(*wrapped)};
      },
      key);
}

Result<bool> store::Accounts::account_name_taken(std::string_view username) {
  const std::string key = core::limits::fold_username(username);
  const Call call(*this, "checking account name");
  // Only the presence of a row counts; the selected 1 is never looked at.
  return exists(query_one(
      *conn_, "SELECT 1 FROM account WHERE username_key = ?1",
      [](const sqlite::Statement& row) { return row.int64(0); }, key));
}

Result<void> store::Accounts::account_login_seen(std::uint32_t user_id, std::uint64_t now_ms) {
  const Call call(*this, "recording account login");
  // The row count is dropped, so a user without an account is no error and nothing is written.
  return done(execute(*conn_, "UPDATE account SET last_login = ?2 WHERE user_id = ?1", user_id, now_ms));
}

// Returns the hold whoever owns it; unlike `put_account`, it makes no exception for the former
// owner, so a caller has to compare `user_id` itself.
Result<std::optional<UsernameHold>> store::Accounts::username_hold(std::string_view username, std::uint64_t now_ms) {
  const std::string key = core::limits::fold_username(username);
  const Call call(*this, "reading username hold");
  return query_one(*conn_,
                   "SELECT username_key, user_id, release_at FROM account_username_hold "
                   "WHERE username_key = ?1 AND release_at > ?2",
                   read_hold, key, sqlite::clamp_to_i64(now_ms));
}

Result<std::optional<UsernameHold>> store::Accounts::username_hold_for_user(std::uint32_t user_id,
                                                                            std::uint64_t now_ms) {
  const Call call(*this, "reading username hold for user");
  // A user who renames repeatedly can have several live holds. Going from a to b and a day later
  // to c leaves holds on a and b, and b, released a day later, is the one returned.
  return query_one(*conn_,
                   "SELECT username_key, user_id, release_at FROM account_username_hold "
                   "WHERE user_id = ?1 AND release_at > ?2 ORDER BY release_at DESC LIMIT 1",
                   read_hold, user_id, sqlite::clamp_to_i64(now_ms));
}

Result<void> store::Accounts::delete_account(std::uint32_t user_id) {
  const Call call(*this, "deleting account");
  for (const std::string_view sql :
       {"DELETE FROM account WHERE user_id = ?1", "DELETE FROM account_sync WHERE user_id = ?1"}) {
    // A failure on the account row returns before the sync row is touched.
    HARBEK_TRY(execute(*conn_, sql, user_id));
  }
  return {};
}

Result<bool> store::Accounts::has_any_account() {
  const Call call(*this, "checking for any account");
  auto found = HARBEK_TRY(query_one(*conn_, "SELECT EXISTS (SELECT 1 FROM account)",
                                    [](const sqlite::Statement& row) { return row.int64(0); }));
  // EXISTS yields one row holding 0 or 1, so the value decides here, not the presence of a row.
  return found.value_or(0) != 0;
}

// The constructor is private with `Store` as a friend, so callers obtain these queries through
// this method.
store::Accounts Store::accounts() { return store::Accounts(*this); }

}  // namespace harbek::server
