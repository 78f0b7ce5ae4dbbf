/*
 * Keeps users' profiles, avatars and badges in SQLite and reads them back as row structs. The
 * methods make a `Call`, then run their statements on the shared connection; the two that write
 * wraps also use a transaction. An avatar's bytes, the wraps for its viewers and the avatar id
 * shown in the profile are stored apart: `put_avatar` writes the first two and
 * `set_profile_avatar` the third. The row readers go by column position, so a SELECT and its
 * reader have to change together.
 */
#include <ostream>

#include "store/statements.h"
#include "store/sqlite.h"
#include "limits/limits.h"
#include "store/profiles.h"
#include "store/people_sql.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::changed_any;
using store_sql::done;
using store_sql::execute;
using store_sql::exists;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;

// Undoes `join_badges` and tolerates untidy text: "a, ,b" gives a and b, and an empty text gives
// an empty list.
std::vector<std::string> split_badges(std::string_view joined) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = joined.find(',');
    const std::string_view piece = core::limits::trim_unicode_whitespace(joined.substr(0, comma));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    // Tested after the piece is kept, or the last one would be lost. It also guards the step
    // below, where npos + 1 would wrap to 0 and the loop would not end.
    if (comma == std::string_view::npos) {
      return out;
    }
    joined.remove_prefix(comma + 1);
  }
}

// Ids are not escaped, so they must hold no comma: "a,b" would be read back as two badges. Empty
// ids and spaces around an id do not survive the reading either.
std::string join_badges(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += ids[i];
  }
  return out;
}

// `profile` and `profile_rows` share this reader, so a new column has to go into both queries at
// the same place.
Result<ProfileRow> read_profile(const sqlite::Statement& row) {
  auto user = row.user_id(0);
  auto status_id = row.text(1);
  auto status_text = row.text(2);
  auto about = row.text(3);
  auto avatar_mime = row.optional_text(4);
  auto avatar_id = row.optional_text(5);
  auto hidden = row.text(6);
  auto banner = row.text(7);
  auto accent = row.text(8);
  auto findable = row.int64(9);
  auto updated = as_u64(row.int64(10));
  // Each read has to be checked before the dereferences and moves below.
  if (auto e = first_error(user, status_id, status_text, about, avatar_mime, avatar_id, hidden, banner, accent,
                           findable, updated)) {
    return tl::unexpected(std::move(*e));
  }
  return ProfileRow{*user,
                    std::move(*status_id),
                    std::move(*status_text),
                    std::move(*about),
                    std::move(*avatar_mime),
                    std::move(*avatar_id),
                    split_badges(*hidden),
                    std::move(*banner),
                    std::move(*accent),
                    *findable != 0,
                    *updated};
}

Result<BadgeRow> read_badge(const sqlite::Statement& row) {
  auto user = row.user_id(0);
  auto badge = row.text(1);
  auto issued = as_u64(row.int64(2));
  if (auto e = first_error(user, badge, issued)) {
    return tl::unexpected(std::move(*e));
  }
  return BadgeRow{*user, std::move(*badge), *issued};
}

// Inserts each viewer's wrap; one already stored is replaced (keeping its first time) or, under `add_only`, kept:
// the INSERT decides, so a wrap stored meanwhile by the owner is never overwritten. Answers the rows written.
Result<std::uint64_t> write_wraps(sqlite::Connection& conn, std::uint32_t owner, std::string_view avatar_id,
                                  const std::vector<AvatarWrap>& wraps, std::uint64_t now, WrapWrite how) {
  // The two texts differ only in what happens on a conflict. The update names just `wrapped`,
  // which is why `created_at` keeps its first value.
  const std::string_view sql =
      how == WrapWrite::replace
          ? "INSERT INTO avatar_wrap (user_id, avatar_id, to_user, wrapped, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (user_id, avatar_id, to_user) DO UPDATE SET wrapped = excluded.wrapped"
          : "INSERT INTO avatar_wrap (user_id, avatar_id, to_user, wrapped, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (user_id, avatar_id, to_user) DO NOTHING";
  std::uint64_t written = 0;
  // An empty list writes nothing and answers 0. If a viewer is listed twice, the later wrap stays
  // under `replace` and the earlier under `add_only`.
  for (const AvatarWrap& wrap : wraps) {
    auto r = HARBEK_TRY(execute(conn, sql, owner, avatar_id, wrap.viewer, wrap.wrapped, now));
    // A wrap skipped by DO NOTHING adds 0: three wraps with one already stored count 3 under
    // `replace` and 2 under `add_only`.
    written += r;
  }
  return written;
}

}  // namespace

