/*
 * Drives the queue of message copies bound for peer servers, from queueing through retries to the
 * single outcome that ends a row. The fixture queues through the store's own calls but reads
 * outcomes with SQL from dm_outbox, so the check does not lean on the store's reading code. A NULL
 * outcome means pending, and the pending rows are what the sender, network and server limits
 * count. Tests that need about a thousand rows insert them by SQL, and the cost test compares
 * SQLite's step counts instead of time.
 */
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/outbox.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::id_of;
using testing_support::key_of;
using testing_support::one;
using testing_support::vm_steps;
using Bytes = std::vector<std::uint8_t>;

// Each message in a conversation of its own unless it names one.
struct Copy {
  std::string_view peer = "far.example:8443";
  // Copies left at this default count toward one sender's share of a hundred.
  std::uint32_t sender = 1;
  // When empty, enqueue uses the message number as the conversation key, so two messages share a
  // conversation only if they name the same thread.
  std::optional<std::uint8_t> thread;
  // Empty means no known network, and such a copy counts toward no network's limit.
  std::string_view network;
};

class Outbox : public testing_support::InMemoryStore {
 protected:
  // Queues one copy and answers its row id. The place is "place of " followed by the peer, so a
  // test can tell the two columns apart. Queueing a known pair again answers the id of the row it
  // already has.
  std::int64_t enqueue(std::uint8_t msg, std::uint64_t now, Bytes body = {'{', '}'}, Copy copy = {}) {
    const std::string place = std::string("place of ") + std::string(copy.peer);
    auto queued = store_->outbox().enqueue_outbox(key_of(copy.thread.value_or(msg)), id_of(msg), copy.peer, place,
                                                  copy.sender, copy.network, body, now);
    EXPECT_TRUE(queued) << queued.error().report();
    EXPECT_TRUE(queued && queued->row) << "the outbox refused message " << int(msg);
    // An error or a refusal has already been recorded as a failure above; -1 only lets the test
    // carry on.
    return queued && queued->row ? *queued->row : -1;
  }
  // The pending copies, all or those queued after `after`, by id.
  std::vector<std::int64_t> pending_ids(std::int64_t after = 0) {
    auto pending = store_->outbox().outbox_pending_copies(after);
    EXPECT_TRUE(pending) << pending.error().report();
    std::vector<std::int64_t> out;
    for (const PendingCopy& copy : pending.value_or(std::vector<PendingCopy>{})) {
      out.push_back(copy.id);
    }
    return out;
  }
  // outcome, delivered_at and whether the body is gone, for one row.
  std::string fate(std::int64_t id) {
    // Joins the three values into text such as "delivered|500|1". Without ifnull a NULL in one
    // column would turn the whole concatenation into NULL.
    return one(conn(), "SELECT ifnull(outcome, 'pending') || '|' || ifnull(delivered_at, 'NULL') || '|' || "
                       "(body IS NULL) FROM dm_outbox WHERE id = " + std::to_string(id));
  }
};

