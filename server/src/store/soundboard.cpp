/*
 * Adds, reads, lists and deletes the clips of the `soundboard` table. The three reading queries
 * share one column list and one row reader, which have to change together. Adding counts the clips
 * and inserts the new one inside a single transaction, which is undone on every path that does not
 * reach the commit.
 */
#include <string>

#include "store/statements.h"
#include "store/fixed_width.h"
#include "store/sqlite.h"
#include "store/soundboard.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::changed_any;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;

// The order here fixes the indexes `read_soundboard` uses. The trailing space lets callers append
// their WHERE or ORDER BY directly.
constexpr std::string_view kClipSelect =
    "SELECT id, attachment, channel, uploader_id, name, duration_ms, key, nonce, sha256, size, created_at "
    "FROM soundboard ";

// Reads are strict: a NULL, a wrong type or a blob of the wrong width in one column fails the row.
Result<SoundboardRow> read_soundboard(const sqlite::Statement& row) {
  auto id = as_u64(row.int64(0));
  auto attachment = row.fixed_bytes<16>(1, named_width("attachment"));
  auto channel = as_u64(row.int64(2));
  auto uploader = row.user_id(3);
  auto name = row.text(4);
  auto duration = as_u64(row.int64(5));
  auto key = row.fixed_bytes<32>(6);
  auto nonce = row.fixed_bytes<24>(7, named_width("nonce"));
  auto sha = row.fixed_bytes<32>(8);
  auto size = as_u64(row.int64(9));
  auto created = as_u64(row.int64(10));
  // The dereferences below depend on this check covering each value read above; a new column has
  // to be added to it too.
  if (auto e = first_error(id, attachment, channel, uploader, name, duration, key, nonce, sha, size, created)) {
    return tl::unexpected(std::move(*e));
  }
  return SoundboardRow{*id,  *attachment, *channel, *uploader, std::move(*name), *duration,
                       *key, *nonce,      *sha,     *size,     *created};
}

}  // namespace

Result<std::optional<std::int64_t>> store::Soundboard::soundboard_add(const SoundboardRow& clip,
                                                                      std::uint64_t most_clips) {
  const Call call(*this, "adding soundboard clip");
  // Begun before the count, so the write lock is already held and no other connection can add a
  // clip between the count and the insert.
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto held = HARBEK_TRY(store_sql::count(*conn_, "SELECT COUNT(*) FROM soundboard"));
  // With `most_clips` at 20, a board of 19 takes one more and a board of 20 takes none. Returning
  // here drops `tx`, which rolls back.
  if (held >= most_clips) {
    return std::optional<std::int64_t>();
  }
  auto added = HARBEK_TRY(execute(
      *conn_,
      "INSERT OR IGNORE INTO soundboard (attachment, channel, uploader_id, name, duration_ms, key, "
      "nonce, sha256, size, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      std::span<const std::uint8_t>(clip.attachment), clip.channel, clip.uploader_id, clip.name, clip.duration_ms,
      clip.key, std::span<const std::uint8_t>(clip.nonce), clip.sha256, clip.size, clip.created_at));
  // An ignored insert leaves `last_insert_rowid` at the id of some earlier insert, so this check
  // must come before reading it.
  if (added == 0) {
    return std::optional<std::int64_t>();
  }
  const std::int64_t id = conn_->last_insert_rowid();
  HARBEK_TRY(tx.commit());
  return std::optional<std::int64_t>(id);
}

// An id above the signed 64-bit maximum would be bound as a negative number; clamping turns it
// into 9223372036854775807 instead.
Result<std::optional<SoundboardRow>> store::Soundboard::soundboard_row(std::uint64_t id) {
  const Call call(*this, "reading soundboard row");
  return query_one(*conn_, std::string(kClipSelect) + "WHERE id = ?1", read_soundboard, sqlite::clamp_to_i64(id));
}

Result<std::optional<SoundboardRow>> store::Soundboard::soundboard_row_for_attachment(
    const std::array<std::uint8_t, 16>& attachment) {
  const Call call(*this, "reading soundboard row for attachment");
  return query_one(*conn_, std::string(kClipSelect) + "WHERE attachment = ?1", read_soundboard,
                   std::span<const std::uint8_t>(attachment));
}

Result<std::vector<SoundboardRow>> store::Soundboard::soundboard_clips() {
  const Call call(*this, "reading soundboard clips");
  return query_all(*conn_, std::string(kClipSelect) + "ORDER BY id", read_soundboard);
}

// Deleting an id that has no row is not an error in SQLite; the count of changed rows supplies the
// answer.
Result<bool> store::Soundboard::soundboard_delete(std::uint64_t id) {
  const Call call(*this, "deleting soundboard clip");
  return changed_any(execute(*conn_, "DELETE FROM soundboard WHERE id = ?1", sqlite::clamp_to_i64(id)));
}

// The constructor of `store::Soundboard` is private with `Store` as its friend, so callers get one
// through here.
store::Soundboard Store::soundboard() { return store::Soundboard(*this); }

}  // namespace harbek::server
