/*
 * Reads and writes channel keys across three tables: channel_key_cache for the copies wrapped for
 * single users, channel_keys for one sealed copy per channel and epoch, and channel_key_denied for
 * users refused an epoch. The tables are independent here: a write to one changes no other, and
 * the key lookups do not consult the denials, so callers combine the answers. Full cache rows are
 * all decoded by read_key_row. highest_channel_epoch looks over the three tables and the channel's
 * own row, which lets a caller choose an epoch number that none of them uses.
 */
#include <string>

#include "store/people_sql.h"
#include "store/channel_keys.h"

namespace harbek::server {

namespace {

// The column order is a contract with read_key_row, which reads by index. Add new columns at the
// end, or renumber the reads there.
constexpr std::string_view kKeyRowColumns =
    "SELECT channel_id, epoch, user_id, wrapped, old_epoch, new_key_hash, proof FROM channel_key_cache";

}  // namespace

namespace people_sql {

// Decodes one row selected with kKeyRowColumns. One bad column fails the whole row, so a caller
// never sees a half-filled KeyRow.
Result<KeyRow> read_key_row(const sqlite::Statement& row) {
  auto hash = HARBEK_TRY(row.optional_blob(5));
  KeyRow key;
  if (hash) {
    // A stored hash must be exactly 32 bytes; another length is reported as an error. A null hash
    // skips this and leaves the field empty.
    auto fixed = HARBEK_TRY(fixed_bytes<32>(*hash), "a channel_key_cache row has a bad new_key_hash");
    key.new_key_hash = fixed;
  }
  auto channel = read_u64(row, 0);
  auto epoch = read_u64(row, 1);
  auto user = row.user_id(2);
  auto wrapped = row.blob(3);
  auto old_epoch = row.optional_int64(4);
  auto proof = row.optional_blob(6);
  if (auto e = first_error(channel, epoch, user, wrapped, old_epoch, proof)) {
    return tl::unexpected(*e);
  }
  key.channel_id = *channel;
  key.epoch = *epoch;
  key.user_id = *user;
  key.wrapped = std::move(*wrapped);
  // There are two layers here: the outer result was checked above, and the inner optional is empty
  // when the column is null. A null therefore stays distinct from epoch 0.
  if (*old_epoch) {
    key.old_epoch = static_cast<std::uint64_t>(**old_epoch);
  }
  key.proof = std::move(*proof);
  return key;
}

}  // namespace people_sql

Result<void> store::ChannelKeys::put_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user,
                                                 std::span<const std::uint8_t> wrapped,
                                                 std::optional<std::span<const std::uint8_t>> proof,
                                                 std::optional<std::uint64_t> old_epoch,
                                                 const std::optional<std::array<std::uint8_t, 32>>& new_key_hash,
                                                 std::uint64_t now_ms) {
  // A plain hand-out of an epoch must not erase the rotation data stored with it.
  const Call call(*this, "putting channel key");
  // The three rotation fields merge one by one. With old_epoch 4 stored, a write without one keeps
  // 4 and a write with 5 stores 5. It follows that this call cannot set a stored field back to
  // null; the row has to be deleted first. The wrapped bytes have no such fallback and are
  // replaced on each write.
  return store_sql::run(
      *conn_,
      "INSERT INTO channel_key_cache (channel_id, epoch, user_id, wrapped, proof, old_epoch, "
      "new_key_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT (channel_id, epoch, user_id) DO UPDATE SET wrapped = excluded.wrapped, "
      "proof = COALESCE(excluded.proof, proof), old_epoch = COALESCE(excluded.old_epoch, old_epoch), "
      "new_key_hash = COALESCE(excluded.new_key_hash, new_key_hash)",
      channel, epoch, user, wrapped, proof, old_epoch, new_key_hash, now_ms);
}

Result<std::optional<KeyRow>> store::ChannelKeys::key_row_for(std::uint64_t channel, std::uint64_t epoch,
                                                              std::uint32_t user) {
  // Built once, on the first call, and reused. The three columns together are the conflict target
  // of put_channel_key, so at most one row can match.
  static const std::string sql = std::string(kKeyRowColumns) + " WHERE channel_id = ?1 AND epoch = ?2 AND user_id = ?3";
  const Call call(*this, "reading key row");
  return store_sql::query_one(*conn_, sql, people_sql::read_key_row, channel, epoch, user);
}

