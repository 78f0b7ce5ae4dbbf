/*
 * Gives a managed server a public name through the tunnel, or takes that name away, and keeps the
 * server's registry row in step. `publish_server` checks the request, enters the provision gate,
 * claims the row and starts a background run, then answers without waiting for it. The run goes
 * through `publication_outcome`, which builds the provider client, to `publish_row`, which
 * publishes and records the result. `remove_public_name` works inside the request instead, because
 * its outcome decides whether the destroy may go on. The gate is held from before the claim until
 * the run ends.
 */
#include "admin_web/publication.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/containers.h"
#include "admin_web/provision.h"
#include "admin_web/readers.h"
#include "admin_web/servers.h"
#include "config/text.h"
#include "log.h"
#include "runtime/spawn.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using config_text::trim;

constexpr std::string_view kPublishFailed = "the server is up, but publishing failed: ";

// The missing settings as one list for an error text, separated by a comma and a space.
std::string missing_keys(const CloudflareSection& cloudflare) {
  std::string keys;
  for (const std::string_view key : cloudflare.missing()) {
    keys += (keys.empty() ? "" : ", ") + std::string(key);
  }
  return keys;
}

}  // namespace

std::string Publication::service() const {
  const bool v6 = ip.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

asio::awaitable<std::optional<std::string>> publish_row(Tunnel& tunnel, ServerState& state,
                                                        const Publication& publication, std::string target,
                                                        std::uint64_t now) {
  const std::string hostname = state.config().cloudflare.public_name(publication.subdomain);
  std::string service = publication.service();
  // The provider comes first and the row second, so the row is not marked as published before the
  // name has been set up.
  auto failure = co_await publish(tunnel, hostname, std::move(service), std::move(target));
  const std::int64_t id = publication.id;
  if (failure) {
    const std::string error = std::string(kPublishFailed) + *failure;
    // Each store call is named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto settle = [id, error, log = publication.log_tail, now](Store& store) {
      return store.admin().admin_server_settle(id, "ready", error, log, now);
    };
    auto settled = co_await state.db().run(std::move(settle));
    if (settled) {
      log::warn(kPublicationTarget, "publishing a server failed", {{"server", id}, {"error", *failure}});
    } else {
      log::warn(kPublicationTarget, "could not record the publishing failure",
                {{"error", error_text(settled.error())}, {"server", id}});
    }
    // The caller gets the publishing error even when the row could not be written.
    co_return error;
  }
  auto record = [id, hostname, now](Store& store) {
    return store.admin().admin_server_published(id, hostname, kPublicPort, now);
  };
  auto published = co_await state.db().run(std::move(record));
  // The name is already live at this point and is not taken back; the returned text tells the
  // operator that only the row is behind.
  if (!published) {
    co_return hostname + " was published, but the row could not be written: " + error_text(published.error());
  }
  auto log_it = [id, log = publication.log_tail, now](Store& store) {
    return store.admin().admin_server_log(id, log, now);
  };
  // The row already says the server is published, so a failure to store the log does not turn the
  // run into a failure.
  auto logged = co_await state.db().run(std::move(log_it));
  (void)logged;
  log::info(kPublicationTarget, "a server is published", {{"server", id}, {"hostname", hostname}});
  co_return std::nullopt;
}

// Settles the row when the provider client could not be built. `publish_row` never ran in that
// case, so nothing else would bring the row back to "ready".
asio::awaitable<void> recording_publish_failure(ServerState& state, const Publication& publication,
                                                std::string error) {
  const std::int64_t id = publication.id;
  log::warn(kProvisionTarget, "publishing a new server failed", {{"server", id}, {"error", error}});
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto settle = [id, error = std::string(kPublishFailed) + error, log = publication.log_tail](Store& store) {
    return store.admin().admin_server_settle(id, "ready", error, log, now_ms());
  };
  auto settled = co_await state.db().run(std::move(settle));
  if (!settled) {
    log::warn(kProvisionTarget, "could not record the publishing failure",
              {{"error", error_text(settled.error())}, {"server", id}});
  }
}

// All arguments are taken by value because the run goes on after the request that started it has
// been answered.
asio::awaitable<void> publication_outcome(std::shared_ptr<ServerState> state, CloudflareSection cloudflare,
                                          std::string token, Publication publication,
                                          std::chrono::milliseconds deadline) {
  const std::string target = tunnel_target(cloudflare);
  auto client = CloudflareHttp::create(cloudflare, std::move(token), deadline);
  if (!client) {
    co_await recording_publish_failure(*state, publication, std::move(client.error()));
    co_return;
  }
  auto failure = co_await publish_row(**client, *state, publication, target, now_ms());
  // Only a log line is needed: `publish_row` has already tried to record the failure in the row.
  if (failure) {
    log::warn(kProvisionTarget, "a publication did not finish", {{"server", publication.id}, {"error", *failure}});
  }
}