// Text is put between quotes without escaping, so the output is for reading, not for parsing back.
// A missing avatar field prints as a bare None, unlike an empty text.
std::ostream& operator<<(std::ostream& out, const ProfileRow& row) {
  out << "ProfileRow { user_id: " << row.user_id << ", status_id: \"" << row.status_id << "\", status_text: \""
      << row.status_text << "\", about: \"" << row.about << "\", avatar_mime: ";
  if (row.avatar_mime) {
    out << "\"" << *row.avatar_mime << "\"";
  } else {
    out << "None";
  }
  out << ", avatar_id: ";
  if (row.avatar_id) {
    out << "\"" << *row.avatar_id << "\"";
  } else {
    out << "None";
  }
  out << ", hidden_badges: [";
  for (std::size_t i = 0; i < row.hidden_badges.size(); ++i) {
    out << (i > 0 ? ", " : "") << "\"" << row.hidden_badges[i] << "\"";
  }
  return out << "], banner_colour: \"" << row.banner_colour << "\", accent_colour: \"" << row.accent_colour
             << "\", findable: " << (row.findable ? "true" : "false") << ", updated_at: " << row.updated_at << " }";
}

Result<std::optional<ProfileRow>> store::Profiles::profile(std::uint32_t user_id) {
  const Call call(*this, "reading profile");
  return query_one(*conn_,
                   "SELECT user_id, status_id, status_text, about, avatar_mime, avatar_id, hidden_badges, "
                   "banner_colour, accent_colour, findable, updated_at FROM profile WHERE user_id = ?1",
                   read_profile, user_id);
}

namespace {

// The ids as the JSON array `json_each` reads.
std::string id_array(std::span<const std::uint32_t> ids) {
  // Ids 3 and 7 give "[3,7]", and no ids give "[]", which matches no row. One text keeps the SQL
  // the same for a list of whatever length and takes one bound value, clear of SQLite's limit on
  // parameters.
  std::string out = "[";
  for (const std::uint32_t id : ids) {
    out += (out.size() > 1 ? "," : "") + std::to_string(id);
  }
  return out + "]";
}

}  // namespace

Result<ProfileRows> store::Profiles::profile_rows(std::span<const std::uint32_t> users, bool with_badges) {
  const Call call(*this, "reading the rows of many profiles");
  const std::string ids = id_array(users);
  ProfileRows out;
  // The lists are not parallel: a user without a profile row is in `users` but absent from
  // `profiles`, so match them by id. An id given twice still gives one row, and an id no one holds
  // gives none.
  out.users = HARBEK_TRY(query_all(*conn_,
                                   "SELECT " + std::string(people_sql::kUserColumns) +
                                       " FROM users WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id",
                                   people_sql::read_user, ids));
  out.profiles = HARBEK_TRY(query_all(*conn_,
                                      "SELECT user_id, status_id, status_text, about, avatar_mime, avatar_id, "
                                      "hidden_badges, banner_colour, accent_colour, findable, updated_at FROM profile "
                                      "WHERE user_id IN (SELECT value FROM json_each(?1)) ORDER BY user_id",
                                      read_profile, ids));
  // Without the flag `badges` stays empty, which then says nothing about whether the users have
  // some.
  if (with_badges) {
    out.badges = HARBEK_TRY(query_all(*conn_,
                                      "SELECT user_id, badge_id, issued_at FROM badge WHERE user_id IN "
                                      "(SELECT value FROM json_each(?1)) ORDER BY user_id, issued_at, badge_id",
                                      read_badge, ids));
  }
  return out;
}

