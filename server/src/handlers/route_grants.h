#pragma once

// A route grant is a recipient's own consent to relayed direct messages from one identity on one other
// server: without a live grant the relay route delivers nothing, so it is neither a directory nor an
// open mailbox.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_messages.h"
#include "frame/types.h"
#include "store/relay.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The lifetime a grant gets for the `ttl_s` asked: 0 means 30 days, anything else is kept between a
// minute and 90 days. A grant made here always expires.
std::uint64_t route_grant_lifetime_s(std::uint64_t ttl_s);

// ROUTE_GRANT: stores or replaces the caller's grant for the peer. Nothing is answered on success.
boost::asio::awaitable<Result<void>> handle_route_grant(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RouteGrant frame);

}  // namespace handlers
}  // namespace harbek::server
