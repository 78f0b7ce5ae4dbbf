/*
 * Checks the cache of invite verifiers, which runs a costly derivation on a blocking pool and
 * keeps the result by invite and salt. A lookup is a coroutine: it answers from the cache, joins a
 * derivation already under way, or queues a new one on the pool. The tests inject their own
 * derivation to count calls, record the thread, fail once, or block on a gate. With the gate,
 * lookups run on a network thread while the test thread waits for derivations to start and then
 * releases them.
 */
#include "state/invite_verifiers.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/blocking_pool.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::run_awaitable;
namespace crypto = core::crypto;

InviteToken token_of(std::uint8_t seed) {
  InviteToken t{};
  t.fill(seed);
  return t;
}

InviteSalt salt_of(std::uint8_t seed) {
  InviteSalt s{};
  s.fill(seed);
  return s;
}

// Cheap and deterministic in place of Argon2id: token XOR salt.
InviteVerifier cheap_verifier(const InviteToken& token, const InviteSalt& salt) {
  InviteVerifier v{};
  // The salt repeats when it is shorter than the verifier. Token 0x11 with salt 0xa0 gives 0xb1 in
  // every byte and with salt 0xb0 gives 0xa1, so a mixed-up cache entry shows as a wrong value.
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint8_t>(token[i] ^ salt[i % salt.size()]);
  }
  return v;
}

TEST(InviteVerifiers, derives_each_invite_and_salt_pair_once) {
  BlockingPool pool(2);
  std::atomic<int> derivations{0};
  InviteVerifiers verifiers(pool, [&](const InviteToken& token, const InviteSalt& salt) {
    ++derivations;
    return crypto::CryptoResult<InviteVerifier>(cheap_verifier(token, salt));
  });
  struct Case {
    std::int64_t invite;
    std::uint8_t token;
    std::uint8_t salt;
    int derivations_after;
  };
  // The rows run in order against one cache, and the last column is the running total. A repeated
  // pair leaves it unchanged, and the three distinct pairs are the three entries counted at the
  // end.
  const Case cases[] = {
      {1, 0x11, 0xa0, 1},  // first sight
      {1, 0x11, 0xa0, 1},  // the same pair again: kept
      {1, 0x11, 0xb0, 2},  // another salt
      {2, 0x22, 0xa0, 3},  // another invite
      {2, 0x22, 0xa0, 3},
  };
  for (const Case& c : cases) {
    auto got = run_awaitable(verifiers.verifier(c.invite, token_of(c.token), salt_of(c.salt)));
    ASSERT_TRUE(got) << "invite " << c.invite << ": " << got.error().message();
    EXPECT_EQ(*got, cheap_verifier(token_of(c.token), salt_of(c.salt))) << "invite " << c.invite;
    EXPECT_EQ(derivations.load(), c.derivations_after) << "invite " << c.invite << " salt " << int(c.salt);
  }
  EXPECT_EQ(verifiers.cached(), 3u);
}

TEST(InviteVerifiers, derives_on_a_pool_thread_not_the_awaiting_one) {
  BlockingPool pool(2);
  // Written by the derivation and read only after the lookup has completed. If it still holds the
  // default id, the derivation never ran.
  std::thread::id derived_on;
  InviteVerifiers verifiers(pool, [&](const InviteToken& token, const InviteSalt& salt) {
    derived_on = std::this_thread::get_id();
    return crypto::CryptoResult<InviteVerifier>(cheap_verifier(token, salt));
  });
  ASSERT_TRUE(run_awaitable(verifiers.verifier(7, token_of(1), salt_of(2))));
  EXPECT_NE(derived_on, std::thread::id());
  EXPECT_NE(derived_on, std::this_thread::get_id()) << "the derivation ran on the connection's thread";
}

