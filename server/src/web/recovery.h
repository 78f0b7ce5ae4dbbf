#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "net/response.h"
#include "session/session.h"

namespace harbek::server {
class ServerState;
}

// The POST endpoints behind the links the server mails: they answer "200 OK" with a JSON body, a refusal
// included, and "400 Bad Request" only for a body that is not JSON.
namespace harbek::server::http {

// Spends a verification token and marks the user's address verified.
boost::asio::awaitable<Answer> email_verify(ServerState& state, std::span<const std::uint8_t> body);
// Mails a recovery link to a known address; answers the same whatever happened, so it tells nobody whether
// an address belongs to an account.
boost::asio::awaitable<Answer> recovery_request(ServerState& state, std::span<const std::uint8_t> body,
                                                const PeerAddress& peer);
// Spends a recovery token with a proof over new keys, moves the account onto them and closes its sessions
// that still use other keys.
boost::asio::awaitable<Answer> recovery_redeem(ServerState& state, std::span<const std::uint8_t> body);
// The account's identity backup for a live recovery token, which stays unspent.
boost::asio::awaitable<Answer> recovery_backup(ServerState& state, std::span<const std::uint8_t> body);

}  // namespace harbek::server::http
