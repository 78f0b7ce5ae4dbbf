/*
 * Drives the store through Database, which takes a callable from a coroutine, runs it on another
 * thread and hands back its result. Each coroutine test spawns its work on an io_context, runs
 * that context on the test thread until nothing is left, and only then inspects the shared locals
 * and the store. The last two tests call the store directly, to pin down the shape of its errors
 * and its check against entry from two threads.
 */
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "store/database.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Members are built in the order declared and destroyed in reverse, so the path exists before the
// store opens and the store lets go of its file before the folder goes.
struct StoreDatabase : ::testing::Test {
  testing_support::TempDir dir;
  std::filesystem::path db_path = dir.path() / "harbek.db";
  std::shared_ptr<Store> store = Store::open(db_path, 100).value();
};

TEST_F(StoreDatabase, NetworkThreadKeepsRunningWhileAStoreCallWaitsOnAnotherWriter) {
  // Another connection holds the write lock, as an operator command or a checkpoint would.
  auto other = testing_support::raw_open(db_path);
  // BEGIN IMMEDIATE takes the write lock at once, so the store's write below has to wait until
  // this connection commits.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO server_meta (key, value) VALUES ('held', '1')"));

  asio::io_context io;  // run by this thread alone: it stands for a network thread
  Database db(store);
  const auto io_thread = std::this_thread::get_id();
  std::thread::id store_thread;
  bool call_done = false;
  // Starts as a failure so that a call that never ran cannot pass for a successful one.
  Result<void> call_result = fail("not run");
  int ticks = 0;
  // Stays at -1 if the store call finishes before the lock is released from the timer loop.
  int ticks_when_released = -1;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        call_result = co_await db.run([&](Store& s) {
          store_thread = std::this_thread::get_id();
          return s.meta_set("written", "yes");
        });
        call_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // The loop lasts until the store call is done, which also keeps the io_context supplied
        // with work while the other thread waits.
        while (!call_done) {
          timer.expires_after(2ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
          // 25 ticks of 2 ms take at least 50 ms, well below the 5000 ms busy timeout, so the
          // waiting write should outlast them. Had the call blocked this thread, the timer could
          // not tick and the COMMIT would not come in time to help it.
          if (ticks == 25) {
            EXPECT_FALSE(call_done) << "the store call must still be waiting for the lock";
            ticks_when_released = ticks;
            EXPECT_TRUE(other->exec("COMMIT"));
          }
        }
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(call_result) << call_result.error().report();
  EXPECT_EQ(ticks_when_released, 25) << "the timer kept firing while the call waited";
  EXPECT_NE(store_thread, io_thread) << "SQLite ran on the network thread";
  EXPECT_EQ(store->meta_get("written").value(), "yes");
  EXPECT_EQ(store->meta_get("held").value(), "1");
}

TEST_F(StoreDatabase, ATransactionKeepsAllOrNothingOfTheCallsInside) {
  asio::io_context io;
  Database db(store);
  // Starts as a success, the opposite of the value below, so the later check for failure holds
  // only if the transaction really returned one.
  Result<void> failed = {};
  Result<void> committed = fail("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        failed = co_await db.transaction([](Store& s) -> Result<void> {
          if (auto r = s.meta_set("a", "1"); !r) {
            return r;
          }
          // A call that opens its own transaction nests inside this one.
          if (auto r = s.set_gif_settings("giphy", "k"); !r) {
            return r;
          }
          // Both writes have succeeded by now, so it is the returned failure alone that makes the
          // transaction roll back.
          return fail("changed my mind");
        });
        // The body owns what it captured until the call is done, on whichever thread it ends.
        auto body = [value = std::string(100, 'v')](Store& s) -> Result<void> {
          if (auto r = s.meta_set("b", value); !r) {
            return r;
          }
          return s.set_gif_settings("tenor", "k2");
        };
        committed = co_await db.transaction(std::move(body));
      },
      asio::detached);
  io.run();

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");
  EXPECT_EQ(store->meta_get("a").value(), std::nullopt) << "a failed body rolls back every write";
  ASSERT_TRUE(committed) << committed.error().report();
  EXPECT_EQ(store->meta_get("b").value(), std::string(100, 'v'));
  // set_gif_settings stores its two values as meta entries, which is why they can be read back
  // with meta_get.
  EXPECT_EQ(store->meta_get("gif_provider").value(), "tenor");
  EXPECT_EQ(store->meta_get("gif_key").value(), "k2");
}

TEST_F(StoreDatabase, CallsRunInTheOrderTheyWereMade) {
  asio::io_context io;
  Database db(store);
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The bodies append without a lock, which relies on them running one at a time. The
          // index is captured by value because the loop has moved on by the time a body runs.
          co_await db.run([&order, i](Store& s) {
            order.push_back(i);
            return s.meta_set("last", std::to_string(i));
          });
        },
        asio::detached);
  }
  io.run();
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(store->meta_get("last").value(), "19");
}

TEST_F(StoreDatabase, AFailingCallNamesItselfAboveSqlitesMessage) {
  // Removing the table under the open store is a simple way to make a later read fail inside
  // SQLite.
  ASSERT_TRUE(StoreTestAccess::conn(*store).exec("DROP TABLE admin_state"));
  auto r = store->state_get("k");
  ASSERT_FALSE(r);
  // The chain runs from the outermost context to the cause, and its size is settled first because
  // both entries are indexed next.
  ASSERT_EQ(r.error().chain().size(), 2u) << r.error().report();
  EXPECT_EQ(r.error().chain()[0], "getting state");
  EXPECT_EQ(r.error().chain()[1], "no such table: admin_state");
}

TEST_F(StoreDatabase, ASecondThreadInsideAnOpenCallIsCaught) {
  // This style runs the test binary afresh for the child instead of continuing from a plain fork,
  // which matters in a process that may have other threads. It must be set before the death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)store->transaction([&](Store& s) -> Result<void> {
          // The outer call is still open while this thread enters, and the join keeps it open
          // until the second entry has been made.
          std::thread intruder([&] { (void)s.meta_get("x"); });
          intruder.join();
          return {};
        });
      },
      "the store was entered from two threads at once");
}

}  // namespace
}  // namespace harbek::server
