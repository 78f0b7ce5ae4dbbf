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

}  // namespace handlers
}  // namespace harbek::server
