/*
 * Reads and writes the roles, the roles members hold and the legacy tiers with their colours, as
 * SQL on the connection the family shares. Reads go through one row reader per record shape, which
 * turns a bad column into an error. Methods that can refuse a request return a `PermissionError`,
 * holding either the refusal or a database error, while the others return a plain `Result`.
 * Changes spanning several rows run in one transaction and count only once it commits. The
 * built-in role ids 1 to 3 double as tier numbers, which ties the role and tier tables together.
 */
#include <string>

#include "limits/limits.h"
#include "store/people_sql.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

namespace role = core::limits::role;

// Every bit outside the defined permissions. A mask is acceptable when ANDing it with this gives
// 0.
constexpr std::uint64_t kUnknownBits = ~Permission::ALL;

// `read_role` reads these columns by index, 0 for `id` to 6 for `perms`, so the order here and the
// indices there must change together.
constexpr std::string_view kRoleColumns = "SELECT id, name, colour, position, hoist, mentionable, perms FROM roles";

// A tier without a colour has no row, so colour 0 deletes the row instead of storing 0. Any other
// colour inserts the row or overwrites the one already there, so a tier has one colour at most. It
// opens no transaction, leaving that to the caller.
Result<void> set_tier_colour(sqlite::Connection& conn, std::uint64_t tier, std::uint64_t colour) {
  if (colour == 0) {
    return store_sql::run(conn, "DELETE FROM role_colour WHERE role = ?1", tier);
  }
  return store_sql::run(conn,
                         "INSERT INTO role_colour (role, colour) VALUES (?1, ?2) ON CONFLICT (role) DO UPDATE SET "
                         "colour = excluded.colour",
                         tier, colour);
}

}  // namespace

namespace people_sql {

Result<RoleRecord> read_role(const sqlite::Statement& row) {
  auto id = read_u64(row, 0);
  auto name = row.text(1);
  auto colour = read_u64(row, 2);
  auto position = read_u64(row, 3);
  auto hoist = row.int64(4);
  auto mentionable = row.int64(5);
  auto perms = read_u64(row, 6);
  // No value may be dereferenced before this check, since a column that failed to read holds an
  // error instead of a value.
  if (auto e = first_error(id, name, colour, position, hoist, mentionable, perms)) {
    return tl::unexpected(*e);
  }
  return RoleRecord{*id, std::move(*name), *colour, *position, *hoist != 0, *mentionable != 0, *perms};
}

}  // namespace people_sql

// The highest position comes first, and equal positions fall back to the lower id, so the order is
// the same on every call. The SQL text is joined once and kept for later calls.
Result<std::vector<RoleRecord>> store::Roles::list_roles() {
  static const std::string sql = std::string(kRoleColumns) + " ORDER BY position DESC, id ASC";
  const Call call(*this, "listing roles");
  return store_sql::query_all(*conn_, sql, people_sql::read_role);
}

Result<std::optional<RoleRecord>> store::Roles::role_by_id(std::uint64_t id) {
  static const std::string sql = std::string(kRoleColumns) + " WHERE id = ?1";
  const Call call(*this, "reading role by id");
  return store_sql::query_one(*conn_, sql, people_sql::read_role, id);
}

