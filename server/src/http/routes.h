#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response.h"
#include "session/session.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// The HTTP surface of the control port: one answer for every request the connection does not handle
// itself, given the POST body already read (empty for other methods) and the TCP peer.
boost::asio::awaitable<Answer> route(std::shared_ptr<ServerState> state, const Request& request,
                                     std::span<const std::uint8_t> body, PeerAddress peer);

}  // namespace harbek::server::http
