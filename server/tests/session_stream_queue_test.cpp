/*
 * Checks the byte queue between those who forward a stream and its one viewer. A push is refused
 * when it would pass the byte limit or the limit of 64 chunks, or when the receiver is gone, and
 * each refusal adds to dropped(); a pop gives the chunk's bytes back to the budget. The last test
 * runs both sides on threads and balances the counts.
 */
#include "session/stream_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace harbek::server {
namespace {

SharedBytes queued_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A limit of zero is raised to one, since a queue of zero bytes could never take a chunk.
TEST(StreamQueue, takes_a_limit_of_zero_as_one_byte) {
  auto [queue, rx] = StreamQueue::with_limit(0);
  EXPECT_EQ(queue->limit(), 1u);
  EXPECT_FALSE(queue->push(queued_bytes({1, 2}))) << "two bytes went into a one-byte queue";
  EXPECT_TRUE(queue->push(queued_bytes({1})));
}

TEST(StreamQueue, refuses_what_would_pass_the_byte_limit_and_counts_it) {
  auto [queue, rx] = StreamQueue::with_limit(10);
  EXPECT_FALSE(queue->push(queued_bytes(std::vector<std::uint8_t>(11))))
      << "a chunk above the limit on an empty queue";
  ASSERT_TRUE(queue->push(queued_bytes(std::vector<std::uint8_t>(6))));
  // 6 bytes wait, and 5 more would make 11 against a limit of 10. With the 11-byte chunk above
  // this is the second refusal, hence dropped() of 2 below.
  EXPECT_FALSE(queue->push(queued_bytes(std::vector<std::uint8_t>(5))));
  EXPECT_EQ(queue->queued(), 6u) << "a refusal left its bytes counted";
  EXPECT_EQ(queue->dropped(), 2u);
  auto taken = rx.pop();
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)->size(), 6u);
  EXPECT_EQ(queue->queued(), 0u) << "taking a chunk did not give its bytes back";
  EXPECT_TRUE(queue->push(queued_bytes(std::vector<std::uint8_t>(10))));
}

// 64 single bytes stay far from a byte limit, so the 65th push fails on the number of chunks
// alone.
TEST(StreamQueue, refuses_the_65th_chunk_whatever_its_size) {
  auto [queue, rx] = StreamQueue::create();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(queue->push(queued_bytes({1}))) << "chunk " << i;
  }
  EXPECT_FALSE(queue->push(queued_bytes({1})));
  EXPECT_EQ(queue->queued(), 64u);
  EXPECT_EQ(queue->dropped(), 1u);
}

TEST(StreamQueue, refuses_everything_once_the_receiver_is_gone) {
  auto made = StreamQueue::with_limit(100);
  auto queue = made.first;
  // These two bytes are still waiting when the receiver is destroyed in the block below, which
  // must also clear them from the count.
  ASSERT_TRUE(queue->push(queued_bytes({1, 2})));
  { auto gone = std::move(made.second); }
  EXPECT_EQ(queue->queued(), 0u);
  EXPECT_FALSE(queue->push(queued_bytes({1})));
  EXPECT_EQ(queue->dropped(), 1u);
}

}  // namespace
}  // namespace harbek::server

namespace harbek::server {
namespace {

// Several forwarders push while the viewer's loop takes: every chunk is either taken or counted dropped,
// and the byte count returns to zero.
TEST(StreamQueue, accounts_for_every_chunk_when_forwarders_race_the_viewer) {
  auto made = StreamQueue::with_limit(4096);
  auto queue = made.first;
  auto rx = std::move(made.second);
  constexpr int kThreads = 4;
  constexpr int kChunks = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kChunks; ++i) {
        // Sizes run from 16 to 215 bytes, shifted by the thread number, so the 4096-byte limit is
        // reached at varying points and some pushes may be refused.
        if (queue->push(queued_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(16 + (i + t) % 200))))) {
          ++accepted;
        }
      }
    });
  }
  int taken = 0;
  std::thread viewer([&] {
    while (!done.load()) {
      while (rx.pop()) {
        ++taken;
      }
    }
    // A chunk can arrive between the last empty pop and the moment done is seen. No push is
    // running once done is set, so this second pass takes whatever was left.
    while (rx.pop()) {
      ++taken;
    }
  });
  for (auto& p : pushers) {
    p.join();
  }
  // Set after the pushers are joined; set earlier, the viewer could stop while chunks were still
  // coming in, and the counts below would not balance.
  done = true;
  viewer.join();
  EXPECT_EQ(taken, accepted.load()) << "a chunk was accepted and never taken";
  EXPECT_EQ(static_cast<std::uint64_t>(accepted.load()) + queue->dropped(), std::uint64_t{kThreads * kChunks});
  EXPECT_EQ(queue->queued(), 0u) << "bytes stayed counted after everything was taken";
}

}  // namespace
}  // namespace harbek::server
