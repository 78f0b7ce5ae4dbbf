#include <array>
#include <cstdint>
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

class Outbox : public testing_support::InMemoryStore {
 protected:
  std::int64_t enqueue(std::uint8_t msg, std::uint64_t now, Bytes body = {'{', '}'},
                       std::string_view peer = "far.example:8443") {
    auto id = store_->outbox().enqueue_outbox(key_of(0x71), id_of(msg), peer, body, now);
    EXPECT_TRUE(id) << id.error().report();
    EXPECT_TRUE(id && *id) << "the outbox refused message " << int(msg);
    return id && *id ? **id : -1;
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
  EXPECT_EQ((*gone)[0], (OutboxRow{expired, key_of(0x71), id_of(3), "far.example:8443", Bytes{'x'}, 100, 0}));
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
  std::vector<std::int64_t> ids;
  for (const auto& r : *due) {
    ids.push_back(r.id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b, c})) << "a row queued at now is due at once";
  EXPECT_EQ(store_->outbox().outbox_due(200, 2).value_or(std::vector<OutboxRow>{}).size(), 2u);
  EXPECT_EQ(store_->outbox().outbox_due(99, 10).value_or(std::vector<OutboxRow>(1)).size(), 0u);
}

TEST_F(Outbox, DueRowsComeInTurnAcrossPeersAndNoneForAPeerSkipped) {
  const Bytes body{'{', '}'};
  const std::int64_t a1 = enqueue(1, 100, body, "a.example:1");
  const std::int64_t a2 = enqueue(2, 100, body, "a.example:1");
  const std::int64_t a3 = enqueue(3, 100, body, "a.example:1");
  const std::int64_t b1 = enqueue(4, 100, body, "b.example:1");
  const std::int64_t b2 = enqueue(5, 100, body, "b.example:1");
  // Names a plain comparison of texts would confuse: a prefix, another case, a comma and a letter beyond ASCII.
  const std::int64_t c1 = enqueue(6, 100, body, "a.example:10");
  const std::int64_t d1 = enqueue(7, 100, body, "A.example:1");
  const std::int64_t e1 = enqueue(8, 100, body, std::string("\xc3\xa9,e:1"));
  auto ids = [&](std::uint64_t limit, std::vector<std::string> skip) {
    std::vector<std::int64_t> out;
    for (const auto& row : store_->outbox().outbox_due(200, limit, skip).value_or(std::vector<OutboxRow>{})) {
      out.push_back(row.id);
    }
    return out;
  };
  EXPECT_EQ(ids(100, {}), (std::vector<std::int64_t>{a1, b1, c1, d1, e1, a2, b2, a3}))
      << "every peer's first before any peer's second";
  EXPECT_EQ(ids(3, {}), (std::vector<std::int64_t>{a1, b1, c1}));
  EXPECT_EQ(ids(100, {"a.example:1", std::string("\xc3\xa9,e:1")}), (std::vector<std::int64_t>{b1, c1, d1, b2}));
  EXPECT_EQ(ids(100, {"b.example:1", "a.example:10", "A.example:1", "a.example:1", std::string("\xc3\xa9,e:1")}),
            std::vector<std::int64_t>{});
  EXPECT_EQ(ids(100, {"example", ",", ""}).size(), 8u) << "a name matched part of another";
}

TEST_F(Outbox, AThousandPendingRowsRefuseANewPair) {
  exec(conn(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO dm_outbox (thread, msg_id, peer_server, body) "
               "SELECT zeroblob(32), randomblob(16), 'far.example:8443', X'00' FROM n");
  const std::int64_t existing = std::stoll(one(conn(), "SELECT MIN(id) FROM dm_outbox"));
  exec(conn(), "UPDATE dm_outbox SET thread = X'" + std::string(64, '7') + "', msg_id = X'" + std::string(32, '0') +
                   "' WHERE id = " + std::to_string(existing));

  auto refused = store_->outbox().enqueue_outbox(key_of(0x71), id_of(9), "far.example:8443", Bytes{1}, 100);
  ASSERT_TRUE(refused) << refused.error().report();
  EXPECT_FALSE(*refused) << "1000 pending rows fill the outbox";
  auto known = store_->outbox().enqueue_outbox(key_of(0x77), id_of(0), "far.example:8443", Bytes{1}, 100);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, std::optional<std::int64_t>(existing)) << "a queued pair still answers its id";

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
