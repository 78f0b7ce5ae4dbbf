#include <array>
#include <cstdint>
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
using Bytes = std::vector<std::uint8_t>;

// Each message in a conversation of its own unless it names one.
struct Copy {
  std::string_view peer = "far.example:8443";
  std::uint32_t sender = 1;
  std::optional<std::uint8_t> thread;
  std::string_view network;
};

class Outbox : public testing_support::InMemoryStore {
 protected:
  std::int64_t enqueue(std::uint8_t msg, std::uint64_t now, Bytes body = {'{', '}'}, Copy copy = {}) {
    const std::string place = std::string("place of ") + std::string(copy.peer);
    auto queued = store_->outbox().enqueue_outbox(key_of(copy.thread.value_or(msg)), id_of(msg), copy.peer, place,
                                                  copy.sender, copy.network, body, now);
    EXPECT_TRUE(queued) << queued.error().report();
    EXPECT_TRUE(queued && queued->row) << "the outbox refused message " << int(msg);
    return queued && queued->row ? *queued->row : -1;
  }
  std::vector<std::int64_t> due_ids(std::uint64_t now, std::uint64_t limit = 100,
                                    std::vector<std::string> skip_places = {},
                                    std::vector<std::string> skip_senders = {},
                                    std::vector<std::string> served = {}) {
    auto due = store_->outbox().outbox_due(now, limit, skip_places, skip_senders, served);
    EXPECT_TRUE(due) << due.error().report();
    std::vector<std::int64_t> out;
    for (const DueCopy& copy : due.value_or(std::vector<DueCopy>{})) {
      out.push_back(copy.row.id);
    }
    return out;
  }
  // outcome, delivered_at and whether the body is gone, for one row.
  std::string fate(std::int64_t id) {
    return one(conn(), "SELECT ifnull(outcome, 'pending') || '|' || ifnull(delivered_at, 'NULL') || '|' || "
                       "(body IS NULL) FROM dm_outbox WHERE id = " + std::to_string(id));
  }
};

TEST_F(Outbox, EveryRowEndsInExactlyOneOutcome) {
  const std::int64_t delivered = enqueue(1, 100);
  const std::int64_t dropped = enqueue(2, 100);
  const std::int64_t expired = enqueue(3, 100, {'x'});
  const std::int64_t retried = enqueue(4, 300);
  ASSERT_TRUE(store_->outbox().outbox_retry(retried, 1, 900));
  ASSERT_TRUE(store_->outbox().outbox_delivered(delivered, 500));
  ASSERT_TRUE(store_->outbox().outbox_dropped(dropped, 600));

  // From pending, each write leads to its state; the expiry answers the body it removes, once.
  auto gone = store_->outbox().outbox_expire(300);
  ASSERT_TRUE(gone) << gone.error().report();
  ASSERT_EQ(gone->size(), 1u) << "a finished row is not expired; a row created at the cutoff is not either";
  EXPECT_EQ((*gone)[0], (OutboxRow{expired, key_of(3), id_of(3), "far.example:8443", Bytes{'x'}, 100, 0}));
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
  EXPECT_EQ(store_->outbox().outbox_pending().value_or(99), 1u);

  EXPECT_EQ(enqueue(1, 700), delivered) << "a finished pair keeps its row and is never queued again";
  EXPECT_EQ(fate(delivered), "delivered|500|1");
}

TEST_F(Outbox, DueRowsComeInIdOrderUpToTheLimit) {
  const std::int64_t a = enqueue(1, 100);
  const std::int64_t b = enqueue(2, 200);
  const std::int64_t c = enqueue(3, 150);
  const std::int64_t later = enqueue(4, 100);
  ASSERT_TRUE(store_->outbox().outbox_retry(later, 2, 201));
  const std::int64_t done = enqueue(5, 100);
  ASSERT_TRUE(store_->outbox().outbox_delivered(done, 150));

  auto due = store_->outbox().outbox_due(200, 10);
  ASSERT_TRUE(due) << due.error().report();
  ASSERT_EQ(due->size(), 3u);
  EXPECT_EQ((*due)[0], (DueCopy{OutboxRow{a, key_of(1), id_of(1), "far.example:8443", Bytes{'{', '}'}, 100, 0}, 1,
                                "place of far.example:8443"}));
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{a, b, c})) << "a row queued at now is due at once";
  EXPECT_EQ(due_ids(200, 2).size(), 2u);
  EXPECT_EQ(due_ids(99).size(), 0u);
}

