#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "error.h"
#include "frame/records.h"

namespace harbek::server {
class Store;
class ServerState;
struct InviteRow;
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

// What an INVITE_CREATE asks for, once checked: the label trimmed, the uses and the lifetime with their
// defaults filled in.
struct InviteTerms {
  std::string label;
  std::uint64_t uses = 0;
  std::uint64_t lifetime_s = 0;

  bool operator==(const InviteTerms&) const = default;
};

inline constexpr std::size_t kLabelMaxBytes = 64;
inline constexpr std::uint64_t kMaxUses = 100;
inline constexpr std::uint64_t kDefaultLifetimeS = 86400;
inline constexpr std::uint64_t kMaxLifetimeS = 2592000;

// The terms of a new invite, or the text its refusal shows.
tl::expected<InviteTerms, std::string> validate_create(std::string_view label, std::optional<std::uint64_t> uses,
                                                       std::optional<std::uint64_t> lifetime_s);

// What administrators see of an invite: never its token or the token's hash.
core::InviteEntry entry(const InviteRow& row);

// The audit details of an invite's life.
std::string create_detail(std::int64_t id, std::string_view label, std::uint64_t uses, std::uint64_t expires_at_ms);
std::string redeem_detail(std::int64_t id, std::string_view peer);
std::string revoke_detail(std::int64_t id);

}  // namespace harbek::server::invites