Result<std::optional<std::vector<std::uint8_t>>> store::ChannelKeys::key_for(std::uint64_t channel, std::uint64_t epoch,
                                                                             std::uint32_t user) {
  // An absent row becomes an empty optional, while a failed read passes through map unchanged, so
  // the two stay distinguishable.
  return key_row_for(channel, epoch, user).map([](std::optional<KeyRow> row) {
    return row ? std::optional<std::vector<std::uint8_t>>(std::move(row->wrapped)) : std::nullopt;
  });
}

// Tells only whether a wrapped copy is stored. A denial for the same epoch does not alter the
// answer; channel_key_denied reports that separately.
Result<bool> store::ChannelKeys::user_holds_epoch(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user) {
  return key_row_for(channel, epoch, user).map([](const std::optional<KeyRow>& row) { return row.has_value(); });
}

// The user comes first here, unlike in the methods that take a channel, an epoch and a user. Both
// arguments are integers, so a swapped call still compiles and simply looks up the wrong rows.
Result<std::vector<KeyRow>> store::ChannelKeys::keys_for_user_channel(std::uint32_t user, std::uint64_t channel) {
  static const std::string sql =
      std::string(kKeyRowColumns) + " WHERE user_id = ?1 AND channel_id = ?2 ORDER BY epoch DESC";
  const Call call(*this, "reading keys for user channel");
  return store_sql::query_all(*conn_, sql, people_sql::read_key_row, user, channel);
}

Result<std::vector<KeyRow>> store::ChannelKeys::keys_for_user(std::uint32_t user) {
  // The order is by epoch number across all channels, so channels interleave: epochs 3 and 1 of
  // one channel and 2 of another come back as 3, 2, 1. Equal epochs have no set order between
  // them.
  static const std::string sql = std::string(kKeyRowColumns) + " WHERE user_id = ?1 ORDER BY epoch DESC";
  const Call call(*this, "reading keys for user");
  return store_sql::query_all(*conn_, sql, people_sql::read_key_row, user);
}

Result<void> store::ChannelKeys::delete_channel_key_for(std::uint64_t channel, std::uint64_t epoch,
                                                        std::uint32_t user) {
  const Call call(*this, "deleting channel key");
  // Success does not say whether a row existed. The sealed copy of the epoch and any denial are
  // left in place.
  return store_sql::run(*conn_, "DELETE FROM channel_key_cache WHERE channel_id = ?1 AND epoch = ?2 AND user_id = ?3",
                         channel, epoch, user);
}

Result<bool> store::ChannelKeys::channel_has_key(std::uint64_t channel) {
  const Call call(*this, "checking channel key");
  // Either kind of copy is enough: no wrapped rows and one sealed row add up to 1, which gives
  // true. The same channel id is matched against channel_id in one table and channel in the other.
  return store_sql::integer(*conn_,
                            "SELECT (SELECT COUNT(*) FROM channel_key_cache WHERE channel_id = ?1) + "
                            "(SELECT COUNT(*) FROM channel_keys WHERE channel = ?1)",
                            channel)
      .map([](std::int64_t n) { return n > 0; });
}

Result<void> store::ChannelKeys::put_sealed_channel_key(std::uint64_t channel, std::uint64_t epoch,
                                                        std::span<const std::uint8_t> key_sealed) {
  const Call call(*this, "putting sealed channel key");
  // Replaces a sealed copy that is already there. Use put_sealed_channel_key_if_absent when the
  // first stored key must win.
  return store_sql::run(*conn_,
                         "INSERT INTO channel_keys (channel, epoch, key_sealed) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (channel, epoch) DO UPDATE SET key_sealed = excluded.key_sealed",
                         channel, epoch, key_sealed);
}

