#pragma once

// MSG_EDIT and MSG_DELETE: a message's author rewrites it, or its author or a moderator turns it into a
// tombstone; both are announced to those who see the channel.

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_messages.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

boost::asio::awaitable<Result<void>> handle_msg_edit(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::MsgEdit& edit);

boost::asio::awaitable<Result<void>> handle_msg_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::MsgDelete& request);

}  // namespace handlers
}  // namespace harbek::server