TEST_F(Outbox, EveryRowEndsInExactlyOneOutcome) {
  const std::int64_t delivered = enqueue(1, 100);
  const std::int64_t dropped = enqueue(2, 100);
  const std::int64_t expired = enqueue(3, 100, {'x'});
  // Created at 300, exactly the cutoff used below, while the other three were created at 100. It
  // must survive, as expiry takes only rows created before the cutoff.
  const std::int64_t retried = enqueue(4, 300);
  ASSERT_TRUE(store_->outbox().outbox_retry(retried, 1, 900));
  ASSERT_TRUE(store_->outbox().outbox_delivered(delivered, 500));
  ASSERT_TRUE(store_->outbox().outbox_dropped(dropped, 600));

  // From pending, each write leads to its state; the expiry answers the body it removes, once.
  auto gone = store_->outbox().outbox_expire(300);
  ASSERT_TRUE(gone) << gone.error().report();
  ASSERT_EQ(gone->size(), 1u) << "a finished row is not expired; a row created at the cutoff is not either";
  // The answered row still carries its body 'x', although the stored body is removed by the same
  // call. This is the caller's last chance to read it.
  EXPECT_EQ((*gone)[0], (OutboxRow{expired, key_of(3), id_of(3), "far.example:8443", Bytes{'x'}, 100, 0}));
  // The fallback holds one row, so an error cannot pass for an empty answer.
  EXPECT_EQ(store_->outbox().outbox_expire(300).value_or(std::vector<OutboxRow>(1)).size(), 0u);

  struct Case {
    std::int64_t id;
    const char* fate;
  };
  for (const Case& c : {Case{delivered, "delivered|500|1"}, Case{dropped, "dropped|600|1"},
                        Case{expired, "expired|NULL|1"}, Case{retried, "pending|NULL|0"}}) {
    EXPECT_EQ(fate(c.id), c.fate) << "row " << c.id;
  }
  auto row = store_->outbox().outbox_row(retried);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->attempts, 1u);
  auto finished = store_->outbox().outbox_row(delivered);
  ASSERT_TRUE(finished && *finished);
  EXPECT_TRUE((*finished)->body.empty()) << "a row without a body reads with an empty one";
  // Only the retried row is left pending; 99 keeps an error from matching.
  EXPECT_EQ(store_->outbox().outbox_pending().value_or(99), 1u);

  EXPECT_EQ(enqueue(1, 700), delivered) << "a finished pair keeps its row and is never queued again";
  EXPECT_EQ(fate(delivered), "delivered|500|1");
}

TEST_F(Outbox, PendingCopiesComeOldestFirstWithoutTheirBodiesAndThoseQueuedSinceAlone) {
  const std::int64_t a = enqueue(1, 100, Bytes{'{', '}'}, {"far.example:1", 7, std::nullopt, "198.51.100.0/24"});
  const std::int64_t b = enqueue(2, 200);
  // The creation times 100, 200 and 150 do not follow the order of queueing, yet a, b, c is
  // expected below. "Oldest first" therefore means by row id, not by time.
  const std::int64_t c = enqueue(3, 150);
  const std::int64_t later = enqueue(4, 100);
  // Attempts become 2, the next try 201 and the start of failing 180; all three are read back from
  // the fourth pending copy below.
  ASSERT_TRUE(store_->outbox().outbox_retry(later, 2, 201, PeerAnswers{1, 1}, 180));
  const std::int64_t done = enqueue(5, 100);
  ASSERT_TRUE(store_->outbox().outbox_delivered(done, 150));

  auto pending = store_->outbox().outbox_pending_copies();
  ASSERT_TRUE(pending) << pending.error().report();
  ASSERT_EQ(pending->size(), 4u) << "a copy with an outcome is pending";
  // An untried copy has its creation time as its next try, hence 100 twice, then no attempts and
  // no start of failing.
  EXPECT_EQ((*pending)[0], (PendingCopy{a, key_of(1), "far.example:1", "place of far.example:1", 7, "198.51.100.0/24",
                                        100, 100, 0, PeerAnswers{}, std::nullopt}));
  EXPECT_EQ((*pending)[3], (PendingCopy{later, key_of(4), "far.example:8443", "place of far.example:8443", 1, "", 100,
                                        201, 2, PeerAnswers{1, 1}, 180}));
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{a, b, c, later})) << "the copies did not come oldest first";
  EXPECT_EQ(pending_ids(b), (std::vector<std::int64_t>{c, later})) << "not only the copies queued since were read";
  // The bound is exclusive, so passing the last id already seen answers nothing until another copy
  // is queued.
  EXPECT_EQ(pending_ids(later), (std::vector<std::int64_t>{}));

  auto row = store_->outbox().outbox_pending_row(a);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->body, (Bytes{'{', '}'}));
  auto finished = store_->outbox().outbox_pending_row(done);
  // A finished copy is not an error here: the read succeeds and holds no row.
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, std::nullopt) << "a copy with an outcome read as pending";
}

