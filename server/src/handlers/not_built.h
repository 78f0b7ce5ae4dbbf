#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/opcode.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Where dispatch sends a frame whose handler does not exist yet: it answers nothing, logs at debug level
// and succeeds. Each handler, once written, takes its opcode's route from here.
boost::asio::awaitable<Result<void>> handle_not_built(ServerState& state, const std::shared_ptr<Session>& session,
                                                      core::Opcode opcode);

// Stands in for ending a user's screen share in a channel (an `EndShare`) until screen shares are built:
// there is no share to end yet, so it only logs at debug level.
void end_share_not_built(std::uint64_t channel, std::uint32_t user);

}  // namespace handlers
}  // namespace harbek::server
