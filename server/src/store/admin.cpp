/*
 * Reads and writes the admin panel's managed servers, sessions, user lists and counters over the
 * store's SQLite connection, handing failures back in a Result. A server row is a small state
 * machine held in its status column: a panel-made row starts as 'provisioning', its run ends in
 * 'ready' or 'failed', and publishing makes it 'public'. A later run first claims the row, which
 * works only from those three resting states, and then records its outcome or removes the row.
 * After a hub restart, one update must bring rows out of the in-flight states before they can be
 * claimed again. Sessions are keyed by a token hash and judged against times the caller passes in.
 */
#include <limits>
#include <string>

#include "limits/limits.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store/people_sql.h"
#include "store/sqlite.h"
#include "store/admin.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::changed_any;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;
using Hash = std::array<std::uint8_t, 32>;

// Listed once so that the column order and the reader's field order cannot drift apart.
constexpr std::string_view kServerColumns =
    "id, name, host, port, notes, created_at, last_checked_at, last_ok, last_detail, status, public, subdomain, "
    "ctid, ip, fingerprint, server_id, join_password, admin_password, error, log_tail, updated_at, "
    "created_by_panel";

// The resting states a new run may start from. In-flight states are left out, so a row already
// held by a run cannot be claimed a second time.
constexpr std::string_view kClaimable = "('ready', 'public', 'failed')";

// Column numbers follow kServerColumns, so a column added or moved there needs the same change
// here. Reading goes on past a failure with zero or empty fillers, and the failure is checked once
// after the last column.
Result<AdminServerRow> read_admin_server(const sqlite::Statement& row) {
  AdminServerRow out;
  std::optional<Error> failed;
  auto integer = [&](int column) -> std::int64_t {
    auto v = row.int64(column);
    if (!v) {
      // The first failure wins: if columns 3 and 12 both fail, the error of column 3 is the one
      // returned.
      failed = failed ? failed : std::optional<Error>(std::move(v.error()));
      return 0;
    }
    return *v;
  };
  auto text = [&](int column) -> std::string {
    auto v = row.text(column);
    if (!v) {
      failed = failed ? failed : std::optional<Error>(std::move(v.error()));
      return {};
    }
    return std::move(*v);
  };
  out.id = integer(0);
  out.name = text(1);
  out.host = text(2);
  out.port = static_cast<std::uint16_t>(integer(3));
  out.notes = text(4);
  out.created_at = static_cast<std::uint64_t>(integer(5));
  out.last_checked_at = static_cast<std::uint64_t>(integer(6));
  out.last_ok = integer(7) != 0;
  out.last_detail = text(8);
  out.status = text(9);
  out.is_public = integer(10) != 0;
  out.subdomain = text(11);
  out.ctid = static_cast<std::uint32_t>(integer(12));
  out.ip = text(13);
  out.fingerprint = text(14);
  out.server_id = text(15);
  out.join_password = text(16);
  out.admin_password = text(17);
  out.error = text(18);
  out.log_tail = text(19);
  out.updated_at = static_cast<std::uint64_t>(integer(20));
  out.created_by_panel = integer(21) != 0;
  // The fillers must not reach a caller as if they had been stored, so one failed column discards
  // the whole row.
  if (failed) {
    return tl::unexpected(std::move(*failed));
  }
  return out;
}

// The tail is pasted in as SQL text, so values belong in placeholders such as ?1 and are bound by
// the caller.
std::string server_select(std::string_view tail) {
  return "SELECT " + std::string(kServerColumns) + " FROM admin_server " + std::string(tail);
}

}  // namespace

// A published name is used without a port and wins even when an address is known. Otherwise both a
// port and an address are needed: port 0 or two empty addresses give an empty string.
std::string AdminServerRow::join_url(std::string_view zone) const {
  if (is_public && !subdomain.empty()) {
    return "https://" + subdomain + "." + std::string(zone) + "/";
  }
  if (port == 0) {
    return {};
  }
  // The container's address is preferred because the recorded host is empty on a pending row and
  // may be changed again when the server is published.
  const std::string& address = !ip.empty() ? ip : host;
  if (address.empty()) {
    return {};
  }
  return "https://" + address + ":" + std::to_string(port) + "/";
}

