/*
 * Answers the admin panel's requests about registered servers: list them, show one, add one,
 * change its passwords, remove it. Each route hands the store a closure that owns its inputs
 * through `db().run`, then turns the result into a response. In lookups by id, an error in the
 * outer result becomes a 500 and an empty inner value a 404. The helpers beside the routes judge a
 * row's status, build its JSON and check a host and port. Writes that succeed are audited in the
 * same store trip and logged afterwards.
 */
#include "admin_web/servers.h"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "config/text.h"
#include "log.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "harbek_server::admin_web::servers";

// Matched exactly against the row's status by in_flight. A status missing here leaves its row open
// to restart, destroy and password changes while the run works on it, so a new kind of run needs
// its entry and a larger array size.
constexpr std::array<std::string_view, 4> kInFlight = {"provisioning", "destroying", "restarting", "publishing"};

// Ids past the store's signed range name no row.
std::optional<std::int64_t> registry_id(std::uint64_t id) {
  // Compared while still unsigned: 9223372036854775807 passes, and the next number up would turn
  // negative in the cast below and be looked up as another id.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(id);
}

// Tests single bytes, whatever their place in the host. The ranges are plain ASCII and ignore the
// locale, so each byte of a multi-byte UTF-8 letter fails and an international name has to be sent
// in its ASCII form.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

Response no_such_server() { return text(404, "no such server"); }

// What a password change names: "join password", "admin password" or both, in that order.
std::string changed_words(bool join, bool admin) {
  if (join && admin) {
    return "join password and admin password";
  }
  return join ? "join password" : "admin password";
}

// How the store closure of remove_server ended when nothing failed. A failure travels apart from
// it, as the error of the surrounding Result, so the route can tell a 409 or 404 from a 500.
enum class Removal : std::uint8_t { removed, missing, panel_made };

}  // namespace

bool in_flight(const AdminServerRow& row) {
  for (const std::string_view status : kInFlight) {
    if (row.status == status) {
      return true;
    }
  }
  return false;
}

json registry_actions(const AdminServerRow& row, bool can_publish) {
  // `busy` withholds the actions that would collide with a run; credentials and probe stay on
  // whatever the state. A ctid of 0 stands for no container.
  const bool busy = in_flight(row);
  const bool container = row.ctid != 0;
  const bool addressed = !config_text::blank(row.host) || !config_text::blank(row.ip);
  // `destroy` and `remove` exclude each other, since they ask opposite things of
  // `created_by_panel`. A ready, already public row made by the panel, with ctid 12, port 8443 and
  // a host, gets destroy, manage and restart; a failed row with a subdomain and ctid 0 gets retry.
  // `publish` needs the ip itself, where `manage` is content with a host.
  return json{
      {"credentials", true},
      {"destroy", row.created_by_panel && container && !busy},
      {"manage", row.port != 0 && !busy && addressed},
      {"probe", true},
      {"publish", can_publish && row.status == "ready" && !row.is_public && !row.ip.empty() && container},
      {"remove", !row.created_by_panel},
      {"restart", container && !busy},
      {"retry", row.status == "failed" && !row.subdomain.empty() && !container},
  };
}

json registry_summary(const AdminServerRow& row, const RegistryView& view) {
  return json{
      {"actions", registry_actions(row, view.can_publish)},
      {"created_at", row.created_at},
      {"created_by_panel", row.created_by_panel},
      {"ctid", row.ctid},
      {"error", row.error},
      {"fingerprint", row.fingerprint},
      {"host", row.host},
      {"id", row.id},
      {"ip", row.ip},
      {"join_url", row.join_url(view.zone)},
      {"last_checked_at", row.last_checked_at},
      {"last_detail", row.last_detail},
      {"last_ok", row.last_ok},
      {"name", row.name},
      {"notes", row.notes},
      {"port", row.port},
      {"public", row.is_public},
      {"server_id", row.server_id},
      {"status", row.status},
      {"subdomain", row.subdomain},
      {"updated_at", row.updated_at},
  };
}

Read<std::string> check_host(std::string_view host) {
  const std::string_view trimmed = config_text::trim(host);
  // Measured after trimming and in bytes, so surrounding blanks do not count towards the 253. An
  // over-long host gets the same words as an empty one.
  if (trimmed.empty() || trimmed.size() > kMaxHostBytes) {
    return tl::unexpected(std::string("a host is required"));
  }
  for (const char c : trimmed) {
    if (!host_char(c)) {
      return tl::unexpected(std::string("a host is a name, an address, or a bracketed IPv6 literal"));
    }
  }
  return std::string(trimmed);
}

