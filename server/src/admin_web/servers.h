#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "admin_web/readers.h"
#include "admin_web/response.h"
#include "config/config.h"
#include "error.h"

namespace harbek::server {
struct AdminServerRow;
}

// The registry of the servers the hub manages, as the panel lists, records, shows, changes and forgets
// them. The passwords kept for a server go out only in its detail answer.
namespace harbek::server::admin_web {

class AdminWeb;
struct Call;

inline constexpr std::uint16_t kDefaultServerPort = 8443;
inline constexpr std::size_t kMaxServerNameChars = 64;
inline constexpr std::size_t kMaxServerNotesChars = 500;
inline constexpr std::size_t kMaxServerPasswordChars = 128;
inline constexpr std::size_t kMaxHostBytes = 253;

// A provisioning, destroying, restarting or publishing run holds the row.
bool in_flight(const AdminServerRow& row);

// Which of the eight buttons the row gets.
nlohmann::json registry_actions(const AdminServerRow& row, bool can_publish);
// What a row's summary needs of the hub: whether it can publish, and the zone public names lie under.
struct RegistryView {
  bool can_publish = false;
  std::string zone = std::string(kDefaultPublicZone);
};
// The row as lists show it: every column but the two passwords and the log tail, and its actions.
nlohmann::json registry_summary(const AdminServerRow& row, const RegistryView& view);

// The trimmed host: 1 to 253 bytes of ASCII letters, digits and "-.:[]"; nothing more is checked.
Read<std::string> check_host(std::string_view host);

struct ServerTarget {
  std::string host;
  std::uint16_t port = kDefaultServerPort;
};
// `host` and `port` of a body: the checked host and the port, 8443 when absent.
Read<ServerTarget> parse_server_target(Body body);

// Whether the hub can publish names: its [cloudflare] section is complete.
bool can_publish(const AdminWeb& web);
// Whether the hub can publish, and its configured zone.
RegistryView registry_view(const AdminWeb& web);

// The row of `id`, or the answer that ends the request: 404 "no such server", or 500.
boost::asio::awaitable<tl::expected<AdminServerRow, Response>> server_or_404(AdminWeb& web, std::uint64_t id);
// The 409 of a row a run holds; none when it may be managed.
std::optional<Response> manageable(const AdminWeb& web, const AdminServerRow& row);

boost::asio::awaitable<Result<nlohmann::json>> list_servers(AdminWeb& web);
// None when there is no such row.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> server_detail(AdminWeb& web, std::uint64_t id);

boost::asio::awaitable<Response> list_servers_route(const Call& call);
boost::asio::awaitable<Response> add_server(const Call& call);
boost::asio::awaitable<Response> server_detail_route(const Call& call);
boost::asio::awaitable<Response> update_server(const Call& call);
boost::asio::awaitable<Response> remove_server(const Call& call);

}  // namespace harbek::server::admin_web
