#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/provision.h"
#include "admin_web/routes.h"
#include "admin_web/runner.h"
#include "config/config.h"

namespace harbek::server {
class ServerState;
}

// Container work of the panel: creating a managed server through the operator's provisioning command,
// retrying a failed creation, restarting and destroying a container. The routes check, take the panel-wide
// gate, claim the row and answer at once; a background run does the work and records it in the row.
namespace harbek::server::admin_web {

inline constexpr std::string_view kProvisionTarget = "harbek_server::admin_web::provision";
inline constexpr std::string_view kServersTarget = "harbek_server::admin_web::servers";

// What a creation or retry hands to its background run.
struct CreationRun {
  std::shared_ptr<ServerState> state;
  CommandRunner runner;
  std::string command;
  CloudflareSection cloudflare;
  std::int64_t id = 0;
  NewServer server;
  // Present only when the server is to be public.
  std::optional<std::string> token;
  // Each call to the tunnel and DNS provider.
  std::chrono::milliseconds provider_deadline{20'000};
  ProvisionGate::Guard gate;
};

// What a restart or destroy hands to its background run.
struct ActionRun {
  std::shared_ptr<ServerState> state;
  CommandRunner runner;
  std::string command;
  ActionTarget target;
  std::int64_t id = 0;
  LifecycleAction action = LifecycleAction::restart;
  ProvisionGate::Guard gate;
};

// Claims the row for a run, `subdomain` becoming its own when given, and writes the audit row of `action`:
// none when the row was claimed, else the answer that ends the request.
boost::asio::awaitable<std::optional<Response>> claim_row(const Call& call, std::int64_t id, std::string_view status,
                                                          std::optional<std::string> subdomain,
                                                          std::string_view action, const std::string& detail);

// The trimmed command, or the refusal of a hub that has none.
tl::expected<std::string, Response> provision_command(const AdminWeb& web);

boost::asio::awaitable<Response> provision(const Call& call);
boost::asio::awaitable<Response> retry_server(const Call& call);
boost::asio::awaitable<Response> restart_server(const Call& call);
boost::asio::awaitable<Response> destroy_server(const Call& call);

boost::asio::awaitable<void> run_and_record(CreationRun run);
boost::asio::awaitable<void> run_action_and_record(ActionRun run);

}  // namespace harbek::server::admin_web
