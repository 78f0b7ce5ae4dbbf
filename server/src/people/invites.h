#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error.h"
#include "config/identity.h"

namespace harbek::server {
class Store;
class ServerState;
}

// Invite tokens, invite links and the owner invite.
namespace harbek::server::invites {

using Token = std::array<std::uint8_t, 32>;

// A single-use invite that makes its holder the server's owner.
struct AdminInvite {
  std::string link;
  std::int64_t id = 0;
  Token token{};
  std::uint64_t expires_ms = 0;
};

// How long an owner invite stays usable: seven days.
inline constexpr std::uint64_t kAdminInviteLifetimeMs = 604800000;

// Only the hash of a token is stored.
std::array<std::uint8_t, 32> token_hash(const Token& token);

// "harbek://join?h={address}#{cbor}+{token}", both parts in unpadded URL-safe Base64.
std::string invite_link(std::string_view server_name, const ServerIdentity& identity, std::string_view share_address,
                        const Token& token);

// "host:port" for links: the configured bind address, or this machine's outbound IPv4 address when the server
// listens on every address (127.0.0.1 when there is none). Never fails.
std::string share_address(const Config& config, std::uint16_t port);

// Stores a new owner invite (label "server owner", one use, seven days) and returns it with its link.
Result<AdminInvite> create_admin_invite(Store& store, std::string_view server_name, const ServerIdentity& identity,
                                        std::uint32_t created_by, std::string_view share_address);

// The owner invite a server without an owner mints when it starts. None when `superadmin` of [roles] names
// the owner, when the store has one, or when a live admin invite exists (the link printed earlier still
// works).
boost::asio::awaitable<Result<std::optional<AdminInvite>>> first_start_admin_invite(ServerState& state,
                                                                                   std::string share_address);

}  // namespace harbek::server::invites
