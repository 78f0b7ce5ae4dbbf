#pragma once

// Telling the other clients that a member's profile or record changed.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// Every signed-in session is sent the user's profile as that session's user sees it. The profile is read
// once; a store failure sends nothing and is returned.
boost::asio::awaitable<Result<void>> broadcast_profile(ServerState& state, std::uint32_t user);

// USER_EVENT op 7 with the member record of the user's first session, to every authenticated session,
// the user's own included. Nothing when the user has no session or it holds no record yet.
void announce_member(ServerState& state, std::uint32_t user);

}  // namespace handlers
}  // namespace harbek::server
