/*
 * Works out the server's answers when a request asks to become a WebSocket, along with two small
 * checks on plain request paths. The accept value is a chain: the trimmed key and a fixed GUID go
 * through sha1, and base64_encode turns the raw digest into header text. Origins are compared as
 * text and not parsed as URLs. The functions share no mutable state, so they can be called in any
 * order.
 */
#include "net/upgrade.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "limits/limits.h"
#include "net/request.h"

namespace harbek::server::http {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kDesktopOrigin = "app://harbek";
// Web origins of the maker's own sites would stand here; this build serves none.
constexpr std::array<std::string_view, 0> kMakerOrigins = {};

// Comparing the lengths first keeps both substr calls in range and leaves no room for a path or a
// longer host: with host "a:8080", an http origin must be exactly 13 characters long.
bool is_scheme_and_host(std::string_view origin, std::string_view scheme, std::string_view host) {
  return origin.size() == scheme.size() + host.size() &&
         equals_ignoring_ascii_case(origin.substr(0, scheme.size()), scheme) &&
         equals_ignoring_ascii_case(origin.substr(scheme.size()), host);
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // Only a broken OpenSSL installation fails a SHA-1 of memory.
  if (ok != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3f]);
    out.push_back(kAlphabet[(group >> 6) & 0x3f]);
    out.push_back(kAlphabet[group & 0x3f]);
  }
  const std::size_t left = bytes.size() - i;
  // One or two bytes remain, and zero bits fill up the last character. A 20-byte digest leaves
  // two, which give three characters and one '=', 28 characters in all.
  if (left > 0) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3f]);
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string websocket_accept(std::string_view key) {
  std::string input(core::limits::trim_unicode_whitespace(key));
  input += kWebSocketGuid;
  const auto digest = sha1({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  return base64_encode(digest);
}

bool websocket_origin_allowed(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) {
    return true;
  }
  if (equals_ignoring_ascii_case(*origin, "file://") || equals_ignoring_ascii_case(*origin, kDesktopOrigin)) {
    return true;
  }
  for (const auto maker : kMakerOrigins) {
    if (equals_ignoring_ascii_case(*origin, maker)) {
      return true;
    }
  }
  // Without a Host there is nothing a web page's origin could be checked against.
  if (host.empty() || equals_ignoring_ascii_case(*origin, "null")) {
    return false;
  }
  return is_scheme_and_host(*origin, "https://", host) || is_scheme_and_host(*origin, "http://", host);
}

std::optional<std::string> desktop_origin_cors(std::string_view path, std::string_view origin) {
  // The origin must match to the letter here, while websocket_origin_allowed ignores case.
  if (path != "/api/info" || origin != kDesktopOrigin) {
    return std::nullopt;
  }
  // Vary tells caches that the answer depends on the Origin header. Both lines bring their own
  // CRLF, so the caller must not add one.
  return "Access-Control-Allow-Origin: " + std::string(origin) + "\r\nVary: Origin\r\n";
}

bool is_favicon(std::string_view path) { return path == "/favicon.ico" || path == "/favicon.svg"; }

}  // namespace harbek::server::http
