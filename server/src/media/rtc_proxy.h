#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"

// The media server's signalling, reached through the control port under /rtc: one request forwarded to
// the managed child on loopback and its answer relayed, or a WebSocket upgrade joined to the child until
// either side closes. The two token-validation paths get CORS headers, and their preflight is answered here.
namespace harbek::server {
class ServerState;
struct PeerAddress;
}

namespace harbek::server::http {
class Stream;
struct Request;
}  // namespace harbek::server::http

namespace harbek::server::rtc_proxy {

inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxChildHead = 32768;
inline constexpr std::size_t kRelayBuffer = 8192;

// Parameters so tests run them in milliseconds.
struct Limits {
  std::chrono::milliseconds connect{5000};
  // Each byte of the child's head.
  std::chrono::milliseconds head_byte{15000};
  // The client's body, the child's Content-Length body, and a child's body read to its end: each whole.
  std::chrono::milliseconds body{15000};
};

// The Origin to allow on the validation paths: "app://harbek", or one whose part after "://" is the Host.
std::optional<std::string> cors_allow_origin(const http::Request& request);
// The child's head with its Connection, Vary and Access-Control-Allow-Origin lines replaced by ours.
std::string with_cors(std::string_view head, std::string_view origin);
// The first Content-Length line whose value is a number.
std::optional<std::uint64_t> content_length(std::string_view head);

// Every token the request presents wherever the media server may read one: the bearer token of each
// Authorization field, each access_token of the query and of a form body. None for a multipart form, which
// the proxy does not take apart: a token in it could not be judged.
std::optional<std::vector<std::string>> presented_tokens(const http::Request& request,
                                                         std::span<const std::uint8_t> body);

// The client's Content-Length body, at most `kMaxBody` bytes, within `limit`.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_request_body(http::Stream& client,
                                                                            const http::Request& request,
                                                                            std::chrono::milliseconds limit);

// The whole proxy for one connection whose head was read; the stream stands just after it, `peer` is its
// TCP peer. An error ends the connection without an answer.
boost::asio::awaitable<Result<void>> serve(std::shared_ptr<ServerState> state, http::Stream& client,
                                           const http::Request& request, const PeerAddress& peer,
                                           Limits limits = {});

}  // namespace harbek::server::rtc_proxy
