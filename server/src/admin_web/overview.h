#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "error.h"

// The panel's first page: who the server is, what it holds and who is connected.
namespace harbek::server::admin_web {

inline constexpr std::string_view kServerVersion = "0.1.0";

// The server's name, ids, ports and whether it is the hub; read from memory only.
nlohmann::json server_summary(const AdminWeb& web);
// The summary, the seven counters, the connected users (each once), whether any news exists, the uptime
// and where the panel listens. Every store read of it is one trip to the store's thread.
boost::asio::awaitable<Result<nlohmann::json>> overview(AdminWeb& web);
boost::asio::awaitable<Response> overview_route(const Call& call);

}  // namespace harbek::server::admin_web
