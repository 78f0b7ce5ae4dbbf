#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "state/watch_flag.h"

namespace harbek::server {

class ServerState;

namespace workers {

inline constexpr std::chrono::seconds kRetentionPeriod{900};

// One sweep at `now_ms`: messages past their window, stale friend rows, blobs nobody owns, then expired
// blobs. Every step runs whatever the ones before it did; failures are logged, and what a failed step
// left is found again by the next sweep.
boost::asio::awaitable<void> retention_pass(ServerState& state, std::uint64_t now_ms);

// Marks linked blobs past `[attachments] ttl_s` expired, each before its file is removed. Answers how many
// expired, or the first store error: the pairs after it wait for the next sweep.
boost::asio::awaitable<Result<std::uint64_t>> expire_old_attachments(ServerState& state, std::uint64_t now_ms);

// The first sweep runs at once.
boost::asio::awaitable<void> retention_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                            std::chrono::milliseconds period = kRetentionPeriod);

}  // namespace workers
}  // namespace harbek::server
