#pragma once

// The identity claim: a client names itself and its two public keys. A key the server has never seen
// registers a new user without a proof; a known key must sign the session nonce. A successful claim
// authenticates the session and sends it everything it needs to start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/types.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// IDENT_SET. `pubkey` is the X25519 key channel keys are sealed to, `sign_pub` the Ed25519 identity key,
// `proof` a signature by it over the server id, the session nonce and `pubkey`.
boost::asio::awaitable<Result<void>> handle_ident_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                      core::IdentSet frame);

// The name a returning member with a login name keeps: a chosen name stays when a fresh client offers a
// placeholder or just the login name again, and a member still named by a placeholder is shown by its
// login name.
std::string account_display_name(std::string_view stored, std::string_view claimed, std::string_view login);

// ERROR 6 "no member on this server holds that fingerprint".
void unknown_fingerprint(Session& session);

// ERROR 5 "you cannot reach that person", to either of two people one of whom blocked the other: the same
// words both ways, so the blocked one learns only of a refusal.
void refuse_unreachable(Session& session);

// Awaited by every claim after the store has read the member's standing (ban, timeout) and before the
// session carries the user id; lets tests land moderation in that gap. Null in the server.
using ClaimGap = boost::asio::awaitable<void> (*)(ServerState& state, std::uint32_t user);
void set_claim_gap(ClaimGap hook);

}  // namespace handlers
}  // namespace harbek::server
