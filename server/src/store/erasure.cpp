/*
 * Erases a user from the database by running one DELETE for each table and column listed here as
 * naming the user, by id or by public key. delete_user_data opens the transaction, reads the key,
 * and hands the id-based work to delete_rows_of_user_id, which also finds direct messages left
 * without members and clears them through delete_dm_rows. The two store_sql helpers open no
 * transaction of their own, so they rely on the caller's. Order matters twice: memberships and the
 * key are read before the rows holding them are deleted.
 */
#include <array>
#include <string>

#include "store/statements.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/erasure.h"

namespace harbek::server {

namespace {

using store_sql::execute;
using store_sql::query_all;
using store_sql::query_one;

struct Column {
  std::string_view table;
  std::string_view column;
};

// Every (table, column) that names the user by id, in the order they are cleared.
constexpr std::array<Column, 24> kUserColumns{{
    {"messages", "sender_id"},
    {"pins", "pinned_by"},
    {"user_email", "user_id"},
    {"email_token", "user_id"},
    {"identity_backup", "user_id"},
    {"profile", "user_id"},
    {"avatar", "user_id"},
    {"avatar_wrap", "user_id"},
    {"avatar_wrap", "to_user"},
    {"badge", "user_id"},
    {"bans", "user_id"},
    {"account", "user_id"},
    {"account_sync", "user_id"},
    {"dm_member", "user_id"},
    {"dm_attachment_fetch", "user_id"},
    {"event_interests", "user_id"},
    {"global_account", "user_id"},
    {"user_timeouts", "user_id"},
    {"member_roles", "user"},
    {"channel_key_denied", "user"},
    {"attachments", "uploader_id"},
    {"soundboard", "uploader_id"},
    {"events", "created_by"},
    // The member's relayed copies: a pending one must never leave, and each names a conversation of the member's.
    {"dm_outbox", "sender"},
}};

// Every (table, column) that names the user by Ed25519 public key.
constexpr std::array<Column, 6> kKeyColumns{{
    {"friend", "owner_fp"},
    {"friend", "peer_fp"},
    {"friend_delivery", "peer_fp"},
    {"friend_delivery", "from_fp"},
    {"route_grant", "owner_fp"},
    {"route_grant", "peer_fp"},
}};

// SQL parameters cannot stand for identifiers, so the names are joined into the text and the value
// alone is bound. {"pins", "pinned_by"} gives "DELETE FROM pins WHERE pinned_by = ?1". Pass names
// from the constant tables above, not from input.
std::string delete_where(const Column& c) {
  return "DELETE FROM " + std::string(c.table) + " WHERE " + std::string(c.column) + " = ?1";
}

}  // namespace

namespace store_sql {

// Also called by block_friend in friends.cpp. Rows that refer to the channel go before its dm and
// channels rows.
Result<void> delete_dm_rows(sqlite::Connection& conn, std::uint64_t channel_id) {
  for (const std::string_view sql : {
           "DELETE FROM messages WHERE channel_id = ?1",
           "DELETE FROM pins WHERE channel_id = ?1",
           "DELETE FROM channel_key_cache WHERE channel_id = ?1",
           "DELETE FROM channel_keys WHERE channel = ?1",
           "DELETE FROM dm_member WHERE channel_id = ?1",
           "DELETE FROM channel_overrides WHERE channel = ?1",
           "DELETE FROM dm WHERE channel_id = ?1",
           "DELETE FROM channels WHERE id = ?1",
       }) {
    HARBEK_TRY(execute(conn, sql, channel_id));
  }
  return orphan_channel_attachments(conn, channel_id);
}

Result<ErasureCounts> delete_rows_of_user_id(sqlite::Connection& conn, std::uint32_t user_id, bool messages) {
  // Must run before the loop below: that loop deletes the user's dm_member rows, after which this
  // join would find nothing.
  auto dms = HARBEK_TRY(query_all(
      conn,
      "SELECT d.channel_id FROM dm d JOIN dm_member m ON m.channel_id = d.channel_id "
      "WHERE m.user_id = ?1",
      [](const sqlite::Statement& row) { return as_u64(row.int64(0)); }, user_id));
  ErasureCounts counts;
  for (const Column& c : kUserColumns) {
    if (!messages && c.table == "messages") {
      continue;
    }
    // A row naming the user in two listed columns, such as avatar_wrap's user_id and to_user, goes
    // with the first DELETE and is not counted again.
    counts.rows += HARBEK_TRY(execute(conn, delete_where(c), user_id));
  }
  // Kind 1 is a member override.
  counts.rows += HARBEK_TRY(execute(conn, "DELETE FROM channel_overrides WHERE kind = 1 AND target = ?1", user_id));
  if (messages) {
    // Pins go with the messages they pointed at, whoever pinned them.
    counts.rows += HARBEK_TRY(execute(conn, "DELETE FROM pins WHERE msg_id NOT IN (SELECT msg_id FROM messages)"));
  }
  // Erasing one of two members leaves a count of 1 and the conversation stays; erasing the second
  // leaves 0 and the channel goes.
  for (const std::uint64_t channel : dms) {
    auto left = HARBEK_TRY(count(conn, "SELECT count(*) FROM dm_member WHERE channel_id = ?1", channel));
    if (left == 0) {
      HARBEK_TRY(delete_dm_rows(conn, channel));
      counts.dm_channels.push_back(channel);
    }
  }
  return counts;
}

}  // namespace store_sql

Result<ErasureCounts> store::Erasure::delete_user_data(std::uint32_t user_id) {
  const Call call(*this, "deleting user data");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // Read while the users row still exists, since that row is deleted last. With no such user there
  // is no key and the key-based deletes are skipped.
  auto key = HARBEK_TRY(query_one(
      *conn_, "SELECT ed25519 FROM users WHERE id = ?1", [](const sqlite::Statement& row) { return row.blob(0); },
      user_id));
  ErasureCounts counts = HARBEK_TRY(store_sql::delete_rows_of_user_id(*conn_, user_id));
  if (key) {
    for (const Column& c : kKeyColumns) {
      counts.rows += HARBEK_TRY(execute(*conn_, delete_where(c), *key));
    }
  }
  counts.rows += HARBEK_TRY(execute(*conn_, "DELETE FROM users WHERE id = ?1", user_id));
  HARBEK_TRY(tx.commit());
  return counts;
}

// The returned object refers to this store, so it must not outlive it.
store::Erasure Store::erasure() { return store::Erasure(*this); }

}  // namespace harbek::server
