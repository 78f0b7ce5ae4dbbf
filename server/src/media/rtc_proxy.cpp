#include "media/rtc_proxy.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "config/config.h"
#include "config/text.h"
#include "log.h"
#include "media/livekit_child.h"
#include "media/streaming.h"
#include "net/deadline.h"
#include "net/request.h"
#include "net/response.h"
#include "net/stream.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/wakeup.h"
#include "state/watch_flag.h"
#include "utf8.h"

namespace harbek::server::rtc_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "harbek_server::rtc_proxy";
constexpr auto kRtcTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<void>> write_all(http::Stream& client, std::span<const std::uint8_t> bytes) {
  const std::array<std::span<const std::uint8_t>, 1> parts = {bytes};
  co_return co_await client.write(parts);
}

// One of the proxy's own answers, then the end of the connection.
asio::awaitable<Result<void>> write_plain(http::Stream& client, std::string_view status, std::string_view body) {
  const std::string head = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::array<std::span<const std::uint8_t>, 2> parts = {http::as_bytes(head), http::as_bytes(body)};
  auto written = co_await client.write(parts);
  co_await client.shutdown();
  co_return written;
}

asio::awaitable<Result<void>> write_preflight(http::Stream& client, std::string_view origin) {
  const std::string head = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + std::string(origin) +
                           "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                           "Access-Control-Allow-Headers: content-type, authorization\r\n"
                           "Access-Control-Max-Age: 600\r\nVary: Origin\r\nConnection: close\r\n\r\n";
  auto written = co_await write_all(client, http::as_bytes(head));
  co_await client.shutdown();
  co_return written;
}

// The child's answer head, one byte per read so none of its body is taken.
asio::awaitable<Result<std::string>> read_head(tcp::socket& child, std::chrono::milliseconds per_byte) {
  std::string head;
  head.reserve(512);
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxChildHead) {
      co_return fail("the child's head is larger than " + std::to_string(kMaxChildHead) + " bytes");
    }
    auto read = co_await net::within(per_byte, child.async_read_some(asio::buffer(&byte, 1), kRtcTuple));
    if (!read) {
      co_return fail("the child did not answer in time");
    }
    const auto [ec, n] = *read;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return fail(head.empty() ? "the child closed the connection without answering"
                                  : "the child closed the connection mid head");
    }
    if (ec) {
      co_return fail("reading the child's head: " + ec.message());
    }
    head.push_back(byte);
  }
  co_return head;
}

asio::awaitable<Result<void>> client_to_child(http::Stream& client, tcp::socket& child) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  while (true) {
    auto n = co_await client.read_some(buffer);
    HARBEK_CO_CHECK(n);
    if (*n == 0) {
      co_return Result<void>{};
    }
    auto [ec, written] = co_await asio::async_write(child, asio::buffer(buffer.data(), *n), kRtcTuple);
    if (ec) {
      co_return fail(ec.message());
    }
  }
}

asio::awaitable<Result<void>> child_to_client(tcp::socket& child, http::Stream& client) {
  std::array<std::uint8_t, kRelayBuffer> buffer{};
  while (true) {
    auto [ec, n] = co_await child.async_read_some(asio::buffer(buffer), kRtcTuple);
    if (ec == asio::error::eof) {
      co_return Result<void>{};
    }
    if (ec) {
      co_return fail(ec.message());
    }
    auto written = co_await write_all(client, std::span(buffer.data(), n));
    HARBEK_CO_CHECK(written);
  }
}

// Both directions until either side ends, or the server stops.
asio::awaitable<Result<void>> relay(http::Stream& client, tcp::socket& child, WatchFlag::Watcher shutdown) {
  auto first =
      co_await (client_to_child(client, child) || child_to_client(child, client) || wait_until_raised(shutdown));
  Result<void> outcome;
  if (first.index() == 0) {
    outcome = std::move(std::get<0>(first));
  } else if (first.index() == 1) {
    outcome = std::move(std::get<1>(first));
  }
  if (!outcome) {
    co_return tl::unexpected(std::move(outcome.error()).context("relaying a signalling websocket"));
  }
  co_await client.shutdown();
  co_return Result<void>{};
}

