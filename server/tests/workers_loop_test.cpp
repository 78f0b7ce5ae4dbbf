/*
 * Tests the loop that runs a worker's pass at once, then at each tick, and ends when its flag is
 * raised. TickSchedule is checked alone with made-up times. run_periodic either runs to its end
 * inside run_to_end, where the pass itself raises the flag, or in a RunningLoop, where the test
 * watches the count of passes and raises the flag from outside. A period of one hour keeps ticks
 * out of a test, so a second pass there can come only from a signal or a change of the flag.
 */
#include "workers/loop.h"

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "state_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeClock;
using testing_support::run_to_end;
using testing_support::RunningLoop;

// The loop logs this text as it ends, so its count in a log::Capture tells whether the loop has
// stopped.
constexpr std::string_view kStopping = "test loop stopping";

// A pass that only counts itself; the count is read from the test's thread.
Pass counting(std::atomic<int>& passes) {
  // The counter is held by reference and must outlive the loop that runs the pass.
  return [&passes]() -> asio::awaitable<void> {
    ++passes;
    co_return;
  };
}

TEST(TickSchedule, keeps_its_cadence_and_never_makes_up_missed_ticks) {
  const MonoTime start{std::chrono::hours(1)};
  TickSchedule ticks(start, 10s);
  EXPECT_TRUE(ticks.is_due(start)) << "the first tick is not due at once";
  struct Step {
    std::chrono::milliseconds taken_at;
    std::chrono::milliseconds next_due;
  };
  // Each step goes on from the one before. The next tick is the due one plus 10 s if that still
  // lies ahead, otherwise the time taken plus 10 s: 29.999 s with 20 s due gives 30 s, but 55 s
  // with 30 s due gives 65 s.
  const Step steps[] = {
      {0ms, 10000ms},
      // A little late: the cadence holds.
      {13000ms, 20000ms},
      {29999ms, 30000ms},
      // Ticks at 40 and 50 s were missed: one now, the next a period later.
      {55000ms, 65000ms},
      {65000ms, 75000ms},
      // Taken exactly when the following tick also fell due: that one is not run straight after.
      {85000ms, 95000ms},
  };
  for (const Step& s : steps) {
    ticks.taken(start + s.taken_at);
    EXPECT_EQ(ticks.due() - start, std::chrono::nanoseconds(s.next_due))
        << "taken at " << s.taken_at.count() << " ms";
    EXPECT_FALSE(ticks.is_due(start + s.taken_at)) << "a second tick is due at once after " << s.taken_at.count();
  }
}

TEST(RunPeriodic, runs_its_first_pass_at_once_and_a_shutdown_during_a_pass_ends_it_after_that_pass) {
  log::Capture capture;
  auto flag = WatchFlag::create(false);
  int passes = 0;
  auto pass = [&]() -> asio::awaitable<void> {
    ++passes;
    flag->set(true);
    EXPECT_EQ(capture.count(kStopping), 0u) << "the loop stopped inside a pass";
    co_return;
  };
  run_to_end(run_periodic(flag->watch(), steady_clock(), {1h, kStopping}, pass));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(capture.count(kStopping), 1u);
}

