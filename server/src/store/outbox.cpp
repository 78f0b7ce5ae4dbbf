/*
 * Holds the copies of direct messages bound for other servers in dm_outbox, from queuing to an
 * outcome. A row is pending while its outcome is NULL: enqueue_outbox adds it, outbox_retry moves
 * its next_try_at, and delivery, drop or expiry sets the outcome and clears the body in one
 * statement. None of these methods deletes a row, so a finished pair is still found by
 * enqueue_outbox, and outbox_place_deliveries can read past deliveries. The pending limits are
 * counted from the rows themselves, so an outcome frees its share at once.
 */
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
// One member's share of it: a member who names places that never answer waits on their own copies alone.
constexpr std::uint64_t kMaxPendingPerSender = 100;
// One source network's share of it: identities cost nothing, so one network's many members fill only a fifth.
constexpr std::uint64_t kMaxPendingPerNetwork = 200;

// read_outbox reads these columns by position, from id at 0 to failing_since at 9, so the two
// change together. The trailing space lets outbox_select join a tail that starts with WHERE.
constexpr std::string_view kOutboxSelect =
    "SELECT id, thread, msg_id, peer_server, body, created_at, attempts, busy_answers, refused_answers, "
    "failing_since FROM dm_outbox ";

std::string outbox_select(std::string_view tail) { return std::string(kOutboxSelect) + std::string(tail); }

Result<OutboxRow> read_outbox(const sqlite::Statement& row) {
  auto id = row.int64(0);
  auto thread = row.fixed_bytes<32>(1);
  auto msg_id = row.fixed_bytes<16>(2, named_width("msg_id"));
  auto peer = row.text(3);
  auto body = row.optional_blob(4);
  auto created = as_u64(row.int64(5));
  auto attempts = row.int64(6);
  auto busy = row.int64(7);
  auto refused = row.int64(8);
  auto failing = row.optional_int64(9);
  if (auto e = first_error(id, thread, msg_id, peer, body, created, attempts, busy, refused, failing)) {
    return tl::unexpected(std::move(*e));
  }
  // A finished row has a NULL body, which becomes an empty vector here. A NULL failing_since stays
  // an empty optional instead, since 0 would read as a time.
  return OutboxRow{*id,
                   *thread,
                   *msg_id,
                   std::move(*peer),
                   body->value_or(std::vector<std::uint8_t>{}),
                   *created,
                   static_cast<std::uint32_t>(*attempts),
                   {static_cast<std::uint32_t>(*busy), static_cast<std::uint32_t>(*refused)},
                   failing->has_value() ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(**failing))
                                        : std::nullopt};
}

// The pending copies that head their conversation (thread and peer server): the oldest of each. A copy the
// peer has refused twice stands in a partition of its own, so that it heads only itself: a copy no answer
// takes would otherwise hold its conversation until it expires.
constexpr std::string_view kHeads =
    "WITH heads AS (SELECT id, next_try_at, sender, place, "
    "ROW_NUMBER() OVER (PARTITION BY thread, peer_server, CASE WHEN refused_answers < 2 THEN 0 ELSE id END "
    "ORDER BY id) AS nth "
    "FROM dm_outbox WHERE outcome IS NULL AND body IS NOT NULL) ";

// There is no msg_id here, so positions differ from kOutboxSelect: peer_server is column 2 in this
// list and 3 in that one. read_pending_copy depends on this order.
constexpr std::string_view kPendingCopySelect =
    "SELECT id, thread, peer_server, place, sender, network, created_at, next_try_at, attempts, busy_answers, "
    "refused_answers, failing_since FROM dm_outbox ";

