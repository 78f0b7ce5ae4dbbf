/*
 * Exercises the store's identity backups, versioned account sync blobs and hub account bindings
 * against an in-memory database. Writes and reads go through store_->backups(), and where that
 * interface hides something, such as row counts, the tests query the tables over the same
 * connection.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/backups.h"
#include "store_test_support.h"
#include "store_user_rows.h"

namespace harbek::server {
namespace {

using testing_support::one;
using Bytes = std::vector<std::uint8_t>;

class Backups : public testing_support::InMemoryStore {
 protected:
  // gtest calls only this override, so the base SetUp has to be called by hand. The user rows
  // matter: a sync write for a user who does not exist fails.
  void SetUp() override {
    InMemoryStore::SetUp();
    testing_support::insert_user(conn(), 1);
    testing_support::insert_user(conn(), 2);
  }
};

TEST_F(Backups, AnIdentityBackupIsReplacedAndDeletedOnce) {
  EXPECT_EQ(store_->backups().identity_backup(1).value(), std::nullopt);
  ASSERT_TRUE(store_->backups().put_identity_backup(1, Bytes{1, 2}, 100));
  ASSERT_TRUE(store_->backups().put_identity_backup(1, Bytes{3}, 200));
  EXPECT_EQ(store_->backups().identity_backup(1).value(), (IdentityBackupRow{{3}, 200}));
  EXPECT_TRUE(store_->backups().delete_identity_backup(1).value());
  // Deleting nothing is a successful call that answers false, not an error.
  EXPECT_FALSE(store_->backups().delete_identity_backup(1).value());
  EXPECT_EQ(store_->backups().identity_backup(1).value(), std::nullopt);
}

TEST_F(Backups, SyncWritesSwapOnlyOnTheExpectedVersion) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // SQLite integers are signed 64-bit, so the versions around this value check the edge of what a
  // column can hold.
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::uint32_t user;
    std::uint64_t expected;
    std::uint8_t blob;
    SyncWrite answer;
    const char* stored_after;  // version|hex(blob) of user 1
  };
  // The cases run in order on one database, so each starts from the row the previous one left. The
  // answered version is expected + 1 whether or not the write happened, capped at kMax: with
  // version 2 stored, expecting 3 answers {false, 4}, not 2.
  const Case cases[] = {
      {1, 0, 0xA1, {true, 1}, "1|A1"},
      {1, 0, 0xA2, {false, 1}, "1|A1"},
      {1, 1, 0xA3, {true, 2}, "2|A3"},
      {1, 1, 0xA4, {false, 2}, "2|A3"},  // a replay
      {1, 3, 0xA5, {false, 4}, "2|A3"},
      {2, 5, 0xB1, {false, 6}, "2|A3"},  // never wrote
      {1, kSignedMax - 1, 0xA6, {false, kSignedMax}, "2|A3"},
      {1, kSignedMax, 0xA7, {false, kSignedMax + 1}, "2|A3"},
      {1, kSignedMax + 1, 0xA8, {false, kSignedMax + 2}, "2|A3"},
      {1, kMax, 0xA9, {false, kMax}, "2|A3"},
      {1, 2, 0xAA, {true, 3}, "3|AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->backups().put_account_sync(c.user, c.expected, Bytes{c.blob}, 500).value(), c.answer)
        << "user " << c.user << " expecting version " << c.expected;
    EXPECT_EQ(one(conn(), "SELECT version || '|' || hex(blob) FROM account_sync WHERE user_id = 1"), c.stored_after)
        << "after user " << c.user << " expected " << c.expected;
  }
  // The refused write for user 2 must not have created a row.
  EXPECT_EQ(store_->backups().account_sync(2).value(), std::nullopt);
  EXPECT_EQ(store_->backups().account_sync(1).value(), (AccountSyncRow{3, {0xAA}}));
}

TEST_F(Backups, ASyncWriteForAMissingUserFails) {
  // Expected version 0 is right for a first write, so the missing user alone causes this error.
  EXPECT_FALSE(store_->backups().put_account_sync(99, 0, Bytes{1}, 500));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_sync"), "0");
}

TEST_F(Backups, AfterTheAccountIsDeletedSyncStartsAgainAtOne) {
  ASSERT_TRUE(store_->backups().put_account_sync(1, 0, Bytes{1}, 500));
  ASSERT_TRUE(store_->backups().put_account_sync(1, 1, Bytes{2}, 600));
  ASSERT_TRUE(store_->accounts().delete_account(1));
  // Had the version 2 row survived the deletion, expecting 0 would be refused with {false, 1}.
  EXPECT_EQ(store_->backups().put_account_sync(1, 0, Bytes{3}, 700).value(), (SyncWrite{true, 1}));
}

TEST_F(Backups, ABindReplacesTheWholeHubBinding) {
  EXPECT_EQ(store_->backups().global_account_for(1).value(), std::nullopt);
  ASSERT_TRUE(store_->backups().bind_global_account(1, 11, "hub-a", Bytes{1}, 1000, 100));
  // This id is one above the signed 64-bit maximum and must still read back unchanged.
  ASSERT_TRUE(store_->backups().bind_global_account(1, 1ull << 63, "hub-b", Bytes{2, 2}, 2000, 200));
  EXPECT_EQ(store_->backups().global_account_for(1).value(),
            (GlobalAccountRow{1, 1ull << 63, "hub-b", {2, 2}, 2000, 200}));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM global_account"), "1");
}

}  // namespace
}  // namespace harbek::server
