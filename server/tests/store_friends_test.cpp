/*
 * Tests friend rows, the deliveries queued for friends, and the pruning of both, on an in-memory
 * store. A friendship is two rows, one for each owner and peer, so the tests read both directions
 * to see which side a call changes. A request writes the asker's row, accepting completes the
 * pair, and blocking keeps the blocker's row while dropping the other. Deliveries follow a take
 * and confirm cycle: taking leaves them stored, and confirming removes them.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "store/friends.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::insert_dm;
using testing_support::key_of;
using testing_support::one;
using Bytes = std::vector<std::uint8_t>;

// The keys ascend from kA to kC, which the check on the order of friend_owners_of depends on.
const auto kA = key_of(0xa1);
const auto kB = key_of(0xb2);
const auto kC = key_of(0xc3);

class Friends : public testing_support::InMemoryStore {
 protected:
  // Fails the test if the pair has no row, then returns a default row so that later comparisons do
  // not dereference an empty optional.
  FriendRow row(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer) {
    auto r = store_->friends().friend_row(owner, peer);
    EXPECT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r && *r) << "no row for the pair";
    return r && *r ? **r : FriendRow{};
  }
  // Absence is a normal answer here, but a failed read is recorded as a test failure before it
  // also returns false.
  bool has_row(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer) {
    auto r = store_->friends().friend_row(owner, peer);
    EXPECT_TRUE(r) << r.error().report();
    return r && r->has_value();
  }
};

TEST_F(Friends, RequestKeepsItsFirstTimeAndTakesTheLatestNote) {
  // The peer's own row about the asker does not stop the request.
  ASSERT_TRUE(store_->friends().block_friend(kB, kA, std::nullopt, 50));
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, Bytes{1, 2}, 100));
  FriendRow first = row(kA, kB);
  // The 0 after created_at is the time that accepting or blocking fills in later. It stays 0 while
  // the request is pending.
  EXPECT_EQ(first, (FriendRow{kA, kB, FriendRow::kPending, Bytes{1, 2}, 100, 0, std::nullopt, ""}));

  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, Bytes{3}, 200));
  EXPECT_EQ(row(kA, kB).note, Bytes{3});
  EXPECT_EQ(row(kA, kB).created_at, 100u) << "a repeated request keeps the first request's time";
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 300));
  EXPECT_EQ(row(kA, kB).note, std::nullopt) << "a request without a note clears the stored one";
}

TEST_F(Friends, AcceptingWritesBothSidesAndARepeatedRequestChangesNothing) {
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, Bytes{9}, 100));
  // The asker comes first, as in the request. The accepting side had no row yet, so its new row
  // takes 500 for both times and has no note, while the asker's row keeps 100 and its note.
  ASSERT_TRUE(store_->friends().accept_friend(kA, kB, 500));
  EXPECT_EQ(row(kA, kB), (FriendRow{kA, kB, FriendRow::kAccepted, Bytes{9}, 100, 500, std::nullopt, ""}));
  EXPECT_EQ(row(kB, kA), (FriendRow{kB, kA, FriendRow::kAccepted, std::nullopt, 500, 500, std::nullopt, ""}));

  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, Bytes{7}, 600));
  EXPECT_EQ(row(kA, kB).state, FriendRow::kAccepted);
  EXPECT_EQ(row(kA, kB).note, Bytes{9}) << "an accepted row keeps its note";

  auto owners = store_->friends().friend_owners_of(kA);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::vector<std::array<std::uint8_t, 32>>{kB}));
  // Here kA is the one who was asked. It is listed as a friend all the same, since accepting
  // writes both directions.
  ASSERT_TRUE(store_->friends().put_friend_request(kC, kA, std::nullopt, 650));
  ASSERT_TRUE(store_->friends().accept_friend(kC, kA, 700));
  owners = store_->friends().friend_owners_of(kA);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::vector<std::array<std::uint8_t, 32>>{kB, kC})) << "ascending keys";
  EXPECT_EQ(store_->friends().count_accepted_friends(kA).value_or(99), 2u);
}

TEST_F(Friends, BlockingDropsThePeersSideAndTheirOneToOneMessage) {
  // Channels 40 and 41 both join users 1 and 2, and 40 is the older by its time of 10 against 20.
  // Channel 42 is older still at 5, but its third member keeps it out of the choice.
  insert_dm(conn(), 40, 10, {1, 2});
  insert_dm(conn(), 41, 20, {1, 2});
  insert_dm(conn(), 42, 5, {1, 2, 3});
  exec(conn(), "INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) "
               "VALUES (40, 1, X'01', 1, X'', X'', 0, 0)");
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 100));
  ASSERT_TRUE(store_->friends().accept_friend(kA, kB, 200));

  // The pair holds the user ids of the two keys, which is how the block finds their direct
  // message.
  ASSERT_TRUE(store_->friends().block_friend(kA, kB, std::pair<std::uint32_t, std::uint32_t>{1, 2}, 300));
  // Blocking rewrites the existing row: the first time of 100 stays and the second moves from 200
  // to 300.
  EXPECT_EQ(row(kA, kB), (FriendRow{kA, kB, FriendRow::kBlocked, std::nullopt, 100, 300, std::nullopt, ""}));
  EXPECT_FALSE(has_row(kB, kA));
  EXPECT_EQ(one(conn(), "SELECT group_concat(id) FROM (SELECT id FROM channels ORDER BY id)"), "41,42")
      << "only the pair's oldest two-member message goes";
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM dm_member WHERE channel_id = 40"), "0");

  // A pending request from the peer goes too.
  ASSERT_TRUE(store_->friends().put_friend_request(kC, kA, std::nullopt, 400));
  // Without user ids there is no direct message to look for. kA had no row about kC, so the block
  // creates one dated 500.
  ASSERT_TRUE(store_->friends().block_friend(kA, kC, std::nullopt, 500));
  EXPECT_FALSE(has_row(kC, kA));
  EXPECT_EQ(row(kA, kC).created_at, 500u);
}

TEST_F(Friends, UnblockAndRemoveAnswerWhatTheyDeleted) {
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 100));
  // Unblocking deletes a row only in the blocked state, so a pending request cannot be withdrawn
  // this way.
  EXPECT_FALSE(store_->friends().unblock_friend(kA, kB).value_or(true)) << "a pending row is not unblocked";
  ASSERT_TRUE(store_->friends().block_friend(kA, kB, std::nullopt, 200));
  EXPECT_TRUE(store_->friends().unblock_friend(kA, kB).value_or(false));
  EXPECT_FALSE(has_row(kA, kB));

  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 300));
  // The answer counts deleted rows. A pending request has one row, found even with the keys
  // swapped, and an accepted pair has two.
  EXPECT_EQ(store_->friends().delete_friend_both(kB, kA).value_or(99), 1u);
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 350));
  ASSERT_TRUE(store_->friends().accept_friend(kA, kB, 400));
  EXPECT_EQ(store_->friends().delete_friend_both(kA, kB).value_or(99), 2u);
  EXPECT_FALSE(store_->friends().delete_friend_row(kA, kB).value_or(true));
}

TEST_F(Friends, RowsReadAbsentPeerBoxAndEmptyHomeAndRefuseShortKeys) {
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 100));
  ASSERT_TRUE(store_->friends().set_friend_home(kA, kB, "hub.example:8443"));
  EXPECT_EQ(row(kA, kB).home, "hub.example:8443");
  EXPECT_EQ(row(kA, kB).peer_box, std::nullopt);

  // Written with SQL to get a peer key of 2 bytes. The 64 hex digits are 32 bytes of 0xcc, the
  // owner that key_of(0xcc) asks for below.
  exec(conn(), "INSERT INTO friend (owner_fp, peer_fp, state) VALUES (X'" + std::string(64, 'C') + "', X'0102', 1)");
  auto listed = store_->friends().list_friends(key_of(0xcc));
  ASSERT_FALSE(listed);
  // The report puts the store's context first and the width error beneath it as the cause.
  EXPECT_EQ(listed.error().report(), "Error: listing friends\n\nCaused by:\n    expected 32 bytes, got 2");
}

TEST_F(Friends, DeliveriesStayQueuedUntilConfirmed) {
  // The recipient comes first, then the sender. The last two numbers are the creation and expiry
  // times.
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kB, kA, Bytes{1}, 100, 1000));
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kB, kC, Bytes{2}, 110, 500));  // expires exactly at now
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kB, kC, Bytes{3}, 120, 2000));
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kC, kA, Bytes{4}, 130, 2000));

  // At 500 the delivery expiring at 500 is deleted and the two live ones for kB are returned
  // without being removed. With kC's delivery that leaves three rows.
  auto taken = store_->friends().take_friend_deliveries(kB, 500);
  ASSERT_TRUE(taken) << taken.error().report();
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].from_fp, kA);
  EXPECT_EQ((*taken)[0].payload, Bytes{1});
  EXPECT_EQ((*taken)[0].created_at, 100u);
  EXPECT_EQ((*taken)[1].payload, Bytes{3}) << "queue order, the one expiring at now skipped";
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM friend_delivery"), "3") << "only the expired one is dropped";

  // The session took only the first; the other is offered again at the next connect.
  const std::int64_t sent[] = {(*taken)[0].id, 99999};
  // An id that matches no row, like 99999, is skipped without an error and not counted.
  EXPECT_EQ(store_->friends().confirm_friend_deliveries(kB, sent).value_or(99), 1u);
  // These are the ids of all four deliveries queued above. None is addressed to kA, so confirming
  // them as kA removes nothing.
  const std::int64_t foreign[] = {1, 2, 3, 4};
  EXPECT_EQ(store_->friends().confirm_friend_deliveries(kA, foreign).value_or(99), 0u)
      << "another recipient's ids are kept";
  auto again = store_->friends().take_friend_deliveries(kB, 600);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].payload, Bytes{3});
}

TEST_F(Friends, PruneDropsStaleRequestsAndExpiredDeliveries) {
  // Times here are in milliseconds, while the age given to prune_friends is in seconds.
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kB, std::nullopt, 1'000));
  ASSERT_TRUE(store_->friends().put_friend_request(kA, kC, std::nullopt, 5'000));
  ASSERT_TRUE(store_->friends().put_friend_request(kC, kB, std::nullopt, 10));
  ASSERT_TRUE(store_->friends().accept_friend(kC, kB, 20));
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kB, kA, Bytes{1}, 0, 5'000));
  ASSERT_TRUE(store_->friends().queue_friend_delivery(kB, kA, Bytes{2}, 0, 5'001));

  // An age this large must not overflow when turned into milliseconds, or wrap when taken from
  // now, since either could yield a cutoff that deletes fresh requests. The 1 counted is the
  // delivery expiring at 5'000; the one at 5'001 stays.
  EXPECT_EQ(store_->friends().prune_friends(5'000, std::numeric_limits<std::uint64_t>::max()).value_or(99), 1u)
      << "a huge age prunes no request; the delivery expiring at now goes";
  // Three seconds give a cutoff of 2'000, so the request from 1'000 goes and the one from 5'000
  // stays.
  EXPECT_EQ(store_->friends().prune_friends(5'000, 3).value_or(99), 1u)
      << "the request from 1000 is older than 5000 - 3000";
  EXPECT_TRUE(has_row(kA, kC));
  // The two are the request from 5'000 and the delivery that expires at 5'001.
  EXPECT_EQ(store_->friends().prune_friends(5'001, 0).value_or(99), 2u) << "age 0: every pending row before now";
  // This row dates from 10 and was accepted at 20, well before the cutoff, so its state alone
  // keeps it.
  EXPECT_TRUE(has_row(kC, kB)) << "accepted rows are never pruned";
  EXPECT_TRUE(has_row(kB, kC));
}

}  // namespace
}  // namespace harbek::server