// The checks go from the hub's settings to the row, the request body, the other rows and the
// token, and only then to the gate and the claim. A refusal before the gate therefore leaves the
// row as it was.
asio::awaitable<Response> publish_server(const Call& call) {
  const CloudflareSection& cloudflare = call.web.state().config().cloudflare;
  if (!can_publish(call.web)) {
    co_return text(409, "this hub has no complete [cloudflare] section, so it cannot publish servers");
  }
  auto found = co_await server_or_404(call.web, call.id);
  if (!found) {
    co_return std::move(found.error());
  }
  const AdminServerRow row = std::move(*found);
  const std::int64_t id = row.id;
  if (row.is_public) {
    co_return text(409, "this server is already published at " + row.host);
  }
  if (row.status != "ready") {
    co_return text(409, "only a ready server can be published; this one is not ready");
  }
  if (row.ctid == 0 || row.ip.empty()) {
    co_return text(409, "this row has no address to publish");
  }
  auto given = json_str(call.body, "subdomain");
  if (!given) {
    co_return text(400, given.error());
  }
  // The body may name a new subdomain, which is validated. An absent or blank one falls back to
  // the row's own, used as stored, and the request is refused when that is empty too.
  std::string subdomain = row.subdomain;
  if (*given && !trim(**given).empty()) {
    auto valid = validate_subdomain(**given);
    if (!valid) {
      co_return text(400, valid.error());
    }
    subdomain = std::move(*valid);
  }
  if (subdomain.empty()) {
    co_return text(400, "a subdomain is required");
  }
  auto rows = co_await call.web.state().db().run([](Store& store) { return store.admin().admin_servers(); });
  if (!rows) {
    co_return internal(rows.error());
  }
  for (const AdminServerRow& other : *rows) {
    // The row itself is left out, so a server can be published under the subdomain it already
    // holds.
    if (other.id != id && other.subdomain == subdomain) {
      co_return text(409, "another server already uses that subdomain");
    }
  }
  auto token = cloudflare.token();
  if (!token) {
    co_return text(409, "[cloudflare] is not usable: " + error_text(token.error()));
  }
  // The guard is tied to this scope until it is moved into the run, so a refused claim below opens
  // the gate again on return.
  auto gate = call.web.provision_gate().try_enter();
  if (!gate) {
    co_return text(409, "another run is already in flight; wait for it to finish");
  }
  const std::string detail =
      "publishing " + row.name + " as " + cloudflare.public_name(subdomain) + " from " + call.peer.ip;
  // This is the last step that can refuse. Once the claim holds, the code goes straight on to
  // start the run that settles the row.
  auto refused = co_await claim_row(call, id, "publishing", subdomain, "admin_server_publish", detail);
  if (refused) {
    co_return std::move(*refused);
  }
  log::info(kServersTarget, "admin panel asked for a server to be published",
            {{"admin_session", call.session.expires_at}, {"server", id}, {"subdomain", subdomain}});
  // Filled by position, in the order the struct declares its members. The port is the row's own,
  // where the tunnel reaches the server; 443 is recorded only after publishing.
  Publication publication{subdomain, row.ip, row.log_tail, id, row.port};
  // The lambda captures nothing on purpose. A coroutine keeps its parameters in its own frame, but
  // captures stay in the closure, which is gone once this handler returns.
  auto run = [](std::shared_ptr<ServerState> state, CloudflareSection section, std::string key, Publication what,
                std::chrono::milliseconds deadline, ProvisionGate::Guard held) -> asio::awaitable<void> {
    co_await publication_outcome(std::move(state), std::move(section), std::move(key), std::move(what), deadline);
    // The gate opens as the run ends, with `held`.
    (void)held;
  };
  const auto executor = co_await asio::this_coro::executor;
  spawn_on_strand(executor,
                  run(call.web.shared_state(), cloudflare, std::move(*token), std::move(publication),
                      call.web.provider_deadline(), std::move(*gate)),
                  [](std::exception_ptr) {});
  // `ok` here means the run was started; its outcome shows up later in the row.
  co_return json_ok(json{{"id", id}, {"ok", true}});
}

asio::awaitable<tl::expected<std::string, Response>> remove_public_name(const Call& call, const AdminServerRow& row) {
  const CloudflareSection& cloudflare = call.web.state().config().cloudflare;
  const std::string hostname = cloudflare.public_name(row.subdomain);
  // This stops before anything is touched, and names the settings to fill in.
  if (!cloudflare.is_configured()) {
    co_return tl::unexpected(text(409, "this server is public, so its route must be removed before the container, "
                                       "and [cloudflare] is incomplete: set " +
                                           missing_keys(cloudflare)));
  }
  auto token = cloudflare.token();
  if (!token) {
    co_return tl::unexpected(text(409, "[cloudflare] is not usable: " + error_text(token.error())));
  }
  auto client = CloudflareHttp::create(cloudflare, std::move(*token), call.web.provider_deadline());
  if (!client) {
    co_return tl::unexpected(text(409, client.error()));
  }
  std::string target = tunnel_target(cloudflare);
  auto failure = co_await unpublish(**client, hostname, std::move(target));
  // A failure is returned as the refusal, so the caller learns that the name may still be in place
  // before it removes the container.
  if (failure) {
    co_return tl::unexpected(text(409, *failure));
  }
  const std::int64_t id = row.id;
  const std::string detail =
      "removed the public name " + hostname + " of server " + std::to_string(id) + " from " + call.peer.ip;
  // Capturing `detail` by reference works because this coroutine waits here until the closure has
  // run.
  co_await call.web.state().db().run([&detail](Store& store) {
    audit_quietly(store, "admin_server_unpublish", detail, now_ms());
    return true;
  });
  log::info(kServersTarget, "admin panel removed a public name before destroying a server",
            {{"admin_session", call.session.expires_at}, {"server", id}, {"hostname", hostname}});
  // The success value is not shown at once: it is kept for the destroy run, where it explains a
  // failure that comes after the name is gone.
  co_return "the public name " + hostname + " was already removed, so only the container remains";
}

}  // namespace harbek::server::admin_web