Result<PendingCopy> read_pending_copy(const sqlite::Statement& row) {
  auto id = row.int64(0);
  auto thread = row.fixed_bytes<32>(1);
  auto peer = row.text(2);
  auto place = row.text(3);
  auto sender = row.user_id(4);
  auto network = row.text(5);
  auto created = as_u64(row.int64(6));
  auto next_try = as_u64(row.int64(7));
  auto attempts = row.int64(8);
  auto busy = row.int64(9);
  auto refused = row.int64(10);
  auto failing = row.optional_int64(11);
  if (auto e = first_error(id, thread, peer, place, sender, network, created, next_try, attempts, busy, refused,
                           failing)) {
    return tl::unexpected(std::move(*e));
  }
  return PendingCopy{*id,
                     *thread,
                     std::move(*peer),
                     std::move(*place),
                     *sender,
                     std::move(*network),
                     *created,
                     *next_try,
                     static_cast<std::uint32_t>(*attempts),
                     {static_cast<std::uint32_t>(*busy), static_cast<std::uint32_t>(*refused)},
                     failing->has_value() ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(**failing))
                                          : std::nullopt};
}

}  // namespace

// The pair is looked up before any limit, so repeating a queued message gets its row id even when
// the outbox is full. The limits then run from narrowest to widest and the first one reached is
// the one named: a sender with 100 pending copies on a network with 200 is answered with the
// sender limit.
Result<OutboxQueued> store::Outbox::enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                                   const std::array<std::uint8_t, 16>& msg_id,
                                                   std::string_view peer_server, std::string_view place,
                                                   std::uint32_t sender, std::string_view network,
                                                   std::span<const std::uint8_t> body, std::uint64_t now_ms) {
  const std::span<const std::uint8_t> message(msg_id);
  const Call call(*this, "enqueuing outbox");
  // The outcome is not tested, so a pair already delivered, dropped or expired also answers with
  // its old row and is not sent a second time.
  auto existing = HARBEK_TRY(query_one(
      *conn_, "SELECT id FROM dm_outbox WHERE thread = ?1 AND msg_id = ?2",
      [](const sqlite::Statement& row) { return row.int64(0); }, thread, message));
  if (existing) {
    return OutboxQueued{existing};
  }
  auto mine = HARBEK_TRY(
      store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL AND sender = ?1", sender));
  // The count is taken before the insert: with 99 pending the hundredth copy still goes in, and
  // with 100 the next is refused.
  if (mine >= kMaxPendingPerSender) {
    return OutboxQueued{std::nullopt, OutboxLimit::sender};
  }
  // An empty network means none is known. Counting it would make all senders without a known
  // network share one allowance of 200.
  if (!network.empty()) {
    auto ours = HARBEK_TRY(
        store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL AND network = ?1", network));
    if (ours >= kMaxPendingPerNetwork) {
      return OutboxQueued{std::nullopt, OutboxLimit::network};
    }
  }
  auto pending = HARBEK_TRY(store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL"));
  if (pending >= kMaxPendingOutbox) {
    return OutboxQueued{std::nullopt, OutboxLimit::server};
  }
  // ?5 fills both created_at and next_try_at, so a new copy is due from the moment it is queued.
  if (auto r = execute(*conn_,
                       "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, created_at, next_try_at, sender, "
                       "place, network) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8)",
                       thread, message, peer_server, body, now_ms, sender, place, network);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return OutboxQueued{conn_->last_insert_rowid()};
}

Result<std::vector<PendingCopy>> store::Outbox::outbox_pending_copies(std::int64_t after_id) {
  const Call call(*this, "reading pending outbox copies");
  // The whole read leaves outcome bare, so SQLite is free to use an index on it, unlike the query
  // below.
  if (after_id <= 0) {
    return query_all(*conn_, std::string(kPendingCopySelect) + "WHERE outcome IS NULL AND body IS NOT NULL ORDER BY id",
                     read_pending_copy);
  }
  // Only the ids past the one given are looked at: the unary plus keeps the planner off the index of pending
  // rows, which would visit every one of them.
  return query_all(*conn_,
                   std::string(kPendingCopySelect) + "WHERE id > ?1 AND +outcome IS NULL AND body IS NOT NULL ORDER BY id",
                   read_pending_copy, after_id);
}

// The outcome is tested again here because a copy picked from an earlier outbox_pending_copies
// list may have been delivered, dropped or expired since. Such a copy answers none rather than a
// row with an empty body.
Result<std::optional<OutboxRow>> store::Outbox::outbox_pending_row(std::int64_t id) {
  const Call call(*this, "reading a pending outbox row");
  return query_one(*conn_, outbox_select("WHERE id = ?1 AND outcome IS NULL AND body IS NOT NULL"), read_outbox, id);
}

// Starts from the places with pending rows and looks up the latest delivery for each. With copies
// pending for places a and b, and only a having taken one, at 5000, the answer is the single entry
// a, 5000. A place with deliveries but nothing pending is not listed.
Result<std::vector<PlaceDelivery>> store::Outbox::outbox_place_deliveries() {
  const Call call(*this, "reading when places last took a copy");
  auto read = [](const sqlite::Statement& row) -> Result<std::optional<PlaceDelivery>> {
    auto place = row.text(0);
    auto at = row.optional_int64(1);
    if (auto e = first_error(place, at)) {
      return tl::unexpected(std::move(*e));
    }
    // MAX over no rows gives NULL, which marks a place that has not taken a copy in the rows still
    // kept. It is passed on as an empty optional, and the loop below leaves it out.
    if (!*at) {
      return std::optional<PlaceDelivery>();
    }
    return std::optional<PlaceDelivery>(PlaceDelivery{std::move(*place), static_cast<std::uint64_t>(**at)});
  };
  auto found = HARBEK_TRY(query_all(*conn_,
                                    "SELECT p.place, (SELECT MAX(d.delivered_at) FROM dm_outbox d "
                                    "WHERE d.outcome = 'delivered' AND d.place = p.place) "
                                    "FROM (SELECT DISTINCT place FROM dm_outbox WHERE outcome IS NULL) p",
                                    read));
  std::vector<PlaceDelivery> out;
  for (auto& delivery : found) {
    if (delivery) {
      out.push_back(std::move(*delivery));
    }
  }
  return out;
}

// Only the head of each conversation counts, as later copies wait behind it. Say now is 5000 and
// one conversation holds copy 4, due at 9000, and copy 5, due at 6000: the answer is 9000. Once
// copy 4 has been refused twice it stands apart, copy 5 becomes a head too and the answer is 6000.
// Heads already due are passed over, so an empty answer does not mean that nothing is pending.
Result<std::optional<std::uint64_t>> store::Outbox::outbox_next_due(std::uint64_t now_ms) {
  const Call call(*this, "reading when the outbox is next due");
  auto soonest = HARBEK_TRY(query_one(
      *conn_, std::string(kHeads) + "SELECT MIN(next_try_at) FROM heads WHERE nth = 1 AND next_try_at > ?1",
      [](const sqlite::Statement& row) { return row.optional_int64(0); }, sqlite::clamp_to_i64(now_ms)));
  // MIN over no heads still gives one row, holding NULL, so the inner optional is the one that
  // tells that nothing waits.
  if (!soonest || !*soonest) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**soonest));
}

// Finds the row whatever its outcome, so a finished one comes back with an empty body;
// outbox_pending_row is the lookup for a copy about to be posted.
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

// The values are written as given, not added to what is stored, so the caller passes the new
// totals. An argument left out is bound as NULL, and coalesce then keeps the column as it was. For
// the same reason no call here can set failing_since back to NULL.
Result<void> store::Outbox::outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at_ms,
                                         std::optional<PeerAnswers> answers,
                                         std::optional<std::uint64_t> failing_since_ms) {
  const Call call(*this, "retrying outbox");
  // The two counts come as a pair: giving answers overwrites both columns, so a caller that
  // changes one must carry the other along.
  const auto busy = answers ? std::optional<std::uint32_t>(answers->busy) : std::nullopt;
  const auto refused = answers ? std::optional<std::uint32_t>(answers->refused) : std::nullopt;
  const auto failing =
      failing_since_ms ? std::optional<std::int64_t>(sqlite::clamp_to_i64(*failing_since_ms)) : std::nullopt;
  return done(execute(*conn_,
                      "UPDATE dm_outbox SET attempts = ?2, next_try_at = ?3, "
                      "busy_answers = coalesce(?4, busy_answers), refused_answers = coalesce(?5, refused_answers), "
                      "failing_since = coalesce(?6, failing_since) WHERE id = ?1",
                      id, attempts, sqlite::clamp_to_i64(next_try_at_ms), busy, refused, failing));
}

// The body goes in the same statement that sets the outcome, so no reader finds a delivered row
// still holding its message. The time written here is what outbox_place_deliveries takes its
// maximum over.
Result<void> store::Outbox::outbox_delivered(std::int64_t id, std::uint64_t at_ms) {
  const Call call(*this, "recording outbox delivery");
  return done(execute(*conn_,
                      "UPDATE dm_outbox SET outcome = 'delivered', delivered_at = ?2, body = NULL WHERE id = ?1", id,
                      at_ms));
}

// The drop time goes into delivered_at too, so that column alone does not prove a delivery;
// readers must also test the outcome, as outbox_place_deliveries does.
Result<void> store::Outbox::outbox_dropped(std::int64_t id, std::uint64_t at_ms) {
  const Call call(*this, "recording outbox drop");
  return done(
      execute(*conn_, "UPDATE dm_outbox SET outcome = 'dropped', delivered_at = ?2, body = NULL WHERE id = ?1", id, at_ms));
}

Result<std::vector<std::array<std::uint8_t, 16>>> store::Outbox::outbox_drop_sender(std::uint32_t sender,
                                                                                    std::uint64_t now_ms) {
  const Call call(*this, "dropping a sender's outbox");
  // The transaction keeps the ids answered and the rows changed the same set.
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // The ids must be read before the update, because afterwards these rows have an outcome and no
  // longer match the query.
  auto dropped = HARBEK_TRY(query_all(
      *conn_, "SELECT msg_id FROM dm_outbox WHERE outcome IS NULL AND sender = ?1 ORDER BY id",
      [](const sqlite::Statement& row) { return row.fixed_bytes<16>(0, named_width("msg_id")); }, sender));
  HARBEK_TRY(execute(*conn_,
                     "UPDATE dm_outbox SET outcome = 'dropped', delivered_at = ?2, body = NULL "
                     "WHERE outcome IS NULL AND sender = ?1",
                     sender, sqlite::clamp_to_i64(now_ms)));
  HARBEK_TRY(tx.commit());
  return dropped;
}

// The cutoff itself is kept: with a cutoff of 5000, a pending row created at 4999 expires and one
// created at 5000 stays.
Result<std::vector<OutboxRow>> store::Outbox::outbox_expire(std::uint64_t cutoff_ms) {
  const Call call(*this, "expiring outbox");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // The rows are read in full first, because the updates below clear the bodies that the caller is
  // to receive.
  auto expired = query_all(*conn_, outbox_select("WHERE outcome IS NULL AND created_at < ?1"), read_outbox,
                           sqlite::clamp_to_i64(cutoff_ms));
  if (!expired) {
    return tl::unexpected(std::move(expired.error()));
  }
  // Updating by the ids just read, rather than by the cutoff again, ends exactly the rows that are
  // answered. An expired row gets no delivered_at.
  for (const OutboxRow& row : *expired) {
    HARBEK_TRY(execute(*conn_, "UPDATE dm_outbox SET outcome = 'expired', body = NULL WHERE id = ?1", row.id));
  }
  HARBEK_TRY(tx.commit());
  return expired;
}

// Counts by the same test as the server-wide limit in enqueue_outbox, so 1000 here means that new
// pairs are refused.
Result<std::uint64_t> store::Outbox::outbox_pending() {
  const Call call(*this, "reading outbox pending");
  return store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL");
}

store::Outbox Store::outbox() { return store::Outbox(*this); }

}  // namespace harbek::server
