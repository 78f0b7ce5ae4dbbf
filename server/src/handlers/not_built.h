#pragma once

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

}  // namespace handlers
}  // namespace harbek::server
