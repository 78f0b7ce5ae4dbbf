// The in-memory list of blocks between people: a pair is blocked either way round, whoever blocked, and a
// server state loads the store's blocks when it is created.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identity.h"
#include "state/blocks.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/friends.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::key_of;

const auto kAdaFp = key_of(0xa1);
const auto kBobFp = key_of(0xb2);
const auto kCyFp = key_of(0xc3);

TEST(BlockList, a_pair_is_blocked_either_way_round_until_the_store_says_otherwise) {
  struct Step {
    std::string what;
    BlockList::Key a;
    BlockList::Key b;
    bool blocked;
    // What `between` answers afterwards for (Ada, Bob), (Bob, Ada) and (Ada, Cy).
    std::array<bool, 3> after;
  };
  const std::vector<Step> steps{
      {"Ada blocks Bob", kAdaFp, kBobFp, true, {true, true, false}},
      {"Bob's block of Ada replaces hers", kBobFp, kAdaFp, true, {true, true, false}},
      {"Cy blocks Ada", kCyFp, kAdaFp, true, {true, true, true}},
      {"the pair Ada and Bob is lifted, named the other way", kBobFp, kAdaFp, false, {false, false, true}},
      {"lifting a pair that has no block", kBobFp, kCyFp, false, {false, false, true}},
      {"Ada lifts Cy's block", kAdaFp, kCyFp, false, {false, false, false}},
  };
  BlockList blocks;
  for (const Step& step : steps) {
    blocks.set(step.a, step.b, step.blocked);
    const std::array<bool, 3> seen{blocks.between(kAdaFp, kBobFp), blocks.between(kBobFp, kAdaFp), blocks.between(kAdaFp, kCyFp)};
    EXPECT_EQ(seen, step.after) << step.what;
  }
  blocks.set(kAdaFp, kBobFp, true);
  blocks.replace({{kCyFp, kBobFp}});
  EXPECT_FALSE(blocks.between(kAdaFp, kBobFp)) << "a replaced list kept an old pair";
  EXPECT_TRUE(blocks.between(kBobFp, kCyFp));
}

class BlocksAtStart : public testing_support::InMemoryStore {};

TEST_F(BlocksAtStart, a_new_server_state_knows_the_stores_blocks_and_nothing_else) {
  ASSERT_TRUE(store_->friends().block_friend(kAdaFp, kBobFp, std::nullopt, 100));
  ASSERT_TRUE(store_->friends().put_friend_request(kCyFp, kAdaFp, std::nullopt, 200));
  testing_support::FakeClock clock;
  auto [state, watcher] = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store_, clock);
  EXPECT_TRUE(state->voice().blocks().between(kBobFp, kAdaFp));
  EXPECT_FALSE(state->voice().blocks().between(kCyFp, kAdaFp)) << "a pending request read as a block";
}

}  // namespace
}  // namespace harbek::server
