/*
 * Stores scheduled events, works out which are live or due a reminder, and tracks who is
 * interested in them. Reads of whole events share one column list and one row reader, so the two
 * must change together. Both time-based queries take their lower bound from live_since, which
 * keeps the listing and the reminders agreed on when an event is over. The reminded_at column is
 * the state carried between reminder calls: once set, the event is not answered again. Methods
 * that read and then write do both in one transaction.
 */
#include <string>

#include "store/statements.h"
#include "store/sqlite.h"
#include "store/events.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;

// EVENT_LIST sends one state per row; this keeps one answer bounded.
constexpr std::int64_t kMaxUpcomingEvents = 200;

// The column order is what event_from_row indexes by, and the trailing space lets callers append
// their WHERE clause directly.
constexpr std::string_view kEventSelect = "SELECT id, title, starts_at, channel_id, created_by FROM events ";

// Reads all five columns first and checks them together; the dereferences at the end are valid
// only because first_error found nothing.
Result<EventRecord> event_from_row(const sqlite::Statement& row) {
  auto id = as_u64(row.int64(0));
  auto title = row.text(1);
  auto starts = as_u64(row.int64(2));
  auto channel = as_u64(row.int64(3));
  auto creator = row.user_id(4);
  if (auto e = first_error(id, title, starts, channel, creator)) {
    return tl::unexpected(std::move(*e));
  }
  return EventRecord{*id, std::move(*title), *starts, *channel, *creator};
}

// The start before which an event is over at `now`.
std::int64_t live_since(std::uint64_t now) {
  // The subtraction is unsigned, so an early `now` must not reach it. With now 10,000,000 the
  // result is 2,800,000; with now 5,000,000 it is 0 instead of a wrapped huge number.
  return sqlite::clamp_to_i64(now > kEventLiveMs ? now - kEventLiveMs : 0);
}

}  // namespace

Result<EventRecord> store::Events::event_create(std::string_view title, std::uint64_t starts_at_ms,
                                                std::uint64_t channel_id, std::uint32_t created_by,
                                                std::uint64_t now_ms) {
  const Call call(*this, "creating event");
  if (auto r = execute(*conn_,
                       "INSERT INTO events (title, starts_at, channel_id, created_by, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       title, sqlite::clamp_to_i64(starts_at_ms), channel_id, created_by, now_ms);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // Built from the arguments and the new rowid without reading the row back. The rowid belongs to
  // the connection's latest insert, so no other insert may come between.
  return EventRecord{static_cast<std::uint64_t>(conn_->last_insert_rowid()), std::string(title), starts_at_ms,
                     channel_id, created_by};
}

Result<std::optional<EventRecord>> store::Events::event_by_id(std::uint64_t id) {
  const Call call(*this, "reading event by id");
  return query_one(*conn_, std::string(kEventSelect) + "WHERE id = ?1", event_from_row, sqlite::clamp_to_i64(id));
}

// Compares with live_since, not with now, so an event already under way is still listed. The id
// breaks ties between equal starts, which keeps the order and the cut at the limit stable.
Result<std::vector<EventRecord>> store::Events::events_upcoming(std::uint64_t now_ms) {
  const Call call(*this, "reading events upcoming");
  return query_all(*conn_, std::string(kEventSelect) + "WHERE starts_at > ?1 ORDER BY starts_at, id LIMIT ?2",
                   event_from_row, live_since(now_ms), kMaxUpcomingEvents);
}

// Started events split at the cutoff. With now 20,000,000 the cutoff is 12,800,000: a start of
// 15,000,000 is answered and marked, one of exactly 12,800,000 is marked silently, and one of
// 20,000,001 waits for a later call.
Result<std::vector<EventRecord>> store::Events::events_due_reminders(std::uint64_t now_ms) {
  const std::int64_t at = sqlite::clamp_to_i64(now_ms);
  const std::int64_t cutoff = live_since(now_ms);
  const Call call(*this, "reading events due reminders");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto due = query_all(*conn_,
                       std::string(kEventSelect) +
                           "WHERE reminded_at IS NULL AND starts_at <= ?1 AND starts_at > ?2 ORDER BY starts_at, id",
                       event_from_row, at, cutoff);
  if (!due) {
    return tl::unexpected(std::move(due.error()));
  }
  for (const EventRecord& event : *due) {
    if (auto r = execute(*conn_, "UPDATE events SET reminded_at = ?1 WHERE id = ?2", at,
                         sqlite::clamp_to_i64(event.id));
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  // Events whose whole window passed while the server was down are marked without a late reminder.
  if (auto r = execute(*conn_, "UPDATE events SET reminded_at = ?1 WHERE reminded_at IS NULL AND starts_at <= ?2", at,
                       cutoff);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  HARBEK_TRY(tx.commit());
  // Handed out after the commit, so a caller does not get events whose marks failed to be stored.
  return due;
}

Result<bool> store::Events::event_set_interest(std::uint64_t event_id, std::uint32_t user_id, bool interested,
                                               std::uint64_t now_ms) {
  const std::int64_t event = sqlite::clamp_to_i64(event_id);
  const Call call(*this, "setting event interest");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  // Checked in the same transaction as the write, so interest is not recorded for an event that is
  // missing.
  auto exists = HARBEK_TRY(store_sql::exists(query_one(
      *conn_, "SELECT 1 FROM events WHERE id = ?1", [](const sqlite::Statement& row) { return row.int64(0); }, event)));
  if (!exists) {
    return false;
  }
  // Both branches can be repeated without harm: a second INSERT keeps the first created_at, and
  // deleting an absent row changes nothing. The answer is true in those cases too, because it
  // reports that the event exists, not that something changed.
  HARBEK_TRY(interested
                 ? execute(*conn_,
                           "INSERT INTO event_interests (event_id, user_id, created_at) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT (event_id, user_id) DO NOTHING",
                           event, user_id, now_ms)
                 : execute(*conn_, "DELETE FROM event_interests WHERE event_id = ?1 AND user_id = ?2", event, user_id));
  HARBEK_TRY(tx.commit());
  return true;
}

// The selected value is irrelevant; what counts is whether a row came back. An unknown event
// therefore answers false, just like a user who is not interested.
Result<bool> store::Events::event_is_interested(std::uint64_t event_id, std::uint32_t user_id) {
  const Call call(*this, "reading event interest");
  return store_sql::exists(query_one(
      *conn_, "SELECT 1 FROM event_interests WHERE event_id = ?1 AND user_id = ?2",
      [](const sqlite::Statement& row) { return row.int64(0); }, sqlite::clamp_to_i64(event_id), user_id));
}

// Does not check the event itself: an id without interest rows answers 0.
Result<std::uint64_t> store::Events::event_interest_count(std::uint64_t event_id) {
  const Call call(*this, "reading event interest count");
  return store_sql::count(*conn_, "SELECT COUNT(*) FROM event_interests WHERE event_id = ?1",
                            sqlite::clamp_to_i64(event_id));
}

Result<std::vector<std::uint32_t>> store::Events::event_interested_users(std::uint64_t event_id) {
  const Call call(*this, "reading event interested users");
  return query_all(
      *conn_, "SELECT user_id FROM event_interests WHERE event_id = ?1 ORDER BY user_id ASC",
      [](const sqlite::Statement& row) { return row.user_id(0); }, sqlite::clamp_to_i64(event_id));
}

// Events has a private constructor with Store as its friend, so callers obtain the family here.
store::Events Store::events() { return store::Events(*this); }

}  // namespace harbek::server
