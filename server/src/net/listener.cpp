#include "net/listener.h"

#include <atomic>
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
#include "net/request.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"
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

// The permits of the connection limit, shared by the loop and its connection tasks.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : free_(permits) {}

  // Never waits: the loop refuses rather than stops accepting.
  bool try_take() {
    std::size_t free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }
  void give_back() { free_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::size_t> free_;
};

// One taken permit. It returns to the pool however its task ends: done, failed or destroyed unfinished.
class Permit {
 public:
  static std::optional<Permit> try_take(const std::shared_ptr<PermitPool>& pool) {
    if (!pool->try_take()) {
      return std::nullopt;
    }
    return Permit(pool);
  }
  Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (pool_) {
      pool_->give_back();
    }
  }

 private:
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<PermitPool> pool_;
};

PeerAddress peer_address(const tcp::endpoint& endpoint) {
  return PeerAddress{canonical_ip(endpoint.address().to_string()), endpoint.port()};
}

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
  auto stream = make_tcp_stream(std::move(socket));
  note_ending(peer, co_await (*serve)(*stream, peer, std::move(shutdown)));
}

// The encrypted stream, or null once the handshake failed or ran out of time (both logged).
asio::awaitable<std::unique_ptr<Stream>> handshake_within(tcp::socket socket, const PeerAddress& peer,
                                                          tls::ServerConfig config, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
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
  if (stream) {
    note_ending(peer, co_await (*serve)(*stream, peer, std::move(shutdown)));
  }
}

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor listener, tls::ServerConfig tls, WatchFlag::Watcher shutdown,
                                         ListenerSettings settings, ConnectionService serve) {
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = std::make_shared<PermitPool>(settings.limit);
  const auto service = std::make_shared<const ConnectionService>(std::move(serve));
  log::debug(kTarget, "control listener up", {{"limit", settings.limit}});

  asio::steady_timer pause(executor);
  while (!shutdown.value()) {
    tcp::endpoint endpoint;
    // Neither is preferred; a raised flag cancels the pending accept.
    auto next = co_await (wait_until_raised(shutdown) || listener.async_accept(endpoint, kTuple));
    if (next.index() == 0) {
      continue;
    }
    auto& [ec, socket] = std::get<1>(next);
    if (ec) {
      log::warn(kTarget, "accept failed", {{"error", ec.message()}});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    PeerAddress peer = peer_address(endpoint);
    auto permit = Permit::try_take(pool);
    if (!permit) {
      log::warn(kTarget, "refusing a connection: the limit is reached",
                {{"peer", [&] { return peer_text(peer); }}, {"limit", settings.limit}});
      socket.close(ignored);
      continue;
    }
    if (tls) {
      asio::co_spawn(executor,
                     serve_tls(std::move(socket), std::move(peer), std::move(*permit), tls, settings.handshake_limit,
                               service, shutdown),
                     asio::detached);
    } else {
      asio::co_spawn(executor, serve_plain(std::move(socket), std::move(peer), std::move(*permit), service, shutdown),
                     asio::detached);
    }
  }
  log::debug(kTarget, "control listener stopping");
  boost::system::error_code ignored;
  listener.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                  std::shared_ptr<const ConnectionHandlers> handlers, tls::ServerConfig tls,
                                  WatchFlag::Watcher shutdown, std::size_t limit) {
  ConnectionService serve = [state = std::move(state), handlers = std::move(handlers)](
                                Stream& stream, PeerAddress peer, WatchFlag::Watcher watcher) {
    return serve_connection(state, handlers, stream, std::move(peer), std::move(watcher));
  };
  co_await accept_connections(std::move(listener), std::move(tls), std::move(shutdown),
                              ListenerSettings{limit, kTlsHandshakeLimit}, std::move(serve));
}

}  // namespace harbek::server::http
