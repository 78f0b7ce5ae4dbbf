#pragma once

// The small frames of a session that need no room of their own: PING, ROSTER_REQ, and two that are
// answered by refusing them (KEY_PUT, removed; MEDIA_BIND, which belongs to the media paths).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// PING: PONG with the nonce and the server's time, in every phase.
boost::asio::awaitable<Result<void>> handle_ping(ServerState& state, const std::shared_ptr<Session>& session,
                                                 const core::Ping& frame);

// ROSTER_REQ: a USER_EVENT op 1 for each connected member, to the requester only.
boost::asio::awaitable<Result<void>> handle_roster_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::RosterReq& frame);

// KEY_PUT: refused; the server holds and hands out every channel key.
boost::asio::awaitable<Result<void>> handle_key_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::KeyPut& frame);

// MEDIA_BIND on the control socket: ignored, since a binding is made by a bind datagram on the media paths.
boost::asio::awaitable<Result<void>> handle_media_bind(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::MediaBind& frame);

}  // namespace handlers
}  // namespace harbek::server