Read<ServerTarget> parse_server_target(Body body) {
  auto host = json_str(body, "host");
  if (!host) {
    return tl::unexpected(std::move(host.error()));
  }
  // The reader's result has two levels: the outer one fails when the key cannot be read, the inner
  // one is empty when there is no value.
  if (!*host) {
    return tl::unexpected(std::string("a host is required"));
  }
  auto checked = check_host(**host);
  if (!checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  auto port = json_u64(body, "port");
  if (!port) {
    return tl::unexpected(std::move(port.error()));
  }
  // An absent port becomes 8443, whereas a sent 0 is refused below. The upper check has to come
  // before the narrowing cast: 65535 passes, while 65536 would wrap to 0.
  const std::uint64_t number = port->value_or(kDefaultServerPort);
  if (number == 0) {
    return tl::unexpected(std::string("a port is required"));
  }
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    return tl::unexpected(std::string("a port is 1 to 65535"));
  }
  return ServerTarget{std::move(*checked), static_cast<std::uint16_t>(number)};
}

bool can_publish(const AdminWeb& web) { return web.state().config().cloudflare.missing().empty(); }

RegistryView registry_view(const AdminWeb& web) {
  return RegistryView{can_publish(web), web.state().config().cloudflare.public_zone};
}

// The row is a copy from the moment of the read. Nothing holds it afterwards, so a caller that
// writes later has to allow for a row that has gone meanwhile, as update_server does with its own
// 404.
boost::asio::awaitable<tl::expected<AdminServerRow, Response>> server_or_404(AdminWeb& web, std::uint64_t id) {
  const auto row_id = registry_id(id);
  if (!row_id) {
    co_return tl::unexpected(no_such_server());
  }
  auto read = [id = *row_id](Store& store) { return store.admin().admin_server(id); };
  auto row = co_await web.state().db().run(std::move(read));
  if (!row) {
    co_return tl::unexpected(internal(row.error()));
  }
  if (!*row) {
    co_return tl::unexpected(no_such_server());
  }
  co_return std::move(**row);
}

