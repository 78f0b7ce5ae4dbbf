#pragma once

// Legacy tiers (guest, member, admin, superadmin), the per-tier masks of a channel and channel overrides.
// A tier's channel mask is kept as overrides on the built-in role of the same number.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "handlers/checks.h"
#include "handlers/not_built.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// Gives the user `tier` with its built-in roles in place of every role it held but @everyone, then
// publishes the user, hands out or rotates channel keys where its view changed and ends the screen
// shares it may no longer hold through `end_share`. Checks nothing: the caller
// decides whether the change is allowed. An unknown user is left alone. The error is the store's.
boost::asio::awaitable<Result<void>> apply_role(ServerState& state, std::uint32_t user, std::uint64_t tier,
                                                EndShare end_share = end_share_not_built);

}  // namespace handlers
}  // namespace harbek::server
