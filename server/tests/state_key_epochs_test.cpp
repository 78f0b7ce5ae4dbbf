/*
 * Checks how the media state answers a channel's key epoch from a short-lived cache in front of
 * the store. A lookup serves a cached entry while it is under two seconds old, and otherwise reads
 * the store, caps the value at 16 bits and stamps the entry anew. Missing channels and store
 * failures both answer empty and leave no entry. The tests change the store directly and move a
 * manual clock, so a stale answer shows that the cache was used.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "state/media_state.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::run_awaitable;
using testing_support::StateHarness;

// The epoch is set straight in the store after creation, so the media state hears nothing of it. A
// failed creation is reported and gives id 0.
std::uint16_t add_voice_channel(Store& store, const std::string& name, std::uint64_t epoch) {
  auto id = store.channels().create_channel(static_cast<std::uint64_t>(ChannelKind::voice), name, 0, 0, 1, 1000, 1);
  EXPECT_TRUE(id.has_value()) << name;
  EXPECT_TRUE(store.channels().set_channel_epoch(id.value_or(0), epoch)) << name;
  return static_cast<std::uint16_t>(id.value_or(0));
}

std::optional<std::uint16_t> epoch_of(StateHarness& h, std::uint16_t channel) {
  return run_awaitable(h.state().media().channel_epoch(channel));
}

std::size_t cached(ServerState& state) { return MediaStateTestAccess::epoch_cache(state.media())->size(); }

TEST(KeyEpochs, caps_a_stored_epoch_at_the_datagrams_16_bits) {
  struct Case {
    std::uint64_t stored;
    std::uint16_t expected;
  };
  // Plain narrowing would turn 65536 into 0 and 70000 into 4464, which are valid but wrong epochs.
  // Capping gives 65535 for both.
  const Case cases[] = {{1, 1}, {65534, 65534}, {65535, 65535}, {65536, 65535}, {70000, 65535}, {1ULL << 40, 65535}};
  StateHarness h;
  for (const auto& c : cases) {
    const auto channel = add_voice_channel(h.store(), "v" + std::to_string(c.stored), c.stored);
    EXPECT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(c.expected)) << "stored " << c.stored;
  }
}

TEST(KeyEpochs, does_not_cache_a_missing_channel) {
  StateHarness h;
  EXPECT_EQ(epoch_of(h, 1), std::nullopt);
  EXPECT_EQ(cached(h.state()), 0u) << "a missing channel was cached";
  const auto channel = add_voice_channel(h.store(), "late", 9);
  // The first lookup asked for id 1 before it existed, so the new channel must receive that very
  // id for the second lookup to prove anything.
  ASSERT_EQ(channel, 1);
  EXPECT_EQ(epoch_of(h, 1), std::optional<std::uint16_t>(9)) << "the second lookup did not read the store";
}

TEST(KeyEpochs, answers_nothing_and_caches_nothing_when_the_store_fails) {
  StateHarness h;
  const auto channel = add_voice_channel(h.store(), "voice", 3);
  // With foreign keys enforced, dropping a table first deletes its rows, which can fail or cascade
  // into tables that refer to it. Switching them off lets the drop go through.
  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec("PRAGMA foreign_keys = OFF; DROP TABLE channels"));
  EXPECT_EQ(epoch_of(h, channel), std::nullopt);
  EXPECT_EQ(cached(h.state()), 0u);
}

TEST(KeyEpochs, serve_a_rotated_epoch_once_the_cached_one_is_two_whole_seconds_old) {
  StateHarness h;
  const auto channel = add_voice_channel(h.store(), "voice", 3);
  ASSERT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(3));
  ASSERT_TRUE(h.store().channels().set_channel_epoch(channel, 4));
  h.clock().advance(1999ms);
  EXPECT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(3)) << "read the store before 2 seconds";
  h.clock().advance(1ms);
  EXPECT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(4)) << "kept a 2-second-old epoch";

  ASSERT_TRUE(h.store().channels().set_channel_epoch(channel, 5));
  // The entry was refreshed at 2000 ms and it is now 3999 ms, so its age is 1999 ms. With the old
  // stamp it would be 3999 ms old and the answer would be 5.
  h.clock().advance(1999ms);
  EXPECT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(4)) << "the refreshed entry was not re-stamped";
  h.state().media().forget_channel_epoch(channel);
  EXPECT_EQ(epoch_of(h, channel), std::optional<std::uint16_t>(5)) << "a forgotten entry was still served";
}

TEST(KeyEpochs, empty_the_whole_cache_when_a_miss_finds_512_entries) {
  StateHarness h;
  const auto first = add_voice_channel(h.store(), "first", 1);
  const auto second = add_voice_channel(h.store(), "second", 2);
  {
    auto cache = MediaStateTestAccess::epoch_cache(h.state().media());
    // Ids 1000 to 1510 make 511 entries, all stamped with the current time. None has expired, so
    // what empties the cache below is its size alone.
    for (std::uint16_t c = 1000; c < 1511; ++c) {
      (*cache)[c] = EpochEntry{1, h.clock().now()};
    }
  }
  ASSERT_EQ(cached(h.state()), 511u);
  ASSERT_EQ(epoch_of(h, first), std::optional<std::uint16_t>(1));
  EXPECT_EQ(cached(h.state()), 512u) << "a miss at 511 entries emptied the cache";
  ASSERT_EQ(epoch_of(h, second), std::optional<std::uint16_t>(2));
  EXPECT_EQ(cached(h.state()), 1u) << "a miss at 512 entries did not leave only its own";
  EXPECT_EQ(MediaStateTestAccess::epoch_cache(h.state().media())->count(second), 1u);
}

}  // namespace
}  // namespace harbek::server
