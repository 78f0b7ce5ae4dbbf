#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error.h"
#include "net/stream.h"
#include "session/session.h"
#include "utf8.h"

namespace harbek::server::http {

// Both bound what one connection can make the server hold before anything is decided about it.
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxBodyBytes = 16384;

// One parsed request head. The body, if any, stays in the stream for `read_body`.
struct Request {
  std::string method;   // as sent, case kept
  std::string target;   // path, query and fragment as sent
  std::string version;  // "HTTP/1.1" when the request line has two words
  // Header lines holding a colon, in arrival order: names trimmed and ASCII-lower-cased, values trimmed.
  // Repeated names stay separate entries.
  std::vector<std::pair<std::string, std::string>> headers;

  // The target without its fragment and query.
  std::string_view path() const;
  // The raw (not percent-decoded) value of the first query parameter named exactly `key`.
  std::optional<std::string_view> query_param(std::string_view key) const;
  // The first header of that name, compared after lower-casing `name` in ASCII.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers carry that name, compared the same way.
  std::size_t header_count(std::string_view name) const;
  // Only the exact token "websocket" (any ASCII case) counts; the `connection` header is not looked at.
  bool is_websocket_upgrade() const;
};

// A Content-Length value: a decimal unsigned 64-bit number with at most one leading '+'; nothing for
// anything else.
std::optional<std::uint64_t> parse_length(std::string_view text);

// Content-Length fields that differ. A reader that took another of them than we do would cut the body
// elsewhere, so such a request is answered 400 and read no further.
bool has_conflicting_lengths(const Request& request);
inline constexpr std::string_view kConflictingLengths = "the request has two different Content-Length values";

// "/rtc" and every path under "/rtc/": the media server's signalling, which the connection host hands on.
bool is_rtc_path(std::string_view path);

// A complete head whose request line or fields hold a CR, LF or NUL outside the CR LF line ends. Another
// reader (the media server behind /rtc) could split it there and see other fields or a second request,
// so it is not taken apart: its sender is answered 400 and the connection ends.
struct RefusedHead {
  std::string reason;
};

// The peer closed before its first byte: not an error.
struct NoRequest {};

using HeadRead = std::variant<NoRequest, Request, RefusedHead>;

// Reads one request head, one byte per read so that nothing after its blank line leaves the stream: the
// body or the first WebSocket frame is there for the next reader. No time limit of its own; callers race
// it against theirs.
boost::asio::awaitable<Result<HeadRead>> read_request(Stream& stream);

// Parses a complete head (terminator included) as `read_request` does once it has the bytes; a head it
// would refuse is an error carrying the refusal's reason.
Result<Request> parse_request_head(std::string_view head);

// Reads the Content-Length body of a POST (chunked bodies are refused); the error is a text for the client.
boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_body(Stream& stream,
                                                                                       const Request& request);

// The address a connection is attributed to: the "cf-connecting-ip" value when the TCP peer is a local or
// private-network proxy that may speak for its clients, else the TCP peer. Both come back in their
// canonical form, so an IPv4-mapped peer is its IPv4 address for the trust rule and for every key.
PeerAddress real_peer(const PeerAddress& tcp_peer, std::optional<std::string_view> forwarded);

// "a:p" for IPv4, "[a]:p" for IPv6: how a peer is written in the log.
std::string peer_text(const PeerAddress& peer);

using core::utf8::ascii_lowercase;
using core::utf8::ascii_uppercase;
using core::utf8::equals_ignoring_ascii_case;

}  // namespace harbek::server::http
