/*
 * Runs the call ring loop over one ringing call and checks that both parties get a single matching
 * end frame, no sooner than 45 seconds after the call began, and that the call is gone from the
 * voice state. The loop then has to end when the state shuts down.
 */
#include "workers/call_ring.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

using namespace std::chrono_literals;
using testing_support::drain;
using testing_support::eventually;
using testing_support::frames_of;
using testing_support::RunningLoop;
using testing_support::StateHarness;

// The loop's ticks follow the harness's clock, which the test moves one period at a time while it looks.
TEST(CallRingLoop, ends_a_call_at_a_tick_once_it_has_rung_45_seconds) {
  log::Capture capture;
  StateHarness h;
  Call call;
  call.id[0] = 0x45;
  call.from = 1;
  call.to = 2;
  // Starts 100 ms short of the limit, so the test crosses it after a few short ticks.
  call.since = now_ms() - 44'900;
  ASSERT_TRUE(h.state().voice().insert_call(call));
  auto caller = h.connect({.user = 1});
  auto callee = h.connect({.user = 2});

  RunningLoop loop(call_ring_loop(h.shared(), h.state().shutdown_receiver(), 20ms));
  // drain empties a session's queue, so the frames are gathered across polls; the two parties'
  // frames may turn up in different rounds.
  std::vector<core::CallState> to_caller;
  std::vector<core::CallState> to_callee;
  EXPECT_TRUE(eventually([&] {
    h.clock().advance(20ms);
    for (auto& frame : frames_of<core::CallState>(drain(*caller))) {
      to_caller.push_back(frame);
    }
    for (auto& frame : frames_of<core::CallState>(drain(*callee))) {
      to_callee.push_back(frame);
    }
    return !to_caller.empty() && !to_callee.empty();
  })) << "the loop never ended the call";
  // Read after the frames arrived, so it can only be later than the end itself: a value below the
  // limit proves that the call ended early.
  const std::uint64_t seen_at = now_ms();
  ASSERT_EQ(to_caller.size(), 1u);
  EXPECT_EQ(to_caller[0].state, 4u);
  EXPECT_EQ(to_callee, to_caller);
  EXPECT_GE(seen_at, call.since + 45'000) << "the call ended before it had rung 45 s";
  EXPECT_FALSE(h.state().voice().call(call.id));

  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
  EXPECT_EQ(capture.count("call ring loop stopping"), 1u);
}

}  // namespace
}  // namespace harbek::server::workers