TEST_F(Outbox, ACopyWaitingForItsRetryHoldsBackTheRestOfItsConversation) {
  const Bytes body{'{', '}'};
  const Copy talk{"far.example:1", 1, 0x71};
  const std::int64_t first = enqueue(1, 100, body, talk);
  const std::int64_t second = enqueue(2, 100, body, talk);
  const std::int64_t third = enqueue(3, 100, body, talk);
  // The same thread to another server, and another thread to the same server, are other conversations.
  const std::int64_t elsewhere = enqueue(4, 100, body, {"other.example:1", 1, 0x71});
  const std::int64_t other_talk = enqueue(5, 100, body, {"far.example:1", 2, 0x72});
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{first, other_talk, elsewhere}))
      << "only the oldest copy of each conversation is due";

  ASSERT_TRUE(store_->outbox().outbox_retry(first, 1, 1000));
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{elsewhere, other_talk}))
      << "a copy waiting for its retry was overtaken by a later one of its conversation";
  EXPECT_EQ(store_->outbox().outbox_next_due(200).value_or(std::nullopt), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(due_ids(1000), (std::vector<std::int64_t>{first, other_talk, elsewhere}));

  ASSERT_TRUE(store_->outbox().outbox_delivered(first, 300));
  EXPECT_EQ(due_ids(300), (std::vector<std::int64_t>{second, other_talk, elsewhere}));
  ASSERT_TRUE(store_->outbox().outbox_dropped(second, 300));
  EXPECT_EQ(due_ids(300), (std::vector<std::int64_t>{third, other_talk, elsewhere}));
}

TEST_F(Outbox, ACopyThePeerRefusedTwiceHoldsBackNothingAndIsDueOnItsOwnRetries) {
  const Bytes body{'{', '}'};
  const Copy talk{"far.example:1", 1, 0x71};
  const std::int64_t first = enqueue(1, 100, body, talk);
  const std::int64_t second = enqueue(2, 100, body, talk);
  const std::int64_t third = enqueue(3, 100, body, talk);
  // A conversation whose head had many 429s and one other refusal: the 429s are no refusals.
  const Copy busy_talk{"far.example:1", 1, 0x72};
  const std::int64_t busy_head = enqueue(4, 100, body, busy_talk);
  enqueue(5, 100, body, busy_talk);
  ASSERT_TRUE(store_->outbox().outbox_retry(busy_head, 7, 1000, PeerAnswers{6, 1}));

  ASSERT_TRUE(store_->outbox().outbox_retry(first, 1, 1000, PeerAnswers{0, 1}));
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{})) << "a copy refused once was overtaken";
  ASSERT_TRUE(store_->outbox().outbox_retry(first, 2, 1000, PeerAnswers{0, 2}));
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{second}))
      << "a copy refused twice still holds back the rest of its conversation";
  EXPECT_EQ(store_->outbox().outbox_next_due(200).value_or(std::nullopt), std::optional<std::uint64_t>(1000))
      << "the copy that stood aside is not due again on its own retry";
  EXPECT_EQ(due_ids(1000), (std::vector<std::int64_t>{first, second, busy_head}));

  ASSERT_TRUE(store_->outbox().outbox_delivered(second, 300));
  EXPECT_EQ(due_ids(300), (std::vector<std::int64_t>{third})) << "the rest of the conversation lost its order";
  // A retry that names no answers keeps those counted; the row reads them back.
  ASSERT_TRUE(store_->outbox().outbox_retry(first, 3, 2000));
  auto row = store_->outbox().outbox_row(first);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->attempts, 3u);
  EXPECT_EQ((*row)->answers, (PeerAnswers{0, 2}));
  EXPECT_EQ(due_ids(1000), (std::vector<std::int64_t>{third, busy_head}))
      << "a copy refused once, whatever its 429s, stood aside";
}

