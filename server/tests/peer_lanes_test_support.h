#pragma once

// Peer lanes run pass after pass on a clock the test drives, as a worker runs them on the server's clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "state/notifier.h"
#include "state_test_support.h"
#include "workers/peer_lanes.h"

namespace harbek::server::testing_support {

// Runs passes of `lanes` over `source` until `done` says so or nothing more comes due, moving `clock` on between
// passes to when the next thing does (a server's wait over, a job's rest over) or `next_arrival` asks.
inline void drive_lanes(workers::PeerLanes& lanes, workers::LaneSource& source, FakeClock& clock,
                        const workers::LaneLimits& limits, const std::function<bool()>& done,
                        const std::function<std::optional<std::uint64_t>()>& next_arrival = {},
                        std::function<void(std::uint64_t)> wake_in = {}) {
  Notifier more;
  while (!done()) {
    const workers::LanesReport report = run_awaitable([&]() -> boost::asio::awaitable<workers::LanesReport> {
      co_return co_await lanes.pass(limits, source, more, [] { return false; }, wake_in);
    }());
    std::optional<std::uint64_t> step = report.next_due_in_ms;
    if (const auto arrival = next_arrival ? next_arrival() : std::nullopt; arrival && (!step || *arrival < *step)) {
      step = arrival;
    }
    if (!step || done()) {
      return;
    }
    clock.advance(std::chrono::milliseconds(std::max<std::uint64_t>(*step, 1)));
  }
}

}  // namespace harbek::server::testing_support
