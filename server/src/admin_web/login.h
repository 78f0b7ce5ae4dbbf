#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"

namespace harbek::server::http {
struct Request;
}

// Signing in to the panel with the server's admin password, and the session cookie that follows.
namespace harbek::server::admin_web {

inline constexpr std::string_view kCookieName = "harbek_admin";
// Longer passwords are refused before any derivation.
inline constexpr std::size_t kMaxPasswordBytes = 512;

// Whether the server has an admin password, set at run time or configured.
bool login_possible(const AdminWeb& web);

// POST /api/admin/login: the limiter, the password, the session, its cookie.
boost::asio::awaitable<Response> login(const Call& call);
// POST /api/admin/logout and GET /api/admin/me, for the session the route found.
boost::asio::awaitable<Response> logout(const Call& call);
boost::asio::awaitable<Response> me(const Call& call);

// The token of the first `harbek_admin` piece of the first cookie header; none when that piece is not
// 64 hex digits.
std::optional<std::array<std::uint8_t, 32>> cookie_token(const http::Request& request);
std::string session_cookie(std::string_view token_hex, std::uint64_t max_age_s, bool secure);
std::string clear_cookie(bool secure);

// The live session of the request's cookie, or none.
boost::asio::awaitable<std::optional<PanelSession>> authorise(AdminWeb& web, const http::Request& request);

}  // namespace harbek::server::admin_web
