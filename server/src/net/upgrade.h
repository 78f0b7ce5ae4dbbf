#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harbek::server::http {

// The RFC 6455 Sec-WebSocket-Accept value of a client's Sec-WebSocket-Key (trimmed first).
std::string websocket_accept(std::string_view key);

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);
// Standard alphabet, '=' padded.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Whether a page of `origin` may open the control socket of the server it reached as `host` (the Host
// header, port included as sent). No origin (a native client), local files and the desktop application
// may; a web page only when it was served from this very host.
bool websocket_origin_allowed(std::optional<std::string_view> origin, std::string_view host);

// The extra lines that let the desktop application read the server information, or nothing.
std::optional<std::string> desktop_origin_cors(std::string_view path, std::string_view origin);

bool is_favicon(std::string_view path);

}  // namespace harbek::server::http