TEST(InviteVerifiers, keeps_no_failed_derivation) {
  BlockingPool pool(1);
  int calls = 0;
  InviteVerifiers verifiers(pool, [&](const InviteToken& token, const InviteSalt& salt) {
    ++calls;
    if (calls == 1) {
      return crypto::CryptoResult<InviteVerifier>(tl::unexpected(crypto::CryptoError::argon2("out of memory")));
    }
    return crypto::CryptoResult<InviteVerifier>(cheap_verifier(token, salt));
  });
  auto first = run_awaitable(verifiers.verifier(3, token_of(3), salt_of(3)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "argon2id failed: out of memory");
  EXPECT_EQ(verifiers.cached(), 0u);
  // Asks for the same pair again. Had the error been cached, this lookup would return it and
  // `calls` would stay at 1.
  auto second = run_awaitable(verifiers.verifier(3, token_of(3), salt_of(3)));
  ASSERT_TRUE(second) << "a failure was kept in place of a verifier";
  EXPECT_EQ(calls, 2);
}

// Derivations that block until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most_at_once = 0;
  int derivations = 0;
  bool released = false;

  InviteDerive derive() {
    return [this](const InviteToken& token, const InviteSalt& salt) {
      std::unique_lock lock(mutex);
      ++derivations;
      // Counts this derivation before taking the maximum, so the peak includes it.
      most_at_once = std::max(most_at_once, ++running);
      changed.notify_all();
      // Waiting gives up the mutex, which lets other derivations enter and be counted while this
      // one is held. `released` stays true, so derivations that start later pass straight through.
      changed.wait(lock, [&] { return released; });
      --running;
      return crypto::CryptoResult<InviteVerifier>(cheap_verifier(token, salt));
    };
  }
  void wait_until_running(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Runs `count` lookups at once on a network thread of their own and answers what each got.
std::vector<crypto::CryptoResult<InviteVerifier>> race(InviteVerifiers& verifiers, Gate& gate, int count,
                                                       int wait_for, std::int64_t (*invite_of)(int)) {
  boost::asio::io_context io;
  // Every slot starts as an error, so a lookup that never finishes shows up as a failure.
  std::vector<crypto::CryptoResult<InviteVerifier>> results(
      count, tl::unexpected(crypto::CryptoError::aead()));
  for (int i = 0; i < count; ++i) {
    // The coroutine reads its captures after the loop iteration has ended. Passing the lambda
    // itself to `co_spawn`, which keeps a copy, holds them alive; calling it here and passing the
    // awaitable would leave them dangling.
    auto lookup = [&verifiers, &results, i, invite = invite_of(i)]() -> boost::asio::awaitable<void> {
      results[i] = co_await verifiers.verifier(invite, token_of(static_cast<std::uint8_t>(invite)), salt_of(9));
    };
    boost::asio::co_spawn(io, lookup, boost::asio::detached);
  }
  std::thread network([&] { io.run(); });
  // `wait_for` must not exceed what can run at once, that is the pool's threads or the number of
  // distinct invites, or this waits forever.
  gate.wait_until_running(wait_for);
  gate.release();
  // `run` returns once every lookup is done, so after the join the results can be read without a
  // lock.
  network.join();
  return results;
}

TEST(InviteVerifiers, racing_attempts_at_one_invite_share_one_derivation) {
  BlockingPool pool(2);
  Gate gate;
  InviteVerifiers verifiers(pool, gate.derive());
  // All four lookups ask for invite 5, so only one derivation can be waited for. A lookup that
  // comes after the release finds the kept verifier, so the count is 1 whatever the timing.
  const auto results = race(verifiers, gate, 4, 1, [](int) -> std::int64_t { return 5; });
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, cheap_verifier(token_of(5), salt_of(9)));
  }
  EXPECT_EQ(gate.derivations, 1) << "attempts that raced each derived the invite";
}

TEST(InviteVerifiers, never_derives_more_at_once_than_the_pool_has_threads) {
  BlockingPool pool(2);
  Gate gate;
  InviteVerifiers verifiers(pool, gate.derive());
  // Invites 10 to 15 need six derivations on two threads. The gate opens only when two are
  // running, so the peak reaches 2 for certain while the other four are still queued.
  const auto results = race(verifiers, gate, 6, 2, [](int i) -> std::int64_t { return 10 + i; });
  for (const auto& r : results) {
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(gate.derivations, 6) << "the queued derivations did not all run";
  EXPECT_EQ(gate.most_at_once, 2) << "more derivations ran at once than the cap";
}

}  // namespace
}  // namespace harbek::server
