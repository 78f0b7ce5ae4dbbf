#pragma once

// Legacy tiers (guest, member, admin, superadmin), the per-tier masks of a channel and channel overrides.
// A tier's channel mask is kept as overrides on the built-in role of the same number.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_channels.h"
#include "handlers/checks.h"
#include "media/streaming.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Gives the user `tier` with its built-in roles in place of every role it held but @everyone, then
// publishes the user, hands out or rotates channel keys where its view changed and ends the screen
// shares it may no longer hold through `end_share`. Checks nothing: the caller
// decides whether the change is allowed. An unknown user is left alone. The error is the store's.
boost::asio::awaitable<Result<void>> apply_role(ServerState& state, std::uint32_t user, std::uint64_t tier,
                                                EndShare end_share = streaming::end_share);

// ROLE_SET, past the dispatcher's check: a user's tier, set by someone above it. Nobody but the
// superadmin itself moves a superadmin, and the last one cannot step down.
boost::asio::awaitable<Result<void>> handle_role_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::RoleSet& frame,
                                                     EndShare end_share = streaming::end_share);

// PERM_SET, past the dispatcher's checks: one tier's mask in one channel, written as the overrides of
// the three built-in roles. The caller must hold what it allows.
boost::asio::awaitable<Result<void>> handle_perm_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::PermSet& frame,
                                                     EndShare end_share = streaming::end_share);

// CHAN_OVERRIDE_SET: one role's or one member's allow and deny masks in one channel, for a role or
// member below the caller; both masks 0 remove the override.
boost::asio::awaitable<Result<void>> handle_chan_override_set(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::ChanOverrideSet& frame,
                                                              EndShare end_share = streaming::end_share);

}  // namespace handlers
}  // namespace harbek::server
