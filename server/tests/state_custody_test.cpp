/*
 * Exercises a Custodian, which keeps one sealed key per channel and epoch in the store and reseals
 * it for members on request. A key enters through minting or storing, is sealed to the custodian's
 * own identity, and comes back through loading or handing out. Handing out opens the custodian's
 * copy first, then looks up the recipient, then writes the member's copy to the cache, so each
 * failure stops the steps after it. Minting, loading and handing out tell an absent key or a lost
 * mint (an empty optional) apart from a failure (an error), and the tests check both.
 */
#include "state/custody.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "crypto.h"
#include "config/identity.h"
#include "store/channel_keys.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using Key = Custodian::Key;
using Bytes = Custodian::Bytes;

Key filled(std::uint8_t v) {
  Key k{};
  k.fill(v);
  return k;
}

class Custody : public testing_support::InMemoryStore {
 protected:
  void SetUp() override {
    // The base set-up must run first, because registering the user below goes through `store_`.
    InMemoryStore::SetUp();
    // User 1 holds the X25519 pair of `member_secret_`.
    auto user = store_->users().register_user(filled(1), crypto::x25519_public(member_secret_), "member", 10, 1);
    ASSERT_TRUE(user) << to_error(user.error()).report();
  }
  // The count comes back as text, so the tests compare it with "0" and "1". The table name is
  // pasted into the SQL, so pass only literal names.
  std::string count(const std::string& table) { return testing_support::one(conn(), "SELECT count(*) FROM " + table); }

  const Key member_secret_ = filled(0x42);
  // Seed 7 is used again in the identity test, where a second custodian from the same seed must
  // open this one's copies.
  const Custodian custodian_ = Custodian::from_seed(filled(7));
};

TEST_F(Custody, MintingStoresOneKeyPerEpoch) {
  auto minted = custodian_.mint_if_absent(*store_, 3, 1);
  ASSERT_TRUE(minted) << minted.error().report();
  ASSERT_TRUE(*minted);
  EXPECT_EQ(custodian_.load_key(*store_, 3, 1).value(), **minted);
  const auto stored = store_->channel_keys().sealed_channel_key(3, 1).value();
  // A sealed box adds 48 bytes to its content: a 32-byte ephemeral public key and a 16-byte tag.
  // With the 32-byte channel key that makes 80.
  EXPECT_EQ(stored->size(), 80u);

  // An empty result here means that the epoch already has a key. It is not an error, and the
  // caller has to load the key if it wants it.
  EXPECT_EQ(custodian_.mint_if_absent(*store_, 3, 1).value(), std::nullopt);
  EXPECT_EQ(store_->channel_keys().sealed_channel_key(3, 1).value(), stored) << "the stored copy is unchanged";
  EXPECT_EQ(custodian_.load_key(*store_, 3, 2).value(), std::nullopt);
}

TEST_F(Custody, ConcurrentMintsHandOutOneKey) {
  constexpr int kThreads = 8;
  testing_support::TempDir dir;
  // The threads race through separate connections to one database file, so the store has to settle
  // the winner, not a lock inside one connection.
  const auto stores = testing_support::connections(dir.path() / "harbek.db", kThreads);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<Key>> results(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all have been created, so that the mints overlap instead of
      // running one after another.
      while (!go.load()) {
        std::this_thread::yield();
      }
      auto r = custodian_.mint_if_absent(*stores[static_cast<std::size_t>(i)], 9, 1);
      // A failed call and a lost race both end up empty, so the count below tells only how many
      // callers received a key.
      results[static_cast<std::size_t>(i)] = r ? *r : std::nullopt;
    });
  }
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  std::vector<Key> minted;
  for (const auto& r : results) {
    if (r) {
      minted.push_back(*r);
    }
  }
  ASSERT_EQ(minted.size(), 1u) << "exactly one caller gets a key";
  EXPECT_EQ(custodian_.load_key(*stores[0], 9, 1).value(), minted[0]) << "and it is the stored one";
}

