#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "net/stream.h"
#include "session/session.h"
#include "state/watch_flag.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

struct ConnectionHandlers;

// The whole life of one accepted control connection: one HTTP request answered, or the control WebSocket.
// A finished exchange, a timed-out head and a peer that sent nothing are successes; a failed head read or
// answer write is the error the caller logs.
// `handlers` answer the requests and take the session's messages.
boost::asio::awaitable<Result<void>> serve_connection(std::shared_ptr<ServerState> state,
                                                      std::shared_ptr<const ConnectionHandlers> handlers,
                                                      Stream& stream, PeerAddress peer, WatchFlag::Watcher shutdown);
// The same with another limit than the 10 seconds for the head and for a POST body, so a test of a silent
// peer need not wait that long.
boost::asio::awaitable<Result<void>> serve_connection(std::shared_ptr<ServerState> state,
                                                      std::shared_ptr<const ConnectionHandlers> handlers,
                                                      Stream& stream, PeerAddress peer, WatchFlag::Watcher shutdown,
                                                      std::chrono::steady_clock::duration limit);

}  // namespace harbek::server::http
