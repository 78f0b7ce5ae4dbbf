#include "media/rtc_proxy.h"

#include <array>
#include <charconv>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/config.h"
#include "log.h"
#include "media/livekit_child.h"
#include "net/deadline.h"
#include "net/request.h"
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

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An unsigned decimal, an optional leading '+' allowed; nothing else, and no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

asio::awaitable<Result<void>> write_all(http::Stream& client, std::span<const std::uint8_t> bytes) {
  const std::array<std::span<const std::uint8_t>, 1> parts = {bytes};
  co_return co_await client.write(parts);
}

// One of the proxy's own answers, then the end of the connection.
asio::awaitable<Result<void>> write_plain(http::Stream& client, std::string_view status, std::string_view body) {
  const std::string head = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::array<std::span<const std::uint8_t>, 2> parts = {bytes_of(head), bytes_of(body)};
  auto written = co_await client.write(parts);
  co_await client.shutdown();
  co_return written;
}

asio::awaitable<Result<void>> write_preflight(http::Stream& client, std::string_view origin) {
  const std::string head = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + std::string(origin) +
                           "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                           "Access-Control-Allow-Headers: content-type, authorization\r\n"
                           "Access-Control-Max-Age: 600\r\nVary: Origin\r\nConnection: close\r\n\r\n";
  auto written = co_await write_all(client, bytes_of(head));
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

std::string child_head(const http::Request& request, std::uint16_t port) {
  std::string out = request.method + " " + request.target + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (name != "host" && name != "connection") {
      out += name + ": " + value + "\r\n";
    }
  }
  out += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  out += request.is_websocket_upgrade() ? "connection: Upgrade\r\n" : "connection: close\r\n";
  out += "\r\n";
  return out;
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
  std::size_t at = 0;
  while (at <= head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? head.size() + 1 : end + 2;
    if (line.empty()) {
      continue;
    }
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
  std::size_t at = 0;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !core::utf8::equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
      continue;
    }
    if (auto value = unsigned_decimal(trim_blanks(line.substr(colon + 1)))) {
      return value;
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
  const auto length = unsigned_decimal(trim_blanks(*header));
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
                                    const http::Request& request, Limits limits) {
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

  const std::string head = child_head(request, port);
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
  if (request.is_websocket_upgrade()) {
    auto written = co_await write_all(client, bytes_of(*answer));
    HARBEK_CO_CHECK(written);
    co_return co_await relay(client, child, state->shutdown_receiver());
  }
  auto answer_body = co_await read_child_body(child, *answer, limits.body);
  HARBEK_CO_CHECK(answer_body);
  const std::string out_head = origin ? with_cors(core::utf8::lossy(*answer), *origin) : std::move(*answer);
  const std::array<std::span<const std::uint8_t>, 2> parts = {bytes_of(out_head), bytes_of(*answer_body)};
  auto written = co_await client.write(parts);
  co_await client.shutdown();
  co_return written;
}

}  // namespace harbek::server::rtc_proxy
