#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/readers.h"
#include "admin_web/response.h"
#include "error.h"
#include "session/session.h"

namespace harbek::server {
class Store;
}
namespace harbek::server::http {
struct Request;
}

// The panel's JSON API under /api/admin: one row per route, each naming what the route reads before its
// handler runs.
namespace harbek::server::admin_web {

// What a handler is given: the request and what the route read of it.
struct Call {
  AdminWeb& web;
  const PeerAddress& peer;
  const http::Request& request;
  Body body;
  // Empty for login, the one route without a session.
  PanelSession session;
  // The path's ids: a user id (32 bits), or a server or news id; then a channel, role or invite id.
  std::uint64_t id = 0;
  std::uint64_t sub_id = 0;
  // The badge name of the badge route, as written in the path.
  std::string_view badge;
};

using Handler = boost::asio::awaitable<Response> (*)(const Call& call);

// How the id in the path's second place after /api/admin is read.
enum class PathId : std::uint8_t { none, user, number };
// What stands in the path's fourth place, with the text a bad id is refused with.
enum class SubId : std::uint8_t { none, channel, role, invite, badge };

struct RouteRow {
  std::string_view method;
  // The segments after /api/admin; "{}" stands for an id or a badge.
  std::array<std::string_view, 4> path;
  bool session;
  PathId id;
  SubId sub;
  Handler handler;
};

std::span<const RouteRow> route_table();

// The answer to one request.
boost::asio::awaitable<Response> route(AdminWeb& web, const PeerAddress& peer, const http::Request& request,
                                       Body body);

// Appends a panel audit row (actor 0). The change it records is made, so a failure is ignored.
void audit_quietly(Store& store, std::string_view action, const std::string& detail, std::uint64_t at_ms);

// The answers of handlers that only read: a value, or a store error.
Response answer_value(const Result<nlohmann::json>& value);

}  // namespace harbek::server::admin_web