TEST_F(Outbox, EachPlaceOfAPendingCopyAnswersWhenItLastTookOne) {
  const std::int64_t first = enqueue(1, 100, Bytes{1}, {"a.example:1"});
  const std::int64_t second = enqueue(2, 100, Bytes{1}, {"a.example:1"});
  const std::int64_t dropped = enqueue(3, 100, Bytes{1}, {"a.example:1"});
  // Stays pending, which keeps a.example in the answer. Its place took copies at 500 and 700, and
  // the drop at 900 does not count, so 700 is expected. The places of b.example and d.example have
  // deliveries but nothing pending, and that of c.example has a pending copy but no delivery, so
  // those three are left out.
  enqueue(4, 100, Bytes{1}, {"a.example:1"});
  const std::int64_t elsewhere = enqueue(5, 100, Bytes{1}, {"b.example:1"});
  enqueue(6, 100, Bytes{1}, {"c.example:1"});
  const std::int64_t gone = enqueue(7, 100, Bytes{1}, {"d.example:1"});
  ASSERT_TRUE(store_->outbox().outbox_delivered(first, 500));
  ASSERT_TRUE(store_->outbox().outbox_delivered(second, 700));
  ASSERT_TRUE(store_->outbox().outbox_dropped(dropped, 900));
  ASSERT_TRUE(store_->outbox().outbox_delivered(elsewhere, 300));
  // A place none of whose copies is pending any more is not asked after.
  ASSERT_TRUE(store_->outbox().outbox_delivered(gone, 800));
  auto deliveries = store_->outbox().outbox_place_deliveries();
  ASSERT_TRUE(deliveries) << deliveries.error().report();
  EXPECT_EQ(*deliveries, (std::vector<PlaceDelivery>{{"place of a.example:1", 700}}))
      << "a drop counted as taking a copy, an older delivery was answered, or a place that took none was named";
}

TEST_F(Outbox, WhenACopyBeganFailingIsKeptOnceSetAndReadBack) {
  const std::int64_t row = enqueue(1, 100);
  auto failing_since = [&] {
    auto read = store_->outbox().outbox_row(row);
    EXPECT_TRUE(read && *read);
    // A failed read yields 0, which no step expects, so the comparison fails as well.
    return read && *read ? (*read)->failing_since : std::optional<std::uint64_t>(0);
  };
  EXPECT_EQ(failing_since(), std::nullopt) << "a copy never tried has not begun failing";
  struct Step {
    std::optional<std::uint64_t> given;
    std::optional<std::uint64_t> expected;
  };
  // The steps run in order on one row: a retry without a time leaves it unset, one with 500 sets
  // it, and a later one without a time must keep the 500 instead of clearing it.
  for (const Step& step : {Step{std::nullopt, std::nullopt}, Step{500, 500}, Step{std::nullopt, 500}}) {
    ASSERT_TRUE(store_->outbox().outbox_retry(row, 1, 1000, PeerAnswers{}, step.given));
    EXPECT_EQ(failing_since(), step.expected) << "after a retry that gave " << step.given.value_or(0);
  }
}

TEST_F(Outbox, NextDueIsTheSoonestConversationWaitingPastNow) {
  const Bytes body{'{', '}'};
  // With nothing queued there is no next time. The fallback of 1 keeps an error from looking like
  // that.
  EXPECT_EQ(store_->outbox().outbox_next_due(0).value_or(std::optional<std::uint64_t>(1)), std::nullopt);
  // This copy and the next share conversation 0x71, so the lower row id makes this one the head.
  const std::int64_t head = enqueue(1, 100, body, {"far.example:1", 1, 0x71});
  const std::int64_t behind = enqueue(2, 100, body, {"far.example:1", 1, 0x71});
  const std::int64_t other = enqueue(3, 100, body);
  ASSERT_TRUE(store_->outbox().outbox_retry(head, 1, 5000));
  // A copy behind its conversation's head waits for the head, whatever its own time says.
  ASSERT_TRUE(store_->outbox().outbox_retry(behind, 0, 2000));
  ASSERT_TRUE(store_->outbox().outbox_retry(other, 1, 3000));
  // The two heads wait until 5000 and 3000, so 3000 is the soonest. If the copy behind counted by
  // its own time, the answer would be 2000.
  EXPECT_EQ(store_->outbox().outbox_next_due(200).value_or(std::nullopt), std::optional<std::uint64_t>(3000));
  // The comparison is strict: at 3000 the other conversation is due and no longer waiting, which
  // leaves 5000.
  EXPECT_EQ(store_->outbox().outbox_next_due(3000).value_or(std::nullopt), std::optional<std::uint64_t>(5000));
  EXPECT_EQ(store_->outbox().outbox_next_due(5000).value_or(std::optional<std::uint64_t>(1)), std::nullopt)
      << "a copy due by now is not waiting";
}

