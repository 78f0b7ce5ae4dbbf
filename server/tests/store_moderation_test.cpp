/*
 * Exercises bans, timeouts and the audit log against a real store. Times are plain numbers passed
 * in by the test, so expiry is checked exactly at its boundary. Reading an expired ban or timeout
 * also deletes its row, which makes the order of the calls matter.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/moderation.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

// The row counts below rely on each test starting with an empty store.
class Moderation : public testing_support::CappedStore {};

TEST_F(Moderation, BansLastUntilTheirEndAndExpireOnRead) {
  // An end of 0 means no end. Users 2 and 3 end at 500 and 501, on either side of the boundary
  // when read at 500.
  ASSERT_TRUE(store_->moderation().ban_user(1, std::nullopt, 0, 9, 10));
  ASSERT_TRUE(store_->moderation().ban_user(2, "spam", 500, 9, 10));
  ASSERT_TRUE(store_->moderation().ban_user(3, "spam", 501, 9, 10));
  const BanRow permanent{1, std::nullopt, 0, 9, 10};
  EXPECT_EQ(store_->moderation().active_ban(1, ~std::uint64_t{0}).value(), permanent) << "a permanent ban never ends";
  EXPECT_EQ(store_->moderation().active_ban(3, 500).value(), (BanRow{3, "spam", 501, 9, 10}));
  EXPECT_EQ(store_->moderation().list_bans().value().size(), 3u) << "an expired ban is listed until it is read";
  EXPECT_EQ(store_->moderation().active_ban(2, 500).value(), std::nullopt) << "a ban ending now has ended";
  EXPECT_EQ(q("SELECT group_concat(user_id) FROM bans"), "1,3");
  EXPECT_EQ(store_->moderation().active_ban(4, 0).value(), std::nullopt);

  // A second ban replaces the whole row, so a permanent ban can become one that ends.
  ASSERT_TRUE(store_->moderation().ban_user(1, "again", 700, 8, 20));
  EXPECT_EQ(store_->moderation().list_bans().value(),
            (std::vector<BanRow>{{1, "again", 700, 8, 20}, {3, "spam", 501, 9, 10}}));
  ASSERT_TRUE(store_->moderation().unban_user(1));
  // Lifting a ban that is already gone still succeeds.
  ASSERT_TRUE(store_->moderation().unban_user(1));
  EXPECT_EQ(store_->moderation().active_ban(1, 0).value(), std::nullopt);
}

TEST_F(Moderation, TimeoutsEndAtTheirEndAndZeroLiftsThem) {
  ASSERT_TRUE(store_->moderation().set_user_timeout(5, 0, 1, 10)) << "lifting a missing timeout";
  EXPECT_EQ(q("SELECT count(*) FROM user_timeouts"), "0");
  ASSERT_TRUE(store_->moderation().set_user_timeout(5, 100, 1, 10));
  // The later call overwrites the end, the setter and the creation time in the one row.
  ASSERT_TRUE(store_->moderation().set_user_timeout(5, 200, 2, 20));
  EXPECT_EQ(q("SELECT until, set_by, created_at FROM user_timeouts"), "200|2|20");
  EXPECT_EQ(store_->moderation().user_timeout(5, 199).value(), std::optional<std::uint64_t>(200));
  EXPECT_EQ(store_->moderation().user_timeout(5, 200).value(), std::nullopt);
  EXPECT_EQ(q("SELECT count(*) FROM user_timeouts"), "0") << "the expired row is gone";
  ASSERT_TRUE(store_->moderation().set_user_timeout(5, 300, 1, 30));
  ASSERT_TRUE(store_->moderation().set_user_timeout(5, 0, 1, 31));
  // Asked at time 0, long before 300, so only the lift can explain the missing timeout.
  EXPECT_EQ(store_->moderation().user_timeout(5, 0).value(), std::nullopt);
}

TEST_F(Moderation, AuditLogReadsBackNewestInsertedFirst) {
  EXPECT_TRUE(store_->moderation().audit_tail(10).value().empty());
  ASSERT_TRUE(store_->moderation().audit(1, "ban", "user 5", 100));
  ASSERT_TRUE(store_->moderation().audit(2, "ban_lift", std::nullopt, 100));
  ASSERT_TRUE(store_->moderation().audit(0, "invite_create", "", 50));
  EXPECT_TRUE(store_->moderation().audit_tail(0).value().empty());
  // Order follows insertion, not time: the entry stamped 50 was added last and comes first. A
  // missing detail and an empty one stay distinct.
  EXPECT_EQ(store_->moderation().audit_tail(2).value(),
            (std::vector<AuditLogRow>{{50, 0, "invite_create", ""}, {100, 2, "ban_lift", std::nullopt}}));
  EXPECT_EQ(store_->moderation().audit_tail(~std::uint64_t{0}).value().size(), 3u);
}

}  // namespace
}  // namespace harbek::server
