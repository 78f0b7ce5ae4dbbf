/*
 * Reads and writes the rows of `users`: registering a member by Ed25519 key, looking members up,
 * and changing their names, keys and last-seen time. The lookups share one column list and
 * `read_user`, which turns a row into a `UserRecord`. Registration either refreshes the row that
 * already holds the key or creates one under a new id, with clean-up in the same transaction, and
 * then hands the member's roles to the roles family. Queries run on the store's single connection
 * inside a `Call`, which labels errors and stops a second thread from entering.
 */
#include <string>

#include "limits/limits.h"
#include "log.h"
#include "store/people_sql.h"
#include "store/queries.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {

namespace {

namespace role = core::limits::role;
using people_sql::kUserColumns;
using people_sql::read_user;

// `read_user` reads columns by position, so these statements take their list from `kUserColumns`
// instead of naming columns themselves; a reordered list must be matched there.
const std::string kUserById = "SELECT " + std::string(kUserColumns) + " FROM users WHERE id = ?1";
const std::string kUserByKey = "SELECT " + std::string(kUserColumns) + " FROM users WHERE ed25519 = ?1";
const std::string kUsersById = "SELECT " + std::string(kUserColumns) + " FROM users ORDER BY id";

}  // namespace

namespace people_sql {

// Fails the whole read if any column fails, so a caller never gets a half-filled record.
Result<UserRecord> read_user(const sqlite::Statement& row) {
  auto ed = HARBEK_TRY(row.blob(1));
  auto x = HARBEK_TRY(row.blob(2));
  // The sizes must be checked before the copies below, which write into fixed 32-byte arrays
  // without bounds checks.
  if (ed.size() != 32 || x.size() != 32) {
    return fail("a users row has a public key that is not 32 bytes");
  }
  UserRecord user;
  std::copy(ed.begin(), ed.end(), user.ed25519.begin());
  std::copy(x.begin(), x.end(), user.x25519.begin());
  auto id = row.user_id(0);
  auto display_name = row.text(3);
  auto nickname = row.optional_text(4);
  auto voice_name = row.text(5);
  auto set_at = read_u64(row, 6);
  auto tier = read_u64(row, 7);
  auto created_at = read_u64(row, 8);
  auto last_seen = read_u64(row, 9);
  // The reads above are gathered first and checked together; no result may be dereferenced before
  // this. With several failures, the leftmost argument's error is answered.
  if (auto e = first_error(id, display_name, nickname, voice_name, set_at, tier, created_at, last_seen)) {
    return tl::unexpected(*e);
  }
  user.id = *id;
  user.display_name = std::move(*display_name);
  user.nickname = std::move(*nickname);
  // A stored voice name of nothing but whitespace leaves the field at its default. Any other is
  // kept as stored, outer spaces included.
  if (!core::limits::trim_unicode_whitespace(*voice_name).empty()) {
    user.voice_name = std::move(*voice_name);
  }
  user.voice_name_set_at = *set_at;
  user.role = *tier;
  user.created_at = *created_at;
  user.last_seen = *last_seen;
  return user;
}

}  // namespace people_sql

std::string ServerFull::text() const {
  return "server is full: " + std::to_string(users) + " of " + std::to_string(limit) + " users registered";
}

