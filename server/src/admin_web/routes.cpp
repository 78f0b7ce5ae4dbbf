/*
 * Decides which code answers a request. Paths outside /api go to the static files when read with
 * GET or HEAD; the rest are split into segments and looked up in a fixed table by method and
 * shape. The matched row then drives the remaining steps in order: the session check, the reading
 * of the path's ids, and the handler, which gets it all in one Call. A step that refuses ends the
 * request, so a handler runs only with a session where its row asks for one and with ids that
 * parsed.
 */
#include "admin_web/routes.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/containers.h"
#include "admin_web/content.h"
#include "admin_web/login.h"
#include "admin_web/manage_routes.h"
#include "admin_web/overview.h"
#include "admin_web/probe.h"
#include "admin_web/publication.h"
#include "admin_web/servers.h"
#include "admin_web/static_files.h"
#include "admin_web/users.h"
#include "net/request.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPatch = "PATCH";
constexpr std::string_view kDelete = "DELETE";
// Has this meaning only on the table's side: match never compares a request's segment with it.
constexpr std::string_view kAny = "{}";

// Rows are tried in order; a row of literal segments comes before one that reads an id in the same place.
constexpr std::array<RouteRow, 42> kRoutes = {{
    {kPost, {"login"}, false, PathId::none, SubId::none, login},
    {kPost, {"logout"}, true, PathId::none, SubId::none, logout},
    {kGet, {"me"}, true, PathId::none, SubId::none, me},
    {kGet, {"overview"}, true, PathId::none, SubId::none, overview_route},
    {kGet, {"users"}, true, PathId::none, SubId::none, list_users_route},
    {kPost, {"users"}, true, PathId::none, SubId::none, create_user},
    {kGet, {"users", kAny}, true, PathId::user, SubId::none, user_detail_route},
    {kPatch, {"users", kAny}, true, PathId::user, SubId::none, patch_user},
    {kDelete, {"users", kAny}, true, PathId::user, SubId::none, delete_user},
    {kPost, {"users", kAny, "ban"}, true, PathId::user, SubId::none, ban},
    {kDelete, {"users", kAny, "ban"}, true, PathId::user, SubId::none, unban},
    {kPost, {"users", kAny, "kick"}, true, PathId::user, SubId::none, kick},
    {kPost, {"users", kAny, "badges"}, true, PathId::user, SubId::none, issue_badge},
    {kDelete, {"users", kAny, "badges", kAny}, true, PathId::user, SubId::badge, revoke_badge},
    {kPost, {"users", kAny, "recovery-email"}, true, PathId::user, SubId::none, recovery_email},
    {kGet, {"bans"}, true, PathId::none, SubId::none, list_bans_route},
    {kGet, {"news"}, true, PathId::none, SubId::none, list_news_route},
    {kPost, {"news"}, true, PathId::none, SubId::none, add_news},
    {kDelete, {"news", kAny}, true, PathId::number, SubId::none, remove_news},
    {kGet, {"audit"}, true, PathId::none, SubId::none, list_audit_route},
    {kGet, {"servers"}, true, PathId::none, SubId::none, list_servers_route},
    {kPost, {"servers"}, true, PathId::none, SubId::none, add_server},
    {kPost, {"servers", "probe"}, true, PathId::none, SubId::none, probe_address},
    {kPost, {"servers", "provision"}, true, PathId::none, SubId::none, provision},
    {kGet, {"servers", kAny}, true, PathId::number, SubId::none, server_detail_route},
    {kPatch, {"servers", kAny}, true, PathId::number, SubId::none, update_server},
    {kDelete, {"servers", kAny}, true, PathId::number, SubId::none, remove_server},
    {kPost, {"servers", kAny, "probe"}, true, PathId::number, SubId::none, probe_saved},
    {kPost, {"servers", kAny, "retry"}, true, PathId::number, SubId::none, retry_server},
    {kPost, {"servers", kAny, "restart"}, true, PathId::number, SubId::none, restart_server},
    {kPost, {"servers", kAny, "destroy"}, true, PathId::number, SubId::none, destroy_server},
    {kPost, {"servers", kAny, "publish"}, true, PathId::number, SubId::none, publish_server},
    {kGet, {"servers", kAny, "manage"}, true, PathId::number, SubId::none, manage_read},
    {kPost, {"servers", kAny, "channels"}, true, PathId::number, SubId::none, manage_channel_create},
    {kPatch, {"servers", kAny, "channels", kAny}, true, PathId::number, SubId::channel, manage_channel_update},
    {kDelete, {"servers", kAny, "channels", kAny}, true, PathId::number, SubId::channel, manage_channel_delete},
    {kPost, {"servers", kAny, "roles"}, true, PathId::number, SubId::none, manage_role_create},
    {kPatch, {"servers", kAny, "roles", kAny}, true, PathId::number, SubId::role, manage_role_update},
    {kDelete, {"servers", kAny, "roles", kAny}, true, PathId::number, SubId::role, manage_role_delete},
    {kPost, {"servers", kAny, "roles", "order"}, true, PathId::number, SubId::none, manage_role_reorder},
    {kPost, {"servers", kAny, "invites"}, true, PathId::number, SubId::none, manage_invite_create},
    {kDelete, {"servers", kAny, "invites", kAny}, true, PathId::number, SubId::invite, manage_invite_revoke},
}};