TEST_F(Outbox, WhenACopyBeganFailingIsKeptOnceSetAndReadBack) {
  const std::int64_t row = enqueue(1, 100);
  auto failing_since = [&] {
    auto read = store_->outbox().outbox_row(row);
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->failing_since : std::optional<std::uint64_t>(0);
  };
  EXPECT_EQ(failing_since(), std::nullopt) << "a copy never tried has not begun failing";
  struct Step {
    std::optional<std::uint64_t> given;
    std::optional<std::uint64_t> expected;
  };
  for (const Step& step : {Step{std::nullopt, std::nullopt}, Step{500, 500}, Step{std::nullopt, 500}}) {
    ASSERT_TRUE(store_->outbox().outbox_retry(row, 1, 1000, PeerAnswers{}, step.given));
    EXPECT_EQ(failing_since(), step.expected) << "after a retry that gave " << step.given.value_or(0);
  }
}

TEST_F(Outbox, NextDueIsTheSoonestConversationWaitingPastNow) {
  const Bytes body{'{', '}'};
  EXPECT_EQ(store_->outbox().outbox_next_due(0).value_or(std::optional<std::uint64_t>(1)), std::nullopt);
  const std::int64_t head = enqueue(1, 100, body, {"far.example:1", 1, 0x71});
  const std::int64_t behind = enqueue(2, 100, body, {"far.example:1", 1, 0x71});
  const std::int64_t other = enqueue(3, 100, body);
  ASSERT_TRUE(store_->outbox().outbox_retry(head, 1, 5000));
  // A copy behind its conversation's head waits for the head, whatever its own time says.
  ASSERT_TRUE(store_->outbox().outbox_retry(behind, 0, 2000));
  ASSERT_TRUE(store_->outbox().outbox_retry(other, 1, 3000));
  EXPECT_EQ(store_->outbox().outbox_next_due(200).value_or(std::nullopt), std::optional<std::uint64_t>(3000));
  EXPECT_EQ(store_->outbox().outbox_next_due(3000).value_or(std::nullopt), std::optional<std::uint64_t>(5000));
  EXPECT_EQ(store_->outbox().outbox_next_due(5000).value_or(std::optional<std::uint64_t>(1)), std::nullopt)
      << "a copy due by now is not waiting";
}

TEST_F(Outbox, DueRowsComeInTurnAcrossSendersThenPlacesAndNoneForWhatIsSkipped) {
  const Bytes body{'{', '}'};
  // Sender 1 names three places; sender 2 two; sender 3 one, which sender 1 names too.
  const std::int64_t s1a = enqueue(1, 100, body, {"a.example:1", 1});
  const std::int64_t s1a2 = enqueue(2, 100, body, {"a.example:1", 1});
  const std::int64_t s1b = enqueue(3, 100, body, {"b.example:1", 1});
  const std::int64_t s1c = enqueue(4, 100, body, {"c.example:1", 1});
  const std::int64_t s2a = enqueue(5, 100, body, {"a.example:1", 2});
  const std::int64_t s2d = enqueue(6, 100, body, {"d.example:1", 2});
  const std::int64_t s3c = enqueue(7, 100, body, {"c.example:1", 3});
  EXPECT_EQ(due_ids(200), (std::vector<std::int64_t>{s1a, s2a, s3c, s1b, s2d, s1c, s1a2}))
      << "every sender's first before any sender's second, each sender's places in turn";
  EXPECT_EQ(due_ids(200, 3), (std::vector<std::int64_t>{s1a, s2a, s3c}));
  EXPECT_EQ(due_ids(200, 100, {"place of a.example:1"}), (std::vector<std::int64_t>{s1b, s2d, s3c, s1c}));
  EXPECT_EQ(due_ids(200, 100, {}, {"1", "3"}), (std::vector<std::int64_t>{s2a, s2d}));
  // Names a plain comparison of texts would confuse: a prefix, another number, part of a place.
  EXPECT_EQ(due_ids(200, 100, {"place of a.example:10", "a.example:1", ","}, {"11", "", "0"}).size(), 7u);
}

