#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// RTC_SIGNAL: passes an opaque signalling message, unread, to every session of user `to` (the caller's
// own included when it signals itself) as RTC_SIGNAL from the caller.
boost::asio::awaitable<Result<void>> handle_rtc(ServerState& state, const std::shared_ptr<Session>& session,
                                                core::RtcSignal frame);

}  // namespace handlers
}  // namespace harbek::server