TEST_F(Outbox, ASenderHoldsAHundredPendingCopiesAtMostAndTheServerAThousand) {
  const Bytes body{1};
  auto queue = [&](std::uint8_t thread, std::uint8_t msg, std::uint32_t sender) {
    auto queued =
        store_->outbox().enqueue_outbox(key_of(thread), id_of(msg), "far.example:1", "p", sender, "", body, 100);
    EXPECT_TRUE(queued) << queued.error().report();
    return queued.value_or(OutboxQueued{});
  };
  for (int i = 0; i < 100; ++i) {
    // Messages 0 to 99 in one conversation are a hundred different pairs, which fills sender 7's
    // share exactly.
    ASSERT_TRUE(queue(0x10, static_cast<std::uint8_t>(i), 7).row) << "copy " << i;
  }
  const OutboxQueued over = queue(0x10, 200, 7);
  EXPECT_EQ(over, (OutboxQueued{std::nullopt, OutboxLimit::sender})) << "one sender filled past its share";
  EXPECT_TRUE(queue(0x20, 1, 8).row) << "another sender was refused while one held its share";
  // Sender 7 is full at this point, so the pair must be recognised before the limit is applied;
  // otherwise repeating a request would look like a refusal.
  EXPECT_TRUE(queue(0x10, 3, 7).row) << "a pair already queued must still answer its row";

  const std::int64_t first = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox WHERE sender = 7"));
  // Delivering one copy brings sender 7 from 100 pending down to 99, and the next copy takes it
  // back to 100.
  ASSERT_TRUE(store_->outbox().outbox_delivered(first, 200));
  EXPECT_TRUE(queue(0x10, 201, 7).row) << "an outcome gives the sender its place back";

  // The whole server's limit holds as well: 1000 pending from many senders refuse every new pair.
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 899) "
               "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender) "
               "SELECT zeroblob(32), randomblob(16), 'far.example:8443', X'00', 100 + i / 50 FROM n");
  // Sender 7 holds 100 and sender 8 holds one, so the 899 inserted rows make 1000. Dividing i by
  // 50 spreads them over senders 100 to 117 with at most 50 each. Sender 9 holds nothing, so the
  // refusal below can only come from the server's limit.
  EXPECT_EQ(store_->outbox().outbox_pending().value_or(0), 1000u);
  EXPECT_EQ(queue(0x30, 1, 9), (OutboxQueued{std::nullopt, OutboxLimit::server}));
}

TEST_F(Outbox, ANetworkHoldsTwoHundredPendingCopiesAtMostWhateverTheNumberOfItsSenders) {
  const Bytes body{1};
  auto queue = [&](std::uint8_t msg, std::uint32_t sender, std::string_view network) {
    auto queued =
        store_->outbox().enqueue_outbox(key_of(0x40), id_of(msg), "far.example:1", "p", sender, network, body, 100);
    EXPECT_TRUE(queued) << queued.error().report();
    return queued.value_or(OutboxQueued{});
  };
  constexpr std::string_view kFlooding = "198.51.100.0/24";
  // Two identities of one network, a hundred copies each.
  for (int i = 0; i < 200; ++i) {
    // Dividing i by 100 gives copies 0 to 99 to sender 10 and 100 to 199 to sender 11. Neither
    // goes past its own share, and together they bring the network to 200.
    ASSERT_TRUE(queue(static_cast<std::uint8_t>(i), 10 + i / 100, kFlooding).row) << "copy " << i;
  }
  // Sender 12 holds nothing yet, so only the network's limit can refuse it.
  EXPECT_EQ(queue(200, 12, kFlooding), (OutboxQueued{std::nullopt, OutboxLimit::network}))
      << "a third identity of the network was let past the network's share";
  // Both the sender's and the network's limits are reached here, and the answer names the
  // sender's.
  EXPECT_EQ(queue(201, 10, kFlooding), (OutboxQueued{std::nullopt, OutboxLimit::sender}))
      << "a sender past its own share is told so first";
  EXPECT_TRUE(queue(202, 12, "203.0.113.0/24").row) << "another network was refused while one held its share";
  EXPECT_TRUE(queue(203, 13, "").row) << "a copy from no known network counts toward none";
  // Message 5 was queued by sender 10. The sender is not part of what identifies a queued copy, so
  // sender 12 gets the existing row even though the network is full.
  EXPECT_TRUE(queue(5, 12, kFlooding).row) << "a pair already queued must still answer its row";

  const std::int64_t first = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox WHERE sender = 11"));
  // Uses a drop where the sender test uses a delivery: either outcome frees a place.
  ASSERT_TRUE(store_->outbox().outbox_dropped(first, 200));
  EXPECT_TRUE(queue(204, 12, kFlooding).row) << "an outcome gives the network its place back";
  // 200 less the dropped copy plus the new one. The refused attempts left no rows behind, and the
  // copies from elsewhere are not counted.
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL AND network = '198.51.100.0/24'"), "200");
}

