#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"

// A minimal HTTP/1.1 client over TLS pinned to the server's own certificate, for the server's HTTP
// routes on the control port. Each request uses a fresh connection.
namespace harbek::server::selftest {

struct HttpsAnswer {
  std::uint16_t status = 0;
  std::string body;  // everything after the head, as sent: chunked coding is not undone
};

boost::asio::awaitable<Result<HttpsAnswer>> https_request(boost::asio::ip::tcp::endpoint address, std::string cert_pem,
                                                          std::string method, std::string path,
                                                          std::optional<std::string> json_body);
boost::asio::awaitable<Result<HttpsAnswer>> https_get(boost::asio::ip::tcp::endpoint address, std::string cert_pem,
                                                      std::string path);
boost::asio::awaitable<Result<HttpsAnswer>> https_post(boost::asio::ip::tcp::endpoint address, std::string cert_pem,
                                                       std::string path, std::string json_body);

// The status and body of a whole answer: the status is the second word of the text, the body follows
// the first blank line.
Result<HttpsAnswer> parse_answer(std::string_view answer);

}  // namespace harbek::server::selftest