// "/api/admin/users/7" gives api, admin, users and 7. Empty segments are dropped, so doubled and
// trailing slashes make no difference: "/api//admin/users/" gives api, admin and users. The
// segments are views into `path` and must not outlive its text.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A row that uses fewer than four places leaves the others empty, so the first empty one ends it:
// {"users", "{}", "ban"} has length 3.
std::size_t length_of(const RouteRow& row) {
  std::size_t n = 0;
  while (n < row.path.size() && !row.path[n].empty()) {
    ++n;
  }
  return n;
}

// The row of the method and segments; the segments begin with "api" and "admin".
const RouteRow* match(std::string_view method, const std::vector<std::string_view>& segments) {
  // At least one segment must follow "api" and "admin". This also keeps the size() - 2 below from
  // wrapping around zero.
  if (segments.size() < 3 || segments[0] != "api" || segments[1] != "admin") {
    return nullptr;
  }
  for (const RouteRow& row : kRoutes) {
    // Equal lengths are required before the segments are compared; as a row has at most four, the
    // index below stays inside row.path.
    if (row.method != method || length_of(row) != segments.size() - 2) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; same && i < segments.size() - 2; ++i) {
      // A "{}" accepts whatever text stands there. GET /api/admin/users/abc therefore finds its
      // row and is refused later by read_ids with 400, not here with 404.
      same = row.path[i] == kAny || row.path[i] == segments[i + 2];
    }
    if (same) {
      return &row;
    }
  }
  return nullptr;
}

// A row with two numbers has one text for both, so /servers/x/roles/4 and /servers/4/roles/x are
// refused alike. Rows with a badge or no second id take the default, as only their first id can
// fail.
std::string_view sub_refusal(SubId sub) {
  switch (sub) {
    case SubId::channel:
      return "id and channel must be numbers";
    case SubId::role:
      return "id and role must be numbers";
    case SubId::invite:
      return "id and invite must be numbers";
    default:
      return "id must be a number";
  }
}

// Reads the path's ids into the call; the refusal when one is not a number of its width.
std::optional<Response> read_ids(const RouteRow& row, const std::vector<std::string_view>& segments, Call& call) {
  const std::string_view refusal = sub_refusal(row.sub);
  if (row.id != PathId::none) {
    // Index 3 is the segment after "api", "admin" and the collection's name. It exists because
    // match has compared the lengths: a row whose `id` is not none must have at least two places,
    // and one whose `sub` is not none must have four, or the indexes here run past the end.
    const std::string_view segment = segments[3];
    const std::optional<std::uint64_t> id =
        row.id == PathId::user ? std::optional<std::uint64_t>(parse_user_id(segment)) : parse_id(segment);
    if (!id) {
      return text(400, refusal);
    }
    call.id = *id;
  }
  // A badge is a name, not a number, so it is kept as text and cannot be refused here.
  if (row.sub == SubId::badge) {
    call.badge = segments[5];
  } else if (row.sub != SubId::none) {
    const auto sub_id = parse_id(segments[5]);
    if (!sub_id) {
      return text(400, refusal);
    }
    call.sub_id = *sub_id;
  }
  // Empty means that nothing was refused and the call is filled in.
  return std::nullopt;
}

}  // namespace

std::span<const RouteRow> route_table() { return kRoutes; }

void audit_quietly(Store& store, std::string_view action, const std::string& detail, std::uint64_t at_ms) {
  (void)store.moderation().audit(0, action, detail, at_ms);
}

// A store error is logged and answered with 500 by internal, so read-only handlers need no error
// handling of their own.
Response answer_value(const Result<nlohmann::json>& value) {
  if (!value) {
    return internal(value.error());
  }
  return json_ok(*value);
}

// The references and the bytes behind `body` are used across suspensions, so the caller must keep
// them alive until the answer is there.
boost::asio::awaitable<Response> route(AdminWeb& web, const PeerAddress& peer, const http::Request& request,
                                       Body body) {
  const std::string_view path = request.path();
  const std::string_view method = request.method;
  const std::vector<std::string_view> segments = segments_of(path);
  // The test is on the text's beginning, not on a whole segment: "/apiary" is not looked up as a
  // file either, and ends as 404.
  if (path.size() <= 3 || !path.starts_with("/api")) {
    if (method == "GET" || method == "HEAD") {
      co_return co_await static_file(web, path);
    }
    // A POST outside /api is not refused with 405 but goes on to the lookup, where POST /about
    // ends as "not found".
    if (method != kPost) {
      co_return text(405, "GET only");
    }
  }
  const RouteRow* row = match(method, segments);
  if (row == nullptr) {
    // A known path with a method it has no row for also lands here, so PUT /api/admin/users reads
    // "no such endpoint" and not 405.
    const bool panel = segments.size() >= 2 && segments[0] == "api" && segments[1] == "admin";
    co_return text(404, panel ? "no such endpoint" : "not found");
  }
  Call call{web, peer, request, body, {}, 0, 0, {}};
  // Checked before the ids are read, so a caller without a session gets 401 even when the id is
  // bad as well. An unknown endpoint has already been answered with 404 by then.
  if (row->session) {
    auto session = co_await authorise(web, request);
    if (!session) {
      co_return unauthorised();
    }
    call.session = *session;
  }
  if (auto refused = read_ids(*row, segments, call)) {
    co_return std::move(*refused);
  }
  // Awaited here instead of handing the handler's awaitable on: the handler holds `call` by
  // reference, and `call` lives in this coroutine's frame.
  co_return co_await row->handler(call);
}

}  // namespace harbek::server::admin_web
