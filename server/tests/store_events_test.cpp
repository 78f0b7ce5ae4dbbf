/*
 * Tests the event store against an in-memory database: how long an event stays listed, when its
 * reminder is handed out, and how users' interest is recorded. The fixture writes events through
 * the store and boils a returned list down to its ids, so one comparison covers both content and
 * order. Asking for due reminders also marks the rows it looks at, so the order of those calls
 * matters within a test. Marks that the store's own calls do not return are read back with plain
 * SQL on the same connection.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/events.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::one;

// Times are in milliseconds. kNow lies 100 hours after zero, so subtracting a few hours from it
// cannot wrap the unsigned value.
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kNow = 100 * kHour;

class Events : public testing_support::InMemoryStore {
 protected:
  // Each event gets channel 7 and creator 3, which the record comparison below expects. A failed
  // insert is recorded as a test failure and gives id 0, so the test still runs on.
  std::uint64_t create(std::uint64_t starts_at, const char* title = "raid night") {
    auto e = store_->events().event_create(title, starts_at, 7, 3, 1);
    EXPECT_TRUE(e) << e.error().report();
    return e ? e->id : 0;
  }
  std::vector<std::uint64_t> ids(const Result<std::vector<EventRecord>>& events) {
    EXPECT_TRUE(events) << events.error().report();
    std::vector<std::uint64_t> out;
    // After a failed read the fallback list is empty, so the caller compares against no ids
    // instead of reading an absent value.
    for (const auto& e : events.value_or(std::vector<EventRecord>{})) {
      out.push_back(e.id);
    }
    return out;
  }
};

TEST_F(Events, AnEventIsListedUntilItsTwoHoursAreOver) {
  // Two hours after its start is exactly kNow, and that already counts as over. The next event
  // starts 60'000 ms later and so has one minute left.
  create(kNow - 2 * kHour);  // over
  const std::uint64_t live = create(kNow - 2 * kHour + 60'000);
  const std::uint64_t later = create(kNow + kHour);
  const std::uint64_t same_start = create(kNow + kHour);
  // The last two share a start time and are expected in the order they were created.
  EXPECT_EQ(ids(store_->events().events_upcoming(kNow)), (std::vector<std::uint64_t>{live, later, same_start}));
  auto read = store_->events().event_by_id(live);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (EventRecord{live, "raid night", kNow - 2 * kHour + 60'000, 7, 3}));
  // The fallback becomes a filled optional, so a failed lookup fails this check too. It passes
  // when the lookup succeeds and finds nothing.
  EXPECT_FALSE(store_->events().event_by_id(999).value_or(EventRecord{}));
}

TEST_F(Events, UpcomingStopsAtTwoHundredInStartOrder) {
  // In the fresh table row i gets id i and starts at kNow + 1000 - i, so higher ids start earlier.
  // Of 205 rows the 200 earliest are ids 205 down to 6.
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
               "INSERT INTO events (title, starts_at, channel_id, created_by, created_at) "
               "SELECT 'e', " + std::to_string(kNow) + " + 1000 - i, 7, 3, 0 FROM n");
  auto listed = ids(store_->events().events_upcoming(kNow));
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front(), 205u) << "the earliest start first";
  EXPECT_EQ(listed.back(), 6u);
}

TEST_F(Events, EachReminderGoesOutOnceAndStaleEventsAreMarked) {
  // The four starts surround the window: exactly now is due, 1 ms ahead is not, 1 ms short of two
  // hours ago is still due, and three hours ago is too late.
  const std::uint64_t due = create(kNow);
  const std::uint64_t not_yet = create(kNow + 1);
  const std::uint64_t late = create(kNow - 2 * kHour + 1);
  const std::uint64_t stale = create(kNow - 3 * kHour);
  EXPECT_EQ(ids(store_->events().events_due_reminders(kNow)), (std::vector<std::uint64_t>{late, due}));
  EXPECT_EQ(ids(store_->events().events_due_reminders(kNow)), std::vector<std::uint64_t>{}) << "never twice";
  EXPECT_EQ(one(conn(), "SELECT reminded_at FROM events WHERE id = " + std::to_string(stale)), std::to_string(kNow))
      << "an event whose window passed is marked without a reminder";
  EXPECT_EQ(one(conn(), "SELECT reminded_at FROM events WHERE id = " + std::to_string(not_yet)), "NULL");
  // One millisecond later the remaining event starts exactly at now and becomes due.
  EXPECT_EQ(ids(store_->events().events_due_reminders(kNow + 1)), std::vector<std::uint64_t>{not_yet});
}

TEST_F(Events, EarlyClocksNeverRemindAnEventAtTimeZero) {
  const std::uint64_t at_zero = create(0);
  const std::uint64_t at_one = create(1);
  // Two hours before 1000 would lie below zero. The event at 1 is still reminded, while the one at
  // 0 is marked as handled and not returned.
  EXPECT_EQ(ids(store_->events().events_due_reminders(1000)), std::vector<std::uint64_t>{at_one});
  EXPECT_EQ(one(conn(), "SELECT reminded_at FROM events WHERE id = " + std::to_string(at_zero)), "1000");
}

TEST_F(Events, InterestIsKeptOncePerUser) {
  const std::uint64_t event = create(kNow);
  // Here and below the fallback is the opposite of the expected answer, so a store error cannot
  // pass for a result.
  EXPECT_FALSE(store_->events().event_set_interest(999, 5, true, 10).value_or(true));
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM event_interests"), "0");
  EXPECT_EQ(store_->events().event_interest_count(event).value_or(99), 0u);

  // User 9 is added before user 5, so the expected {5, 9} shows ascending user order and not
  // insertion order.
  for (const std::uint32_t user : {9u, 5u, 5u}) {
    EXPECT_TRUE(store_->events().event_set_interest(event, user, true, 10 + user).value_or(false));
  }
  EXPECT_EQ(one(conn(), "SELECT created_at FROM event_interests WHERE user_id = 5"), "15") << "the first mark stays";
  EXPECT_EQ(store_->events().event_interested_users(event).value_or(std::vector<std::uint32_t>{}),
            (std::vector<std::uint32_t>{5, 9}));
  EXPECT_TRUE(store_->events().event_is_interested(event, 9).value_or(false));
  EXPECT_TRUE(store_->events().event_set_interest(event, 9, false, 20).value_or(false));
  EXPECT_TRUE(store_->events().event_set_interest(event, 7, false, 20).value_or(false))
      << "clearing nothing still answers true";
  EXPECT_FALSE(store_->events().event_is_interested(event, 9).value_or(true));
  EXPECT_EQ(store_->events().event_interest_count(event).value_or(99), 1u);
}

}  // namespace
}  // namespace harbek::server
