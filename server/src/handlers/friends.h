#pragma once

// Friends as a session's arrival sees them: the friend requests queued while the user was away, and the
// FRIEND_HERE that tells the user's friends it is present.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "session/session.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// The id of the user holding `key` when that user has a session here, else 0.
boost::asio::awaitable<Result<std::uint32_t>> here_id(ServerState& state, const Key32& key);

// FRIEND_HERE to every session of every user here who holds an accepted friend row about `key`. A store
// failure sends nothing and is not reported.
boost::asio::awaitable<void> friend_here(ServerState& state, const Key32& key, std::uint32_t user, bool present);

// Once a session authenticated: the friend requests queued for its key, as FRIEND_STATE frames to it,
// then FRIEND_HERE to its friends. Nothing with the friends switch off or before the session has a user
// and a key. The queue is handed over only to a session that proved it holds the key, and a delivery
// leaves the queue only once it was queued to the session: after a failure it is offered again.
boost::asio::awaitable<Result<void>> friend_on_connect(ServerState& state, const std::shared_ptr<Session>& session);

}  // namespace handlers
}  // namespace harbek::server
