#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/tls.h"
#include "state/watch_flag.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// The fixed number of control connections served at once.
inline constexpr std::size_t kConnectionLimit = 512;

// Accepts control connections until the shutdown flag is raised, each in a task of its own holding one of
// `limit` permits for its whole life. Without `tls` (null) the connections are served as plain TCP.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                         tls::ServerConfig tls, WatchFlag::Watcher shutdown,
                                         std::size_t limit);

}  // namespace harbek::server::http
