#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "admin_web/cloudflare.h"
#include "admin_web/routes.h"
#include "config/config.h"

namespace harbek::server {
class ServerState;
struct AdminServerRow;
}  // namespace harbek::server

// A managed server's public name: a rule in the tunnel's configuration and a proxied CNAME to the tunnel,
// recorded in its registry row.
namespace harbek::server::admin_web {

inline constexpr std::string_view kPublicationTarget = "harbek_server::admin_web::cloudflare";
inline constexpr std::uint16_t kPublicPort = 443;

// What one publication run publishes.
struct Publication {
  std::string subdomain;
  std::string ip;
  std::string log_tail;
  std::int64_t id = 0;
  std::uint16_t port = 0;

  // "https://{ip}:{port}", an IPv6 address in brackets.
  std::string service() const;
};

// Publishes and records the outcome in the row: `public` at the name and port 443, or `ready` with the
// error. None on success.
boost::asio::awaitable<std::optional<std::string>> publish_row(Tunnel& tunnel, ServerState& state,
                                                               const Publication& publication, std::string target,
                                                               std::uint64_t now);
// The whole run: the client, the publication, the row. `deadline` bounds each call to the provider.
boost::asio::awaitable<void> publication_outcome(std::shared_ptr<ServerState> state, CloudflareSection cloudflare,
                                                 std::string token, Publication publication,
                                                 std::chrono::milliseconds deadline = kProviderDeadline);
boost::asio::awaitable<void> recording_publish_failure(ServerState& state, const Publication& publication,
                                                       std::string error);

boost::asio::awaitable<Response> publish_server(const Call& call);

// Takes a public row's name off the tunnel and the zone before its container goes, inside the request; the
// note its destroy run adds to a failure, or the refusal.
boost::asio::awaitable<tl::expected<std::string, Response>> remove_public_name(const Call& call,
                                                                               const AdminServerRow& row);

}  // namespace harbek::server::admin_web