TEST_F(Outbox, InEachRoundTheSendersServedLeastRecentlyComeFirstAndThoseNeverServedBeforeThem) {
  const Bytes body{'{', '}'};
  // Senders 1, 2 and 11 queued two copies each, then sender 5 one; every copy for a place of its own.
  const std::int64_t s1a = enqueue(1, 100, body, {"a.example:1", 1});
  const std::int64_t s1b = enqueue(2, 100, body, {"b.example:1", 1});
  const std::int64_t s2a = enqueue(3, 100, body, {"c.example:1", 2});
  const std::int64_t s2b = enqueue(4, 100, body, {"d.example:1", 2});
  const std::int64_t s11a = enqueue(5, 100, body, {"e.example:1", 11});
  const std::int64_t s11b = enqueue(6, 100, body, {"f.example:1", 11});
  const std::int64_t s5 = enqueue(7, 100, body, {"g.example:1", 5});
  EXPECT_EQ(due_ids(200, 100, {}, {}, {"1", "11", "2"}), (std::vector<std::int64_t>{s5, s1a, s11a, s2a, s1b, s11b, s2b}))
      << "a sender never served did not come first, or the others not in the order they were last served";
  EXPECT_EQ(due_ids(200, 100, {}, {}, {"2", "1"}), (std::vector<std::int64_t>{s11a, s5, s2a, s1a, s11b, s2b, s1b}))
      << "the senders not served did not come first, oldest copy first";
  EXPECT_EQ(due_ids(200, 2, {}, {"5"}, {"11", "2", "1"}), (std::vector<std::int64_t>{s11a, s2a}))
      << "a sender skipped was taken, or the take did not stop at its limit";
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
    ASSERT_TRUE(queue(0x10, static_cast<std::uint8_t>(i), 7).row) << "copy " << i;
  }
  const OutboxQueued over = queue(0x10, 200, 7);
  EXPECT_EQ(over, (OutboxQueued{std::nullopt, OutboxLimit::sender})) << "one sender filled past its share";
  EXPECT_TRUE(queue(0x20, 1, 8).row) << "another sender was refused while one held its share";
  EXPECT_TRUE(queue(0x10, 3, 7).row) << "a pair already queued must still answer its row";

  const std::int64_t first = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox WHERE sender = 7"));
  ASSERT_TRUE(store_->outbox().outbox_delivered(first, 200));
  EXPECT_TRUE(queue(0x10, 201, 7).row) << "an outcome gives the sender its place back";

  // The whole server's limit holds as well: 1000 pending from many senders refuse every new pair.
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 899) "
               "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender) "
               "SELECT zeroblob(32), randomblob(16), 'far.example:8443', X'00', 100 + i / 50 FROM n");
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
    ASSERT_TRUE(queue(static_cast<std::uint8_t>(i), 10 + i / 100, kFlooding).row) << "copy " << i;
  }
  EXPECT_EQ(queue(200, 12, kFlooding), (OutboxQueued{std::nullopt, OutboxLimit::network}))
      << "a third identity of the network was let past the network's share";
  EXPECT_EQ(queue(201, 10, kFlooding), (OutboxQueued{std::nullopt, OutboxLimit::sender}))
      << "a sender past its own share is told so first";
  EXPECT_TRUE(queue(202, 12, "203.0.113.0/24").row) << "another network was refused while one held its share";
  EXPECT_TRUE(queue(203, 13, "").row) << "a copy from no known network counts toward none";
  EXPECT_TRUE(queue(5, 12, kFlooding).row) << "a pair already queued must still answer its row";

  const std::int64_t first = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox WHERE sender = 11"));
  ASSERT_TRUE(store_->outbox().outbox_dropped(first, 200));
  EXPECT_TRUE(queue(204, 12, kFlooding).row) << "an outcome gives the network its place back";
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL AND network = '198.51.100.0/24'"), "200");
}

