/*
 * Makes invite links, creates the admin invite of a server without an owner, checks the terms
 * asked for other invites, and words the details of invite events. An admin invite starts as a
 * random token: the store gets its hash, and the token itself leaves only in the returned struct
 * and its link. The first-start path runs its ownership checks before that creation, inside one
 * database job.
 */
#include "people/invites.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "cbor.h"
#include "crypto.h"
#include "limits/limits.h"
#include "people/accounts.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/invites.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::invites {

namespace {

// The local address of a UDP socket "connected" to a documentation address: no packet leaves the machine.
std::string outbound_ipv4() {
  static constexpr const char* kLoopback = "127.0.0.1";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Every failure falls back to loopback, so the caller gets a usable host string even on a
  // machine without a network.
  if (fd < 0) {
    return kLoopback;
  }
  std::string host = kLoopback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // The order matters: connecting makes the kernel pick a route and with it a source address,
  // which getsockname then reads. Without a route the connect fails and loopback stays.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof(probe)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    // Host byte order puts the first octet in the top 8 bits, where the shift below looks for 127,
    // the loopback network.
    const std::uint32_t address = ntohl(local.sin_addr.s_addr);
    if (address != 0 && (address >> 24) != 127) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
        host = text;
      }
    }
  }
  ::close(fd);
  return host;
}

}  // namespace

// Hashes the 32 raw bytes, not their link text, so a token from a link must be decoded before its
// hash can match.
std::array<std::uint8_t, 32> token_hash(const Token& token) { return core::crypto::sha256({token}); }

std::string invite_link(std::string_view server_name, const ServerIdentity& identity, std::string_view share_address,
                        const Token& token) {
  std::vector<std::uint8_t> cbor;
  core::cbor::Writer writer(cbor);
  // The count is written ahead of the entries and must equal the number of key and value pairs
  // below; adding a key means raising it.
  writer.map(4);
  writer.uint(1);
  writer.bytes(identity.server_id);
  writer.uint(2);
  writer.bytes(identity.server_id);
  writer.uint(3);
  writer.text(server_name);
  writer.uint(4);
  writer.text(share_address);
  // The address stands in the query and again in the encoded part. "+" isn't in the URL-safe
  // Base64 alphabet, so it can only be the border between the encoded map and the token.
  return "harbek://join?h=" + std::string(share_address) + "#" + accounts::base64_url(cbor) + "+" +
         accounts::token_to_link_part(token);
}

