#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "config/tls.h"
#include "error.h"
#include "net/stream.h"

namespace harbek::server::http {

// How long `shutdown` waits for the peer to answer the close notification before closing anyway.
inline constexpr std::chrono::milliseconds kTlsCloseLimit{3000};

// The server side of a TLS handshake on an accepted socket, answering the encrypted stream. An idle stream
// holds no record buffer, so a connection waiting for its client costs a few KiB. Honours cancellation
// (the accept loop bounds it in time); on any failure the socket is closed.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> tls_accept(boost::asio::ip::tcp::socket socket,
                                                                   tls::ServerConfig config,
                                                                   std::chrono::milliseconds close_limit = kTlsCloseLimit);

}  // namespace harbek::server::http
