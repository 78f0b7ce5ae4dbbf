#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "error.h"

namespace harbek::server::http {
struct Request;
}

// The hub's news and the audit log, as the panel publishes and reads them.
namespace harbek::server::admin_web {

inline constexpr std::uint64_t kNewsListed = 20;
inline constexpr std::uint64_t kAuditDefault = 100;
inline constexpr std::uint64_t kAuditMost = 500;
// How much of a news title an audit row quotes, in characters.
inline constexpr std::size_t kAuditTitleChars = 60;

boost::asio::awaitable<Response> add_news(const Call& call);
boost::asio::awaitable<Response> remove_news(const Call& call);
boost::asio::awaitable<Result<nlohmann::json>> list_news(AdminWeb& web);
boost::asio::awaitable<Result<nlohmann::json>> list_audit(AdminWeb& web, const http::Request& request);
boost::asio::awaitable<Response> list_news_route(const Call& call);
boost::asio::awaitable<Response> list_audit_route(const Call& call);

// The audit rows a `limit` query value asks for: 100 unless it is a number, then between 1 and 500.
std::uint64_t audit_limit(std::optional<std::string_view> value);
// The first `chars` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars);

}  // namespace harbek::server::admin_web