TEST_F(Outbox, DroppingASendersCopiesEndsOnlyItsPendingOnesAndAnswersTheirIds) {
  const Bytes body{'{', '}'};
  const std::int64_t waiting = enqueue(1, 100, body, {"far.example:1", 7});
  const std::int64_t delivered = enqueue(2, 100, body, {"far.example:1", 7});
  const std::int64_t retrying = enqueue(3, 100, body, {"other.example:1", 7});
  const std::int64_t others = enqueue(4, 100, body, {"far.example:1", 8});
  ASSERT_TRUE(store_->outbox().outbox_delivered(delivered, 500));
  ASSERT_TRUE(store_->outbox().outbox_retry(retrying, 2, 5000));

  auto dropped = store_->outbox().outbox_drop_sender(7, 900);
  ASSERT_TRUE(dropped) << dropped.error().report();
  EXPECT_EQ(*dropped, (std::vector<std::array<std::uint8_t, 16>>{id_of(1), id_of(3)}));
  struct Case {
    std::int64_t id;
    const char* fate;
  };
  for (const Case& c : {Case{waiting, "dropped|900|1"}, Case{delivered, "delivered|500|1"},
                        Case{retrying, "dropped|900|1"}, Case{others, "pending|NULL|0"}}) {
    EXPECT_EQ(fate(c.id), c.fate) << "row " << c.id;
  }
  EXPECT_EQ(due_ids(10000), (std::vector<std::int64_t>{others})) << "a dropped copy is still due";
  EXPECT_EQ(store_->outbox().outbox_drop_sender(7, 950).value_or(std::vector<std::array<std::uint8_t, 16>>(1)).size(),
            0u)
      << "copies already ended were answered again";
}

TEST_F(Outbox, AThousandPendingRowsRefuseANewPair) {
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender) "
               "SELECT zeroblob(32), randomblob(16), 'far.example:8443', X'00', i % 50 FROM n");
  const std::int64_t existing = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox"));
  exec(conn(), "UPDATE dm_outbox SET thread = X'" + std::string(64, '7') + "', msg_id = X'" + std::string(32, '0') +
                   "' WHERE id = " + std::to_string(existing));

  auto refused = store_->outbox().enqueue_outbox(key_of(0x71), id_of(9), "far.example:8443", "p", 1, "", Bytes{1}, 100);
  ASSERT_TRUE(refused) << refused.error().report();
  EXPECT_EQ(*refused, (OutboxQueued{std::nullopt, OutboxLimit::server})) << "1000 pending rows fill the outbox";
  auto known = store_->outbox().enqueue_outbox(key_of(0x77), id_of(0), "far.example:8443", "p", 1, "", Bytes{1}, 100);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->row, std::optional<std::int64_t>(existing)) << "a queued pair still answers its id";

  ASSERT_TRUE(store_->outbox().outbox_dropped(existing, 200));
  EXPECT_GT(enqueue(9, 300), existing) << "one outcome frees a place";
  EXPECT_EQ(store_->outbox().outbox_pending().value_or(0), 1000u);
}

TEST_F(Outbox, RowsWithAWrongWidthFailTheRead) {
  exec(conn(), "INSERT INTO dm_outbox (thread, msg_id, peer_server) VALUES (zeroblob(32), X'01', 'p'), "
               "(X'02', zeroblob(16), 'p')");
  auto short_id = store_->outbox().outbox_row(1);
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().chain(), (std::vector<std::string>{"reading outbox row", "msg_id is not 16 bytes"}));
  auto short_thread = store_->outbox().outbox_expire(1);
  ASSERT_FALSE(short_thread);
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM dm_outbox WHERE outcome IS NULL"), "2")
      << "a failed expiry changes nothing";
}

}  // namespace
}  // namespace harbek::server
