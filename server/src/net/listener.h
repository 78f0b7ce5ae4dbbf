#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/tls.h"
#include "error.h"
#include "net/stream.h"
#include "session/session.h"
#include "state/watch_flag.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

struct ConnectionHandlers;

// The fixed number of control connections served at once.
inline constexpr std::size_t kConnectionLimit = 512;
// The time a client gets to finish its TLS handshake, counted from the accept.
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// Accepts control connections until the shutdown flag is raised, each in a task of its own holding one of
// `limit` permits for its whole life. Without `tls` (null) the connections are served as plain TCP.
// `handlers` answer the requests and take the sessions' messages.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                         std::shared_ptr<const ConnectionHandlers> handlers, tls::ServerConfig tls,
                                         WatchFlag::Watcher shutdown, std::size_t limit);

// What serves one connection once its transport is ready: `serve_connection` for the server, a stand-in
// for tests and benchmarks of the transport alone.
using ConnectionService =
    std::function<boost::asio::awaitable<Result<void>>(Stream& stream, PeerAddress peer, WatchFlag::Watcher shutdown)>;

struct ListenerSettings {
  std::size_t limit = kConnectionLimit;
  std::chrono::milliseconds handshake_limit = kTlsHandshakeLimit;
};

// The accept loop with what it serves and its limits given.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor listener, tls::ServerConfig tls,
                                                WatchFlag::Watcher shutdown, ListenerSettings settings,
                                                ConnectionService serve);

}  // namespace harbek::server::http
