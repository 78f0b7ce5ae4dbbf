/*
 * Exercises direct-message channels, which span a channels row of kind 2, a dm row and one
 * dm_member row per member. Tests create them through a small fixture helper, then compare what
 * the dm() calls answer with rows read or planted by plain SQL. Two outcomes are kept apart
 * throughout: no value means the channel is not a direct message, while an empty list means it is
 * one without members.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/dm.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

using testing_support::blob_sql;
using Members = std::vector<std::uint32_t>;

class DirectMessages : public testing_support::CappedStore {
 protected:
  // Uses the first member as the creator, or 0 for an empty list. A failure is recorded without
  // stopping the test, since the fatal gtest checks cannot be used in a function that returns a
  // value, and 0 is then returned in place of an id.
  std::uint64_t create(Members members, std::uint64_t now = 100) {
    auto r = store_->dm().create_dm(members.empty() ? 0 : members.front(), members, now);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : 0;
  }
};

TEST_F(DirectMessages, IdsAreNeverReused) {
  add_channel(1);
  add_channel(2);
  const auto first = create({1, 2});
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(store_->meta_get("last_dm_channel_id").value(), "3");
  // Read in column order: kind 2, the name, parent 0, position 0, epoch 1, creator 1 and creation
  // time 100, the helper's default.
  EXPECT_EQ(q("SELECT kind, name, parent, position, epoch, created_by, created_at FROM channels WHERE id = 3"),
            "2||0|0|1|1|100");
  ASSERT_TRUE(store_->dm().delete_dm(first));
  // With channel 3 gone the highest channel is 2 again, so only the remembered id can lead to 4
  // instead of a second 3.
  EXPECT_EQ(create({1, 2}), 4u);
}

TEST_F(DirectMessages, NextIdIsAboveTheHighestChannelAndTheRememberedId) {
  struct Case {
    const char* stored;
    std::uint64_t highest_channel;
    std::uint64_t expected;
  };
  // The new id is one above the larger of the two numbers: 10 and 20 give 21, 10 and 5 give 11. A
  // leading plus still counts as a number, while "abc", "-4" and "1 0" are ignored, which leaves 5
  // + 1 = 6.
  const Case cases[] = {
      {"10", 20, 21}, {"10", 5, 11}, {"abc", 5, 6}, {"+10", 5, 11}, {"-4", 5, 6}, {"1 0", 5, 6}, {"", 5, 6},
  };
  for (const auto& c : cases) {
    // The remembered id is not cleared here, because each case overwrites it before creating
    // anything.
    sql("DELETE FROM channels; DELETE FROM dm; DELETE FROM dm_member");
    add_channel(c.highest_channel);
    ASSERT_TRUE(store_->meta_set("last_dm_channel_id", c.stored));
    EXPECT_EQ(create({1}), c.expected) << "stored \"" << c.stored << "\", highest " << c.highest_channel;
    EXPECT_EQ(store_->meta_get("last_dm_channel_id").value(), std::to_string(c.expected));
  }
}

TEST_F(DirectMessages, MembersAreStoredOnceAndOnlyDmsHaveMembers) {
  add_channel(1);
  const auto dm = create({7, 7, 9});
  EXPECT_EQ(store_->dm().dm_members(dm).value(), Members({7, 9}));
  EXPECT_EQ(store_->dm().dm_members(1).value(), std::nullopt) << "a text channel";
  // Only the channels row is planted, to show that the kind alone does not make a channel a direct
  // message.
  sql("INSERT INTO channels (id, kind, name) VALUES (50, 2, '')");
  EXPECT_EQ(store_->dm().dm_members(50).value(), std::nullopt) << "kind 2 without a dm row";
  sql("DELETE FROM dm_member WHERE channel_id = " + std::to_string(dm));
  EXPECT_EQ(store_->dm().dm_members(dm).value(), Members{}) << "a dm row without members";
}

TEST_F(DirectMessages, PairLookupFindsTheOldestTwoMemberDm) {
  const auto three = create({1, 2, 3}, 10);
  const auto later = create({1, 2}, 300);
  // Made last and so given the higher id, but with time 200 against 300. The lookup must therefore
  // order by creation time, and the member order must not matter.
  const auto earlier = create({2, 1}, 200);
  (void)three;
  EXPECT_EQ(store_->dm().dm_for_pair(1, 2).value(), earlier);
  EXPECT_EQ(store_->dm().dm_for_pair(2, 1).value(), earlier);
  // Removal answers with the members that remain. With one member left the channel no longer
  // counts as a pair, so the next lookup falls through to the later one.
  EXPECT_EQ(store_->dm().remove_dm_member(earlier, 2).value(), Members{1});
  EXPECT_EQ(store_->dm().dm_for_pair(1, 2).value(), later);
  EXPECT_EQ(store_->dm().remove_dm_member(later, 1).value(), Members{2});
  EXPECT_EQ(store_->dm().dm_for_pair(1, 2).value(), std::nullopt);
}

TEST_F(DirectMessages, LastMemberLeavingDeletesEverythingOfTheChannel) {
  const auto dm = create({1, 2});
  const auto other = create({1, 3});
  const auto c = std::to_string(dm);
  const auto o = std::to_string(other);
  // Both channels get the same rows, message id included, so a delete that matched on the message
  // id without the channel would also hit the other one.
  for (const auto& ch : {c, o}) {
    sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) VALUES (" + ch + ", 1, " +
        blob_sql(1, 16) + ", 1, X'', " + blob_sql(0, 64) + ", 0, 0)");
    sql("INSERT INTO pins VALUES (" + ch + ", " + blob_sql(1, 16) + ", 1, 0)");
    sql("INSERT INTO channel_key_cache (channel_id, epoch, user_id, wrapped) VALUES (" + ch + ", 1, 1, X'00')");
    sql("INSERT INTO channel_keys (channel, epoch, key_sealed) VALUES (" + ch + ", 1, X'00')");
    sql("INSERT INTO channel_overrides (channel, kind, target, allow, deny) VALUES (" + ch + ", 1, 1, 1, 0)");
  }
  // Yields one digit per table, in the order messages, pins, key cache, channel keys, overrides,
  // members, dm, channels.
  const std::string counts =
      "SELECT (SELECT count(*) FROM messages WHERE channel_id = ?) || (SELECT count(*) FROM pins WHERE channel_id = ?)"
      " || (SELECT count(*) FROM channel_key_cache WHERE channel_id = ?) || (SELECT count(*) FROM channel_keys WHERE "
      "channel = ?) || (SELECT count(*) FROM channel_overrides WHERE channel = ?) || (SELECT count(*) FROM dm_member "
      "WHERE channel_id = ?) || (SELECT count(*) FROM dm WHERE channel_id = ?) || (SELECT count(*) FROM channels "
      "WHERE id = ?)";
  auto counts_for = [&](const std::string& ch) {
    std::string text = counts;
    // The search resumes at the spot just replaced, which is fine because an id holds only digits
    // and cannot match again.
    for (auto at = text.find('?'); at != std::string::npos; at = text.find('?', at)) {
      text.replace(at, 1, ch);
    }
    return q(text);
  };
  EXPECT_EQ(store_->dm().remove_dm_member(dm, 2).value(), Members{1});
  EXPECT_EQ(counts_for(c), "11111111");
  EXPECT_EQ(store_->dm().remove_dm_member(dm, 1).value(), Members{});
  EXPECT_EQ(counts_for(c), "00000000");
  // The sixth digit is 2 because members 1 and 3 are both still there.
  EXPECT_EQ(counts_for(o), "11111211") << "another DM is untouched";
  ASSERT_TRUE(store_->dm().delete_dm(other));
  EXPECT_EQ(counts_for(o), "00000000");
}

TEST_F(DirectMessages, ListsAndCountsAUsersDms) {
  EXPECT_TRUE(store_->dm().list_dms_for_user(1).value().empty());
  const auto a = create({3, 1}, 30);
  const auto b = create({1}, 10);
  const auto c = create({2, 1, 4}, 20);
  create({2, 3}, 5);
  // Rows come by creation time, 10, 20, 30, not in the order they were made, and each member list
  // is ascending: {2, 1, 4} comes back as {1, 2, 4}. The channel of users 2 and 3 is left out.
  EXPECT_EQ(store_->dm().list_dms_for_user(1).value(),
            (std::vector<DmRow>{{b, 10, {1}}, {c, 20, {1, 2, 4}}, {a, 30, {1, 3}}}));
  EXPECT_EQ(store_->dm().count_dms_for_user(1).value(), 3u);
  EXPECT_EQ(store_->dm().count_dms_for_user(9).value(), 0u);
}

}  // namespace
}  // namespace harbek::server
