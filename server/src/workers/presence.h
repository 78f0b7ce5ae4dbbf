#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/watch_flag.h"

namespace harbek::server {

class ServerState;

namespace workers {

inline constexpr std::chrono::milliseconds kPresencePeriod{500};

// Announces, on a hub, the accounts whose departure grace has run out.
boost::asio::awaitable<void> presence_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                           std::chrono::milliseconds period = kPresencePeriod);

}  // namespace workers
}  // namespace harbek::server
