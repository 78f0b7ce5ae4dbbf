#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "net/stream.h"

namespace harbek::server::selftest {

// Opens TLS to `address` trusting nothing but the certificates of `cert_pem`: the server's own
// certificate is the only anchor (a chain may end at it), and the usual name check applies to
// `server_name`. No time limit applies.
boost::asio::awaitable<Result<std::unique_ptr<http::Stream>>> connect_pinned(boost::asio::ip::tcp::endpoint address,
                                                                            std::string cert_pem,
                                                                            std::string server_name);

}  // namespace harbek::server::selftest
