#pragma once

// Invites as the server's managers handle them: create, list, revoke.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "error.h"
#include "frame/frames_channels.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// INVITE_CREATE past the dispatcher's check: stores a new invite (only its token's hash) and answers the
// one INVITE that carries the token.
boost::asio::awaitable<Result<void>> handle_invite_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::InviteCreate& frame);

// INVITE_LIST: every invite, newest first, whatever its state; never a token.
boost::asio::awaitable<Result<void>> handle_invite_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::InviteList& frame);

// INVITE_REVOKE: revokes the invite once (a second revocation changes and records nothing) and answers
// its INVITE, without a token.
boost::asio::awaitable<Result<void>> handle_invite_revoke(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::InviteRevoke& frame);

}  // namespace handlers
}  // namespace harbek::server