TEST_F(Outbox, DroppingASendersCopiesEndsOnlyItsPendingOnesAndAnswersTheirIds) {
  const Bytes body{'{', '}'};
  const std::int64_t waiting = enqueue(1, 100, body, {"far.example:1", 7});
  const std::int64_t delivered = enqueue(2, 100, body, {"far.example:1", 7});
  // Bound for another peer and, after the retry below, not due until 5000. Dropping by sender has
  // to reach it all the same.
  const std::int64_t retrying = enqueue(3, 100, body, {"other.example:1", 7});
  const std::int64_t others = enqueue(4, 100, body, {"far.example:1", 8});
  ASSERT_TRUE(store_->outbox().outbox_delivered(delivered, 500));
  ASSERT_TRUE(store_->outbox().outbox_retry(retrying, 2, 5000));

  auto dropped = store_->outbox().outbox_drop_sender(7, 900);
  ASSERT_TRUE(dropped) << dropped.error().report();
  // Messages 1 and 3 in the order they were queued; message 2 already had an outcome and is not
  // answered.
  EXPECT_EQ(*dropped, (std::vector<std::array<std::uint8_t, 16>>{id_of(1), id_of(3)}));
  struct Case {
    std::int64_t id;
    const char* fate;
  };
  for (const Case& c : {Case{waiting, "dropped|900|1"}, Case{delivered, "delivered|500|1"},
                        Case{retrying, "dropped|900|1"}, Case{others, "pending|NULL|0"}}) {
    EXPECT_EQ(fate(c.id), c.fate) << "row " << c.id;
  }
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{others})) << "a dropped copy is still pending";
  EXPECT_EQ(store_->outbox().outbox_drop_sender(7, 950).value_or(std::vector<std::array<std::uint8_t, 16>>(1)).size(),
            0u)
      << "copies already ended were answered again";
}

TEST_F(Outbox, AThousandPendingRowsRefuseANewPair) {
  // Taking i modulo 50 gives 50 senders 20 rows each, well below a sender's share, so only the
  // server's limit can refuse. The random message ids keep the pairs distinct although all share
  // one conversation.
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender) "
               "SELECT zeroblob(32), randomblob(16), 'far.example:8443', X'00', i % 50 FROM n");
  const std::int64_t existing = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox"));
  // Gives the oldest row a known pair: 64 hex digits are 32 bytes of 0x77 and 32 digits are 16
  // zero bytes, the pair that key_of(0x77) and id_of(0) ask for below.
  exec(conn(), "UPDATE dm_outbox SET thread = X'" + std::string(64, '7') + "', msg_id = X'" + std::string(32, '0') +
                   "' WHERE id = " + std::to_string(existing));

  auto refused = store_->outbox().enqueue_outbox(key_of(0x71), id_of(9), "far.example:8443", "p", 1, "", Bytes{1}, 100);
  ASSERT_TRUE(refused) << refused.error().report();
  EXPECT_EQ(*refused, (OutboxQueued{std::nullopt, OutboxLimit::server})) << "1000 pending rows fill the outbox";
  auto known = store_->outbox().enqueue_outbox(key_of(0x77), id_of(0), "far.example:8443", "p", 1, "", Bytes{1}, 100);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->row, std::optional<std::int64_t>(existing)) << "a queued pair still answers its id";

  ASSERT_TRUE(store_->outbox().outbox_dropped(existing, 200));
  // The dropped row keeps its place in the table, so the new copy gets a higher id while the
  // pending count returns to 1000.
  EXPECT_GT(enqueue(9, 300), existing) << "one outcome frees a place";
  EXPECT_EQ(store_->outbox().outbox_pending().value_or(0), 1000u);
}

