/*
 * Keeps directed relationship rows between public keys, and a queue of payloads waiting for a
 * recipient. A relationship has up to two rows, (owner, peer) and its mirror (peer, owner), each
 * with its own state, so methods that change both sides swap the keys and work in one statement or
 * one transaction. Friend rows are read through one column list and one reader, which the view
 * queries extend with the peer's user. Deliveries go through queue, take and confirm: taking
 * leaves live rows in place, and confirming or expiry removes them.
 */
#include <limits>
#include <string>

#include "store/statements.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/friends.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::changed_any;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;
using Key = std::array<std::uint8_t, 32>;

// read_friend_row reads these by position, and read_friend_view expects exactly eight of them
// before its own columns at 8 and 9. Adding a column here means changing both readers.
constexpr std::string_view kFriendColumns = "owner_fp, peer_fp, state, note, created_at, answered_at, peer_box, home";

// Each column is read into its own result and all are checked at once, so nothing is dereferenced
// before first_error has passed it. A NULL home becomes an empty string.
Result<FriendRow> read_friend_row(const sqlite::Statement& row) {
  auto owner = row.fixed_bytes<32>(0);
  auto peer = row.fixed_bytes<32>(1);
  auto state = row.int64(2);
  auto note = row.optional_blob(3);
  auto created = as_u64(row.int64(4));
  auto answered = as_u64(row.int64(5));
  auto box = row.optional_blob(6);
  auto home = row.optional_text(7);
  if (auto e = first_error(owner, peer, state, note, created, answered, box, home)) {
    return tl::unexpected(std::move(*e));
  }
  FriendRow out{*owner, *peer, *state, std::move(*note), *created, *answered, std::nullopt, home->value_or("")};
  // `box` is a result holding an optional: the first star reaches the optional, the second the
  // bytes. A NULL column leaves peer_box empty, while a blob of any width other than 32 bytes
  // fails the whole row.
  if (*box) {
    auto key = HARBEK_TRY(fixed_bytes<32>(**box));
    out.peer_box = key;
  }
  return out;
}

// The tail is SQL text written in this file; keys and states are bound as parameters, not joined
// in.
std::string friend_select(std::string_view tail) {
  return "SELECT " + std::string(kFriendColumns) + " FROM friend " + std::string(tail);
}

// The friend columns, then the id and last-seen time of the user holding the peer's key (NULL when none).
// The users columns are renamed so the friend columns keep their bare names.
std::string friend_view_select(std::string_view tail) {
  return "SELECT " + std::string(kFriendColumns) +
         ", peer_user, peer_seen FROM friend LEFT JOIN "
         "(SELECT id AS peer_user, ed25519 AS peer_key, last_seen AS peer_seen FROM users) ON peer_key = peer_fp " +
         std::string(tail);
}

// Reuses read_friend_row for the first eight columns, which works because friend_view_select puts
// them first.
Result<FriendView> read_friend_view(const sqlite::Statement& row) {
  auto friend_row = HARBEK_TRY(read_friend_row(row));
  FriendView out{std::move(friend_row), std::nullopt, 0};
  // Tested for NULL before the typed read. When no user holds the peer's key, peer_user stays
  // empty and peer_last_seen stays 0.
  auto user = HARBEK_TRY(row.optional_int64(8));
  if (user) {
    out.peer_user = HARBEK_TRY(row.user_id(8));
    out.peer_last_seen = HARBEK_TRY(as_u64(row.int64(9)));
  }
  return out;
}

}  // namespace

// Answers one direction only: what `owner` holds about `peer`. The mirror row needs a second call
// with the keys swapped, and a missing row is an empty optional, not an error.
Result<std::optional<FriendRow>> store::Friends::friend_row(const Key& owner, const Key& peer) {
  const Call call(*this, "reading friend row");
  return query_one(*conn_, friend_select("WHERE owner_fp = ?1 AND peer_fp = ?2"), read_friend_row, owner, peer);
}

// peer_fp breaks ties, so rows created in the same millisecond keep a stable order.
Result<std::vector<FriendRow>> store::Friends::list_friends(const Key& owner) {
  const Call call(*this, "listing friends");
  return query_all(*conn_, friend_select("WHERE owner_fp = ?1 ORDER BY created_at, peer_fp"), read_friend_row, owner);
}

