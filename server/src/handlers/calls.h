#pragma once

// Direct calls between two friends who share a direct-message channel: invites, answers, ends, the
// opaque signals of a direct-mode call, and the ends the server makes on its own (a call that rang too
// long, a party whose last connection closed). Nothing about a call is stored.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frame.h"
#include "session/session.h"
#include "state/calls.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// CALL_STATE carrying the call's own fields, in the given state, not answered elsewhere, without a ticket.
core::CallState call_state_of(const Call& call, std::uint64_t state);

// Ends every call that has rung `kCallRingMs` or longer at `now_ms`, telling every session of both
// parties.
void call_ring_expired(ServerState& state, std::uint64_t now_ms);

// After a connection of `user` ended and left the table: when it was the user's last one, ends the user's
// calls, ringing or accepted, and tells the other party's sessions.
void call_departed(ServerState& state, std::uint32_t user);

// Ends every call, ringing or accepted, that `ends` picks, telling every session of both parties as CALL_END
// does, in the hold that removes it; each is logged as `why`. The calls it ended.
std::vector<Call> end_calls_where(ServerState& state, const std::function<bool(const Call&)>& ends,
                                  std::string_view why);

// Tells `session`, just authenticated as `user`, of the user's call as the user's other sessions heard of
// it: a ringing call as it rang, an accepted one with a ticket of its own on the caller's side and as
// answered elsewhere on the callee's. Told in the table's hold, so no later change of the call overtakes it.
void tell_call_on_arrival(ServerState& state, Session& session, std::uint32_t user);

// CALL_STATE for a call that was never placed (busy 5 or unreachable 6), under a fresh id no call holds.
core::CallState refused_call_frame(std::uint32_t from, const Key32& from_fp, std::uint32_t to, const Key32& to_fp,
                                   std::uint64_t channel, std::uint64_t state, std::uint64_t mode);

// CALL_STATE 2 for one session of `user`, whose Host header was `host`: with a ticket for the call's room
// whenever the media server is configured, whatever the call's mode. A ticket that cannot be minted is
// logged and left out.
core::CallState accepted_call_frame(const ServerState& state, const Call& call, std::uint32_t user,
                                    std::string_view host);

// When the call is accepted by now, tells `session` so (`answered_elsewhere`) and gives true.
bool answer_after_lost_accept(ServerState& state, Session& session, const CallId& id);

boost::asio::awaitable<Result<void>> handle_call_invite(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::CallInvite& frame);
boost::asio::awaitable<Result<void>> handle_call_answer(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::CallAnswer& frame);
boost::asio::awaitable<Result<void>> handle_call_end(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::CallEnd& frame);
boost::asio::awaitable<Result<void>> handle_call_signal(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::CallSignal frame);

}  // namespace handlers
}  // namespace harbek::server
