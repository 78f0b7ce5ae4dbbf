#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The whole role state for a session that has just authenticated: ROLES, then one MEMBER_ROLES per
// registered user (ascending id), then one CHAN_OVERRIDES per channel that is not a direct message (in the
// store's channel order, also when it has none). All of it is one answer to the session's own request, so
// none of it is dropped however many frames it takes. A store error is returned after ROLES.
boost::asio::awaitable<Result<void>> send_role_state(ServerState& state, const std::shared_ptr<Session>& session);

}  // namespace handlers
}  // namespace harbek::server
