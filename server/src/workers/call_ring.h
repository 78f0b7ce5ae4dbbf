#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/watch_flag.h"

namespace harbek::server {

class ServerState;

namespace workers {

// A call that has rung its time is ended within this much of it.
inline constexpr std::chrono::seconds kCallRingPeriod{1};

// Unix milliseconds a ring is measured against; empty is the system's clock. Tests drive their own.
using UnixMsClock = std::function<std::uint64_t()>;

boost::asio::awaitable<void> call_ring_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                            std::chrono::milliseconds period = kCallRingPeriod,
                                            UnixMsClock unix_now = {});

}  // namespace workers
}  // namespace harbek::server