std::string share_address(const Config& config, std::uint16_t port) {
  const std::string_view bind = core::limits::trim_unicode_whitespace(config.bind);
  std::string host;
  // A wildcard says where to listen but is nothing a guest could dial, so the machine's own
  // outbound address takes its place.
  if (bind.empty() || bind == "::" || bind == "[::]" || bind == "0.0.0.0") {
    host = outbound_ipv4();
  } else {
    host = std::string(bind);
  }
  // A colon in the host marks an IPv6 literal, whose last group would run into the port without
  // brackets. One already bracketed is left as it is; `front` is valid because a colon was found.
  if (host.find(':') != std::string::npos && host.front() != '[') {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

Result<AdminInvite> create_admin_invite(Store& store, std::string_view server_name, const ServerIdentity& identity,
                                        std::uint32_t created_by, std::string_view share_address) {
  const std::uint64_t now = now_ms();
  // Compares against the room left below the maximum, so a huge clock value gives the latest
  // possible expiry instead of wrapping to an early one.
  const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - kAdminInviteLifetimeMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + kAdminInviteLifetimeMs;
  AdminInvite invite;
  // The link can't be rebuilt later from what is stored: once this struct is lost, the invite
  // can't be handed out again.
  invite.token = core::crypto::random_32();
  invite.expires_ms = expires;
  auto id = store.invites().create_admin_invite(created_by, "server owner", token_hash(invite.token), now, expires, 1);
  if (!id) {
    return tl::unexpected(id.error());
  }
  invite.id = *id;
  invite.link = invite_link(server_name, identity, share_address, invite.token);
  return invite;
}

boost::asio::awaitable<Result<std::optional<AdminInvite>>> first_start_admin_invite(ServerState& state,
                                                                                   std::string share_address) {
  const Config& config = state.config();
  // A superadmin named in the configuration already settles who owns the server, so the database
  // isn't asked.
  if (!accounts::fold_username(config.roles.superadmin).empty()) {
    co_return std::nullopt;
  }
  const ServerIdentity& identity = state.identity();
  // The lambda holds references to `share_address`, `config` and `identity`. They stay valid
  // because the coroutine waits here until the job is done; `share_address` is taken by value so
  // that it lives in the coroutine itself.
  co_return co_await state.db().run([&](Store& store) -> Result<std::optional<AdminInvite>> {
    auto owned = HARBEK_TRY(store.users().has_superadmin());
    if (owned) {
      return std::nullopt;
    }
    // Keeps a restart from adding a second admin invite while the earlier one can still be used.
    auto live = HARBEK_TRY(store.invites().has_live_admin_invite(now_ms()));
    if (live) {
      return std::nullopt;
    }
    return create_admin_invite(store, config.name, identity, 0, share_address);
  });
}

tl::expected<InviteTerms, std::string> validate_create(std::string_view label, std::optional<std::uint64_t> uses,
                                                       std::optional<std::uint64_t> lifetime_s) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(label);
  if (trimmed.empty()) {
    return tl::unexpected(std::string("an invite needs a label: it is the name the host panel lists"));
  }
  // The limit is in bytes of the trimmed label, so accented letters use up more than one each. The
  // first rule broken is the one reported: label, then uses, then lifetime.
  if (trimmed.size() > kLabelMaxBytes) {
    return tl::unexpected("an invite label is at most " + std::to_string(kLabelMaxBytes) + " bytes");
  }
  // Leaving the count out means one use, while an explicit 0 is an error; the lifetime below
  // treats absent and 0 the same way.
  const std::uint64_t count = uses.value_or(1);
  if (count == 0) {
    return tl::unexpected(std::string("an invite must be usable at least once"));
  }
  if (count > kMaxUses) {
    return tl::unexpected("an invite carries at most " + std::to_string(kMaxUses) + " uses, and " +
                          std::to_string(count) + " was asked for");
  }
  const std::uint64_t lifetime = lifetime_s.value_or(kDefaultLifetimeS);
  if (lifetime == 0) {
    return tl::unexpected(std::string("an invite must have an expiry of at least one second"));
  }
  if (lifetime > kMaxLifetimeS) {
    return tl::unexpected("an invite lives at most " + std::to_string(kMaxLifetimeS) + " seconds (" +
                          std::to_string(kMaxLifetimeS / 86400) + " days), and " + std::to_string(lifetime) +
                          " was asked for");
  }
  return InviteTerms{std::string(trimmed), count, lifetime};
}

core::InviteEntry entry(const InviteRow& row) {
  // The fields are filled by position, and several neighbours are numbers, so a swapped pair could
  // compile unnoticed. Of a revocation only the fact is passed on, not its time.
  return core::InviteEntry{static_cast<std::uint64_t>(row.id), row.label,    row.created_at,        row.expires_at,
                           row.max_uses,                       row.uses,     row.revoked_at.has_value()};
}

std::string create_detail(std::int64_t id, std::string_view label, std::uint64_t uses, std::uint64_t expires_at_ms) {
  // Id 7, label crew, 5 uses and expiry 61000 read: invite 7 "crew" 5 uses, expires at 61000. The
  // expiry is in milliseconds, unlike the lifetime in seconds that the terms carry.
  return "invite " + std::to_string(id) + " \"" + std::string(label) + "\" " + std::to_string(uses) +
         " uses, expires at " + std::to_string(expires_at_ms);
}

std::string redeem_detail(std::int64_t id, std::string_view peer) {
  return "invite " + std::to_string(id) + " redeemed from " + std::string(peer);
}

std::string revoke_detail(std::int64_t id) { return "invite " + std::to_string(id) + " revoked"; }

}  // namespace harbek::server::invites