TEST(RunPeriodic, a_flag_change_that_leaves_it_down_does_not_stop_the_loop) {
  for (const FlagDropped dropped : {FlagDropped::ignored, FlagDropped::runs_a_pass}) {
    const bool passes_on_drop = dropped == FlagDropped::runs_a_pass;
    log::Capture capture;
    Notifier wake;
    auto flag = WatchFlag::create(false);
    std::atomic<int> passes{0};
    RunningLoop loop(run_periodic(flag->watch(), steady_clock(), {1h, kStopping, &wake, dropped}, counting(passes)));
    ASSERT_TRUE(eventually([&] { return passes == 1; }));
    // The flag is down already. Setting it again must still reach the loop as a change, since that
    // is what makes the extra pass under runs_a_pass.
    flag->set(false);
    if (passes_on_drop) {
      EXPECT_TRUE(eventually([&] { return passes == 2; })) << "a change of the flag made no pass";
    }
    wake.notify();
    // The pass at start and the one for the signal make 2; the dropped flag adds a third under
    // runs_a_pass.
    const int expected = passes_on_drop ? 3 : 2;
    EXPECT_TRUE(eventually([&] { return passes == expected; }))
        << "the loop no longer serves its notifier after the flag changed; passes_on_drop " << passes_on_drop;
    EXPECT_EQ(capture.count(kStopping), 0u);
    flag->set(true);
    EXPECT_TRUE(loop.ends());
    EXPECT_EQ(passes, expected);
  }
}

TEST(RunPeriodic, a_signal_while_waiting_runs_a_pass_at_once) {
  Notifier wake;
  auto flag = WatchFlag::create(false);
  std::atomic<int> passes{0};
  RunningLoop loop(run_periodic(flag->watch(), steady_clock(), {1h, kStopping, &wake}, counting(passes)));
  ASSERT_TRUE(eventually([&] { return passes == 1; }));
  wake.notify();
  EXPECT_TRUE(eventually([&] { return passes == 2; })) << "a signal did not end the wait for the hourly tick";
  flag->set(true);
  EXPECT_TRUE(loop.ends());
}

// Flag changes are posted so that they land while the loop waits: the counted pass starts while the loop
// listens to its notifier, as a pass on a tick does, and a signal left over after the extra pass would run
// yet another before the flag is raised.
TEST(RunPeriodic, any_number_of_signals_during_a_pass_make_exactly_one_more) {
  Notifier wake;
  auto flag = WatchFlag::create(false);
  int passes = 0;
  auto pass = [&]() -> asio::awaitable<void> {
    ++passes;
    if (passes == 2) {
      wake.notify();
      wake.notify();
      wake.notify();
    } else {
      // Pass 1 posts a flag that stays down, which brings pass 2; its three signals bring pass 3,
      // which raises the flag.
      const bool raise = passes >= 3;
      const auto executor = co_await asio::this_coro::executor;
      // The handler may run after this coroutine has ended, so raise is copied into it; the flag
      // belongs to the test and outlives the loop.
      asio::post(executor, [&flag, raise] { flag->set(raise); });
    }
  };
  const LoopShape shape{1h, kStopping, &wake, FlagDropped::runs_a_pass};
  run_to_end(run_periodic(flag->watch(), steady_clock(), shape, pass));
  EXPECT_EQ(passes, 3);
}

TEST(RunPeriodic, a_tick_taken_late_runs_once_not_once_per_missed_period) {
  for (int round = 0; round < 16; ++round) {
    FakeClock clock;
    auto flag = WatchFlag::create(false);
    int passes = 0;
    auto pass = [&]() -> asio::awaitable<void> {
      if (++passes == 1) {
        // The clock now stands past the ticks due at 10, 20 and 30 s. Pass 2 must answer for them
        // all, and as it raises the flag, a third pass could come only from a tick made up.
        clock.advance(35s);
      } else {
        flag->set(true);
      }
      co_return;
    };
    run_to_end(run_periodic(flag->watch(), clock, {10s, kStopping}, pass));
    ASSERT_EQ(passes, 2) << "round " << round << ": missed ticks were made up";
  }
}

TEST(RunPeriodic, ticks_keep_coming_at_the_period) {
  auto flag = WatchFlag::create(false);
  std::atomic<int> passes{0};
  RunningLoop loop(run_periodic(flag->watch(), steady_clock(), {2ms, kStopping}, counting(passes)));
  EXPECT_TRUE(eventually([&] { return passes >= 3; }));
  flag->set(true);
  EXPECT_TRUE(loop.ends());
}

}  // namespace
}  // namespace harbek::server::workers