TEST_F(Custody, HandingOutSealsToTheMemberAndCachesThatCopy) {
  EXPECT_EQ(custodian_.hand_out(*store_, 3, 1, 1, 50).value(), std::nullopt) << "no custodian copy";
  EXPECT_EQ(custodian_.hand_out(*store_, 3, 1, 99, 50).value(), std::nullopt) << "not even the user is looked up";
  EXPECT_EQ(count("channel_key_cache"), "0");

  const Key key = filled(0x33);
  ASSERT_TRUE(custodian_.store_key(*store_, 3, 1, key));
  // A cached row with a one-byte sealed copy and creation time 10 shows what a hand-out
  // overwrites. After the calls at 50 and 60 the sealed bytes are those of the second call, while
  // the proof 0xaa, the 0x55 bytes and the time 10 remain.
  ASSERT_TRUE(store_->channel_keys().put_channel_key(3, 1, 1, Bytes{1}, Bytes{0xaa}, 0, filled(0x55), 10));

  const Bytes first = custodian_.hand_out(*store_, 3, 1, 1, 50).value().value();
  const Bytes second = custodian_.hand_out(*store_, 3, 1, 1, 60).value().value();
  EXPECT_NE(first, second) << "each sealing has its own ephemeral key";
  const auto member_public = crypto::x25519_public(member_secret_);
  EXPECT_EQ(crypto::unseal_key(first, member_public, member_secret_).value(), key);
  EXPECT_EQ(crypto::unseal_key(second, member_public, member_secret_).value(), key);
  EXPECT_EQ(store_->channel_keys().key_row_for(3, 1, 1).value(),
            (KeyRow{3, 1, 1, second, 0, filled(0x55), Bytes{0xaa}}))
      << "the second copy is cached and the rotation proof stays";
  EXPECT_EQ(testing_support::one(conn(), "SELECT created_at FROM channel_key_cache"), "10");
}

TEST_F(Custody, HandingOutToAnUnknownUserWritesNothing) {
  // The key has to exist first: without a custodian copy the call answers empty before it looks at
  // the user, and the error would not appear.
  ASSERT_TRUE(custodian_.store_key(*store_, 3, 1, filled(0x33)));
  auto r = custodian_.hand_out(*store_, 3, 1, 99, 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot hand a channel key to an unknown user");
  EXPECT_EQ(count("channel_key_cache"), "0");
}

TEST_F(Custody, StoringAgainReplacesTheKey) {
  ASSERT_TRUE(custodian_.store_key(*store_, 3, 1, filled(1)));
  ASSERT_TRUE(custodian_.store_key(*store_, 3, 1, filled(2)));
  EXPECT_EQ(custodian_.load_key(*store_, 3, 1).value(), filled(2));
  EXPECT_EQ(count("channel_keys"), "1");
}

TEST_F(Custody, CopiesOpenOnlyUnderTheIdentityThatSealedThem) {
  const Custodian again = Custodian::from_identity(ServerIdentity::from_seed(filled(7)));
  EXPECT_EQ(again.x25519_public(), custodian_.x25519_public());
  ASSERT_TRUE(again.store_key(*store_, 3, 1, filled(0x11)));
  EXPECT_EQ(custodian_.load_key(*store_, 3, 1).value(), filled(0x11)) << "the same identity opens the other's copy";

  const Custodian foreign = Custodian::from_seed(filled(8));
  ASSERT_TRUE(foreign.store_key(*store_, 3, 2, filled(0x22)));
  // The two calls return different optional types, so each value is mapped to an int to let both
  // results share one list. Only the errors matter here.
  for (auto r : {custodian_.load_key(*store_, 3, 2).map([](const auto&) { return 0; }),
                 custodian_.hand_out(*store_, 3, 2, 1, 5).map([](const auto&) { return 0; })}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "opening a custodian sealed channel key failed: sealed box failed: open failed");
  }
  EXPECT_EQ(custodian_.mint_if_absent(*store_, 3, 2).value(), std::nullopt) << "a copy exists, though unreadable";
  EXPECT_EQ(count("channel_key_cache"), "0");
}

TEST_F(Custody, StoreFailuresCarryTheirContext) {
  ASSERT_TRUE(custodian_.store_key(*store_, 3, 1, filled(1)));
  // An X25519 key has 32 bytes. One of 31 makes reading the user row fail, which differs from
  // finding no user.
  ASSERT_TRUE(conn().exec("UPDATE users SET x25519 = zeroblob(31) WHERE id = 1"));
  auto lookup = custodian_.hand_out(*store_, 3, 1, 1, 5);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "looking up a key recipient");

  // Restores a readable key, so that the next hand-out gets past the lookup and reaches the cache
  // write that the trigger refuses.
  ASSERT_TRUE(store_->users().rebind_user_keys(1, filled(1), crypto::x25519_public(member_secret_)));
  ASSERT_TRUE(
      conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON channel_key_cache BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto cache = custodian_.hand_out(*store_, 3, 1, 1, 5);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message(), "caching a handed out channel key");

  ASSERT_TRUE(conn().exec("DROP TABLE channel_keys"));
  auto read = custodian_.load_key(*store_, 3, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "reading a custodian sealed channel key");
  // Minting reads the existing copy before it writes, so with the table gone it reports the read
  // context and not the storing one.
  auto mint = custodian_.mint_if_absent(*store_, 3, 1);
  ASSERT_FALSE(mint);
  EXPECT_EQ(mint.error().message(), "reading a custodian sealed channel key");
  auto write = custodian_.store_key(*store_, 3, 1, filled(1));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "storing a custodian sealed channel key");
}

}  // namespace
}  // namespace harbek::server