// The child's body: its Content-Length, or up to its end.
asio::awaitable<Result<std::string>> read_child_body(tcp::socket& child, std::string_view head,
                                                     std::chrono::milliseconds limit) {
  const auto too_large = [](std::uint64_t n) {
    return fail("the child answered with a " + std::to_string(n) + " byte body");
  };
  std::string body;
  if (const auto length = content_length(core::utf8::lossy(head))) {
    if (*length > kMaxBody) {
      co_return too_large(*length);
    }
    body.resize(static_cast<std::size_t>(*length));
    auto read = co_await net::within(limit, asio::async_read(child, asio::buffer(body), kRtcTuple));
    if (!read || std::get<0>(*read)) {
      co_return fail("reading the child's body");
    }
    co_return body;
  }
  auto to_end = [&]() -> asio::awaitable<Result<std::string>> {
    std::array<char, kRelayBuffer> buffer{};
    while (true) {
      auto [ec, n] = co_await child.async_read_some(asio::buffer(buffer), kRtcTuple);
      if (ec == asio::error::eof) {
        co_return std::move(body);
      }
      if (ec) {
        co_return fail("reading the child's body: " + ec.message());
      }
      body.append(buffer.data(), n);
      if (body.size() > kMaxBody) {
        co_return too_large(body.size());
      }
    }
  };
  auto read = co_await net::within(limit, to_end());
  if (!read) {
    co_return fail("the child did not finish its answer");
  }
  co_return std::move(*read);
}

// The lines of a head, split at CR LF, the empty ones left out.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The values of the child's field lines named `name` (any letter case, no blanks around it), in order.
std::vector<std::string_view> child_field_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  for (const std::string_view line : head_lines(head)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && core::utf8::equals_ignoring_ascii_case(line.substr(0, colon), name)) {
      values.push_back(line.substr(colon + 1));
    }
  }
  return values;
}

// Raw bytes may flow only once the child has switched this connection to a WebSocket: any other answer to
// an upgrade (a refusal that keeps the connection, say) is an ordinary answer, after which the child could
// read the client's next bytes as another request, to a route outside /rtc.
bool switched_to_websocket(std::string_view head) {
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  const std::size_t space = status_line.find(' ');
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : status_line.substr(space + 1);
  if (rest.substr(0, rest.find(' ')) != "101") {
    return false;
  }
  const auto upgrade = child_field_values(head, "upgrade");
  return !upgrade.empty() && core::utf8::equals_ignoring_ascii_case(config_text::trim(upgrade.front()), "websocket");
}

