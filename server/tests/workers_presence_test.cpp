#include "workers/presence.h"

#include <chrono>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::RunningLoop;
using testing_support::StateHarness;

// A departure for a key nobody holds is taken and dropped by the sweep; the loop's later ticks follow the
// harness's clock, which the test moves while it looks.
TEST(PresenceLoop, takes_departures_as_they_fall_due_on_a_hub) {
  log::Capture capture;
  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness h(config);
  Key32 key{};
  key[0] = 0x5E;
  h.state().presence().schedule_departure(key, h.clock().now() + 1s);

  RunningLoop loop(presence_loop(h.shared(), h.state().shutdown_receiver(), 50ms));
  EXPECT_TRUE(eventually([&] {
    h.clock().advance(50ms);
    return h.state().presence().due_departures(h.clock().now() + 1h).empty();
  })) << "the departure was never swept";

  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
  EXPECT_EQ(capture.count("presence loop stopping"), 1u);
}

}  // namespace
}  // namespace harbek::server::workers