// Puts the new role above all others. The mask is checked before the database is touched, so a
// refused mask writes nothing.
tl::expected<std::uint64_t, PermissionError> store::Roles::create_role(std::string_view name, std::uint64_t colour,
                                                                       bool hoist, bool mentionable,
                                                                       std::uint64_t perms) {
  if ((perms & kUnknownBits) != 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::UnknownMaskBits, perms});
  }
  const Call call(*this, "creating role");
  // COALESCE turns the NULL that MAX gives on an empty table into 0, so a first role gets position
  // 1. With a highest position of 7 the new role gets 8.
  auto top = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COALESCE(MAX(position), 0) FROM roles"));
  if (auto r = store_sql::run(*conn_,
                              "INSERT INTO roles (name, colour, position, hoist, mentionable, perms) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              name, colour, top + 1, hoist, mentionable, perms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Must be read before anything else is inserted on this connection, as SQLite reports only the
  // latest insert.
  return static_cast<std::uint64_t>(conn_->last_insert_rowid());
}

// An absent argument leaves its column as it is; a present one is written even when it is 0, false
// or empty.
tl::expected<void, PermissionError> store::Roles::update_role(std::uint64_t id, std::optional<std::string_view> name,
                                                              std::optional<std::uint64_t> colour,
                                                              std::optional<bool> hoist,
                                                              std::optional<bool> mentionable,
                                                              std::optional<std::uint64_t> perms) {
  if (perms && (*perms & kUnknownBits) != 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::UnknownMaskBits, *perms});
  }
  const Call call(*this, "updating role");
  // One statement runs per given field, and `and_then` skips the rest after the first error.
  auto written =
      store_sql::set_if_given(*conn_, "UPDATE roles SET name = ?1 WHERE id = ?2", name, id)
          .and_then([&] {
            return store_sql::set_if_given(*conn_, "UPDATE roles SET colour = ?1 WHERE id = ?2", colour, id);
          })
          .and_then(
              [&] { return store_sql::set_if_given(*conn_, "UPDATE roles SET hoist = ?1 WHERE id = ?2", hoist, id); })
          .and_then([&] {
            return store_sql::set_if_given(*conn_, "UPDATE roles SET mentionable = ?1 WHERE id = ?2", mentionable, id);
          })
          .and_then(
              [&] { return store_sql::set_if_given(*conn_, "UPDATE roles SET perms = ?1 WHERE id = ?2", perms, id); });
  if (!written) {
    return tl::unexpected(std::move(written.error()));
  }
  // The built-in roles carry the tier numbers, so their colour is the tier's colour too.
  if (colour && id >= kEveryoneRoleId && id <= kAdminRoleId) {
    // An UPDATE that matches no row is not an error in SQL, so the role is looked up here. Without
    // this, a missing built-in role would still get a tier colour.
    auto exists = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COUNT(*) FROM roles WHERE id = ?1", id));
    if (exists > 0) {
      return refusable<PermissionError>(set_tier_colour(*conn_, id, *colour));
    }
  }
  return {};
}

// Ids up to 3 are refused, 0 included. Member and override rows go along with the role, in one
// transaction, so none are left naming a role that is gone.
tl::expected<void, PermissionError> store::Roles::delete_role(std::uint64_t id) {
  if (id <= kAdminRoleId) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::BuiltInRole, id});
  }
  const Call call(*this, "deleting role");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // `kind = 0` is `OverrideKind::role`. Without it, the override of a member whose user id equals
  // this role id would be deleted too.
  for (std::string_view sql :
       {"DELETE FROM member_roles WHERE role = ?1", "DELETE FROM channel_overrides WHERE kind = 0 AND target = ?1",
        "DELETE FROM roles WHERE id = ?1"}) {
    HARBEK_TRY(store_sql::run(*conn_, sql, id));
  }
  return refusable<PermissionError>(tx.commit());
}

// Numbers the listed roles from the count of ids down to 1, skipping @everyone. For ids 5, 1, 3, 2
// the count is 3, so 5 gets position 3, 3 gets 2, 2 gets 1 and @everyone gets 0. Roles not listed
// keep the position they had.
Result<void> store::Roles::reorder_roles(std::span<const std::uint64_t> ids) {
  std::uint64_t k = 0;
  for (std::uint64_t id : ids) {
    k += id != kEveryoneRoleId ? 1 : 0;
  }
  const Call call(*this, "reordering roles");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  for (std::uint64_t id : ids) {
    if (id == kEveryoneRoleId) {
      continue;
    }
    if (auto r = store_sql::run(*conn_, "UPDATE roles SET position = ?1 WHERE id = ?2", k, id); !r) {
      return r;
    }
    --k;
  }
  // Runs whether or not @everyone was listed, which keeps it at the bottom.
  if (auto r = store_sql::run(*conn_, "UPDATE roles SET position = 0 WHERE id = ?1", kEveryoneRoleId); !r) {
    return r;
  }
  return tx.commit();
}

// Lowest position first, the reverse of `list_roles`. The join leaves out rows whose role does not
// exist.
Result<std::vector<std::uint64_t>> store::Roles::member_roles(std::uint32_t user) {
  const Call call(*this, "reading member roles");
  return store_sql::query_all(
      *conn_,
      "SELECT r.id FROM member_roles m JOIN roles r ON r.id = m.role WHERE m.user = ?1 ORDER BY r.position, r.id",
      [](const sqlite::Statement& row) { return store_sql::read_u64(row, 0); }, user);
}

