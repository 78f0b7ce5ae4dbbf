#include <string>

#include "store/statements.h"
#include "store/fixed_width.h"
#include "store/sqlite.h"
#include "store/outbox.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;

// Enough work for the worker without letting an unreachable peer fill the database.
constexpr std::uint64_t kMaxPendingOutbox = 1000;

constexpr std::string_view kOutboxSelect =
    "SELECT id, thread, msg_id, peer_server, body, created_at, attempts FROM dm_outbox ";

std::string outbox_select(std::string_view tail) { return std::string(kOutboxSelect) + std::string(tail); }

Result<OutboxRow> read_outbox(const sqlite::Statement& row) {
  auto id = row.int64(0);
  auto thread = row.fixed_bytes<32>(1);
  auto msg_id = row.fixed_bytes<16>(2, named_width("msg_id"));
  auto peer = row.text(3);
  auto body = row.optional_blob(4);
  auto created = as_u64(row.int64(5));
  auto attempts = row.int64(6);
  if (auto e = first_error(id, thread, msg_id, peer, body, created, attempts)) {
    return tl::unexpected(std::move(*e));
  }
  return OutboxRow{*id,       *thread, *msg_id, std::move(*peer), body->value_or(std::vector<std::uint8_t>{}),
                   *created, static_cast<std::uint32_t>(*attempts)};
}

}  // namespace

Result<std::optional<std::int64_t>> store::Outbox::enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                                                  const std::array<std::uint8_t, 16>& msg_id,
                                                                  std::string_view peer_server,
                                                                  std::span<const std::uint8_t> body,
                                                                  std::uint64_t now_ms) {
  const std::span<const std::uint8_t> message(msg_id);
  const Call call(*this, "enqueuing outbox");
  auto existing = HARBEK_TRY(query_one(
      *conn_, "SELECT id FROM dm_outbox WHERE thread = ?1 AND msg_id = ?2",
      [](const sqlite::Statement& row) { return row.int64(0); }, thread, message));
  if (existing) {
    return existing;
  }
  auto pending = HARBEK_TRY(store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL"));
  if (pending >= kMaxPendingOutbox) {
    return std::optional<std::int64_t>();
  }
  if (auto r = execute(*conn_,
                       "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, created_at, next_try_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                       thread, message, peer_server, body, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return std::optional<std::int64_t>(conn_->last_insert_rowid());
}

Result<std::vector<OutboxRow>> store::Outbox::outbox_due(std::uint64_t now_ms, std::uint64_t limit,
                                                         std::span<const std::string> skip_peers) {
  const Call call(*this, "reading due outbox rows");
  return query_all(*conn_,
                   outbox_select("WHERE outcome IS NULL AND body IS NOT NULL AND next_try_at <= ?1 "
                                 "AND instr(?3, ',' || hex(peer_server) || ',') = 0 "
                                 "ORDER BY ROW_NUMBER() OVER (PARTITION BY peer_server ORDER BY id), id LIMIT ?2"),
                   read_outbox, sqlite::clamp_to_i64(now_ms), sqlite::clamp_to_i64(limit),
                   store_sql::hex_list(skip_peers));
}

Result<std::optional<OutboxRow>> store::Outbox::outbox_row(std::int64_t id) {
  const Call call(*this, "reading outbox row");
  return query_one(*conn_, outbox_select("WHERE id = ?1"), read_outbox, id);
}

Result<std::optional<OutboxRow>> store::Outbox::outbox_for_message(const std::array<std::uint8_t, 32>& thread,
                                                                   const std::array<std::uint8_t, 16>& msg_id) {
  const Call call(*this, "reading outbox for message");
  return query_one(*conn_, outbox_select("WHERE thread = ?1 AND msg_id = ?2"), read_outbox, thread,
                   std::span<const std::uint8_t>(msg_id));
}

Result<void> store::Outbox::outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at_ms) {
  const Call call(*this, "retrying outbox");
  return done(execute(*conn_, "UPDATE dm_outbox SET attempts = ?2, next_try_at = ?3 WHERE id = ?1", id, attempts,
                      sqlite::clamp_to_i64(next_try_at_ms)));
}

Result<void> store::Outbox::outbox_delivered(std::int64_t id, std::uint64_t at_ms) {
  const Call call(*this, "recording outbox delivery");
  return done(execute(*conn_,
                      "UPDATE dm_outbox SET outcome = 'delivered', delivered_at = ?2, body = NULL WHERE id = ?1", id,
                      at_ms));
}

Result<void> store::Outbox::outbox_dropped(std::int64_t id, std::uint64_t at_ms) {
  const Call call(*this, "recording outbox drop");
  return done(
      execute(*conn_, "UPDATE dm_outbox SET outcome = 'dropped', delivered_at = ?2, body = NULL WHERE id = ?1", id, at_ms));
}

Result<std::vector<OutboxRow>> store::Outbox::outbox_expire(std::uint64_t cutoff_ms) {
  const Call call(*this, "expiring outbox");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto expired = query_all(*conn_, outbox_select("WHERE outcome IS NULL AND created_at < ?1"), read_outbox,
                           sqlite::clamp_to_i64(cutoff_ms));
  if (!expired) {
    return tl::unexpected(std::move(expired.error()));
  }
  for (const OutboxRow& row : *expired) {
    HARBEK_TRY(execute(*conn_, "UPDATE dm_outbox SET outcome = 'expired', body = NULL WHERE id = ?1", row.id));
  }
  HARBEK_TRY(tx.commit());
  return expired;
}

Result<std::uint64_t> store::Outbox::outbox_pending() {
  const Call call(*this, "reading outbox pending");
  return store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL");
}

store::Outbox Store::outbox() { return store::Outbox(*this); }

}  // namespace harbek::server