// Answers the member's record for a known key as well as a new one. A known key skips the limit,
// so existing members can return to a full server, and their id and role stay as they were.
tl::expected<UserRecord, RegisterError> store::Users::register_user(const std::array<std::uint8_t, 32>& ed25519,
                                                                    const std::array<std::uint8_t, 32>& x25519,
                                                                    std::string_view display_name, std::uint64_t limit,
                                                                    std::uint64_t now_ms) {
  // Declared outside the block because the role step below needs it after the call and the
  // transaction have ended.
  UserRecord created;
  {
    const Call call(*this, "registering user");
    auto known = HARBEK_TRY(store_sql::query_one(*conn_, kUserByKey, read_user, ed25519));
    if (known) {
      UserRecord user = std::move(*known);
      if (auto r =
              store_sql::run(*conn_, "UPDATE users SET x25519 = ?1, display_name = ?2, last_seen = ?3 WHERE id = ?4",
                              x25519, display_name, now_ms, user.id);
          !r) {
        return tl::unexpected(std::move(r.error()));
      }
      // The record was read before the update, so the three changed columns are copied in by hand;
      // a column added to the UPDATE needs its line here too.
      user.x25519 = x25519;
      user.display_name = std::string(display_name);
      user.last_seen = now_ms;
      return user;
    }

    // The new row and the clean-up of whatever was left or written under a reused id stand or fall
    // together, so a new member never sees keys sealed to someone else, names held for them, or anything an
    // erasure deletes (roles, overrides, tokens, badges, accounts, profile, bindings) given to them.
    auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
    auto count = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COUNT(*) FROM users"));
    const auto users = static_cast<std::uint64_t>(count);
    // With a limit of 50, the 50th member gets in and the 51st is refused; a limit of 0 refuses
    // even the first.
    if (users >= limit) {
      return refuse(ServerFull{users, limit});
    }
    // An empty table gives 1. Ids 1, 2 and 5 give 6, but once 5 is deleted the next is 3, so an id
    // can come back to a different person, while gaps below the highest stay unused.
    auto next = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COALESCE(MAX(id), 0) + 1 FROM users"));
    created.id = static_cast<std::uint32_t>(next);
    created.ed25519 = ed25519;
    created.x25519 = x25519;
    created.display_name = std::string(display_name);
    // The count was taken before the insert, so 0 means the newcomer is alone, including after
    // every earlier user was deleted.
    created.role = users == 0 ? role::superadmin : role::guest;
    created.created_at = now_ms;
    created.last_seen = now_ms;
    if (auto r = store_sql::run(*conn_,
                                 "INSERT INTO users (id, ed25519, x25519, display_name, role, created_at, last_seen) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                 created.id, ed25519, x25519, display_name, created.role, now_ms);
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
    HARBEK_TRY(store_sql::delete_rows_of_user_id(*conn_, created.id, false));
    // Left by an erasure but not the newcomer's: copies sealed to the old holder's key, names held for it.
    for (std::string_view sql :
         {"DELETE FROM channel_key_cache WHERE user_id = ?1", "DELETE FROM account_username_hold WHERE user_id = ?1"}) {
      HARBEK_TRY(store_sql::run(*conn_, sql, created.id));
    }
    // Any return before this point leaves the transaction uncommitted, which rolls back the new
    // row along with the deletions.
    HARBEK_TRY(tx.commit());
  }

  std::vector<std::uint64_t> roles;
  if (created.role == role::superadmin) {
    roles.push_back(kAdminRoleId);
  }
  // The user row is already committed, so a failure here is logged and the registration still
  // succeeds.
  if (auto r = store_.roles().set_member_roles(created.id, roles); !r) {
    log::warn("harbek_server::store", "could not store the new member's roles",
              {{"user", created.id}, {"error", to_error(r.error()).report()}});
  }
  return created;
}

Result<std::optional<UserRecord>> store::Users::user_by_id(std::uint32_t id) {
  const Call call(*this, "reading user by id");
  return store_sql::query_one(*conn_, kUserById, read_user, id);
}

// Since ids can be reused, passing the key tells the original holder from a later one. Without a
// key, any row with this id counts.
Result<bool> store::Users::still_holds_id(std::uint32_t id,
                                         const std::optional<std::array<std::uint8_t, 32>>& ed25519) {
  auto now = HARBEK_TRY(user_by_id(id));
  return now && (!ed25519 || now->ed25519 == *ed25519);
}

Result<std::optional<UserRecord>> store::Users::user_by_ed25519(const std::array<std::uint8_t, 32>& ed25519) {
  const Call call(*this, "reading user by ed25519");
  return store_sql::query_one(*conn_, kUserByKey, read_user, ed25519);
}

Result<std::vector<UserRecord>> store::Users::list_users() {
  const Call call(*this, "listing users");
  return store_sql::query_all(*conn_, kUsersById, read_user);
}

Result<std::uint64_t> store::Users::user_count() {
  const Call call(*this, "reading user count");
  return store_sql::integer(*conn_, "SELECT COUNT(*) FROM users").map([](std::int64_t n) {
    return static_cast<std::uint64_t>(n);
  });
}

Result<bool> store::Users::has_superadmin() {
  const Call call(*this, "checking for a superadmin");
  return store_sql::integer(*conn_, "SELECT COUNT(*) FROM users WHERE role = ?1", role::superadmin)
      .map([](std::int64_t n) { return n > 0; });
}

// An unknown id is no error here or in the setters below: the UPDATE matches no row and `run`
// drops the count.
Result<void> store::Users::touch_user(std::uint32_t id, std::uint64_t now_ms) {
  const Call call(*this, "touching user");
  return store_sql::run(*conn_, "UPDATE users SET last_seen = ?1 WHERE id = ?2", now_ms, id);
}

Result<void> store::Users::set_display_name(std::uint32_t id, std::string_view name) {
  const Call call(*this, "setting display name");
  return store_sql::run(*conn_, "UPDATE users SET display_name = ?1 WHERE id = ?2", name, id);
}

Result<void> store::Users::set_nickname(std::uint32_t id, std::optional<std::string_view> nickname) {
  const Call call(*this, "setting nickname");
  return store_sql::run(*conn_, "UPDATE users SET nickname = ?1 WHERE id = ?2", nickname, id);
}

Result<void> store::Users::set_voice_name(std::uint32_t id, std::string_view name, std::uint64_t changed_at_ms) {
  const Call call(*this, "setting voice name");
  return store_sql::run(*conn_, "UPDATE users SET voice_name = ?1, voice_name_set_at = ?2 WHERE id = ?3", name,
                         changed_at_ms, id);
}

// Answers whether an update was run, not whether a row changed: a name equal to the stored one
// still gives true. `voice_name_set_at` is left alone, unlike in `set_voice_name`.
Result<bool> store::Users::apply_hub_profile(std::uint32_t id, std::optional<std::string_view> display_name,
                                             std::optional<std::string_view> voice_name) {
  const Call call(*this, "applying hub profile");
  bool ran = false;
  if (display_name) {
    const std::string_view name = core::limits::trim_unicode_whitespace(*display_name);
    // A blank display name is skipped and the stored one stays, whereas a blank voice name below
    // is written as empty text.
    if (!name.empty()) {
      if (auto r = store_sql::run(*conn_, "UPDATE users SET display_name = ?1 WHERE id = ?2 AND display_name <> ?1",
                                   name, id);
          !r) {
        return tl::unexpected(std::move(r.error()));
      }
      ran = true;
    }
  }
  if (voice_name) {
    // The empty text means the display name is spoken.
    if (auto r = store_sql::run(*conn_, "UPDATE users SET voice_name = ?1 WHERE id = ?2 AND voice_name <> ?1",
                                 core::limits::trim_unicode_whitespace(*voice_name), id);
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
    ran = true;
  }
  return ran;
}

// Both keys change in one statement, so no reader sees a new key beside an old one. The id stays,
// and with it whatever other tables hold under it.
Result<void> store::Users::rebind_user_keys(std::uint32_t id, const std::array<std::uint8_t, 32>& ed25519,
                                            const std::array<std::uint8_t, 32>& x25519) {
  const Call call(*this, "rebinding user keys");
  return store_sql::run(*conn_, "UPDATE users SET ed25519 = ?1, x25519 = ?2 WHERE id = ?3", ed25519, x25519, id);
}

store::Users Store::users() { return store::Users(*this); }

}  // namespace harbek::server