Result<void> store::Profiles::upsert_profile(std::uint32_t user_id, std::string_view status_id,
                                             std::string_view status_text, std::string_view about,
                                             const std::vector<std::string>& hidden_badges,
                                             std::string_view banner_colour, std::string_view accent_colour,
                                             std::optional<bool> findable, std::uint64_t now_ms) {
  const Call call(*this, "upserting profile");
  // An absent `findable` means 1 for a new row and no change for an old one. The update uses ?9
  // itself because `excluded.findable` already has the 1 filled in and would turn a stored 0 into
  // 1. The avatar columns are not named, so an update leaves them alone.
  return done(execute(*conn_,
                      "INSERT INTO profile (user_id, status_id, status_text, about, hidden_badges, banner_colour, "
                      "accent_colour, updated_at, findable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, coalesce(?9, 1)) "
                      "ON CONFLICT (user_id) DO UPDATE SET status_id = excluded.status_id, "
                      "status_text = excluded.status_text, about = excluded.about, "
                      "hidden_badges = excluded.hidden_badges, banner_colour = excluded.banner_colour, "
                      "accent_colour = excluded.accent_colour, updated_at = excluded.updated_at, "
                      "findable = coalesce(?9, findable)",
                      user_id, status_id, status_text, about, join_badges(hidden_badges), banner_colour, accent_colour,
                      now_ms, findable));
}

Result<void> store::Profiles::set_profile_avatar(std::uint32_t user_id,
                                                 const std::optional<std::pair<std::string, std::string>>& shown,
                                                 std::uint64_t now_ms) {
  // Id and type are set together or both left empty, so passing no avatar clears the one the
  // profile shows.
  std::optional<std::string> avatar_id;
  std::optional<std::string> mime;
  if (shown) {
    avatar_id = shown->first;
    mime = shown->second;
  }
  const Call call(*this, "setting profile avatar");
  // `now_ms` counts for a new row only; an existing one keeps its `updated_at`. The stored image
  // is not touched.
  return done(execute(*conn_,
                      "INSERT INTO profile (user_id, avatar_id, avatar_mime, updated_at) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (user_id) DO UPDATE SET avatar_id = excluded.avatar_id, "
                      "avatar_mime = excluded.avatar_mime",
                      user_id, avatar_id, mime, now_ms));
}

Result<std::optional<AvatarRow>> store::Profiles::avatar(std::uint32_t user_id) {
  const Call call(*this, "reading avatar");
  // The key in `put_avatar`'s upsert allows several avatars for one user, but that method deletes
  // those under other ids, so there is normally one to find.
  return query_one(
      *conn_, "SELECT user_id, avatar_id, mime, blob, created_at FROM avatar WHERE user_id = ?1 LIMIT 1",
      [](const sqlite::Statement& row) -> Result<AvatarRow> {
        auto user = row.user_id(0);
        auto id = row.text(1);
        auto mime = row.text(2);
        auto blob = row.blob(3);
        auto created = as_u64(row.int64(4));
        if (auto e = first_error(user, id, mime, blob, created)) {
          return tl::unexpected(std::move(*e));
        }
        return AvatarRow{*user, std::move(*id), std::move(*mime), std::move(*blob), *created};
      },
      user_id);
}

Result<void> store::Profiles::put_avatar(std::uint32_t user_id, std::string_view avatar_id, std::string_view mime,
                                         std::span<const std::uint8_t> blob, const std::vector<AvatarWrap>& wraps,
                                         std::uint64_t now_ms) {
  const Call call(*this, "putting avatar");
  // The deletes, the image and the wraps belong together: a failure returns before the commit, so
  // a new image is not committed without its wraps.
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // What is stored under another id goes first. Wraps of this same id stay, so a viewer missing
  // from `wraps` keeps the one already there.
  for (const std::string_view sql : {"DELETE FROM avatar_wrap WHERE user_id = ?1 AND avatar_id <> ?2",
                                     "DELETE FROM avatar WHERE user_id = ?1 AND avatar_id <> ?2"}) {
    HARBEK_TRY(execute(*conn_, sql, user_id, avatar_id));
  }
  // The same id again replaces type and bytes but keeps the first `created_at`.
  HARBEK_TRY(execute(*conn_,
                     "INSERT INTO avatar (user_id, avatar_id, mime, blob, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT (user_id, avatar_id) DO UPDATE SET mime = excluded.mime, blob = excluded.blob",
                     user_id, avatar_id, mime, blob, now_ms));
  HARBEK_TRY(write_wraps(*conn_, user_id, avatar_id, wraps, now_ms, WrapWrite::replace));
  return tx.commit();
}

Result<std::uint64_t> store::Profiles::put_avatar_wraps(std::uint32_t owner, std::string_view avatar_id,
                                                        const std::vector<AvatarWrap>& wraps, std::uint64_t now_ms,
                                                        WrapWrite how) {
  const Call call(*this, "putting avatar wraps");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto written = write_wraps(*conn_, owner, avatar_id, wraps, now_ms, how);
  // Returning here skips the commit, so the wraps written before the failure are not committed on
  // their own.
  if (!written) {
    return written;
  }
  HARBEK_TRY(tx.commit());
  return written;
}

