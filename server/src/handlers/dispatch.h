#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frame.h"

namespace harbek::server {

class ServerState;
class Session;

// Runs the handler of one admitted client frame. A refusal the handler sends itself is a success; an
// error means the server could not complete the request.
boost::asio::awaitable<Result<void>> dispatch(ServerState& state, const std::shared_ptr<Session>& session,
                                              core::Frame frame);

}  // namespace harbek::server
