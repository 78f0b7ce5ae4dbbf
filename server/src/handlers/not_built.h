#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/opcode.h"

namespace harbek::server {

class Session;

namespace handlers {

// What a frame whose handler does not exist yet gets (`handle_not_built` in the route table): nothing is
// answered, it is logged at debug level and it succeeds.
boost::asio::awaitable<Result<void>> not_built(const std::shared_ptr<Session>& session, core::Opcode opcode);

// Stands in for ending a user's screen share in a channel (an `EndShare`) until screen shares are built:
// there is no share to end yet, so it only logs at debug level.
void end_share_not_built(std::uint64_t channel, std::uint32_t user);

}  // namespace handlers
}  // namespace harbek::server
