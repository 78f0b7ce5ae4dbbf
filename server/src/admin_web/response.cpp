/*
 * Builds the panel's answers as complete Response values. Plain texts go through one_line before
 * they become the body, while JSON is serialised straight into it. Store and handler errors take
 * the path through internal, which logs the joined error chain and sends only a fixed sentence.
 */
#include "admin_web/response.h"

#include <nlohmann/json.hpp>

#include "config/text.h"
#include "log.h"

namespace harbek::server::admin_web {
namespace {

constexpr std::string_view kTarget = "harbek_server::admin_web";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A refusal may quote what the request sent; it stays one line of text, every control (a tab too) escaped.
std::string one_line(std::string_view message) {
  std::string out;
  for (const char c : config_text::printable(message)) {
    // The tab is escaped here, apart from what printable does: it becomes a backslash and a "t".
    if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view status_text(int code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 409:
      return "409 Conflict";
    case 411:
      return "411 Length Required";
    case 413:
      return "413 Payload Too Large";
    case 415:
      return "415 Unsupported Media Type";
    case 429:
      return "429 Too Many Requests";
    case 500:
      return "500 Internal Server Error";
    case 503:
      return "503 Service Unavailable";
    // 400 itself has no case and is served from here, so a handler that wants a new code needs a
    // case added above. The views point at literals and stay valid in any Response.
    default:
      return "400 Bad Request";
  }
}

Response text(int code, std::string_view message) {
  return Response{bytes_of(one_line(message)), {}, status_text(code), kPlainText};
}

Response json_ok(const nlohmann::json& value) {
  std::string written;
  try {
    written = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    written = "{}";
  }
  return Response{bytes_of(written), {}, status_text(200), kJsonType};
}

std::string error_text(const Error& error) {
  std::string joined;
  for (const auto& part : error.chain()) {
    // The separator goes in only once something is joined, so the parts "open" and "denied" give
    // "open: denied".
    if (!joined.empty()) {
      joined += ": ";
    }
    joined += part;
  }
  return joined;
}

Response internal(const Error& error) {
  // The field's callable holds `error` by reference, so it must run while `error` still lives.
  log::error(kTarget, "admin panel request failed", {{"error", [&] { return error_text(error); }}});
  return text(500, "the panel could not do that");
}

Response unauthorised() { return text(401, "sign in first"); }

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace harbek::server::admin_web
