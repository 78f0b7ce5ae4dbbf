#pragma once

// The frames that open a control session: HELLO (answered with WELCOME), the join gate (a join password
// proof or an invite) and the admin proof. No password or token crosses the wire: each proof is an
// HMAC-SHA256 over the session nonce keyed with the verifier derived from the secret.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/types.h"

namespace harbek::server {

class ServerState;
class Session;

inline constexpr std::uint64_t kProtocolVersion = 1;
// A session is closed at its fifth failed proof of one kind.
inline constexpr std::uint32_t kFailedProofsBeforeClose = 4;

boost::asio::awaitable<Result<void>> handle_hello(ServerState& state, const std::shared_ptr<Session>& session,
                                                  core::Hello frame);

// With `invite`, the token stands in for the join password; a spent invite may carry admin rights into
// the identity claim.
boost::asio::awaitable<Result<void>> handle_join_auth(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::JoinAuth& frame);

// A superadmin's proof may carry the verifier of a new admin password, written to the configuration file
// before it takes effect.
boost::asio::awaitable<Result<void>> handle_admin_auth(ServerState& state, const std::shared_ptr<Session>& session,
                                                       core::AdminAuth frame);

// AUTH_OK with the session's current view: its user, tier, media token, channels, the roster and the tier
// colours.
boost::asio::awaitable<Result<void>> send_auth_ok(ServerState& state, const std::shared_ptr<Session>& session);

}  // namespace harbek::server
