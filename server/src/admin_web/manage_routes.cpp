/*
 * Answers the panel's requests to look at or change one managed server. A read looks up the row,
 * checks that it can be managed, then asks the server within the panel's time limit. A change
 * route first makes an act from the body or the call's ids and hands it to one shared coroutine,
 * which makes the same checks, writes the audit row and only then opens the link. Both paths give
 * the link a derivation that waits its turn at the panel's gate and runs on the blocking pool.
 */
#include "admin_web/manage_routes.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/manage.h"
#include "admin_web/routes.h"
#include "admin_web/servers.h"
#include "log.h"
#include "net/deadline.h"
#include "runtime/blocking_pool.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using manage::Refusal;
constexpr std::string_view kTarget = "harbek_server::admin_web::manage";

// The panel's derivations run one at a time on the blocking pool, the link's among the logins'.
asio::awaitable<manage::Derivation> derive_in_panel_turn(AdminWeb& web, std::string what, std::string password,
                                                         Salt salt) {
  // The pass stays in this coroutine's frame until the derivation has finished, so the turn is
  // held for the whole run.
  auto pass = co_await web.derivation_gate().enter();
  // The job refers to values in this coroutine's frame; they outlive it because the coroutine
  // stays suspended until the pool has run it.
  auto job = [&web, &what, &password, &salt] { return manage::derivation(web.derive(), what, password, salt); };
  co_return co_await web.state().blocking_pool().run(std::move(job));
}

manage::RunDerivation panel_derivation(AdminWeb& web) {
  // A plain lambda, not a coroutine: the coroutine it calls takes the texts by value and does not
  // need this closure to live on. The web object is held by reference and must outlive the link's
  // opening.
  return [&web](std::string what, std::string password, Salt salt) {
    return derive_in_panel_turn(web, std::move(what), std::move(password), salt);
  };
}

Refusal too_slow(const AdminServerRow& row, std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: a limit of 12000 ms reads as 12 seconds, one of 1500 ms as 1.
  return Refusal::unreachable(row.name + " did not answer within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                              " seconds");
}

// The name the audit row gives a change: the body's `name`, else its `label`, when a text.
std::string detail_name(Body body) {
  // Parses without exceptions: an empty body or one that is not JSON gives a discarded value,
  // which is no object and so yields no name.
  const json whole = json::parse(body.begin(), body.end(), nullptr, false);
  if (!whole.is_object()) {
    return {};
  }
  for (const char* key : {"name", "label"}) {
    if (const auto found = whole.find(key); found != whole.end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  return {};
}

asio::awaitable<Response> manage_write(const Call& call, const manage::ActRead& act, std::string_view label,
                                       std::string_view action) {
  AdminWeb& web = call.web;
  auto row = co_await server_or_404(web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  if (auto busy = manageable(web, *row)) {
    co_return std::move(*busy);
  }
  // A body that could not be read is reported only after the row checks, so a missing or
  // unmanageable server is answered first. Nothing has been audited or sent yet.
  if (!act) {
    co_return text(400, act.error());
  }
  const std::string name = detail_name(call.body);
  const std::string detail = std::string(label) + (name.empty() ? "" : " " + name) + " on server " + row->name +
                             " from " + call.peer.ip;
  // The job owns copies of its texts, and the time is taken here, not when the store gets to it.
  auto audit = [action = std::string(action), detail, now = now_ms()](Store& store) {
    audit_quietly(store, action, detail, now);
    return true;
  };
  (void)co_await web.state().db().run(std::move(audit));
  log::info(kTarget, "admin panel asked a managed server to make a change",
            {{"admin_session", call.session.expires_at}, {"server", row->id}, {"action", label}});
  const std::chrono::milliseconds limit = web.limits().manage;
  // The arguments passed by reference live in this frame until the wait below ends. The limit
  // covers the whole exchange, so running out of time does not tell whether the change was made.
  auto change = manage::write(web.identity(), *row, *act, registry_view(web), panel_derivation(web));
  auto written = co_await net::within(limit, std::move(change));
  // No value means the limit passed; that becomes an unreachable refusal, which write_response
  // answers with 400.
  co_return manage::write_response(written ? std::move(*written) : tl::unexpected(too_slow(*row, limit)));
}

}  // namespace

asio::awaitable<Response> manage_read(const Call& call) {
  AdminWeb& web = call.web;
  auto row = co_await server_or_404(web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  if (auto busy = manageable(web, *row)) {
    co_return std::move(*busy);
  }
  const std::chrono::milliseconds limit = web.limits().manage;
  auto reading = manage::read(*row, web.identity(), registry_view(web), panel_derivation(web));
  auto read = co_await net::within(limit, std::move(reading));
  co_return manage::read_response(read ? std::move(*read) : tl::unexpected(too_slow(*row, limit)));
}

asio::awaitable<Response> manage_channel_create(const Call& call) {
  const manage::ActRead act = manage::channel_create_body(call.body);
  co_return co_await manage_write(call, act, "channel create", "admin_server_channel_create");
}

asio::awaitable<Response> manage_channel_update(const Call& call) {
  const manage::ActRead act = manage::channel_update_body(call.body, call.sub_id);
  co_return co_await manage_write(call, act, "channel update", "admin_server_channel_update");
}

asio::awaitable<Response> manage_channel_delete(const Call& call) {
  // No body is parsed: the act is built from the id alone, so it holds a value and cannot end in
  // the 400 for a bad body.
  const manage::ActRead act = manage::Act{manage::ChannelDelete{call.sub_id}};
  co_return co_await manage_write(call, act, "channel delete", "admin_server_channel_delete");
}

asio::awaitable<Response> manage_role_create(const Call& call) {
  const manage::ActRead act = manage::role_create_body(call.body);
  co_return co_await manage_write(call, act, "role create", "admin_server_role_create");
}

asio::awaitable<Response> manage_role_update(const Call& call) {
  const manage::ActRead act = manage::role_update_body(call.body, call.sub_id);
  co_return co_await manage_write(call, act, "role update", "admin_server_role_update");
}

asio::awaitable<Response> manage_role_delete(const Call& call) {
  const manage::ActRead act = manage::Act{manage::RoleDelete{call.sub_id}};
  co_return co_await manage_write(call, act, "role delete", "admin_server_role_delete");
}

asio::awaitable<Response> manage_role_reorder(const Call& call) {
  const manage::ActRead act = manage::role_order_body(call.body);
  co_return co_await manage_write(call, act, "role reorder", "admin_server_role_reorder");
}

asio::awaitable<Response> manage_invite_create(const Call& call) {
  const manage::ActRead act = manage::invite_create_body(call.body);
  co_return co_await manage_write(call, act, "invite create", "admin_server_invite_create");
}

asio::awaitable<Response> manage_invite_revoke(const Call& call) {
  const manage::ActRead act = manage::Act{manage::InviteRevoke{call.sub_id}};
  co_return co_await manage_write(call, act, "invite revoke", "admin_server_invite_revoke");
}

}  // namespace harbek::server::admin_web
