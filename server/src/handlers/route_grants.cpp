#include "handlers/route_grants.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/destinations.h"
#include "crypto.h"
#include "limits/limits.h"
#include "log.h"
#include "net/https_client.h"
#include "net/response.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/relay.h"
#include "store/statements.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kDefaultLifetimeS = 2592000;
constexpr std::uint64_t kShortestLifetimeS = 60;
constexpr std::uint64_t kLongestLifetimeS = 7776000;

enum class GrantOutcome : std::uint8_t { stored, blocked, bad_server, closed_address };

// A server written as an address that the workers may not connect to: the grant could only aim this
// server's blob fetches at its own machine or network. A name is judged where it is connected.
bool names_a_closed_address(const ServerState& state, const net::HostPort& place) {
  const auto address = net::IpAddress::parse_numeric_host(place.host);
  if (!address) {
    return false;
  }
  const auto peers = net::DestinationRule::for_peers(state.config().friends.private_peers);
  return !peers || !peers->allows(*address);
}

}  // namespace

std::uint64_t route_grant_lifetime_s(std::uint64_t ttl_s) {
  if (ttl_s == 0) {
    return kDefaultLifetimeS;
  }
  return std::clamp(ttl_s, kShortestLifetimeS, kLongestLifetimeS);
}

boost::asio::awaitable<Result<void>> handle_route_grant(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RouteGrant frame) {
  auto& peer_fp = frame.peer_fp;
  auto& peer_server = frame.peer_server;
  auto& ttl_s = frame.ttl_s;
  const auto [user, key] =
      session->with([](const SessionState& s) { return std::make_pair(s.user_id, s.ed25519_key); });
  if (!key) {
    co_return Result<void>{};
  }
  // Kept as written but for the blanks around it; the same rule as every peer address, and one the fetch
  // worker's requests can be sent to.
  const std::string server(core::limits::trim_unicode_whitespace(peer_server));
  const auto place = net::parse_host_port(server);
  const bool server_ok = http::host_port(peer_server).has_value() && place.has_value();
  const bool server_closed = server_ok && names_a_closed_address(state, *place);
  const std::uint64_t lifetime_s = route_grant_lifetime_s(ttl_s);
  // A peer the caller blocked is refused before the server text is looked at.
  auto grant = [owner = *key, peer_fp, server, server_ok, server_closed,
                lifetime_s](Store& store) -> Result<GrantOutcome> {
    auto row = HARBEK_TRY(store.friends().friend_row(owner, peer_fp));
    if (row && row->state == FriendRow::kBlocked) {
      return GrantOutcome::blocked;
    }
    if (!server_ok) {
      return GrantOutcome::bad_server;
    }
    if (server_closed) {
      return GrantOutcome::closed_address;
    }
    const std::uint64_t now = now_ms();
    const std::uint64_t expires_at = store_sql::saturating_add(now, store_sql::saturating_mul(lifetime_s, 1000));
    return store.relay().put_route_grant(owner, peer_fp, server, expires_at, now).map([] {
      return GrantOutcome::stored;
    });
  };
  auto outcome = co_await state.db().run(std::move(grant));
  HARBEK_CO_CHECK(outcome, "storing a route grant");
  switch (*outcome) {
    case GrantOutcome::blocked:
      session->reply_error(ErrorCode::invalid, "that person is blocked on this server");
      break;
    case GrantOutcome::bad_server:
      session->reply_error(ErrorCode::invalid, "a friend's server is host:port");
      break;
    case GrantOutcome::closed_address:
      session->reply_error(ErrorCode::invalid, "a friend's server must be a public address");
      break;
    case GrantOutcome::stored:
      log::info(kTarget, "route grant stored",
                {{"user", user.value_or(0)},
                 {"peer", core::crypto::to_hex(peer_fp)},
                 {"server", server},
                 {"ttl_s", lifetime_s}});
      break;
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
