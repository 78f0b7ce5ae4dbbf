/*
 * Turns the bytes at the start of a connection into a `Request` and settles which address the
 * connection counts under. `read_request` collects the head and passes it to `parse_request_head`;
 * `read_body` then goes on from the same stream position, so it has to come second. Names are
 * lower-cased once, while parsing, and the lookups rely on that. A head with stray line breaks is
 * a value of its own, which lets the caller answer it, while other bad heads and broken
 * connections are errors.
 */
#include "net/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "config/text.h"
#include "limits/limits.h"
#include "session/address.h"
#include "utf8.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using core::limits::trim_unicode_whitespace;

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kNoLength = "a POST body needs a Content-Length header; chunked bodies are not accepted";


constexpr std::string_view kStrayLineBreak = "a line of the request head holds a bare CR, LF or NUL";

// Without `stop` in the text, `find` gives npos and `substr` returns the whole text.
std::string_view before(std::string_view text, char stop) { return text.substr(0, text.find(stop)); }

// A CR that does not start a CR LF, an LF that does not end one, or a NUL: RFC 9112 forbids all three
// inside a request line or a field.
bool holds_stray_line_break(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
      // Steps over the LF of a proper pair, which the next turn would otherwise take for a lone
      // one.
      ++i;
    } else if (c == '\r' || c == '\n' || c == '\0') {
      return true;
    }
  }
  return false;
}

// An IPv4 address fills the first four bytes and leaves the rest zero, so `family` must be checked
// before the bytes are read.
struct ParsedIp {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<ParsedIp> parse_ip(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // `inet_pton` wants a terminated string: INET6_ADDRSTRLEN counts the NUL, so a text of that size
  // no longer fits, and an embedded NUL would hide whatever follows it.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  ParsedIp ip;
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Loopback and private networks, where a proxy in front of the server (a tunnel daemon) runs. Carrier-grade
// NAT space and IPv6 beyond ::1 are shared with strangers, so they may not speak for anyone.
bool may_forward(const std::string& canonical_peer) {
  const auto ip = parse_ip(canonical_peer);
  if (!ip) {
    return false;
  }
  if (ip->family == AF_INET6) {
    static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip->bytes == kLoopback;
  }
  const auto a = ip->bytes[0];
  const auto b = ip->bytes[1];
  // The mask keeps the top four bits of the second octet, so 172.16 to 172.31 match: 31 is 0x1f
  // and gives 16, 32 is 0x20 and gives 32.
  return a == 127 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // `from_chars` takes no plus sign itself. Only one is removed, so "+5" is 5 and "++5" fails.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops quietly at the first non-digit, so "12x" shows only in `end`; a number
  // beyond 64 bits shows in `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}


// The view points into `target` and is good only while this request lives unchanged.
std::string_view Request::path() const { return before(before(target, '#'), '?'); }

std::optional<std::string_view> Request::query_param(std::string_view key) const {
  // The fragment goes first, so that a '?' behind the '#' starts no query: "/a#b?c=1" has no
  // parameters.
  const std::string_view url = before(target, '#');
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = url.substr(mark + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == key) {
      // A name without '=' is present but empty, unlike a missing one: in "a&b=1=2", a gives "", b
      // gives "1=2" and c gives nothing.
      return eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) {
      return std::nullopt;
    }
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  const std::string wanted = ascii_lowercase(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) {
      return v;
    }
  }
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  const std::string wanted = ascii_lowercase(name);
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& field) { return field.first == wanted; }));
}

bool has_conflicting_lengths(const Request& request) {
  std::optional<std::string_view> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") {
      continue;
    }
    // The texts are compared, not the numbers: "5" twice passes, "5" and "05" conflict. Comparing
    // with the latest value is enough, since all before it were equal.
    if (length && *length != value) {
      return true;
    }
    length = value;
  }
  return false;
}

bool is_rtc_path(std::string_view path) { return path == "/rtc" || path.starts_with("/rtc/"); }

bool Request::is_websocket_upgrade() const {
  const auto upgrade = header("upgrade");
  return upgrade && equals_ignoring_ascii_case(*upgrade, "websocket");
}