TEST(OutboxCost, ReadingWhatWasQueuedSinceAndTheCopyChosenCostsTheSameWithAThousandPendingAsWithTen) {
  // How many copies are queued and measured in each round; the table is filled beforehand with the
  // pending count less this number.
  constexpr int kTaken = 10;
  std::map<int, std::uint64_t> steps_per_copy;
  for (const int pending : {kTaken, 1000}) {
    auto opened = Store::in_memory(100);
    ASSERT_TRUE(opened) << opened.error().report();
    Store& store = **opened;
    sqlite::Connection& conn = StoreTestAccess::conn(store);
    // The filter on i leaves no rows for a pending count of 10 and 990 for 1000, so the tenth
    // measured copy brings the table to the stated size.
    exec(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(pending) + ") INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender, "
                   "place) SELECT randomblob(32), randomblob(16), 'far.example:1', X'00', i % 50, 'far.example:1' "
                   "FROM n WHERE i <= " + std::to_string(pending - kTaken));
    auto seen = store.outbox().outbox_pending_copies();
    ASSERT_TRUE(seen) << seen.error().report();
    std::int64_t last = seen->empty() ? 0 : seen->back().id;
    std::uint64_t steps = 0;
    for (int i = 0; i < kTaken; ++i) {
      // Queueing happens before the counter is read, so its cost stays out of the measurement.
      ASSERT_TRUE(store.outbox().enqueue_outbox(key_of(0x40), id_of(static_cast<std::uint8_t>(i)), "far.example:1",
                                                "far.example:1", 7, "", Bytes{1}, 100));
      // What the worker does for each copy it posts: reads what was queued since, reads the copy chosen, and
      // records the attempt.
      const std::uint64_t before = vm_steps(conn);
      auto queued = store.outbox().outbox_pending_copies(last);
      ASSERT_TRUE(queued && queued->size() == 1u);
      // Moving the mark forward is what makes the next read answer exactly one copy; with the old
      // mark it would answer two.
      last = queued->back().id;
      ASSERT_TRUE(store.outbox().outbox_pending_row(last).value_or(std::nullopt));
      // A retry leaves the copy pending, so the table keeps growing toward its full size instead
      // of shrinking during the measurement.
      ASSERT_TRUE(store.outbox().outbox_retry(last, 1, 5000, PeerAnswers{}, 100));
      steps += vm_steps(conn) - before;
    }
    steps_per_copy[pending] = steps / kTaken;
  }
  // Leaves a quarter of slack: if a copy costs 400 steps with ten pending, it may cost up to 500
  // with a thousand. A read that scanned all the pending rows would go far beyond that.
  EXPECT_LE(steps_per_copy[1000], steps_per_copy[kTaken] + steps_per_copy[kTaken] / 4)
      << "SQLite ran " << steps_per_copy[kTaken] << " steps for each copy with " << kTaken << " pending and "
      << steps_per_copy[1000] << " with 1000";
}

TEST_F(Outbox, RowsWithAWrongWidthFailTheRead) {
  // The first row has a message id of one byte and the second a conversation key of one byte, so
  // each of the two width checks has a row to fail on.
  exec(conn(), "INSERT INTO dm_outbox (thread, msg_id, peer_server) VALUES (zeroblob(32), X'01', 'p'), "
               "(X'02', zeroblob(16), 'p')");
  auto short_id = store_->outbox().outbox_row(1);
  ASSERT_FALSE(short_id);
  // The chain runs from the outer context to the cause.
  EXPECT_EQ(short_id.error().chain(), (std::vector<std::string>{"reading outbox row", "msg_id is not 16 bytes"}));
  // Expiry reads the rows it ends in order to answer them, so a malformed one fails the whole call
  // instead of being skipped.
  auto short_thread = store_->outbox().outbox_expire(1);
  ASSERT_FALSE(short_thread);
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL"), "2")
      << "a failed expiry changes nothing";
}

}  // namespace
}  // namespace harbek::server
