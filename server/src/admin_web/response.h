#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"

// One answer of the admin panel and the builders every handler answers with.
namespace harbek::server::admin_web {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

class FileBody;

struct Response {
  std::vector<std::uint8_t> body;
  // Written after the fixed head lines, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line after "HTTP/1.1 " and the content type: fixed texts, never built per request.
  std::string_view status;
  std::string_view content_type;
  // A file's answer: its bytes, streamed while they are written; `body` is then empty.
  std::shared_ptr<const FileBody> file;
};

// The status line text of a code; a code without its own text reads as 400.
std::string_view status_text(int code);

Response text(int code, std::string_view message);
// Compact, members in byte order of their keys. A text that is not UTF-8 comes out with U+FFFD in its
// place, so an odd stored row never turns the whole answer into something else.
Response json_ok(const nlohmann::json& value);
// Logs the error and answers 500 without telling the browser why.
Response internal(const Error& error);
Response unauthorised();

// A stored optional text as JSON: the text, or null.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// "a: b: c" of an error's whole chain, for a log field.
std::string error_text(const Error& error);

}  // namespace harbek::server::admin_web
