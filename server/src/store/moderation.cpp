/*
 * Keeps bans, timeouts and the audit log in their SQLite tables. A user has at most one ban and
 * one timeout, so setting either again replaces the row. Nothing here sweeps out what has run its
 * course: `active_ban` and `user_timeout` compare the stored end with the caller's clock and
 * delete the row when it has passed, so these two reads may write. The audit log is only added to
 * and read from its newest end.
 */
#include <string>

#include "store/sqlite.h"
#include "store/statements.h"
#include "store/moderation.h"

namespace harbek::server {

namespace {

using store_sql::execute;

// A second ban replaces the whole row, so it can shorten the first or clear its reason, and its
// new `created_at` makes it count as recent in `kNewestBans`.
constexpr std::string_view kBan =
    "INSERT INTO bans (user_id, reason, until, banned_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (user_id) DO UPDATE SET reason = excluded.reason, until = excluded.until, "
    "banned_by = excluded.banned_by, created_at = excluded.created_at";
constexpr std::string_view kUnban = "DELETE FROM bans WHERE user_id = ?1";
constexpr std::string_view kBanOf =
    "SELECT user_id, reason, until, banned_by, created_at FROM bans WHERE user_id = ?1";
constexpr std::string_view kBans = "SELECT user_id, reason, until, banned_by, created_at FROM bans ORDER BY user_id";
// The inner query picks the newest, the outer one puts them in user order. With bans on users 9, 4
// and 6 made at 300, 200 and 100, a limit of 2 picks 9 and 4 and answers 4, 9. Equal times go to
// the higher user id, so the choice is stable.
constexpr std::string_view kNewestBans =
    "SELECT * FROM (SELECT user_id, reason, until, banned_by, created_at FROM bans "
    "ORDER BY created_at DESC, user_id DESC LIMIT ?1) ORDER BY user_id";
constexpr std::string_view kTimeoutOf = "SELECT until FROM user_timeouts WHERE user_id = ?1";
constexpr std::string_view kClearTimeout = "DELETE FROM user_timeouts WHERE user_id = ?1";
constexpr std::string_view kSetTimeout =
    "INSERT INTO user_timeouts (user_id, until, set_by, created_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (user_id) DO UPDATE SET until = excluded.until, set_by = excluded.set_by, "
    "created_at = excluded.created_at";
constexpr std::string_view kAudit = "INSERT INTO audit_log (at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)";
// Sorted by the rising row id and not by `at`, so entries with equal times, or a clock set back,
// still come out in the reverse of the order they were written.
constexpr std::string_view kAuditTail = "SELECT at, actor, action, detail FROM audit_log ORDER BY id DESC LIMIT ?1";

// Reads columns by position, so the three ban queries must keep selecting them in the same order.
Result<BanRow> read_ban(const sqlite::Statement& row) {
  auto user = row.user_id(0);
  auto reason = row.optional_text(1);
  auto until = row.int64(2);
  auto by = row.user_id(3);
  auto created_at = row.int64(4);
  if (auto e = store_sql::first_error(user, reason, until, by, created_at)) {
    return tl::unexpected(std::move(*e));
  }
  return BanRow{*user, std::move(*reason), static_cast<std::uint64_t>(*until), *by,
                static_cast<std::uint64_t>(*created_at)};
}

Result<AuditLogRow> read_audit(const sqlite::Statement& row) {
  auto at = row.int64(0);
  auto actor = row.user_id(1);
  auto action = row.text(2);
  // A detail may quote what a client or another road wrote as it came.
  auto detail = row.optional_text_lossy(3);
  if (auto e = store_sql::first_error(at, actor, action, detail)) {
    return tl::unexpected(std::move(*e));
  }
  return AuditLogRow{static_cast<std::uint64_t>(*at), *actor, std::move(*action), std::move(*detail)};
}

}  // namespace

Result<void> store::Moderation::ban_user(std::uint32_t user_id, const std::optional<std::string>& reason,
                                         std::uint64_t until_ms, std::uint32_t banned_by, std::uint64_t now_ms) {
  const Call call(*this, "banning user");
  return execute(*conn_, kBan, user_id, reason, until_ms, banned_by, now_ms).map([](std::int64_t) {});
}

Result<void> store::Moderation::unban_user(std::uint32_t user_id) {
  const Call call(*this, "unbanning user");
  return execute(*conn_, kUnban, user_id).map([](std::int64_t) {});
}

// A ban ends at `until` itself: with 1000 stored it still holds at 999, and at 1000 the row is
// deleted and the answer is none.
Result<std::optional<BanRow>> store::Moderation::active_ban(std::uint32_t user_id, std::uint64_t now_ms) {
  const Call call(*this, "reading active ban");
  Result<std::optional<BanRow>> ban = std::optional<BanRow>();
  {
    // The block ends the statement before the delete below, so no read of `bans` is still open
    // when the row goes.
    auto st = HARBEK_TRY(conn_->prepare(kBanOf));
    ban = st.bind(1, user_id).first(read_ban);
  }
  if (!ban || !*ban) {
    return ban;
  }
  // `until` 0 wraps to the largest value: a permanent ban never runs out.
  if ((*ban)->until - 1 < now_ms) {
    HARBEK_TRY(execute(*conn_, kUnban, user_id));
    return std::optional<BanRow>();
  }
  return ban;
}

// Takes no time, so a ban that has run out is still listed until `active_ban` is asked about that
// user.
Result<std::vector<BanRow>> store::Moderation::list_bans() {
  const Call call(*this, "listing bans");
  auto st = HARBEK_TRY(conn_->prepare(kBans));
  return st.all(read_ban);
}

Result<std::vector<BanRow>> store::Moderation::newest_bans(std::size_t limit) {
  const Call call(*this, "listing bans");
  auto st = HARBEK_TRY(conn_->prepare(kNewestBans));
  return st.bind(1, static_cast<std::uint64_t>(limit)).all(read_ban);
}

Result<std::optional<std::uint64_t>> store::Moderation::user_timeout(std::uint32_t user_id, std::uint64_t now_ms) {
  const Call call(*this, "reading user timeout");
  Result<std::optional<std::int64_t>> until = std::optional<std::int64_t>();
  {
    auto st = HARBEK_TRY(conn_->prepare(kTimeoutOf));
    until = st.bind(1, user_id).first([](const sqlite::Statement& row) { return row.int64(0); });
  }
  if (!until) {
    return tl::unexpected(std::move(until.error()));
  }
  if (!*until) {
    return std::optional<std::uint64_t>();
  }
  const auto end = static_cast<std::uint64_t>(**until);
  // Unlike a ban, a timeout has no permanent form. With 5000 stored, 4999 answers 5000, and 5000
  // clears the row.
  if (now_ms < end) {
    return std::optional<std::uint64_t>(end);
  }
  HARBEK_TRY(execute(*conn_, kClearTimeout, user_id));
  return std::optional<std::uint64_t>();
}

Result<void> store::Moderation::set_user_timeout(std::uint32_t user_id, std::uint64_t until_ms, std::uint32_t set_by,
                                                 std::uint64_t now_ms) {
  const Call call(*this, "setting user timeout");
  // An end of 0 lifts the timeout, and clearing one that does not exist changes nothing.
  auto r = until_ms == 0 ? execute(*conn_, kClearTimeout, user_id) : execute(*conn_, kSetTimeout, user_id, until_ms, set_by, now_ms);
  return r.map([](std::int64_t) {});
}

Result<void> store::Moderation::audit(std::uint32_t actor, std::string_view action,
                                      const std::optional<std::string>& detail, std::uint64_t at_ms) {
  const Call call(*this, "reading audit");
  return execute(*conn_, kAudit, at_ms, actor, action, detail).map([](std::int64_t) {});
}

Result<std::vector<AuditLogRow>> store::Moderation::audit_tail(std::uint64_t limit) {
  const Call call(*this, "reading audit tail");
  auto st = HARBEK_TRY(conn_->prepare(kAuditTail));
  // SQLite takes a negative LIMIT as no limit, so a huge value is clamped and cannot wrap below
  // zero.
  return st.bind(1, sqlite::clamp_to_i64(limit)).all(read_audit);
}

store::Moderation Store::moderation() { return store::Moderation(*this); }

}  // namespace harbek::server