Result<bool> store::ChannelKeys::put_sealed_channel_key_if_absent(std::uint64_t channel, std::uint64_t epoch,
                                                                  std::span<const std::uint8_t> key_sealed) {
  const Call call(*this, "putting sealed channel key if absent");
  if (auto r = store_sql::run(*conn_,
                               "INSERT INTO channel_keys (channel, epoch, key_sealed) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT (channel, epoch) DO NOTHING",
                               channel, epoch, key_sealed);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // The change count belongs to the latest write on the connection, so it has to be read before
  // another statement runs. An insert that gave way to an existing row counts as 0.
  return conn_->changes() > 0;
}

Result<std::optional<std::vector<std::uint8_t>>> store::ChannelKeys::sealed_channel_key(std::uint64_t channel,
                                                                                        std::uint64_t epoch) {
  const Call call(*this, "reading sealed channel key");
  return store_sql::query_one(
      *conn_, "SELECT key_sealed FROM channel_keys WHERE channel = ?1 AND epoch = ?2",
      [](const sqlite::Statement& row) { return row.blob(0); }, channel, epoch);
}

Result<std::vector<std::uint64_t>> store::ChannelKeys::sealed_channel_epochs_for(std::uint64_t channel) {
  const Call call(*this, "reading sealed channel epochs");
  // Oldest epoch first, the reverse of the wrapped-key lists.
  return store_sql::query_all(
      *conn_, "SELECT epoch FROM channel_keys WHERE channel = ?1 ORDER BY epoch",
      [](const sqlite::Statement& row) { return store_sql::read_u64(row, 0); }, channel);
}

Result<std::vector<SealedEpochRow>> store::ChannelKeys::sealed_channel_epochs() {
  const Call call(*this, "reading sealed channel epochs");
  // Selects only the identifiers, so listing what is held loads no key bytes. Rows of one channel
  // are adjacent, with epochs ascending.
  return store_sql::query_all(*conn_, "SELECT channel, epoch FROM channel_keys ORDER BY channel, epoch",
                         [](const sqlite::Statement& row) -> Result<SealedEpochRow> {
                           auto channel = store_sql::read_u64(row, 0);
                           auto epoch = store_sql::read_u64(row, 1);
                           if (auto e = store_sql::first_error(channel, epoch)) {
                             return tl::unexpected(*e);
                           }
                           return SealedEpochRow{*channel, *epoch};
                         });
}

Result<void> store::ChannelKeys::deny_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user,
                                                  std::uint64_t now_ms) {
  const Call call(*this, "denying channel key");
  // Only records the denial. A wrapped copy the user already has stays until
  // delete_channel_key_for removes it.
  return store_sql::run(*conn_,
                         "INSERT INTO channel_key_denied (channel, epoch, user, created_at) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT (channel, epoch, user) DO NOTHING",
                         channel, epoch, user, now_ms);
}

Result<void> store::ChannelKeys::allow_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user) {
  const Call call(*this, "allowing channel key");
  // Lifting a denial that does not exist succeeds too. No key is handed out by this.
  return store_sql::run(*conn_, "DELETE FROM channel_key_denied WHERE channel = ?1 AND epoch = ?2 AND user = ?3",
                         channel, epoch, user);
}

Result<bool> store::ChannelKeys::channel_key_denied(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user) {
  const Call call(*this, "reading channel key denied");
  return store_sql::integer(*conn_,
                            "SELECT COUNT(*) FROM channel_key_denied WHERE channel = ?1 AND epoch = ?2 AND user = ?3",
                            channel, epoch, user)
      .map([](std::int64_t n) { return n > 0; });
}

Result<std::uint64_t> store::ChannelKeys::highest_channel_epoch(std::uint64_t channel) {
  const Call call(*this, "reading the highest channel epoch");
  // Denials count as well, because they can name an epoch that no key row does: with the channel
  // at 3 and a denial at 5 the result is 5, so 6 is the next unused number. MAX over no rows is
  // null, which COALESCE turns into 0. Duplicates cannot change a maximum, so UNION ALL skips the
  // work of removing them.
  return store_sql::integer(*conn_,
                            "SELECT COALESCE(MAX(epoch), 0) FROM (SELECT epoch FROM channels WHERE id = ?1 "
                            "UNION ALL SELECT epoch FROM channel_keys WHERE channel = ?1 "
                            "UNION ALL SELECT epoch FROM channel_key_cache WHERE channel_id = ?1 "
                            "UNION ALL SELECT epoch FROM channel_key_denied WHERE channel = ?1)",
                            channel)
      .map([](std::int64_t n) { return static_cast<std::uint64_t>(n); });
}

store::ChannelKeys Store::channel_keys() { return store::ChannelKeys(*this); }

}  // namespace harbek::server
