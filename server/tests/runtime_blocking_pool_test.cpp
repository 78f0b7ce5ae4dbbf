#include "runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "loopback_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runtime stopped while a pool call is out must not be destroyed before the call has let go of it:
// settling waits for the answer to be queued, and the queued answer is then dropped with the runtime.
TEST(BlockingPool, SettlingWaitsForACallStillOutWhenItsRuntimeWasStopped) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<bool> resumed{false};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pool.run([&] {
            entered = true;
            released.wait();
            return 1;
          });
          resumed = true;
        },
        asio::detached);
    std::thread runner([&] { io.run_one(); });
    runner.join();
    while (!entered) {
      std::this_thread::sleep_for(1ms);
    }
    io.stop();

    std::atomic<bool> settled{false};
    std::thread settler([&] {
      settle_pool_calls();
      settled = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(settled) << "settled while the call was still out";
    release.set_value();
    settler.join();
    EXPECT_TRUE(settled);
  }
  EXPECT_FALSE(resumed) << "a stopped runtime ran the answer";
}

// A test's io thread that ends while a store call is out: the answer comes from the pool's thread after the
// context stopped, and must find it alive. Destroyed at once, the context was freed under that hand-back.
TEST(BlockingPool, AnIoThreadEndingWhileACallIsOutOutlivesTheCallsAnswer) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  auto io = std::make_unique<testing_support::IoThread>();
  asio::co_spawn(
      io->io(),
      [&]() -> asio::awaitable<void> {
        co_await pool.run([&] {
          entered = true;
          released.wait();
          return 1;
        });
      },
      asio::detached);
  ASSERT_TRUE(testing_support::eventually([&] { return entered.load(); }));
  std::atomic<bool> destroyed{false};
  std::thread ender([&] {
    io.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed) << "the io thread's context was destroyed while a call still had to hand it its answer";
  release.set_value();
  ender.join();
  EXPECT_TRUE(destroyed);
}

// Quick calls from two threads of one runtime: the pool's thread often has the answer before the caller's
// thread has left `post`, so both hand the answers back; each must come back once, with its own value.
TEST(BlockingPool, EveryAnswerComesBackOnceWhicheverThreadFinishesFirst) {
  constexpr int kCalls = 2000;
  BlockingPool pool(2);
  asio::io_context io;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const int got = co_await pool.run([i] { return i; });
          wrong += got == i ? 0 : 1;
          ++answered;
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(wrong, 0);
  settle_pool_calls();
}

// What a call's body holds is let go on the pool's thread before the answer comes back. Were it let go after,
// a caller that resumes and drops its own share would leave the last one to the pool's thread; a store's
// closure holding the server's state would then end the store's pool from one of its own threads.
TEST(BlockingPool, WhatTheBodyHoldsIsLetGoBeforeTheAnswerComesBack) {
  struct SlowToLetGo {
    explicit SlowToLetGo(std::atomic<bool>& gone) : gone(gone) {}
    ~SlowToLetGo() {
      // Widens the window in which a late release would still be under way.
      std::this_thread::sleep_for(100ms);
      gone = true;
    }
    std::atomic<bool>& gone;
  };
  BlockingPool pool(1);
  asio::io_context io;
  std::atomic<bool> gone{false};
  std::optional<bool> gone_at_answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
        auto body = [held = std::make_shared<SlowToLetGo>(gone)] { return held != nullptr; };
        co_await pool.run(std::move(body));
        gone_at_answer = gone.load();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(gone_at_answer.has_value());
  EXPECT_TRUE(*gone_at_answer) << "the body's captures were still held when the caller resumed";
  settle_pool_calls();
}

}  // namespace
}  // namespace harbek::server
