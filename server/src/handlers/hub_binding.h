#pragma once

// Hub memberships: the hub mints a signed token that binds a member's hub account to its keys, and any
// server that trusts the hub binds it to the local user, shows the hub's badges and pulls the member's
// hub profile in the background.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/types.h"
#include "session/session.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// How long a minted token is good for.
inline constexpr std::uint64_t kHubTokenLifetimeMs = 604800000;
// The whole profile pull, connection to last byte.
inline constexpr std::chrono::seconds kHubPullLimit{4};

// GLOBAL_TOKEN_GET, on the hub only. A token speaks for the key's holder, so the session must have proved
// the key it claimed. Nothing is stored: the token is valid wherever it is shown until it expires.
boost::asio::awaitable<Result<void>> handle_global_token_get(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::GlobalTokenGet& frame);

// GLOBAL_BIND, on a server that trusts a hub: checks the token against the hub's key and id and the
// session's proven key, records the binding, shows everyone the profile with its hub badges and starts
// the profile pull without waiting for it.
boost::asio::awaitable<Result<void>> handle_global_bind(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::GlobalBind frame);

// One GET of the hub's profile of `key`, applied to the user when the answer is usable. Makes one
// attempt and only logs its failures.
boost::asio::awaitable<void> pull_hub_profile(std::shared_ptr<ServerState> state, std::uint32_t user, Key32 key);

}  // namespace handlers
}  // namespace harbek::server