// A path segment the child could resolve as "." or "..", raw or percent-encoded, or an encoded slash: either
// could take the request out of /rtc once the child has decoded it.
bool could_leave_rtc(std::string_view path) {
  const std::string lower = core::utf8::ascii_lowercase(path);
  if (lower.find("%2f") != std::string::npos) {
    return true;
  }
  std::size_t at = 0;
  while (at <= lower.size()) {
    const std::size_t end = std::min(lower.find('/', at), lower.size());
    std::string segment = lower.substr(at, end - at);
    for (std::size_t dot = segment.find("%2e"); dot != std::string::npos; dot = segment.find("%2e", dot + 1)) {
      segment.replace(dot, 3, ".");
    }
    if (segment == "." || segment == "..") {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Fields that concern only the connection they came on (RFC 9110 7.6.1, RFC 9112): the proxy writes its
// own host, framing, forwarding and connection lines instead.
constexpr std::array<std::string_view, 11> kNotForwarded = {
    "host", "connection", "keep-alive", "te", "trailer", "transfer-encoding", "proxy-authorization",
    "proxy-connection", "content-length", "x-forwarded-for", "x-real-ip"};

// The field names the client's Connection lines list: hop-by-hop by its own word.
std::vector<std::string> named_in_connection(const http::Request& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name != "connection") {
      continue;
    }
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = config_text::trim(rest.substr(0, comma));
      if (!token.empty()) {
        names.push_back(core::utf8::ascii_lowercase(token));
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

// The head the child gets: the client's end-to-end fields, then the proxy's own host, framing, forwarding and
// connection lines. The upgrade pair goes on only for a WebSocket upgrade.
std::string child_head(const http::Request& request, std::size_t body_size, const PeerAddress& client,
                       std::uint16_t port) {
  const bool upgrade = request.is_websocket_upgrade();
  const std::vector<std::string> hop_by_hop = named_in_connection(request);
  std::string out = request.method + " " + request.target + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) {
    const bool kept_upgrade = upgrade && name == "upgrade";
    if (std::ranges::find(kNotForwarded, name) != kNotForwarded.end() ||
        (!kept_upgrade && (name == "upgrade" || std::ranges::find(hop_by_hop, name) != hop_by_hop.end()))) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (request.header("content-length")) {
    out += "content-length: " + std::to_string(body_size) + "\r\n";
  }
  out += "x-forwarded-for: " + client.ip + "\r\nx-real-ip: " + client.ip + "\r\n";
  out += upgrade ? "connection: Upgrade\r\n" : "connection: close\r\n";
  out += "\r\n";
  return out;
}

// The proxy's own refusal of a request it will not forward: a target that could leave /rtc, or framing the
// child could read otherwise than the proxy does.
struct Refusal {
  std::string_view status;
  std::string_view body;
};

std::optional<Refusal> refusal_of(const http::Request& request) {
  if (could_leave_rtc(request.path())) {
    return Refusal{"400 Bad Request", "the path has a dot segment or an encoded slash\n"};
  }
  if (http::has_conflicting_lengths(request)) {
    return Refusal{"400 Bad Request", "the request has two different Content-Length values\n"};
  }
  const bool chunked = request.header("transfer-encoding").has_value();
  const bool length = request.header("content-length").has_value();
  if (chunked && length) {
    return Refusal{"400 Bad Request", "the request has both Content-Length and Transfer-Encoding\n"};
  }
  if (chunked) {
    return Refusal{"411 Length Required", "a signalling body needs a Content-Length\n"};
  }
  return std::nullopt;
}

// A name or value of a query or form, decoded as a form is ('+' a space, then %XX); kept as sent where an
// escape is broken, which still judges what it says.
std::string form_decoded(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  auto decoded = http::percent_decode(spaced);
  return decoded ? std::move(*decoded) : std::move(spaced);
}

// The values of every `access_token` among the pairs of a query or a form body, split at '&' and ';'.
void access_tokens_in(std::string_view pairs, std::vector<std::string>& out) {
  while (!pairs.empty()) {
    const std::size_t end = std::min(pairs.find('&'), pairs.find(';'));
    const std::string_view pair = pairs.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (form_decoded(pair.substr(0, eq)) == "access_token") {
      out.push_back(eq == std::string_view::npos ? std::string() : form_decoded(pair.substr(eq + 1)));
    }
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
  }
}

// The media type of the request's body, lower-cased, without its parameters.
std::string media_type_of(const http::Request& request) {
  const std::string_view type = request.header("content-type").value_or("");
  return core::utf8::ascii_lowercase(config_text::trim(type.substr(0, type.find(';'))));
}

// Every token the request presents wherever the media server may read one: the bearer token of each
// Authorization field, each access_token of the query and of a form body. None for a multipart form, which
// the proxy does not take apart: a token in it could not be judged.
std::optional<std::vector<std::string>> presented_tokens(const http::Request& request,
                                                         std::span<const std::uint8_t> body) {
  std::vector<std::string> tokens;
  constexpr std::string_view kBearer = "bearer ";
  for (const auto& [name, value] : request.headers) {
    if (name == "authorization" && value.size() >= kBearer.size() &&
        core::utf8::equals_ignoring_ascii_case(std::string_view(value).substr(0, kBearer.size()), kBearer)) {
      tokens.emplace_back(config_text::trim(std::string_view(value).substr(kBearer.size())));
    }
  }
  const std::string_view url = std::string_view(request.target).substr(0, request.target.find('#'));
  if (const std::size_t mark = url.find('?'); mark != std::string_view::npos) {
    access_tokens_in(url.substr(mark + 1), tokens);
  }
  const std::string type = media_type_of(request);
  if (type == "multipart/form-data") {
    return std::nullopt;
  }
  if (type == "application/x-www-form-urlencoded") {
    access_tokens_in(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), tokens);
  }
  return tokens;
}

}  // namespace

std::optional<std::string> cors_allow_origin(const http::Request& request) {
  const std::string_view path = request.path();
  if (path != "/rtc/validate" && path != "/rtc/v1/validate") {
    return std::nullopt;
  }
  const auto origin = request.header("origin");
  if (!origin) {
    return std::nullopt;
  }
  if (*origin == "app://harbek") {
    return std::string(*origin);
  }
  const std::size_t scheme_end = origin->find("://");
  const std::string_view host_part =
      scheme_end == std::string_view::npos ? std::string_view() : origin->substr(scheme_end + 3);
  const auto host = request.header("host");
  if (host_part.empty() || !host || !core::utf8::equals_ignoring_ascii_case(host_part, *host)) {
    return std::nullopt;
  }
  return std::string(*origin);
}

std::string with_cors(std::string_view head, std::string_view origin) {
  std::string out;
  for (const std::string_view line : head_lines(head)) {
    const std::string lower = core::utf8::ascii_lowercase(line);
    if (lower.starts_with("access-control-allow-origin:") || lower.starts_with("vary:") ||
        lower.starts_with("connection:")) {
      continue;
    }
    out.append(line);
    out.append("\r\n");
  }
  out += "Access-Control-Allow-Origin: " + std::string(origin) + "\r\nVary: Origin\r\nConnection: close\r\n\r\n";
  return out;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  for (const std::string_view value : child_field_values(head, "content-length")) {
    if (auto length = http::parse_length(config_text::trim(value))) {
      return length;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_request_body(http::Stream& client, const http::Request& request,
                                                                     std::chrono::milliseconds limit) {
  const auto header = request.header("content-length");
  if (!header) {
    co_return std::vector<std::uint8_t>{};
  }
  const auto length = http::parse_length(config_text::trim(*header));
  if (!length) {
    co_return fail("the Content-Length is not a number");
  }
  if (*length > kMaxBody) {
    co_return fail("the body is " + std::to_string(*length) + " bytes, more than the " + std::to_string(kMaxBody) +
                   " a signalling message may be");
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(*length));
  auto fill = [&]() -> asio::awaitable<Result<void>> {
    std::size_t have = 0;
    while (have < body.size()) {
      auto n = co_await client.read_some(std::span(body).subspan(have));
      HARBEK_CO_CHECK(n);
      if (*n == 0) {
        co_return fail("the body was shorter than its Content-Length");
      }
      have += *n;
    }
    co_return Result<void>{};
  };
  // A client that sends part of its body and stops would otherwise hold a connection slot for good.
  auto filled = co_await net::within(limit, fill());
  if (!filled) {
    co_return fail("the body did not arrive in time");
  }
  HARBEK_CO_CHECK(*filled);
  co_return body;
}

asio::awaitable<Result<void>> serve(std::shared_ptr<ServerState> state, http::Stream& client,
                                    const http::Request& request, const PeerAddress& peer, Limits limits) {
  if (const auto refused = refusal_of(request)) {
    co_return co_await write_plain(client, refused->status, refused->body);
  }
  const auto origin = cors_allow_origin(request);
  if (origin && core::utf8::equals_ignoring_ascii_case(request.method, "OPTIONS")) {
    co_return co_await write_preflight(client, *origin);
  }
  const LiveKitSection& section = state->config().livekit;
  if (!section.managed || !state->services().livekit_up()) {
    co_return co_await write_plain(client, "503 Service Unavailable", "screen share is not running on this server\n");
  }
  auto body = co_await read_request_body(client, request, limits.body);
  HARBEK_CO_CHECK(body);
  // A ticket stays good at the media server until it expires; here, it opens the room only while the seat it
  // was handed on lasts.
  const auto tokens = presented_tokens(request, *body);
  if (!tokens) {
    co_return co_await write_plain(client, "415 Unsupported Media Type",
                                   "a signalling request carries no multipart form\n");
  }
  for (const std::string& token : *tokens) {
    if (!streaming::admits(*state, token)) {
      log::debug(kTarget, "refused a screen share ticket that is no longer good", {{"peer", peer.ip}});
      co_return co_await write_plain(client, "403 Forbidden", "the screen share ticket is no longer good\n");
    }
  }

  const std::uint16_t port = livekit_child::http_port(section);
  tcp::socket child(client.executor());
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  auto connected = co_await net::within(limits.connect, child.async_connect(at, kRtcTuple));
  if (!connected) {
    state->services().set_livekit_up(false);
    co_return co_await write_plain(client, "504 Gateway Timeout", "the screen share service did not answer\n");
  }
  if (const auto [ec] = *connected; ec) {
    state->services().set_livekit_up(false);
    log::warn(kTarget, "the livekit child refused a proxied connection", {{"error", ec.message()}, {"port", port}});
    co_return co_await write_plain(client, "502 Bad Gateway", "the screen share service is not answering\n");
  }

  const std::string head =
      child_head(request, body->size(), http::real_peer(peer, request.header("cf-connecting-ip")), port);
  if (auto [ec, n] = co_await asio::async_write(child, asio::buffer(head), kRtcTuple); ec) {
    co_return fail("writing the proxied head: " + ec.message());
  }
  if (!body->empty()) {
    if (auto [ec, n] = co_await asio::async_write(child, asio::buffer(*body), kRtcTuple); ec) {
      co_return fail("writing the proxied body: " + ec.message());
    }
  }
  auto answer = co_await read_head(child, limits.head_byte);
  HARBEK_CO_CHECK(answer);
  if (request.is_websocket_upgrade() && switched_to_websocket(*answer)) {
    auto written = co_await write_all(client, http::as_bytes(*answer));
    HARBEK_CO_CHECK(written);
    co_return co_await relay(client, child, state->shutdown_receiver());
  }
  auto answer_body = co_await read_child_body(child, *answer, limits.body);
  HARBEK_CO_CHECK(answer_body);
  const std::string out_head = origin ? with_cors(core::utf8::lossy(*answer), *origin) : std::move(*answer);
  const std::array<std::span<const std::uint8_t>, 2> parts = {http::as_bytes(out_head), http::as_bytes(*answer_body)};
  auto written = co_await client.write(parts);
  co_await client.shutdown();
  co_return written;
}

}  // namespace harbek::server::rtc_proxy
