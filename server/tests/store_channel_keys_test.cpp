/*
 * Covers three kinds of per-channel key data: wrapped copies held by a user for an epoch, sealed
 * custodian copies with one per epoch, and denials that name a channel, epoch and user. The tests
 * write through store_->channel_keys() and check what a repeated write replaces or keeps, how
 * lists are ordered, and how a damaged row surfaces. The last test combines all three with the
 * epoch on the channel row, which together decide the highest epoch in use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "store/channel_keys.h"
#include "store/channels.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::one;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> hash(std::uint8_t fill) {
  std::array<std::uint8_t, 32> h{};
  h.fill(fill);
  return h;
}

class ChannelKeys : public testing_support::InMemoryStore {
 protected:
  // The defaults leave out all rotation data, which is how a test writes a plain wrapped copy. A
  // failed ASSERT here ends only this helper, and the calling test carries on.
  void put(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user, Bytes wrapped,
           std::optional<Bytes> proof = std::nullopt, std::optional<std::uint64_t> old_epoch = std::nullopt,
           std::optional<std::array<std::uint8_t, 32>> new_key_hash = std::nullopt, std::uint64_t now = 100) {
    // The view stays empty when no proof is given, which the store must tell apart from a proof to
    // write. It points into the proof parameter, which outlives the store call below.
    std::optional<std::span<const std::uint8_t>> proof_view;
    if (proof) {
      proof_view = *proof;
    }
    auto r =
        store_->channel_keys().put_channel_key(channel, epoch, user, wrapped, proof_view, old_epoch, new_key_hash, now);
    ASSERT_TRUE(r) << r.error().report();
  }
};

TEST_F(ChannelKeys, ALaterWriteKeepsRotationDataItDoesNotGive) {
  put(1, 4, 7, Bytes{1}, Bytes{0xa1}, 3, hash(9), 100);
  // Only the wrapped bytes are given, so old epoch 3, the hash, the proof and the first creation
  // time must all survive this write.
  put(1, 4, 7, Bytes{2}, std::nullopt, std::nullopt, std::nullopt, 200);
  EXPECT_EQ(store_->channel_keys().key_row_for(1, 4, 7).value(), (KeyRow{1, 4, 7, Bytes{2}, 3, hash(9), Bytes{0xa1}}));
  EXPECT_EQ(one(conn(), "SELECT created_at FROM channel_key_cache"), "100");

  // A proof without the other two shows that the fields are kept or replaced one by one, not as a
  // group.
  put(1, 4, 7, Bytes{3}, Bytes{0xb2}, std::nullopt, std::nullopt, 300);
  EXPECT_EQ(store_->channel_keys().key_row_for(1, 4, 7).value(), (KeyRow{1, 4, 7, Bytes{3}, 3, hash(9), Bytes{0xb2}}));
  EXPECT_EQ(store_->channel_keys().key_for(1, 4, 7).value(), Bytes{3});
  EXPECT_EQ(store_->channel_keys().key_for(1, 5, 7).value(), std::nullopt);
  EXPECT_TRUE(store_->channel_keys().user_holds_epoch(1, 4, 7).value());
  EXPECT_FALSE(store_->channel_keys().user_holds_epoch(1, 4, 8).value());
  EXPECT_EQ(one(conn(), "SELECT count(*) || '|' || created_at FROM channel_key_cache"), "1|100");
}

TEST_F(ChannelKeys, ListsAreNewestEpochFirstAndABadHashFailsThemWhole) {
  // Epochs go in as 2, 5, 4, so the expected 5, 4, 2 matches neither the insertion order nor its
  // reverse.
  for (std::uint64_t epoch : {2, 5, 4}) {
    put(1, epoch, 7, Bytes{static_cast<std::uint8_t>(epoch)});
  }
  // These two rows test the filters. The first belongs to user 7 in another channel and counts
  // only in keys_for_user, making 3 + 1 = 4; the second belongs to user 8 and must appear in
  // neither list.
  put(2, 3, 7, Bytes{9});
  put(1, 6, 8, Bytes{9});
  std::string epochs;
  const auto listed = store_->channel_keys().keys_for_user_channel(7, 1).value();
  for (const KeyRow& row : listed) {
    epochs += std::to_string(row.epoch) + " ";
  }
  EXPECT_EQ(epochs, "5 4 2 ");
  EXPECT_EQ(store_->channel_keys().keys_for_user(7).value().size(), 4u);

  // The hash is damaged by SQL because put_channel_key is given a fixed 32-byte array, so it
  // cannot be used to store a wrong length.
  ASSERT_TRUE(conn().exec("UPDATE channel_key_cache SET new_key_hash = zeroblob(31) WHERE epoch = 4"));
  auto bad = store_->channel_keys().key_row_for(1, 4, 7);
  ASSERT_FALSE(bad);
  // The chain runs from the outermost context to the root cause.
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"reading key row", "a channel_key_cache row has a bad new_key_hash",
                                      "expected 32 bytes, got 31"}));
  EXPECT_FALSE(store_->channel_keys().keys_for_user_channel(7, 1)) << "one bad row fails the list";
  EXPECT_FALSE(store_->channel_keys().keys_for_user(7));
  // The check reports an error rather than answering yes or no, so a caller must test the result
  // before reading the bool.
  EXPECT_FALSE(store_->channel_keys().user_holds_epoch(1, 4, 7));
  // Reads that do not touch the damaged row still work: another epoch of the same channel, and the
  // same user in another channel.
  EXPECT_TRUE(store_->channel_keys().key_row_for(1, 5, 7));
  EXPECT_TRUE(store_->channel_keys().keys_for_user_channel(7, 2));
}

TEST_F(ChannelKeys, DeletionsOfMissingRowsSucceed) {
  put(1, 1, 7, Bytes{1});
  ASSERT_TRUE(store_->channel_keys().delete_channel_key_for(1, 2, 7));
  // No denial exists for this key. Allowing it still succeeds and leaves the wrapped copy in
  // place.
  ASSERT_TRUE(store_->channel_keys().allow_channel_key(1, 1, 7));
  EXPECT_TRUE(store_->channel_keys().user_holds_epoch(1, 1, 7).value());
  ASSERT_TRUE(store_->channel_keys().delete_channel_key_for(1, 1, 7));
  EXPECT_FALSE(store_->channel_keys().user_holds_epoch(1, 1, 7).value());
}

TEST_F(ChannelKeys, CustodianCopiesAccumulatePerEpoch) {
  EXPECT_FALSE(store_->channel_keys().channel_has_key(1).value());
  // The mixed insertion order shows that the epochs come back sorted, here ascending, while the
  // wrapped key lists put the newest first.
  for (std::uint64_t epoch : {7, 1, 2}) {
    ASSERT_TRUE(store_->channel_keys().put_sealed_channel_key(1, epoch, Bytes{static_cast<std::uint8_t>(epoch)}));
  }
  ASSERT_TRUE(store_->channel_keys().put_sealed_channel_key(1, 2, Bytes{0x22}));
  ASSERT_TRUE(store_->channel_keys().put_sealed_channel_key(3, 1, Bytes{0x31}));
  EXPECT_EQ(store_->channel_keys().sealed_channel_key(1, 2).value(), Bytes{0x22}) << "a second write replaces the copy";
  EXPECT_EQ(store_->channel_keys().sealed_channel_key(1, 3).value(), std::nullopt);
  EXPECT_EQ(store_->channel_keys().sealed_channel_epochs_for(1).value(), (std::vector<std::uint64_t>{1, 2, 7}));
  EXPECT_EQ(store_->channel_keys().sealed_channel_epochs().value(),
            (std::vector<SealedEpochRow>{{1, 1}, {1, 2}, {1, 7}, {3, 1}}));

  // The bool tells whether this call stored the copy. Unlike put_sealed_channel_key, a second call
  // leaves the existing bytes alone.
  EXPECT_TRUE(store_->channel_keys().put_sealed_channel_key_if_absent(4, 1, Bytes{0x41}).value());
  EXPECT_FALSE(store_->channel_keys().put_sealed_channel_key_if_absent(4, 1, Bytes{0x42}).value());
  EXPECT_EQ(store_->channel_keys().sealed_channel_key(4, 1).value(), Bytes{0x41}) << "the first copy stays";

  EXPECT_TRUE(store_->channel_keys().channel_has_key(1).value()) << "custodian copies only";
  put(5, 1, 7, Bytes{1});
  EXPECT_TRUE(store_->channel_keys().channel_has_key(5).value()) << "wrapped copies only";
  // Channel 6 has neither kind of copy; either one alone is enough for a yes.
  EXPECT_FALSE(store_->channel_keys().channel_has_key(6).value());
}

TEST_F(ChannelKeys, ADenialNamesOneEpochAndKeepsItsFirstTime) {
  ASSERT_TRUE(store_->channel_keys().deny_channel_key(1, 3, 7, 100));
  // Denying again succeeds but neither adds a row nor moves the time from 100 to 200.
  ASSERT_TRUE(store_->channel_keys().deny_channel_key(1, 3, 7, 200));
  EXPECT_EQ(one(conn(), "SELECT count(*) || '|' || created_at FROM channel_key_denied"), "1|100");
  EXPECT_TRUE(store_->channel_keys().channel_key_denied(1, 3, 7).value());
  EXPECT_FALSE(store_->channel_keys().channel_key_denied(1, 4, 7).value());
  ASSERT_TRUE(store_->channel_keys().allow_channel_key(1, 3, 7));
  EXPECT_FALSE(store_->channel_keys().channel_key_denied(1, 3, 7).value());
}

// Each source of an epoch alone must be able to lift the answer: a rotation placed at "custodian max plus
// one" would collide with a key members already hold from any of the others.
TEST_F(ChannelKeys, TheHighestChannelEpochSeesEverySourceOfAnEpoch) {
  const auto channel = store_->channels().create_channel(0, "room", 0, 0, 1, 100, 1);
  ASSERT_TRUE(channel);
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 1u) << "the row starts at epoch 1";
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(999).value(), 0u) << "nothing names an unknown channel";

  // From here each source in turn gets an epoch above all earlier ones (2, 5, 6, 9), so the answer
  // can rise only if that source is read.
  ASSERT_TRUE(store_->channel_keys().put_sealed_channel_key(*channel, 2, Bytes{0x22}));
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 2u) << "a custodian copy";
  put(*channel, 5, 7, Bytes{1});
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 5u) << "a wrapped copy";
  ASSERT_TRUE(store_->channel_keys().deny_channel_key(*channel, 6, 7, 100));
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 6u) << "a denial";
  ASSERT_TRUE(store_->channels().set_channel_epoch(*channel, 9));
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 9u) << "the row's current epoch";

  // Epochs 40 and 41 lie well above 9, so a query that missed the channel filter on either table
  // would show at once.
  put(*channel + 1, 40, 7, Bytes{1});
  ASSERT_TRUE(store_->channel_keys().put_sealed_channel_key(*channel + 1, 41, Bytes{0x22}));
  EXPECT_EQ(store_->channel_keys().highest_channel_epoch(*channel).value(), 9u)
      << "another channel's epochs do not count";
}

}  // namespace
}  // namespace harbek::server
