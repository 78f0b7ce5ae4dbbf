/*
 * Keeps this server's side of direct messages relayed between two keys: checks an arriving copy,
 * finds or creates the channel that holds its thread for one local user, stores the message, and
 * keeps the grants an owner gives its peers. The check reads no database and the append does not
 * repeat it, so a copy has to pass `relayed_copy_fault` before `ensure_thread_channel` supplies
 * the channel id that `append_relayed_message` writes under. Store methods open a `Call` before
 * using `conn_`; statements shared between methods are free functions that take the connection.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include "crypto.h"
#include "store/statements.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/relay.h"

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

// Hashed ahead of the two keys in `dm_thread`. Thread ids are stored in `channels.thread` and
// compared with those of arriving copies, so changing this text would cut existing channels off
// from their threads.
constexpr std::string_view kThreadPrefix = "harbek-dm-thread";
constexpr std::int64_t kDirectMessageKind = 2;
// What the signature leaves out at the start of a relayed ciphertext: its nonce.
constexpr std::size_t kUnsignedPrefix = 24;

// A one-member direct message tagged with the thread, inside the caller's transaction; its id is above
// every channel id present and every id ever given to a direct message.
Result<std::uint64_t> create_thread_dm(sqlite::Connection& conn, const Key& thread, const Key& far_end,
                                       std::uint32_t user_id, std::uint64_t now) {
  auto claimed = HARBEK_TRY(store_sql::claim_dm_channel_id(conn));
  const std::uint64_t id = claimed;
  // `thread` and `thread_peer` are written together, and `thread_of_channel` reports a tag only
  // when both are set.
  if (auto r = execute(conn,
                       "INSERT INTO channels (id, kind, name, parent, position, epoch, created_by, created_at, "
                       "thread, thread_peer) VALUES (?1, ?2, '', 0, 0, 1, ?3, ?4, ?5, ?6)",
                       id, kDirectMessageKind, user_id, now, thread, far_end);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  HARBEK_TRY(execute(conn, "INSERT INTO dm (channel_id, created_at) VALUES (?1, ?2)", id, now));
  // `ensure_thread_channel` finds the channel through this row; without it the next call for the
  // same user and thread would create another channel.
  if (auto r = execute(conn, "INSERT INTO dm_member (channel_id, user_id, joined_at) VALUES (?1, ?2, ?3)", id,
                       user_id, now);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return id;
}

// Reads by position, so a SELECT passed with it must list owner, peer, server, expiry and creation
// time in that order. The values are dereferenced only after `first_error` has found none of them
// failed.
Result<RouteGrant> read_route_grant(const sqlite::Statement& row) {
  auto owner = row.fixed_bytes<32>(0);
  auto peer = row.fixed_bytes<32>(1);
  auto server = row.text(2);
  auto expires = as_u64(row.int64(3));
  auto created = as_u64(row.int64(4));
  if (auto e = first_error(owner, peer, server, expires, created)) {
    return tl::unexpected(std::move(*e));
  }
  return RouteGrant{*owner, *peer, std::move(*server), *expires, *created};
}

}  // namespace

// Sorts the keys before hashing, so both ends reach the same id whichever is the sender:
// `dm_thread(a, b)` equals `dm_thread(b, a)`.
Key dm_thread(const Key& a, const Key& b) {
  const auto& [low, high] = std::minmax(a, b);
  return core::crypto::blake2b256({core::crypto::text_bytes(kThreadPrefix), low, high});
}

// Answers the first fault found, or nothing when the copy passes. The signature comes last, after
// the checks that need only counting, hashing or a length.
std::optional<RelayedCopyFault> relayed_copy_fault(const RelayedCopyView& copy) {
  if (copy.attachments > kMaxRelayedAttachments) {
    return RelayedCopyFault::attachments;
  }
  // Recomputed from the two keys rather than taken from the copy, so a copy cannot be filed under
  // the thread of another pair.
  if (copy.thread != dm_thread(copy.from, copy.to)) {
    return RelayedCopyFault::thread;
  }
  // Must stay ahead of the signature check: `subspan` past the end is undefined, so the minimum
  // length may not fall below `kUnsignedPrefix`. Of a 100-byte ciphertext, the last 76 bytes are
  // verified.
  if (copy.ct.size() < kMinRelayedCiphertext || copy.ct.size() > kMaxRelayedCiphertext) {
    return RelayedCopyFault::ciphertext_length;
  }
  if (!core::crypto::verify_message(copy.from, copy.msg_id, copy.ct.subspan(kUnsignedPrefix), copy.sig)) {
    return RelayedCopyFault::signature;
  }
  return std::nullopt;
}

Result<std::optional<ThreadTag>> store::Relay::thread_of_channel(std::uint64_t channel_id) {
  const Call call(*this, "reading thread of channel");
  auto tag = HARBEK_TRY(query_one(
      *conn_, "SELECT thread, thread_peer FROM channels WHERE id = ?1",
      [](const sqlite::Statement& row) -> Result<std::optional<ThreadTag>> {
        auto thread = HARBEK_TRY(row.optional_blob(0));
        auto peer = HARBEK_TRY(row.optional_blob(1));
        if (!thread || !peer) {
          return std::optional<ThreadTag>();
        }
        auto thread_id = HARBEK_TRY(fixed_bytes<32>(*thread));
        auto far_end = HARBEK_TRY(fixed_bytes<32>(*peer));
        return std::optional<ThreadTag>(ThreadTag{thread_id, far_end});
      },
      channel_id));
  // The outer optional is empty when no such channel exists, the inner one when the channel
  // carries no thread; callers get the same empty answer for both.
  return tag.value_or(std::nullopt);
}

// The lookup matches the member as well as the thread, so two local users who write to each other
// each get their own channel under one thread id. `far_end` is used only on creation; a channel
// already there keeps its stored peer.
Result<std::uint64_t> store::Relay::ensure_thread_channel(const Key& thread, const Key& far_end, std::uint32_t user_id,
                                                          std::uint64_t now_ms) {
  const Call call(*this, "ensuring thread channel");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto found = HARBEK_TRY(query_one(
      *conn_,
      "SELECT c.id FROM channels c JOIN dm_member m ON m.channel_id = c.id "
      "WHERE c.thread = ?1 AND m.user_id = ?2 ORDER BY c.id LIMIT 1",
      [](const sqlite::Statement& row) { return as_u64(row.int64(0)); }, thread, user_id));
  // Nothing has been written yet, so the transaction ends without a commit.
  if (found) {
    return *found;
  }
  auto created = HARBEK_TRY(create_thread_dm(*conn_, thread, far_end, user_id, now_ms));
  HARBEK_TRY(tx.commit());
  return created;
}

// An expiry of 0 means the grant does not lapse; any other must be later than now. A grant
// expiring at 5000 is found at 4999 and absent at 5000, though its row stays in the table.
Result<std::optional<RouteGrant>> store::Relay::route_grant(const Key& owner, const Key& peer, std::uint64_t now_ms) {
  const Call call(*this, "reading route grant");
  return query_one(*conn_,
                   "SELECT owner_fp, peer_fp, peer_server, expires_at, created_at FROM route_grant "
                   "WHERE owner_fp = ?1 AND peer_fp = ?2 AND (expires_at = 0 OR expires_at > ?3)",
                   read_route_grant, owner, peer, sqlite::clamp_to_i64(now_ms));
}

// One row per owner and peer: a second put overwrites server, expiry and creation time. A renewed
// grant therefore moves in `list_route_grants`, which orders by creation time.
Result<void> store::Relay::put_route_grant(const Key& owner, const Key& peer, std::string_view peer_server,
                                           std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  const Call call(*this, "putting route grant");
  return done(execute(*conn_,
                      "INSERT INTO route_grant (owner_fp, peer_fp, peer_server, expires_at, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (owner_fp, peer_fp) DO UPDATE SET "
                      "peer_server = excluded.peer_server, expires_at = excluded.expires_at, "
                      "created_at = excluded.created_at",
                      owner, peer, peer_server, sqlite::clamp_to_i64(expires_at_ms), now_ms));
}

// Applies the expiry rule of `route_grant`; `peer_fp` settles the order of grants created in the
// same millisecond.
Result<std::vector<RouteGrant>> store::Relay::list_route_grants(const Key& owner, std::uint64_t now_ms) {
  const Call call(*this, "listing route grants");
  return query_all(*conn_,
                   "SELECT owner_fp, peer_fp, peer_server, expires_at, created_at FROM route_grant "
                   "WHERE owner_fp = ?1 AND (expires_at = 0 OR expires_at > ?2) ORDER BY created_at, peer_fp",
                   read_route_grant, owner, sqlite::clamp_to_i64(now_ms));
}

// Does not look at the expiry, so removing a lapsed grant that `route_grant` no longer returns
// still answers true.
Result<bool> store::Relay::remove_route_grant(const Key& owner, const Key& peer) {
  const Call call(*this, "removing route grant");
  return changed_any(execute(*conn_, "DELETE FROM route_grant WHERE owner_fp = ?1 AND peer_fp = ?2", owner, peer));
}

// Answers false, writing nothing, when the channel already holds this message id, so a copy
// delivered twice is stored once. The same id in another channel does not count as a duplicate.
Result<bool> store::Relay::append_relayed_message(const RelayedMessage& message) {
  // The ids are joined end to end without separators, 16 bytes each: three attachments make 48
  // bytes, and a reader splits them by that width.
  std::vector<std::uint8_t> attach_ids;
  attach_ids.reserve(message.attach_ids.size() * 16);
  for (const auto& id : message.attach_ids) {
    attach_ids.insert(attach_ids.end(), id.begin(), id.end());
  }
  const std::span<const std::uint8_t> msg_id(message.msg_id);
  std::optional<std::span<const std::uint8_t>> reply_to;
  if (message.reply_to) {
    reply_to = std::span<const std::uint8_t>(*message.reply_to);
  }

  const Call call(*this, "appending relayed message");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto held = HARBEK_TRY(store_sql::count(*conn_, "SELECT COUNT(*) FROM messages WHERE channel_id = ?1 AND msg_id = ?2",
                                          message.channel_id, msg_id));
  if (held > 0) {
    return false;
  }
  // One above the channel's highest index, or 1 in an empty channel: after 41 comes 42. Read in
  // the same transaction as the insert that uses it.
  auto idx = query_one(
      *conn_, "SELECT COALESCE(MAX(idx), 0) + 1 FROM messages WHERE channel_id = ?1",
      [](const sqlite::Statement& row) { return row.int64(0); }, message.channel_id);
  if (!idx) {
    return tl::unexpected(std::move(idx.error()));
  }
  // `sender_id` is 0 because the sender is recorded by key in `sender_fp`, not as a local user.
  if (auto r = execute(*conn_,
                       "INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, reply_to, "
                       "sender_fp, attach_ids) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                       message.channel_id, idx->value_or(1), msg_id, message.ct,
                       std::span<const std::uint8_t>(message.sig), sqlite::clamp_to_i64(message.sent_at),
                       message.kind, reply_to, message.sender_fp, attach_ids);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Relayed history obeys the same per-channel cap as local messages; a cap of 0 keeps the row, which the
  // duplicate check above relies on.
  if (store_.messages_per_channel() > 0) {
    // Runs before the commit, so the new message and the removal of old ones take effect together.
    // With a cap of 100 and a new index of 250, a channel without gaps keeps 151 to 250.
    HARBEK_TRY(store_sql::trim_channel(*conn_, message.channel_id, idx->value_or(1), store_.messages_per_channel()));
  }
  HARBEK_TRY(tx.commit());
  return true;
}

// Seen means stored in a direct message the user belongs to, not read by the user. It looks across
// all such channels, unlike the duplicate check in `append_relayed_message`, and a message trimmed
// from its channel no longer counts.
Result<bool> store::Relay::message_seen_by(std::uint32_t user_id, const std::array<std::uint8_t, 16>& msg_id) {
  const Call call(*this, "reading message seen");
  auto n =
      HARBEK_TRY(store_sql::count(*conn_,
                                  "SELECT COUNT(*) FROM messages m WHERE m.msg_id = ?2 AND EXISTS "
                                  "(SELECT 1 FROM dm_member d WHERE d.channel_id = m.channel_id AND d.user_id = ?1)",
                                  user_id, std::span<const std::uint8_t>(msg_id)));
  return n > 0;
}

store::Relay Store::relay() { return store::Relay(*this); }

}  // namespace harbek::server
