#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frame.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Runs the pre-check of one admitted client frame and then its handler. A refusal, whether a pre-check's
// or the handler's own, is a success; an error means the server could not complete the request. Frames
// only the server sends are dropped.
boost::asio::awaitable<Result<void>> dispatch(ServerState& state, const std::shared_ptr<Session>& session,
                                              core::Frame frame);

}  // namespace handlers
}  // namespace harbek::server