Result<std::vector<std::uint32_t>> store::Roles::role_members(std::uint64_t role) {
  const Call call(*this, "reading role members");
  return store_sql::query_all(
      *conn_, "SELECT user FROM member_roles WHERE role = ?1 ORDER BY user",
      [](const sqlite::Statement& row) { return row.user_id(0); }, role);
}

// Sorted by user first, so all the roles of one user stand next to each other.
Result<std::vector<MemberRoleRow>> store::Roles::all_member_roles() {
  const Call call(*this, "reading all member roles");
  return store_sql::query_all(*conn_, "SELECT user, role FROM member_roles ORDER BY user, role",
                         [](const sqlite::Statement& row) -> Result<MemberRoleRow> {
                           auto user = row.user_id(0);
                           auto role = store_sql::read_u64(row, 1);
                           if (auto e = store_sql::first_error(user, role)) {
                             return tl::unexpected(*e);
                           }
                           return MemberRoleRow{*user, *role};
                         });
}

// A user holding 1, 2 and 5 who is given 3 ends with 1 and 3; an empty list leaves @everyone
// alone.
tl::expected<void, PermissionError> store::Roles::set_member_roles(std::uint32_t user,
                                                                   std::span<const std::uint64_t> roles) {
  const Call call(*this, "setting member roles");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // The literal 1 is `kEveryoneRoleId`, and the two must stay equal.
  HARBEK_TRY(store_sql::run(*conn_, "DELETE FROM member_roles WHERE user = ?1 AND role <> 1", user));
  for (std::uint64_t id : roles) {
    if (id == kEveryoneRoleId) {
      continue;
    }
    auto exists = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COUNT(*) FROM roles WHERE id = ?1", id));
    if (exists == 0) {
      // Returns before the commit, so neither the delete above nor earlier inserts take effect.
      return refuse(PermissionRefusal{PermissionRefusal::Kind::NoSuchRole, id});
    }
    // An id listed twice conflicts with its own first insert, which is ignored instead of failing
    // the whole call.
    if (auto r = store_sql::run(*conn_, "INSERT INTO member_roles (user, role) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                                 user, id);
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  return refusable<PermissionError>(tx.commit());
}

Result<std::vector<RoleColourRow>> store::Roles::role_colours() {
  const Call call(*this, "reading role colours");
  return store_sql::query_all(*conn_, "SELECT role, colour FROM role_colour ORDER BY role",
                         [](const sqlite::Statement& row) -> Result<RoleColourRow> {
                           auto tier = store_sql::read_u64(row, 0);
                           auto colour = store_sql::read_u64(row, 1);
                           if (auto e = store_sql::first_error(tier, colour)) {
                             return tl::unexpected(*e);
                           }
                           return RoleColourRow{*tier, *colour};
                         });
}

// Changes only the tier's colour. `update_role` is the path that writes a built-in role's colour
// to both tables.
Result<void> store::Roles::set_role_colour(std::uint64_t tier, std::uint64_t colour) {
  const Call call(*this, "setting role colour");
  return set_tier_colour(*conn_, tier, colour);
}

Result<void> store::Roles::set_role(std::uint32_t user, std::uint64_t tier) {
  const Call call(*this, "setting role");
  return store_sql::run(*conn_, "UPDATE users SET role = ?1 WHERE id = ?2", tier, user);
}

// Writes the tier, then replaces the held roles with the matching built-in one: the member tier
// gives role 2, admin and superadmin both give role 3, and any other tier gives none beyond
// @everyone. Custom roles the user held are dropped as well.
tl::expected<void, PermissionError> store::Roles::assign_tier(std::uint32_t user, std::uint64_t tier) {
  HARBEK_TRY(set_role(user, tier));
  std::vector<std::uint64_t> roles;
  if (tier == role::member) {
    roles.push_back(kMemberRoleId);
  } else if (tier == role::admin || tier == role::superadmin) {
    roles.push_back(kAdminRoleId);
  }
  return set_member_roles(user, roles);
}

// The constructor of `Roles` is private with `Store` as its friend, so callers reach these queries
// through here.
store::Roles Store::roles() { return store::Roles(*this); }

}  // namespace harbek::server