Result<Request> parse_request_head(std::string_view head) {
  // `read_request` has already made this check to return a `RefusedHead`; here it covers direct
  // callers, who get an error.
  if (holds_stray_line_break(head)) {
    return fail(std::string(kStrayLineBreak));
  }
  if (!core::utf8::valid(head)) {
    return tl::unexpected(Error("invalid utf-8 sequence").context("the request head is not UTF-8"));
  }
  constexpr std::string_view kLineEnd = "\r\n";
  auto line_end = head.find(kLineEnd);
  const std::string_view request_line = head.substr(0, line_end);

  Request request;
  std::array<std::string_view, 3> words{};
  std::size_t count = 0;
  std::string_view rest = request_line;
  // Splits at single spaces and drops what follows a third word. Two spaces in a row make an empty
  // word, so "GET  /a" has an empty target and is refused below.
  while (count < words.size()) {
    const auto space = rest.find(' ');
    words[count++] = rest.substr(0, space);
    if (space == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(space + 1);
  }
  request.method = words[0];
  request.target = words[1];
  request.version = count >= 3 ? std::string(words[2]) : std::string("HTTP/1.1");
  if (request.method.empty() || request.target.empty()) {
    return fail("malformed request line: " + quote_text(request_line));
  }

  // `line_end` is an offset into `head` as it stands, so each cut is followed by a new search. The
  // closing blank line yields empty lines, which have no colon and are skipped like any other line
  // without one.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + kLineEnd.size());
    line_end = head.find(kLineEnd);
    const std::string_view line = head.substr(0, line_end);
    // Only the first colon splits, so "host: a:80" keeps "a:80" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    request.headers.emplace_back(ascii_lowercase(trim_unicode_whitespace(line.substr(0, colon))),
                                 std::string(trim_unicode_whitespace(line.substr(colon + 1))));
  }
  return request;
}

asio::awaitable<Result<HeadRead>> read_request(Stream& stream) {
  std::string head;
  head.reserve(512);
  std::uint8_t byte = 0;
  while (true) {
    auto read = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    HARBEK_CO_CHECK(read, "reading the request");
    // Zero bytes means the peer closed; that is harmless only before the first byte.
    if (*read == 0) {
      if (head.empty()) {
        co_return NoRequest{};
      }
      co_return fail("connection closed mid request");
    }
    head.push_back(static_cast<char>(byte));
    // The terminator is looked for before the size, so a head whose last byte is its 16385th still passes.
    if (head.ends_with(kTerminator)) {
      break;
    }
    // Checked after each byte, so `head` never grows past 16385 bytes.
    if (head.size() > kMaxHeadBytes) {
      co_return fail("request head is larger than " + std::to_string(kMaxHeadBytes) + " bytes");
    }
  }
  if (holds_stray_line_break(head)) {
    co_return RefusedHead{std::string(kStrayLineBreak)};
  }
  auto request = HARBEK_CO_TRY(parse_request_head(head));
  co_return std::move(request);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_body(Stream& stream,
                                                                                const Request& request) {
  // This is the first such header; differing repeats are found only by `has_conflicting_lengths`.
  const auto header = request.header("content-length");
  const auto length = header ? parse_length(trim_unicode_whitespace(*header)) : std::nullopt;
  if (!length) {
    co_return tl::unexpected(std::string(kNoLength));
  }
  // The client chose this number, so it is held to the limit before any memory is allocated for
  // it.
  if (*length > kMaxBodyBytes) {
    co_return tl::unexpected("the body is " + std::to_string(*length) + " bytes, more than the " +
                             std::to_string(kMaxBodyBytes) + " this route accepts");
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(*length));
  std::size_t filled = 0;
  // One read may bring only part of the body, say 600 of 1000 bytes, and the next is then offered
  // just the remaining 400, so nothing past the body is taken. A length of 0 reads nothing.
  while (filled < body.size()) {
    auto read = co_await stream.read_some(std::span<std::uint8_t>(body).subspan(filled));
    if (!read || *read == 0) {
      const std::string why = read ? std::string("unexpected end of file") : read.error().message();
      co_return tl::unexpected("the body was shorter than the Content-Length header (" + why + ")");
    }
    filled += *read;
  }
  co_return body;
}

PeerAddress real_peer(const PeerAddress& tcp_peer, std::optional<std::string_view> forwarded) {
  // Made canonical before `may_forward` sees it. The port stays that of the TCP peer even when the
  // address is replaced below.
  PeerAddress peer{canonical_ip(tcp_peer.ip), tcp_peer.port};
  if (!forwarded) {
    return peer;
  }
  const std::string_view claimed = trim_unicode_whitespace(*forwarded);
  if (!parse_ip(claimed) || !may_forward(peer.ip)) {
    return peer;
  }
  peer.ip = canonical_ip(claimed);
  return peer;
}

std::string peer_text(const PeerAddress& peer) {
  const std::string port = std::to_string(peer.port);
  // Only IPv6 text holds a colon; the brackets keep its last group apart from the port, as in
  // "[::1]:80".
  if (peer.ip.find(':') != std::string::npos) {
    return "[" + peer.ip + "]:" + port;
  }
  return peer.ip + ":" + port;
}

}  // namespace harbek::server::http