Result<std::optional<AdminServerRow>> store::Admin::admin_server(std::int64_t id) {
  const Call call(*this, "reading admin server");
  return query_one(*conn_, server_select("WHERE id = ?1"), read_admin_server, id);
}

Result<std::vector<AdminServerRow>> store::Admin::admin_servers() {
  const Call call(*this, "reading admin servers");
  return query_all(*conn_, server_select("ORDER BY id"), read_admin_server);
}

// One bound time fills both created_at and updated_at, so a new row starts with the two equal.
// Status is not named in the insert and takes the table's default.
Result<std::int64_t> store::Admin::admin_server_add(std::string_view name, std::string_view host, std::uint16_t port,
                                                    std::string_view notes, std::uint64_t now_ms) {
  const Call call(*this, "adding admin server");
  if (auto r = execute(*conn_,
                       "INSERT INTO admin_server (name, host, port, notes, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                       name, host, std::int64_t{port}, notes, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // The row id belongs to the connection's latest insert, so no other insert may run on it between
  // the statement above and this call.
  return conn_->last_insert_rowid();
}

// Host stays empty until the run reports where the server lives. Until then join_url gives an
// empty string, despite port 8443, unless the row is public and has a subdomain.
Result<std::int64_t> store::Admin::admin_server_pending(std::string_view name, std::string_view subdomain,
                                                        std::string_view join_password, std::string_view admin_password,
                                                        bool is_public, std::uint64_t now_ms) {
  const Call call(*this, "adding pending admin server");
  if (auto r = execute(*conn_,
                       "INSERT INTO admin_server (name, host, port, notes, status, public, subdomain, join_password, "
                       "admin_password, created_at, updated_at, created_by_panel) "
                       "VALUES (?1, '', 8443, '', 'provisioning', ?2, ?3, ?4, ?5, ?6, ?6, 1)",
                       name, is_public, subdomain, join_password, admin_password, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return conn_->last_insert_rowid();
}

// Ends a provisioning run well: the container's number, addresses and identity are stored in the
// same statement that sets 'ready', so a reader never sees a ready row without them. The public
// flag and log tail are left as they were.
Result<void> store::Admin::admin_server_started(std::int64_t id, std::uint32_t ctid, std::string_view ip,
                                                std::string_view host, std::uint16_t port, std::string_view fingerprint,
                                                std::string_view server_id, std::uint64_t now_ms) {
  const Call call(*this, "recording admin server started");
  return done(execute(*conn_,
                      "UPDATE admin_server SET status = 'ready', ctid = ?2, ip = ?3, host = ?4, port = ?5, "
                      "fingerprint = ?6, server_id = ?7, error = '', updated_at = ?8 WHERE id = ?1",
                      id, ctid, ip, host, std::int64_t{port}, fingerprint, server_id, now_ms));
}

// Only a row still in 'provisioning' turns 'failed'; one in another state, say 'ready', keeps its
// status but still gets the error and log tail. The public flag is cleared in either case.
Result<void> store::Admin::admin_server_failed(std::int64_t id, std::string_view error, std::string_view log_tail,
                                               std::uint64_t now_ms) {
  const Call call(*this, "recording admin server failed");
  return done(execute(*conn_,
                      "UPDATE admin_server SET status = CASE WHEN status = 'provisioning' THEN 'failed' ELSE status "
                      "END, public = 0, error = ?2, log_tail = ?3, updated_at = ?4 WHERE id = ?1",
                      id, error, log_tail, now_ms));
}

// The state test and the change are one statement, so when two callers try to claim the same row
// with an in-flight status, the second finds it no longer claimable and gets false. A null
// subdomain keeps the stored one through COALESCE, while an empty string would replace it.
Result<bool> store::Admin::admin_server_busy(std::int64_t id, std::string_view status,
                                             const std::optional<std::string>& subdomain, std::uint64_t now_ms) {
  const Call call(*this, "claiming admin server for a run");
  return changed_any(execute(*conn_,
                             "UPDATE admin_server SET status = ?2, subdomain = COALESCE(?3, subdomain), error = '', "
                             "updated_at = ?4 WHERE id = ?1 AND status IN " +
                                 std::string(kClaimable),
                             id, status, subdomain, now_ms));
}

// Writes whatever status the caller chose without testing the current one, so it belongs to the
// run that holds the claim. The public flag is not touched here; a run that changes publication
// needs another method for it.
Result<void> store::Admin::admin_server_settle(std::int64_t id, std::string_view status, std::string_view error,
                                               std::string_view log_tail, std::uint64_t now_ms) {
  const Call call(*this, "settling admin server");
  return done(execute(*conn_,
                      "UPDATE admin_server SET status = ?2, error = ?3, log_tail = ?4, updated_at = ?5 WHERE id = ?1",
                      id, status, error, log_tail, now_ms));
}

// Status and flag change together, because the recovery after a restart reads the flag to decide
// whether a restarting row goes back to 'public' or 'ready'.
Result<void> store::Admin::admin_server_published(std::int64_t id, std::string_view host, std::uint16_t port,
                                                  std::uint64_t now_ms) {
  const Call call(*this, "recording admin server published");
  return done(execute(*conn_,
                      "UPDATE admin_server SET status = 'public', public = 1, host = ?2, port = ?3, error = '', "
                      "updated_at = ?4 WHERE id = ?1",
                      id, host, std::int64_t{port}, now_ms));
}

// The ctid = 0 test admits only rows with no container recorded. A 'failed' row with ctid 0 gives
// true and starts over with an empty error and log; the same row with ctid 105 is left alone and
// gives false.
Result<bool> store::Admin::admin_server_retry(std::int64_t id, std::uint64_t now_ms) {
  const Call call(*this, "retrying admin server");
  return changed_any(execute(*conn_,
                             "UPDATE admin_server SET status = 'provisioning', public = 0, error = '', log_tail = '', "
                             "updated_at = ?2 WHERE id = ?1 AND status IN ('failed', 'ready') AND ctid = 0",
                             id, now_ms));
}

// Replaces the stored tail instead of appending to it, so the caller passes the full text to keep.
// Status is untouched, which lets a run report progress while it holds the row.
Result<void> store::Admin::admin_server_log(std::int64_t id, std::string_view log_tail, std::uint64_t now_ms) {
  const Call call(*this, "setting admin server log");
  return done(execute(*conn_, "UPDATE admin_server SET log_tail = ?2, updated_at = ?3 WHERE id = ?1", id, log_tail,
                      now_ms));
}

// A check writes only its own three columns. It leaves updated_at alone, so that time keeps
// meaning a change to the server's record and not a probe of it.
Result<void> store::Admin::admin_server_record(std::int64_t id, bool ok, std::string_view detail,
                                               std::uint64_t checked_at_ms) {
  const Call call(*this, "recording admin server check");
  return done(execute(*conn_,
                      "UPDATE admin_server SET last_checked_at = ?2, last_ok = ?3, last_detail = ?4 WHERE id = ?1", id,
                      checked_at_ms, ok, detail));
}

// Both passwords are replaced together, so a caller changing one must pass the other's current
// value as well. False means that no row has this id.
Result<bool> store::Admin::admin_server_credentials(std::int64_t id, std::string_view join_password,
                                                    std::string_view admin_password, std::uint64_t now_ms) {
  const Call call(*this, "setting admin server credentials");
  return changed_any(execute(*conn_,
                             "UPDATE admin_server SET join_password = ?2, admin_password = ?3, updated_at = ?4 "
                             "WHERE id = ?1",
                             id, join_password, admin_password, now_ms));
}

Result<bool> store::Admin::admin_server_remove(std::int64_t id) {
  const Call call(*this, "removing admin server");
  return changed_any(execute(*conn_, "DELETE FROM admin_server WHERE id = ?1", id));
}

// SQLite computes every right-hand side from the row as it was before the update, so the second
// CASE still sees the old status. A 'restarting' row with public = 1 becomes 'public' and keeps
// the flag; a 'publishing' or 'destroying' row becomes 'ready' with the flag cleared.
Result<std::uint64_t> store::Admin::admin_server_recover_in_flight(std::uint64_t now_ms) {
  const Call call(*this, "recovering admin server runs in flight");
  // No run survives a restart of the hub; a row left in flight would refuse every later claim. A restart
  // leaves the public name where it was, so a restarting row keeps it: dropping the flag would make a later
  // destroy skip the name's removal.
  return execute(*conn_,
                 "UPDATE admin_server SET "
                 "status = CASE status WHEN 'provisioning' THEN 'failed' "
                 "WHEN 'restarting' THEN CASE WHEN public THEN 'public' ELSE 'ready' END ELSE 'ready' END, "
                 "public = CASE status WHEN 'provisioning' THEN public WHEN 'restarting' THEN public ELSE 0 END, "
                 "error = 'the hub restarted while this run was in flight', updated_at = ?1 "
                 "WHERE status IN ('provisioning', 'destroying', 'restarting', 'publishing')",
                 now_ms);
}

Result<std::uint64_t> store::Admin::admin_session_create(const Hash& token_hash, std::string_view peer,
                                                         std::uint64_t now_ms, std::uint64_t ttl_ms) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The test is made by subtraction so that it cannot wrap itself. With now 1000 and a lifetime of
  // 5000 the end is 6000; a lifetime too long for the type gives the largest value instead of a
  // small, already expired one.
  const std::uint64_t expires_at = ttl_ms > max - now_ms ? max : now_ms + ttl_ms;
  const Call call(*this, "creating admin session");
  // Sweeping on each creation keeps abandoned sessions from piling up, since a session that is
  // never looked up again would not be deleted by the lookup.
  HARBEK_TRY(execute(*conn_, "DELETE FROM admin_session WHERE expires_at <= ?1", sqlite::clamp_to_i64(now_ms)));
  if (auto r = execute(*conn_,
                       "INSERT INTO admin_session (token_hash, created_at, expires_at, peer) VALUES (?1, ?2, ?3, ?4)",
                       token_hash, now_ms, sqlite::clamp_to_i64(expires_at), peer);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return expires_at;
}

// Looks a session up by hash and tests its end here, not in the SQL, so that an expired row can be
// told from an unknown one and deleted. Both give the caller an empty optional.
Result<std::optional<std::uint64_t>> store::Admin::admin_session_live(const Hash& token_hash, std::uint64_t now_ms) {
  const Call call(*this, "reading live admin session");
  auto expires = HARBEK_TRY(query_one(
      *conn_, "SELECT expires_at FROM admin_session WHERE token_hash = ?1",
      [](const sqlite::Statement& row) { return as_u64(row.int64(0)); }, token_hash));
  if (!expires) {
    return std::optional<std::uint64_t>();
  }
  // The end itself is already too late: a session ending at 6000 is live at 5999 and expired at
  // 6000, the same boundary the sweep uses with <=.
  if (now_ms < *expires) {
    return expires;
  }
  HARBEK_TRY(execute(*conn_, "DELETE FROM admin_session WHERE token_hash = ?1", token_hash));
  return std::optional<std::uint64_t>();
}

// False means there was no such session, for instance because it had expired and been swept
// before.
Result<bool> store::Admin::admin_session_end(const Hash& token_hash) {
  const Call call(*this, "ending admin session");
  return changed_any(execute(*conn_, "DELETE FROM admin_session WHERE token_hash = ?1", token_hash));
}

Result<std::map<std::uint32_t, std::string>> store::Admin::admin_usernames() {
  const Call call(*this, "reading admin usernames");
  auto pairs = HARBEK_TRY(query_all(*conn_, "SELECT user_id, username FROM account",
                                    [](const sqlite::Statement& row) -> Result<std::pair<std::uint32_t, std::string>> {
                                      auto user = row.user_id(0);
                                      auto name = row.text(1);
                                      // Both columns are checked before either is dereferenced,
                                      // since reading the value of a failed result is not allowed.
                                      if (auto e = first_error(user, name)) {
                                        return tl::unexpected(std::move(*e));
                                      }
                                      return std::pair{*user, std::move(*name)};
                                    }));
  std::map<std::uint32_t, std::string> out;
  for (auto& [user, name] : pairs) {
    // If a user id came up twice, the name read last would stand.
    out.insert_or_assign(user, std::move(name));
  }
  return out;
}

Result<std::optional<std::string>> store::Admin::admin_username(std::uint32_t user_id) {
  const Call call(*this, "reading admin username");
  return query_one(
      *conn_, "SELECT username FROM account WHERE user_id = ?1",
      [](const sqlite::Statement& row) { return row.text(0); }, user_id);
}

// The SQL comes from a fixed list, so the counter only selects a statement and is never built into
// one.
Result<std::uint64_t> store::Admin::admin_count(AdminCount counter) {
  std::string_view sql;
  switch (counter) {
    case AdminCount::Users:
      sql = "SELECT COUNT(*) FROM users";
      break;
    case AdminCount::Accounts:
      sql = "SELECT COUNT(*) FROM account";
      break;
    case AdminCount::Admins:
      // The role tests are lower bounds, so a user with role 4 is counted here and among the
      // superadmins too.
      sql = "SELECT COUNT(*) FROM users WHERE role >= 3";
      break;
    case AdminCount::Superadmins:
      sql = "SELECT COUNT(*) FROM users WHERE role >= 4";
      break;
    case AdminCount::Bans:
      sql = "SELECT COUNT(*) FROM bans";
      break;
    case AdminCount::Channels:
      sql = "SELECT COUNT(*) FROM channels";
      break;
    case AdminCount::Messages:
      sql = "SELECT COUNT(*) FROM messages";
      break;
    case AdminCount::Badges:
      sql = "SELECT COUNT(*) FROM badge";
      break;
  }
  // The switch has no default, so a number cast to the enum without a matching case leaves the
  // text empty and is refused here before the database is asked.
  if (sql.empty()) {
    return fail("no overview counter " + std::to_string(static_cast<int>(counter)));
  }
  const Call call(*this, "reading admin count");
  return store_sql::count(*conn_, sql);
}

// The total counts all matches and ignores limit and offset, so the caller can work out the number
// of pages. Both branches order by id, without which rows could repeat or go missing between
// pages.
Result<std::pair<std::vector<UserRecord>, std::uint64_t>> store::Admin::admin_user_page(std::string_view query,
                                                                                        std::uint64_t limit,
                                                                                        std::uint64_t offset) {
  const std::string lowered = core::limits::lower_case(core::limits::trim_unicode_whitespace(query));
  const std::string columns(people_sql::kUserColumns);
  const Call call(*this, "reading admin user page");
  Result<std::uint64_t> total = 0;
  Result<std::vector<UserRecord>> page;
  const auto lim = sqlite::clamp_to_i64(limit);
  const auto off = sqlite::clamp_to_i64(offset);
  // A query that is empty or only blanks lists everyone and needs no join. Otherwise " Bob "
  // becomes "bob" and then the pattern "%bob%", which matches anywhere in a name.
  if (lowered.empty()) {
    total = store_sql::count(*conn_, "SELECT COUNT(*) FROM users");
    page = query_all(*conn_, "SELECT " + columns + " FROM users ORDER BY id LIMIT ?1 OFFSET ?2",
                     people_sql::read_user, lim, off);
  } else {
    // Percent signs and underscores in the query act as wildcards, as they always have for the panel.
    const std::string pattern = "%" + lowered + "%";
    // The left join keeps users without an account, whose missing username is compared as an empty
    // string. The count and the page share this text so that both apply the same match.
    constexpr std::string_view kMatch =
        " FROM users LEFT JOIN account ON account.user_id = users.id "
        "WHERE LOWER(users.display_name) LIKE ?1 OR COALESCE(account.username, '') LIKE ?1";
    total = store_sql::count(*conn_, "SELECT COUNT(*)" + std::string(kMatch), pattern);
    std::string prefixed;
    // Once account is joined, a bare column name such as user_id could be ambiguous, so each one
    // gets its table: "id, role" becomes "users.id, users.role". This relies on the list being
    // plain names parted by a comma and one space.
    for (std::string_view rest = columns; !rest.empty();) {
      const auto comma = rest.find(", ");
      prefixed += (prefixed.empty() ? "users." : ", users.") + std::string(rest.substr(0, comma));
      // The last name has no comma after it. Adding 2 to npos would wrap around to 1, so the end
      // is handled apart and empties the rest to stop the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    page = query_all(*conn_, "SELECT " + prefixed + std::string(kMatch) + " ORDER BY users.id LIMIT ?2 OFFSET ?3",
                     people_sql::read_user, pattern, lim, off);
  }
  if (!total) {
    return tl::unexpected(std::move(total.error()));
  }
  if (!page) {
    return tl::unexpected(std::move(page.error()));
  }
  return std::pair{std::move(*page), *total};
}

store::Admin Store::admin() { return store::Admin(*this); }

}  // namespace harbek::server