// Looks at the status alone. The `manage` flag in registry_actions asks for a port and an address
// as well, so an empty result here does not mean that the row has either.
std::optional<Response> manageable(const AdminWeb&, const AdminServerRow& row) {
  if (in_flight(row)) {
    return text(409, "a run is in flight for this server; wait for it to finish");
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<json>> list_servers(AdminWeb& web) {
  auto read = [](Store& store) { return store.admin().admin_servers(); };
  auto rows = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(rows);
  // Read once for the whole list, so every row's `publish` flag and join URL follow the same
  // settings as the `can_publish` and `zone` sent beside them.
  const RegistryView view = registry_view(web);
  json servers = json::array();
  for (const AdminServerRow& row : *rows) {
    servers.push_back(registry_summary(row, view));
  }
  co_return json{{"can_create", !config_text::blank(web.config().provision_cmd)},
                 {"can_publish", view.can_publish},
                 {"ok", true},
                 {"servers", std::move(servers)},
                 {"zone", view.zone}};
}

boost::asio::awaitable<Result<std::optional<json>>> server_detail(AdminWeb& web, std::uint64_t id) {
  const auto row_id = registry_id(id);
  if (!row_id) {
    co_return std::optional<json>{};
  }
  auto read = [id = *row_id](Store& store) { return store.admin().admin_server(id); };
  auto row = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return std::optional<json>{};
  }
  const RegistryView view = registry_view(web);
  json detail = registry_summary(**row, view);
  detail["admin_password"] = (*row)->admin_password;
  detail["admin_url"] = (*row)->join_url(view.zone);
  detail["join_password"] = (*row)->join_password;
  detail["log_tail"] = (*row)->log_tail;
  co_return std::optional<json>(std::move(detail));
}

boost::asio::awaitable<Response> list_servers_route(const Call& call) {
  const auto listed = co_await list_servers(call.web);
  co_return answer_value(listed);
}

boost::asio::awaitable<Response> server_detail_route(const Call& call) {
  const auto detail = co_await server_detail(call.web, call.id);
  if (!detail) {
    co_return internal(detail.error());
  }
  if (!*detail) {
    co_return no_such_server();
  }
  co_return json_ok(**detail);
}

boost::asio::awaitable<Response> add_server(const Call& call) {
  auto name = json_str(call.body, "name");
  if (!name) {
    co_return text(400, name.error());
  }
  if (!*name) {
    co_return text(400, "a name is required");
  }
  const std::string trimmed(config_text::trim(**name));
  // The limit counts code points, not bytes: 64 two-byte letters fill 128 bytes and still pass.
  if (trimmed.empty() || core::utf8::count_code_points(trimmed) > kMaxServerNameChars) {
    co_return text(400, "a name is 1 to 64 characters");
  }
  auto target = parse_server_target(call.body);
  if (!target) {
    co_return text(400, target.error());
  }
  auto notes = json_str(call.body, "notes");
  if (!notes) {
    co_return text(400, notes.error());
  }
  std::string kept_notes = notes->value_or("");
  if (core::utf8::count_code_points(kept_notes) > kMaxServerNotesChars) {
    co_return text(400, "notes are at most 500 characters");
  }
  // `now` is fixed when the closure is built, so the row and its audit entry bear the same time
  // however long the store takes to run it.
  auto add = [name = trimmed, target = *target, notes = std::move(kept_notes), peer = call.peer.ip,
              now = now_ms()](Store& store) {
    auto id = store.admin().admin_server_add(name, target.host, target.port, notes, now);
    if (id) {
      audit_quietly(store, "admin_server_add",
                    "added server " + std::to_string(*id) + " " + target.host + ":" + std::to_string(target.port) +
                        " from " + peer,
                    now);
    }
    return id;
  };
  auto added = co_await call.web.state().db().run(std::move(add));
  if (!added) {
    co_return internal(added.error());
  }
  log::info(kTarget, "admin panel added a server", {{"admin_session", call.session.expires_at}, {"server", *added}});
  co_return json_ok(json{{"id", *added}, {"ok", true}});
}

boost::asio::awaitable<Response> update_server(const Call& call) {
  auto row = co_await server_or_404(call.web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  auto join = json_str(call.body, "join_password");
  if (!join) {
    co_return text(400, join.error());
  }
  auto admin = json_str(call.body, "admin_password");
  if (!admin) {
    co_return text(400, admin.error());
  }
  if (!*join && !*admin) {
    co_return text(400, "send join_password, admin_password or both");
  }
  if (*join && core::utf8::count_code_points(**join) > kMaxServerPasswordChars) {
    co_return text(400, "a join password is at most 128 characters");
  }
  if (*admin && config_text::blank(**admin)) {
    co_return text(400, "an admin password is needed: the panel cannot manage a server without one");
  }
  if (*admin && core::utf8::count_code_points(**admin) > kMaxServerPasswordChars) {
    co_return text(400, "an admin password is at most 128 characters");
  }
  if (in_flight(*row)) {
    co_return text(409, "a run is already in flight for this server");
  }
  const std::string changed = changed_words(join->has_value(), admin->has_value());
  // The store call takes both passwords, so the one not sent is filled in from the row. With only
  // join_password sent as `abc`, the write carries `abc` and the admin password read above.
  auto store_them = [id = row->id, join = join->value_or(row->join_password),
                     admin = admin->value_or(row->admin_password),
                     detail = "changed the " + changed + " of server " + std::to_string(row->id) + " from " + call.peer.ip,
                     now = now_ms()](Store& store) {
    auto stored = store.admin().admin_server_credentials(id, join, admin, now);
    // A false value means that there was no row to change; it gets no audit entry and becomes a
    // 404 below.
    if (stored && *stored) {
      audit_quietly(store, "admin_server_credentials", detail, now);
    }
    return stored;
  };
  auto stored = co_await call.web.state().db().run(std::move(store_them));
  if (!stored) {
    co_return internal(stored.error());
  }
  if (!*stored) {
    co_return no_such_server();
  }
  log::info(kTarget, "admin panel changed a server's passwords",
            {{"admin_session", call.session.expires_at}, {"server", row->id}, {"changed", changed}});
  co_return json_ok(json{{"id", row->id}, {"ok", true}});
}

boost::asio::awaitable<Response> remove_server(const Call& call) {
  const auto row_id = registry_id(call.id);
  if (!row_id) {
    co_return no_such_server();
  }
  auto remove = [id = *row_id, detail = "removed server " + std::to_string(*row_id) + " from " + call.peer.ip](
                    Store& store) -> Result<Removal> {
    // The look and the delete share one store trip, so the row tested for `created_by_panel` is
    // the row that is deleted.
    const auto row = HARBEK_TRY(store.admin().admin_server(id));
    if (row && row->created_by_panel) {
      return Removal::panel_made;
    }
    // A row not found above comes this way too: the delete then reports that it took nothing,
    // which is `missing`.
    if (!HARBEK_TRY(store.admin().admin_server_remove(id))) {
      return Removal::missing;
    }
    audit_quietly(store, "admin_server_remove", detail, now_ms());
    return Removal::removed;
  };
  auto removed = co_await call.web.state().db().run(std::move(remove));
  if (!removed) {
    co_return internal(removed.error());
  }
  if (*removed == Removal::panel_made) {
    co_return text(409, "this server was made by the panel; destroy it instead");
  }
  if (*removed == Removal::missing) {
    co_return no_such_server();
  }
  log::info(kTarget, "admin panel removed a server", {{"admin_session", call.session.expires_at}, {"server", *row_id}});
  co_return json_ok(json{{"ok", true}});
}

}  // namespace harbek::server::admin_web