Result<std::optional<std::vector<std::uint8_t>>> store::Profiles::avatar_wrap(std::uint32_t owner,
                                                                              std::string_view avatar_id,
                                                                              std::uint32_t viewer) {
  const Call call(*this, "reading avatar wrap");
  // The three values together are unique in the table, so at most one row fits. None means this
  // viewer has no wrap for this avatar id.
  return query_one(
      *conn_, "SELECT wrapped FROM avatar_wrap WHERE user_id = ?1 AND avatar_id = ?2 AND to_user = ?3",
      [](const sqlite::Statement& row) { return row.blob(0); }, owner, avatar_id, viewer);
}

Result<std::uint64_t> store::Profiles::avatar_wrap_count(std::uint32_t owner, std::string_view avatar_id) {
  const Call call(*this, "reading avatar wrap count");
  return store_sql::count(*conn_, "SELECT count(*) FROM avatar_wrap WHERE user_id = ?1 AND avatar_id = ?2", owner,
                            avatar_id);
}

Result<bool> store::Profiles::issue_badge(std::uint32_t user_id, std::string_view badge_id, std::uint64_t now_ms) {
  const Call call(*this, "issuing badge");
  // True for a new badge. Issuing it again answers false and keeps the first `issued_at`.
  return changed_any(execute(*conn_,
                             "INSERT INTO badge (user_id, badge_id, issued_at) VALUES (?1, ?2, ?3) "
                             "ON CONFLICT (user_id, badge_id) DO NOTHING",
                             user_id, badge_id, now_ms));
}

// With a limit of 2 and two holders, 2 < 2 fails, the SELECT gives no row and the answer is false.
// False also comes back when the user already has the badge, so it does not prove that the limit
// is reached. SQLite integers are signed, hence the clamp on a very large limit.
Result<bool> store::Profiles::issue_badge_within(std::uint32_t user_id, std::string_view badge_id, std::uint64_t limit,
                                                 std::uint64_t now_ms) {
  const Call call(*this, "issuing badge within limit");
  // The count and the insert are one statement, so two issues cannot both take the last place.
  return changed_any(execute(*conn_,
                             "INSERT INTO badge (user_id, badge_id, issued_at) SELECT ?1, ?2, ?4 "
                             "WHERE (SELECT count(*) FROM badge WHERE badge_id = ?2) < ?3 "
                             "ON CONFLICT (user_id, badge_id) DO NOTHING",
                             user_id, badge_id, sqlite::clamp_to_i64(limit), now_ms));
}

Result<bool> store::Profiles::revoke_badge(std::uint32_t user_id, std::string_view badge_id) {
  const Call call(*this, "revoking badge");
  // False when the user did not have it. `issue_badge_within` counts rows, so deleting one frees a
  // place under its limit.
  return changed_any(execute(*conn_, "DELETE FROM badge WHERE user_id = ?1 AND badge_id = ?2", user_id, badge_id));
}

Result<bool> store::Profiles::has_badge(std::uint32_t user_id, std::string_view badge_id) {
  const Call call(*this, "checking badge");
  return exists(query_one(
      *conn_, "SELECT 1 FROM badge WHERE user_id = ?1 AND badge_id = ?2",
      [](const sqlite::Statement& row) { return row.int64(0); }, user_id, badge_id));
}

Result<std::vector<BadgeRow>> store::Profiles::badges_for_user(std::uint32_t user_id) {
  const Call call(*this, "reading badges for user");
  // Oldest first; the id settles ties, so badges issued in the same millisecond keep a steady
  // order.
  return query_all(*conn_,
                   "SELECT user_id, badge_id, issued_at FROM badge WHERE user_id = ?1 ORDER BY issued_at, badge_id",
                   read_badge, user_id);
}

Result<std::vector<BadgeRow>> store::Profiles::all_badges() {
  const Call call(*this, "reading all badges");
  // A user's badges lie next to each other, in the order `badges_for_user` gives, so a caller can
  // group them in one pass.
  return query_all(*conn_, "SELECT user_id, badge_id, issued_at FROM badge ORDER BY user_id, issued_at, badge_id",
                   read_badge);
}

store::Profiles Store::profiles() { return store::Profiles(*this); }

}  // namespace harbek::server
