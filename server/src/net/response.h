#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "crypto.h"
#include "error.h"
#include "net/stream.h"

namespace harbek::server::http {

// One whole HTTP answer as a route hands it over: written under the fixed head, then the connection ends.
struct Answer {
  std::string status;  // as it follows "HTTP/1.1 ", e.g. "404 Not Found"
  std::string content_type;
  std::vector<std::uint8_t> body;
  // Header lines of the answer's own, each ending in CR LF (a 429's Retry-After).
  std::string extra;
};

// A HEAD request gets the head of the answer (its Content-Length included) without the body.
enum class HeadOnly : bool { no, yes };

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoStore = "no-store";

// The answers a page's scripts on another origin may read.
inline constexpr std::string_view kCorsLines =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: content-type\r\n";

// Writes one answer: status, type, length, `Cache-Control`, the `extra` lines (each ending in CR LF), the
// security headers and "Connection: close", then the body unless `head_only`. The caller ends the stream.
boost::asio::awaitable<Result<void>> write_response_inner(Stream& stream, std::string_view status,
                                                          std::string_view content_type,
                                                          std::span<const std::uint8_t> body,
                                                          std::string_view cache_control, std::string_view extra,
                                                          HeadOnly head_only);
// `Cache-Control: no-store` and nothing extra.
boost::asio::awaitable<Result<void>> write_response(Stream& stream, std::string_view status,
                                                    std::string_view content_type,
                                                    std::span<const std::uint8_t> body, HeadOnly head_only);
// `Cache-Control: no-store` and the CORS lines.
boost::asio::awaitable<Result<void>> write_response_cors(Stream& stream, std::string_view status,
                                                         std::string_view content_type,
                                                         std::span<const std::uint8_t> body, HeadOnly head_only);

// The header lines every answer carries, and for HTML the framing and feature lines, plus the fixed
// content-security policy when the page itself names one.
std::string security_headers(std::string_view content_type, std::span<const std::uint8_t> body);

std::span<const std::uint8_t> as_bytes(std::string_view text);

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);
inline std::string_view json_type() { return "application/json"; }
// {"ok":false,"code":N,"error":"name","detail":"..."}: the refusal body of every JSON endpoint.
std::string json_error_body(std::uint64_t code, std::string_view detail);
// Any one JSON value; the error is a text for the client.
tl::expected<nlohmann::json, std::string> parse_json_body(std::span<const std::uint8_t> body);
// The member `key` when `value` is an object and the member a string, untrimmed.
std::optional<std::string> text_field(const nlohmann::json& value, std::string_view key);
// The member `key` read as exactly `length` bytes: hex when it has 2 x `length` hex digits, else Base64.
std::optional<std::vector<std::uint8_t>> bytes_field(const nlohmann::json& value, std::string_view key,
                                                     std::size_t length);
using core::crypto::base64_any_to_vec;
// Escapes & < > and the double quote (not the apostrophe).
std::string html_escape(std::string_view text);
// %XX sequences decoded ('+' stays '+'); nothing for a broken escape or a result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// A peer server's "host:port" as it is pinned and compared: trimmed, ASCII-lower-cased, 3 to 255 bytes,
// holding a ':' and neither '/' nor white space. The port is not checked.
std::optional<std::string> host_port(std::string_view text);

}  // namespace harbek::server::http
