#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/request.h"
#include "net/response.h"
#include "session/session.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// The HTTP surface of the control port: one answer for every request the connection does not handle itself, given the
// POST body already read (empty for other methods) and the TCP peer.
boost::asio::awaitable<Answer> route(std::shared_ptr<ServerState> state, const Request& request,
                                     std::span<const std::uint8_t> body, PeerAddress peer);

// Writes the answer to one request the connection host hands over (its POST body read), then ends the
// stream: a blob fetch streams its file, every other request gets `route`'s answer under the headers its
// path calls for. An error is a failed write.
boost::asio::awaitable<Result<void>> serve_request(std::shared_ptr<ServerState> state, Stream& stream,
                                                   const Request& request, std::span<const std::uint8_t> body,
                                                   const PeerAddress& peer, HeadOnly head_only);

// The public server information, keys in a fixed order.
std::string info_json(const ServerState& state);
// Status, counts and uptime; "500 Internal Server Error" when the store cannot count the channels.
boost::asio::awaitable<Answer> health_json(ServerState& state);
// A user's public profile by identity key; only a hub answers one.
boost::asio::awaitable<Answer> profile_json(ServerState& state, std::string_view key);
// The e-mail state of the caller's own session, found by its media token.
boost::asio::awaitable<Answer> email_state_json(ServerState& state, const Request& request);

// An answer with the JSON content type.
Answer json_answer(std::string_view status, std::string body);

}  // namespace harbek::server::http