Result<std::vector<FriendView>> store::Friends::list_friend_views(const Key& owner) {
  const Call call(*this, "listing friends with their users");
  return query_all(*conn_, friend_view_select("WHERE owner_fp = ?1 ORDER BY created_at, peer_fp"),
                   read_friend_view, owner);
}

Result<std::optional<FriendView>> store::Friends::friend_view(const Key& owner, const Key& peer) {
  const Call call(*this, "reading friend row with its user");
  return query_one(*conn_, friend_view_select("WHERE owner_fp = ?1 AND peer_fp = ?2"), read_friend_view, owner,
                   peer);
}

// ?3 serves twice, as the state of a new row and as the guard on the update, so a row that is no
// longer pending is left alone. A repeated request changes the note but not created_at: asked at
// 1000 and again at 5000, it still ages from 1000 in prune_friends. The row count is dropped, so
// the caller is not told which case applied.
Result<void> store::Friends::put_friend_request(const Key& owner, const Key& peer,
                                                const std::optional<std::vector<std::uint8_t>>& note,
                                                std::uint64_t now_ms) {
  const Call call(*this, "putting friend request");
  return done(execute(*conn_,
                      "INSERT INTO friend (owner_fp, peer_fp, state, note, created_at, answered_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 0) "
                      "ON CONFLICT (owner_fp, peer_fp) DO UPDATE SET note = excluded.note WHERE friend.state = ?3",
                      owner, peer, FriendRow::kPending, note, now_ms));
}

