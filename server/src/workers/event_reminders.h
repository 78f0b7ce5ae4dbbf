#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "state/watch_flag.h"

namespace harbek::server {

class ServerState;

namespace workers {

inline constexpr std::chrono::seconds kEventReminderPeriod{5};

// Reminds of the events whose start has come (within the last two hours) and that were never reminded:
// one EVENT_REMINDER, encoded once, to every session of each interested user who may view the event's
// channel. Answers the number of frames queued. The events are marked reminded and their interested users
// read in one transaction, so a failed read marks nothing and a later pass sends them.
boost::asio::awaitable<Result<std::size_t>> remind_due_events(ServerState& state, std::uint64_t now_ms);

// One tick of the event loop: the reminders, with a line in the log when any frame was queued.
boost::asio::awaitable<void> event_reminder_pass(ServerState& state, std::uint64_t now_ms);

boost::asio::awaitable<void> event_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                        std::chrono::milliseconds period = kEventReminderPeriod);

}  // namespace workers
}  // namespace harbek::server
