/*
 * Tests invites from creation to their end: spending, revoking, lookup by id or token hash, and
 * whether a usable admin invite exists. An invite stops working when it is revoked, expires or
 * runs out of uses, and the tests fix which reason is reported when several apply. Most tests use
 * the fixture's in-memory store. The race test opens a database file instead, so that several
 * connections can compete for the same row.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/invites.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

using testing_support::blob_sql;
using testing_support::key32;

class Invites : public testing_support::CappedStore {
 protected:
  // Creates either kind with creation time 10. The hash byte must differ between calls within a
  // test, because token hashes are unique. A failure is recorded and gives id 0.
  std::int64_t create(std::uint8_t hash, std::uint64_t expires_at, std::uint64_t max_uses, bool admin = false) {
    auto r = admin ? store_->invites().create_admin_invite(0, "server owner", key32(hash), 10, expires_at, max_uses)
                   : store_->invites().create_invite(3, "friends", key32(hash), 10, expires_at, max_uses);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : 0;
  }
};

TEST_F(Invites, SpendOutcomesFollowTheirOrder) {
  // Creation starts an invite with no uses and not revoked, so uses and revoked are forced onto
  // the row with SQL before the spend.
  struct Case {
    const char* what;
    std::uint64_t expires_at;
    std::uint64_t max_uses;
    std::uint64_t uses;
    bool revoked;
    std::uint64_t now;
    SpendOutcome expected;
  };
  // Revoked is reported before expired, and expired before used up. Expiry is inclusive: an invite
  // expiring at 100 can be spent at 99 but not at 100. The last time, 2^63, does not fit SQLite's
  // signed integers and must still count as later than 100, not as a negative time.
  const Case cases[] = {
      {"live", 100, 1, 0, false, 99, SpendOutcome::Spent},
      {"at its expiry", 100, 1, 0, false, 100, SpendOutcome::Expired},
      {"no uses at all", 100, 0, 0, false, 50, SpendOutcome::UsedUp},
      {"used up", 100, 2, 2, false, 50, SpendOutcome::UsedUp},
      {"revoked and expired", 100, 1, 0, true, 200, SpendOutcome::Revoked},
      {"revoked and used up", 100, 1, 1, true, 50, SpendOutcome::Revoked},
      {"expired and used up", 100, 1, 1, false, 200, SpendOutcome::Expired},
      {"a time past the signed range", 100, 1, 0, false, std::uint64_t{1} << 63, SpendOutcome::Expired},
  };
  std::uint8_t hash = 0;
  for (const auto& c : cases) {
    const auto id = create(++hash, c.expires_at, c.max_uses);
    sql("UPDATE invite SET uses = " + std::to_string(c.uses) + (c.revoked ? ", revoked_at = 1" : "") +
        " WHERE id = " + std::to_string(id));
    auto r = store_->invites().spend_invite(id, c.now);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(static_cast<int>(*r), static_cast<int>(c.expected)) << c.what;
    // A refused spend must leave the counter as it was, so one use is added for Spent alone.
    const auto uses = c.uses + (c.expected == SpendOutcome::Spent ? 1 : 0);
    EXPECT_EQ(q("SELECT uses FROM invite WHERE id = " + std::to_string(id)), std::to_string(uses)) << c.what;
  }
  EXPECT_EQ(store_->invites().spend_invite(999, 0).value(), SpendOutcome::NoSuchInvite);

  const auto single = create(0x77, 100, 1);
  EXPECT_EQ(store_->invites().spend_invite(single, 1).value(), SpendOutcome::Spent);
  EXPECT_EQ(store_->invites().spend_invite(single, 1).value(), SpendOutcome::UsedUp);
  EXPECT_EQ(store_->invites().invite_by_id(single).value()->uses, 1u);
}

TEST_F(Invites, ConcurrentSpendsOfTheLastUseAdmitExactlyOne) {
  testing_support::TempDir dir;
  auto opened = Store::open(dir.path() / "harbek.db", 5000);
  ASSERT_TRUE(opened) << opened.error().report();
  auto store = *opened;
  // The racers work on the same file as store, so the single remaining use has to be guarded in
  // the database and not by a lock inside one object.
  const auto racers = testing_support::connections(dir.path() / "harbek.db", 4);
  for (int round = 0; round < 20; ++round) {
    auto id = store->invites().create_invite(1, "race", key32(static_cast<std::uint8_t>(round)), 0, 1000, 3);
    ASSERT_TRUE(id);
    // Two of the three uses are spent first, which leaves one for the four threads to fight over.
    ASSERT_EQ(store->invites().spend_invite(*id, 1).value(), SpendOutcome::Spent);
    ASSERT_EQ(store->invites().spend_invite(*id, 1).value(), SpendOutcome::Spent);
    std::atomic<int> spent{0};
    std::atomic<int> used_up{0};
    std::vector<std::thread> threads;
    for (const auto& racer : racers) {
      threads.emplace_back([&, racer] {
        // An error raises neither counter, so the totals of 1 and 3 also prove that no racer's
        // spend failed, for example on a busy database.
        auto r = racer->invites().spend_invite(*id, 1);
        if (r && *r == SpendOutcome::Spent) {
          ++spent;
        } else if (r && *r == SpendOutcome::UsedUp) {
          ++used_up;
        }
      });
    }
    // The threads use id and both counters by reference, so they must all finish before the round
    // ends.
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(spent.load(), 1) << "round " << round;
    EXPECT_EQ(used_up.load(), 3) << "round " << round;
    EXPECT_EQ(store->invites().invite_by_id(*id).value()->uses, 3u);
  }
}

TEST_F(Invites, RevokeOnceAndReadBackEveryKindNewestFirst) {
  const auto a = create(1, 100, 1);
  const auto b = create(2, 100, 5, true);
  EXPECT_TRUE(store_->invites().revoke_invite(a, 40).value());
  // The second revocation changes nothing, and expected_a below still carries the first time of
  // 40.
  EXPECT_FALSE(store_->invites().revoke_invite(a, 50).value());
  EXPECT_FALSE(store_->invites().revoke_invite(999, 50).value());
  const InviteRow expected_a{a, 3, "friends", key32(1), 10, 100, 1, 0, 40, false};
  const InviteRow expected_b{b, 0, "server owner", key32(2), 10, 100, 5, 0, std::nullopt, true};
  EXPECT_EQ(store_->invites().invite_by_id(a).value(), expected_a);
  EXPECT_EQ(store_->invites().invite_by_token_hash(key32(2)).value(), expected_b);
  EXPECT_EQ(store_->invites().invite_by_token_hash(key32(3)).value(), std::nullopt);
  // Both were created at 10, so the one inserted later is expected first.
  EXPECT_EQ(store_->invites().list_invites().value(), (std::vector<InviteRow>{expected_b, expected_a}));

  EXPECT_FALSE(store_->invites().create_invite(1, "again", key32(1), 0, 100, 1)) << "a token hash is unique";
  EXPECT_EQ(q("SELECT count(*) FROM invite"), "2");

  // A 31-byte hash, one short of the required width, makes the row unreadable.
  sql("UPDATE invite SET token_hash = " + blob_sql(1, 31) + " WHERE id = " + std::to_string(a));
  // Mapping both results to an int lets one loop check calls with different value types. Listing
  // fails as a whole although the other invite's row is intact.
  for (auto r : {store_->invites().invite_by_id(a).map([](auto) { return 0; }),
                 store_->invites().list_invites().map([](auto) { return 0; })}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().back(), "an invite row has a token hash that is not 32 bytes");
  }
}

TEST_F(Invites, OnlyALiveAdminInviteCounts) {
  EXPECT_FALSE(store_->invites().has_live_admin_invite(0).value());
  create(1, 100, 1);
  EXPECT_FALSE(store_->invites().has_live_admin_invite(0).value()) << "ordinary invites do not count";
  const auto admin = create(2, 100, 1, true);
  // The same inclusive expiry as for spending: live at 99, gone at 100.
  EXPECT_TRUE(store_->invites().has_live_admin_invite(99).value());
  EXPECT_FALSE(store_->invites().has_live_admin_invite(100).value()) << "expired at its expiry";
  // Its only use is spent, so no live admin invite is left when the next one is created.
  ASSERT_EQ(store_->invites().spend_invite(admin, 5).value(), SpendOutcome::Spent);
  EXPECT_FALSE(store_->invites().has_live_admin_invite(5).value()) << "used up";
  const auto revoked = create(3, 100, 1, true);
  ASSERT_TRUE(store_->invites().revoke_invite(revoked, 5).value());
  EXPECT_FALSE(store_->invites().has_live_admin_invite(5).value()) << "revoked";
}

}  // namespace
}  // namespace harbek::server
