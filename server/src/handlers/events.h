#pragma once

// Server events in voice channels: creating them, marking interest, listing them, and the state each
// viewer is shown.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;
struct EventRecord;

namespace handlers {

// EVENT_STATE as the viewer is to see the event, given who is interested (ascending user ids); none when
// the viewer has no user or may not view the event's channel. Reads no store: the view test comes from
// the in-memory permission view.
std::optional<core::EventState> event_state(ServerState& state, Session& viewer, const EventRecord& event,
                                            std::span<const std::uint32_t> interested);

// EVENT_CREATE: a titled event in a voice channel the caller may manage and view, starting within a year;
// every viewer of the channel is sent its EVENT_STATE.
boost::asio::awaitable<Result<void>> handle_event_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::EventCreate& frame);

// EVENT_INTEREST: marks or clears the caller's interest until two hours after the start; every viewer of
// the channel is sent the new EVENT_STATE with its own mark.
boost::asio::awaitable<Result<void>> handle_event_interest(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::EventInterest& frame);

// EVENT_LIST: an EVENT_STATE for each event not yet over that the caller may view, by start, at most 200.
boost::asio::awaitable<Result<void>> handle_event_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::EventList& frame);

}  // namespace handlers
}  // namespace harbek::server
