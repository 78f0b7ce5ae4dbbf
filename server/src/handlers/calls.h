#pragma once

// Direct calls as the server ends them on its own: a call that rang unanswered too long.

#include <cstdint>

#include "frame/frame.h"
#include "state/calls.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// CALL_STATE carrying the call's own fields, in the given state, not answered elsewhere, without a ticket.
core::CallState call_state_of(const Call& call, std::uint64_t state);

// Ends every call that has rung `kCallRingMs` or longer at `now_ms`, telling every session of both
// parties.
void call_ring_expired(ServerState& state, std::uint64_t now_ms);

}  // namespace handlers
}  // namespace harbek::server
