#include "net/connection.h"

#include <optional>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "net/connection_handlers.h"
#include "net/deadline.h"
#include "net/request.h"
#include "net/response.h"
#include "net/session_loop.h"
#include "net/upgrade.h"
#include "session/address.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using net::within;

constexpr std::string_view kTarget = "harbek_server::http";
// A slow or silent client holds one of the limited connection permits; this frees it.
constexpr std::chrono::seconds kLimit{10};

// Every HTTP answer ends the connection; a failed shutdown changes nothing about the answer.
asio::awaitable<Result<void>> end_with(Stream& stream, Result<void> written) {
  co_await stream.shutdown();
  co_return written;
}

asio::awaitable<Result<void>> answer_text(Stream& stream, std::string_view status, std::string_view text,
                                          HeadOnly head_only) {
  auto written = co_await write_response(stream, status, kPlainText, as_bytes(text), head_only);
  co_return co_await end_with(stream, std::move(written));
}

// Who the session serves, once the upgrade was answered.
struct Upgraded {
  PeerAddress client;
  std::string host;
};

// The request's answer, and the session to run when it was the control WebSocket's upgrade. Its own
// frame, so the request and its head are gone before the session begins.
struct Answered {
  Result<void> written;
  std::optional<Upgraded> session;
};

asio::awaitable<Answered> upgrade(Stream& stream, const Request& request, const PeerAddress& peer, HeadOnly head_only) {
  if (!request.is_websocket_upgrade()) {
    co_return Answered{co_await answer_text(stream, "400 Bad Request", "/ws expects a WebSocket upgrade\n", head_only)};
  }
  std::string host(request.header("host").value_or(""));
  const auto origin = request.header("origin");
  // The refusals below keep their body even for HEAD: a browser shows it in place of the socket.
  if (!websocket_origin_allowed(origin, host)) {
    log::info(kTarget, "refused a websocket from another origin",
              {{"peer", peer_text(peer)}, {"origin", origin.value_or("")}});
    co_return Answered{co_await answer_text(stream, "403 Forbidden",
                                            "this socket belongs to the page it was served from\n", HeadOnly::no)};
  }
  const auto key = request.header("sec-websocket-key");
  if (!key) {
    co_return Answered{co_await answer_text(stream, "400 Bad Request", "missing Sec-WebSocket-Key\n", HeadOnly::no)};
  }
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      websocket_accept(*key) + "\r\n\r\n";
  const std::array<std::span<const std::uint8_t>, 1> parts = {as_bytes(head)};
  if (auto written = co_await stream.write(parts); !written) {
    co_return Answered{tl::unexpected(std::move(written.error()))};
  }
  log::debug(kTarget, "websocket handshake complete", {{"peer", peer_text(peer)}});
  PeerAddress client = real_peer(peer, request.header("cf-connecting-ip"));
  if (client != peer) {
    log::debug(kTarget, "session attributed to the forwarded client address",
               {{"peer", peer_text(peer)}, {"client", peer_text(client)}});
  }
  co_return Answered{Result<void>{}, Upgraded{std::move(client), std::move(host)}};
}

asio::awaitable<Answered> answer_request(std::shared_ptr<ServerState> state, const ConnectionHandlers& handlers,
                                         Stream& stream, const PeerAddress& peer,
                                         std::chrono::steady_clock::duration limit) {
  auto head = co_await within(limit, read_request(stream));
  if (!head) {
    log::debug(kTarget, "request head timed out", {{"peer", peer_text(peer)}});
    co_await stream.shutdown();
    co_return Answered{};
  }
  if (!*head) {
    co_return Answered{tl::unexpected(std::move(head->error()))};
  }
  if (const auto* refused = std::get_if<RefusedHead>(&**head)) {
    log::debug(kTarget, "refused a request head", {{"peer", peer_text(peer)}, {"error", refused->reason}});
    co_return Answered{co_await answer_text(stream, "400 Bad Request", refused->reason + "\n", HeadOnly::no)};
  }
  if (!std::holds_alternative<Request>(**head)) {
    co_return Answered{};
  }
  const Request request = std::move(std::get<Request>(**head));
  const HeadOnly head_only = equals_ignoring_ascii_case(request.method, "HEAD") ? HeadOnly::yes : HeadOnly::no;
  const std::string path(request.path());

  if (is_rtc_path(path) && handlers.rtc) {
    // Awaited apart: g++ 12 destroys an error awaited inside the braces twice.
    auto proxied = co_await handlers.rtc(std::move(state), stream, request, peer);
    co_return Answered{std::move(proxied)};
  }
  // The media server's proxy judges its own requests, and answers in its own words.
  if (has_conflicting_lengths(request)) {
    co_return Answered{
        co_await answer_text(stream, "400 Bad Request", std::string(kConflictingLengths) + "\n", head_only)};
  }
  if (path == "/ws" || path == "/ws/") {
    co_return co_await upgrade(stream, request, peer, head_only);
  }

  std::vector<std::uint8_t> body;
  if (equals_ignoring_ascii_case(request.method, "POST")) {
    auto read = co_await within(limit, read_body(stream, request));
    if (!read) {
      co_return Answered{
          co_await answer_text(stream, "408 Request Timeout", "the body did not arrive in time\n", head_only)};
    }
    if (!*read) {
      co_return Answered{co_await answer_text(stream, "411 Length Required", read->error() + "\n", head_only)};
    }
    body = std::move(**read);
  }
  co_return Answered{co_await handlers.answer(std::move(state), stream, request, body, peer, head_only)};
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(std::shared_ptr<ServerState> state,
                                               std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
                                               PeerAddress peer, WatchFlag::Watcher shutdown) {
  return serve_connection(std::move(state), std::move(handlers), stream, std::move(peer), std::move(shutdown), kLimit);
}

asio::awaitable<Result<void>> serve_connection(std::shared_ptr<ServerState> state,
                                               std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
                                               PeerAddress peer, WatchFlag::Watcher shutdown,
                                               std::chrono::steady_clock::duration limit) {
  // One form per client for every key, log line and trust rule, whatever the listener's address family.
  peer.ip = canonical_ip(peer.ip);
  Answered answered = co_await answer_request(state, *handlers, stream, peer, limit);
  if (answered.session) {
    const SessionTimings timings = handlers->session;
    co_await run_session(std::move(state), std::move(handlers), stream, std::move(answered.session->client),
                         std::move(answered.session->host), std::move(shutdown), timings);
  }
  co_return std::move(answered.written);
}

}  // namespace harbek::server::http
