#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/stream.h"

namespace harbek::server::http {

// The plain TCP transport, for `--insecure` and for tests.
std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket);

}  // namespace harbek::server::http