// `owner` is the one who asked, and that row must already exist, because the first statement is a
// plain UPDATE and creates nothing. One transaction covers both rows, so a friendship is not
// stored as accepted on one side alone.
Result<void> store::Friends::accept_friend(const Key& owner, const Key& peer, std::uint64_t now_ms) {
  const Call call(*this, "accepting friend");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  if (auto r = execute(*conn_, "UPDATE friend SET state = ?3, answered_at = ?4 WHERE owner_fp = ?1 AND peer_fp = ?2",
                       owner, peer, FriendRow::kAccepted, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // The keys are bound in swapped order to write the mirror row. It is inserted when missing, with
  // ?4 as both times; when present, its state and answer time change while its note and created_at
  // stay.
  if (auto r = execute(*conn_,
                       "INSERT INTO friend (owner_fp, peer_fp, state, note, created_at, answered_at) "
                       "VALUES (?1, ?2, ?3, NULL, ?4, ?4) "
                       "ON CONFLICT (owner_fp, peer_fp) DO UPDATE SET state = excluded.state, "
                       "answered_at = excluded.answered_at",
                       peer, owner, FriendRow::kAccepted, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return tx.commit();
}

Result<std::optional<std::uint64_t>> store::Friends::block_friend(const Key& owner, const Key& peer,
                                          std::optional<std::pair<std::uint32_t, std::uint32_t>> users,
                                          std::uint64_t now_ms) {
  const Call call(*this, "blocking friend");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // An upsert, so a block needs no earlier relationship: a stranger gets a new row, and an
  // existing row turns to blocked from whatever state it had.
  if (auto r = execute(*conn_,
                       "INSERT INTO friend (owner_fp, peer_fp, state, note, created_at, answered_at) "
                       "VALUES (?1, ?2, ?3, NULL, ?4, ?4) "
                       "ON CONFLICT (owner_fp, peer_fp) DO UPDATE SET state = excluded.state, "
                       "answered_at = excluded.answered_at",
                       owner, peer, FriendRow::kBlocked, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Removes the mirror row, so that friend_owners_of no longer names the peer as someone who has
  // `owner` as an accepted friend.
  HARBEK_TRY(execute(*conn_, "DELETE FROM friend WHERE owner_fp = ?1 AND peer_fp = ?2", peer, owner));
  std::optional<std::uint64_t> dm;
  // Without user ids there is no conversation to look up, and the answer is empty. Otherwise the
  // conversation is deleted in this same transaction, which delete_dm_rows depends on since it
  // opens none itself.
  if (users) {
    dm = HARBEK_TRY(store_sql::dm_for_pair(*conn_, users->first, users->second));
    if (dm) {
      HARBEK_TRY(store_sql::delete_dm_rows(*conn_, *dm));
    }
  }
  HARBEK_TRY(tx.commit());
  // Returned after the commit, so the id names a channel whose rows are already gone. Empty means
  // no conversation was removed.
  return dm;
}

// The state test keeps this from deleting a pending or accepted row; those answer false.
// Unblocking removes the row and does not bring back an earlier friendship.
Result<bool> store::Friends::unblock_friend(const Key& owner, const Key& peer) {
  const Call call(*this, "unblocking friend");
  return changed_any(execute(*conn_, "DELETE FROM friend WHERE owner_fp = ?1 AND peer_fp = ?2 AND state = ?3", owner,
                             peer, FriendRow::kBlocked));
}

// Unlike unblock_friend this ignores the state, so it removes a blocked row as well. The peer's
// mirror row is untouched.
Result<bool> store::Friends::delete_friend_row(const Key& owner, const Key& peer) {
  const Call call(*this, "deleting friend row");
  return changed_any(execute(*conn_, "DELETE FROM friend WHERE owner_fp = ?1 AND peer_fp = ?2", owner, peer));
}

// The pair (owner_fp, peer_fp) is unique, as the ON CONFLICT clauses above require, so the answer
// is 0, 1 or 2. The order of the arguments does not matter.
Result<std::uint64_t> store::Friends::delete_friend_both(const Key& a, const Key& b) {
  const Call call(*this, "deleting both friend rows");
  return execute(*conn_,
                 "DELETE FROM friend WHERE (owner_fp = ?1 AND peer_fp = ?2) OR (owner_fp = ?2 AND peer_fp = ?1)", a, b);
}

// Looks the relationship up from the other end: it matches on peer_fp and answers the owners.
// Pending and blocked rows do not count.
Result<std::vector<Key>> store::Friends::friend_owners_of(const Key& peer) {
  const Call call(*this, "reading friend owners");
  return query_all(
      *conn_, "SELECT owner_fp FROM friend WHERE peer_fp = ?1 AND state = ?2 ORDER BY owner_fp",
      [](const sqlite::Statement& row) { return row.fixed_bytes<32>(0); }, peer, FriendRow::kAccepted);
}

Result<std::uint64_t> store::Friends::count_accepted_friends(const Key& owner) {
  const Call call(*this, "counting accepted friends");
  return store_sql::count(*conn_, "SELECT COUNT(*) FROM friend WHERE owner_fp = ?1 AND state = ?2", owner,
                            FriendRow::kAccepted);
}

// Tests both directions in one query, so swapping the arguments gives the same answer. Which side
// placed the block is not told.
Result<bool> store::Friends::blocked_between(const Key& a, const Key& b) {
  const Call call(*this, "reading a block between two people");
  auto rows = HARBEK_TRY(store_sql::count(*conn_,
                                          "SELECT COUNT(*) FROM friend WHERE state = ?3 AND "
                                          "((owner_fp = ?1 AND peer_fp = ?2) OR (owner_fp = ?2 AND peer_fp = ?1))",
                                          a, b, FriendRow::kBlocked));
  return rows != 0;
}

Result<std::vector<std::pair<Key, Key>>> store::Friends::blocked_pairs() {
  const Call call(*this, "listing blocks");
  // The lambda spells out its return type because HARBEK_TRY may return an error from inside it,
  // while the normal path returns a plain pair. The query sets no order, so callers must not rely
  // on one.
  return query_all(
      *conn_, "SELECT owner_fp, peer_fp FROM friend WHERE state = ?1",
      [](const sqlite::Statement& row) -> Result<std::pair<Key, Key>> {
        auto owner = HARBEK_TRY(row.fixed_bytes<32>(0));
        auto peer = HARBEK_TRY(row.fixed_bytes<32>(1));
        return std::pair{owner, peer};
      },
      FriendRow::kBlocked);
}

// With no such row the UPDATE changes nothing and the call still succeeds, because done drops the
// row count.
Result<void> store::Friends::set_friend_home(const Key& owner, const Key& peer, std::string_view home) {
  const Call call(*this, "setting friend home");
  return done(execute(*conn_, "UPDATE friend SET home = ?3 WHERE owner_fp = ?1 AND peer_fp = ?2", owner, peer, home));
}

// In this table peer_fp is the recipient and from_fp the sender. Each call inserts a new row with
// no check for an equal payload, and the expiry is clamped because SQLite integers are signed
// 64-bit.
Result<void> store::Friends::queue_friend_delivery(const Key& recipient, const Key& sender,
                                                   std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                                                   std::uint64_t expires_at_ms) {
  const Call call(*this, "queuing friend delivery");
  return done(execute(*conn_,
                      "INSERT INTO friend_delivery (peer_fp, from_fp, payload, created_at, expires_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      recipient, sender, payload, now_ms, sqlite::clamp_to_i64(expires_at_ms)));
}

Result<std::vector<FriendDelivery>> store::Friends::take_friend_deliveries(const Key& recipient, std::uint64_t now_ms) {
  // One clock value serves both statements, so a row is either live or expired, not both and not
  // neither. At 5000, an expiry of 5001 is returned and an expiry of 5000 is deleted.
  const std::int64_t at = sqlite::clamp_to_i64(now_ms);
  const Call call(*this, "taking friend deliveries");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto live = query_all(
      *conn_,
      "SELECT id, from_fp, payload, created_at FROM friend_delivery "
      "WHERE peer_fp = ?1 AND expires_at > ?2 ORDER BY id",
      [](const sqlite::Statement& row) -> Result<FriendDelivery> {
        auto id = row.int64(0);
        auto from = row.fixed_bytes<32>(1);
        auto payload = row.blob(2);
        auto created = as_u64(row.int64(3));
        if (auto e = first_error(id, from, payload, created)) {
          return tl::unexpected(std::move(*e));
        }
        return FriendDelivery{*id, *from, std::move(*payload), *created};
      },
      recipient, at);
  if (!live) {
    return tl::unexpected(std::move(live.error()));
  }
  if (auto r = execute(*conn_, "DELETE FROM friend_delivery WHERE peer_fp = ?1 AND expires_at <= ?2", recipient, at);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  HARBEK_TRY(tx.commit());
  return live;
}

// Ids that are unknown, repeated or queued for someone else match no row and add 0 to the answer,
// and an empty list answers 0. The peer_fp condition is what stops one recipient from confirming
// another's delivery.
Result<std::uint64_t> store::Friends::confirm_friend_deliveries(const Key& recipient,
                                                                std::span<const std::int64_t> ids) {
  const Call call(*this, "confirming friend deliveries");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  std::uint64_t removed = 0;
  for (const std::int64_t id : ids) {
    auto r = HARBEK_TRY(execute(*conn_, "DELETE FROM friend_delivery WHERE id = ?1 AND peer_fp = ?2", id, recipient));
    removed += r;
  }
  HARBEK_TRY(tx.commit());
  return removed;
}

Result<std::uint64_t> store::Friends::prune_friends(std::uint64_t now_ms, std::uint64_t max_pending_age_s) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Seconds become milliseconds, capped at the maximum where the multiplication would overflow.
  const std::uint64_t age_ms = max_pending_age_s > max / 1000 ? max : max_pending_age_s * 1000;
  // An age reaching back to the epoch or beyond gives 0 instead of wrapping, and then no request
  // is old enough to delete. With now 10,000,000 and an age of 3600 seconds, the cutoff is
  // 6,400,000.
  const std::uint64_t cutoff = age_ms >= now_ms ? 0 : now_ms - age_ms;
  const Call call(*this, "pruning friends");
  // Accepted and blocked rows do not expire. The comparison is strict, so a request created
  // exactly at the cutoff stays until a later call.
  auto requests = HARBEK_TRY(execute(*conn_, "DELETE FROM friend WHERE state = ?1 AND created_at < ?2",
                                     FriendRow::kPending, sqlite::clamp_to_i64(cutoff)));
  auto deliveries =
      execute(*conn_, "DELETE FROM friend_delivery WHERE expires_at <= ?1", sqlite::clamp_to_i64(now_ms));
  if (!deliveries) {
    return tl::unexpected(std::move(deliveries.error()));
  }
  // The sum mixes pruned requests and expired deliveries, so a caller cannot tell them apart.
  // Deliveries are pruned here for recipients who do not come back to take them.
  return requests + *deliveries;
}

store::Friends Store::friends() { return store::Friends(*this); }

}  // namespace harbek::server
