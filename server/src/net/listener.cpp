/*
 * Accepts TCP connections and serves each one that gets a permit in a task of its own, after a TLS
 * handshake when a TLS configuration is given. accept_loop binds the server's state and handlers
 * into a ConnectionService for accept_connections, which takes sockets from accept_next until the
 * shutdown flag is raised. A plain task wraps its socket in a stream at once; a TLS task first
 * runs a time-limited handshake and ends there if that yields no stream. The tasks run detached
 * and hold the permit pool and the service through shared pointers, so both last as long as a
 * connection needs them.
 */
#include "net/listener.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "net/connection.h"
#include "net/permits.h"
#include "net/request.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"
#include "runtime/spawn.h"
#include "session/address.h"
#include "state/wakeup.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "harbek_server::http";
// Slows a burst of failing accepts (out of file handles, say) to 20 attempts a second.
constexpr std::chrono::milliseconds kAcceptPause{50};

void note_ending(const PeerAddress& peer, const Result<void>& served) {
  if (!served) {
    log::debug(kTarget, "connection ended",
               {{"peer", [&] { return peer_text(peer); }}, {"error", served.error().message()}});
  }
}

// Each connection's task holds its frames for the connection's life: the fewer and smaller, the less an
// idle connection costs.
asio::awaitable<void> serve_plain(tcp::socket socket, PeerAddress peer, [[maybe_unused]] Permit permit,
                                  std::shared_ptr<const ConnectionService> serve, WatchFlag::Watcher shutdown) {
  // The service gets this stream by reference, which stays valid because the frame is suspended
  // until the service finishes. The permit is a parameter and so is destroyed after the stream: a
  // slot comes free only once the connection is gone.
  auto stream = make_tcp_stream(std::move(socket));
  note_ending(peer, co_await (*serve)(*stream, peer, std::move(shutdown)));
}

// The encrypted stream, or null once the handshake failed or ran out of time (both logged).
asio::awaitable<std::unique_ptr<Stream>> handshake_within(tcp::socket socket, const PeerAddress& peer,
                                                          tls::ServerConfig config, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  // The first to finish wins and the other is cancelled: index 0 is the handshake's result, good
  // or bad, and index 1 the timer. With a limit of 10,000 ms, a client that connects and stays
  // silent ends at index 1 after ten seconds.
  auto outcome = co_await (tls_accept(std::move(socket), std::move(config)) || timer.async_wait(kTuple));
  if (outcome.index() == 1) {
    log::debug(kTarget, "TLS handshake timed out", {{"peer", [&] { return peer_text(peer); }}});
    co_return nullptr;
  }
  auto& accepted = std::get<0>(outcome);
  if (!accepted) {
    log::debug(kTarget, "TLS handshake failed",
               {{"peer", [&] { return peer_text(peer); }}, {"error", accepted.error().message()}});
    co_return nullptr;
  }
  co_return std::move(*accepted);
}

asio::awaitable<void> serve_tls(tcp::socket socket, PeerAddress peer, [[maybe_unused]] Permit permit,
                                tls::ServerConfig config, std::chrono::milliseconds handshake_limit,
                                std::shared_ptr<const ConnectionService> serve, WatchFlag::Watcher shutdown) {
  // A frame of its own for the handshake, so its timer is not kept for the connection's life.
  auto stream = co_await handshake_within(std::move(socket), peer, std::move(config), handshake_limit);
  // A null stream was already logged, so the task just ends, which gives its permit back.
  if (stream) {
    note_ending(peer, co_await (*serve)(*stream, peer, std::move(shutdown)));
  }
}

}  // namespace

boost::asio::awaitable<std::optional<Accepted>> accept_next(boost::asio::ip::tcp::acceptor& listener,
                                                            WatchFlag::Watcher& shutdown,
                                                            std::chrono::milliseconds pause, std::string_view target,
                                                            std::string_view failure) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A failed accept has to come back as a value: `||` passes over an operation that throws and
  // goes on waiting for the other, so a thrown error would leave the loop idle until shutdown.
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  while (!shutdown.value()) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Neither is preferred; a raised flag cancels the pending accept.
    auto next = co_await (wait_until_raised(shutdown) || listener.async_accept(endpoint, tuple));
    if (next.index() == 0) {
      continue;
    }
    auto& [ec, socket] = std::get<1>(next);
    if (ec) {
      log::warn(target, failure, {{"error", ec.message()}});
      boost::asio::steady_timer timer(listener.get_executor(), pause);
      // The flag is not watched during this wait, so a shutdown raised meanwhile is noticed up to
      // `pause` later.
      co_await timer.async_wait(tuple);
      continue;
    }
    co_return Accepted{std::move(socket), endpoint};
  }
  co_return std::nullopt;
}

asio::awaitable<void> accept_connections(tcp::acceptor listener, tls::ServerConfig tls, WatchFlag::Watcher shutdown,
                                         ListenerSettings settings, ConnectionService serve) {
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = std::make_shared<PermitPool>(settings.limit);
  const auto service = std::make_shared<const ConnectionService>(std::move(serve));
  log::debug(kTarget, "control listener up", {{"limit", settings.limit}});

  while (auto accepted = co_await accept_next(listener, shutdown, kAcceptPause, kTarget, "accept failed")) {
    tcp::socket& socket = accepted->socket;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    PeerAddress peer = peer_address(accepted->endpoint);
    // Taken before the task is spawned, so a refused connection costs no task. With a limit of 512
    // and 512 connections open, the next one is closed without a reply.
    auto permit = Permit::try_take(pool);
    if (!permit) {
      log::warn(kTarget, "refusing a connection: the limit is reached",
                {{"peer", [&] { return peer_text(peer); }}, {"limit", settings.limit}});
      socket.close(ignored);
      continue;
    }
    // `tls`, `service` and `shutdown` are copied because later connections need them too. The
    // moved-from permit holds no pool, so destroying it here gives nothing back.
    if (tls) {
      spawn_on_strand(executor,
                      serve_tls(std::move(socket), std::move(peer), std::move(*permit), tls, settings.handshake_limit,
                                service, shutdown),
                      asio::detached);
    } else {
      spawn_on_strand(executor, serve_plain(std::move(socket), std::move(peer), std::move(*permit), service, shutdown),
                      asio::detached);
    }
  }
  // Connections still running are not waited for; each has its own watcher of the shutdown flag.
  log::debug(kTarget, "control listener stopping");
  boost::system::error_code ignored;
  listener.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                  std::shared_ptr<const ConnectionHandlers> handlers, tls::ServerConfig tls,
                                  WatchFlag::Watcher shutdown, std::size_t limit) {
  // The captures are passed on without being moved from, since this one function serves every
  // connection.
  ConnectionService serve = [state = std::move(state), handlers = std::move(handlers)](
                                Stream& stream, PeerAddress peer, WatchFlag::Watcher watcher) {
    return serve_connection(state, handlers, stream, std::move(peer), std::move(watcher));
  };
  co_await accept_connections(std::move(listener), std::move(tls), std::move(shutdown),
                              ListenerSettings{limit, kTlsHandshakeLimit}, std::move(serve));
}

}  // namespace harbek::server::http
