#pragma once

// A peer server of our own on loopback, over TLS, for what a real server cannot be made to do: it reads each
// request whole and answers it by the test's rule, with an answer of its own or with the answer a real server
// behind it gave to the same request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "config/tls.h"
#include "selftest_fake_peer.h"

namespace harbek::server::testing_support {

// One request as the peer read it: its head up to the blank line, its body, and when it came.
struct PeerRequest {
  std::string head;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// A whole HTTP/1.1 answer; `extra` holds header lines, each ending in "\r\n".
inline std::string http_answer(std::string_view status_line, std::string_view extra = {},
                               std::string_view body = {}) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + std::string(extra) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// What `server` answers to `request`, read until it closes, over TLS with any certificate; empty when it could
// not be reached. The request goes as it came: its head asks for the connection to close.
inline std::string ask_server(const boost::asio::ip::tcp::endpoint& server, const PeerRequest& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  boost::system::error_code ec;
  stream.next_layer().connect(server, ec);
  if (!ec) {
    stream.handshake(asio::ssl::stream_base::client, ec);
  }
  if (ec) {
    return {};
  }
  const std::string sent = request.head + request.body;
  asio::write(stream, asio::buffer(sent), ec);
  std::string answer;
  asio::read(stream, asio::dynamic_buffer(answer), ec);
  stream.next_layer().close(ec);
  return answer;
}

// Serves one connection after another on a thread of its own until it goes: each request is answered with
// what `rule` gives for it, and the connection closed. The rule runs on that thread only.
class AnsweringPeer {
 public:
  using Rule = std::function<std::string(const PeerRequest&)>;

  explicit AnsweringPeer(Rule rule, tls::ServerConfig tls = server_pair().server_config)
      : rule_(std::move(rule)),
        server_(std::move(tls), [this](PeerConnection& peer) { serve(peer); }, std::numeric_limits<int>::max()) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.address().port()); }

  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // The requests that came before `until`.
  std::size_t count_before(std::chrono::steady_clock::time_point until) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const PeerRequest& r : requests_) {
      n += r.at < until ? 1 : 0;
    }
    return n;
  }

 private:
  void serve(PeerConnection& peer) {
    PeerRequest request{peer.read_head(), {}, std::chrono::steady_clock::now()};
    if (request.head.empty()) {
      return;
    }
    std::size_t length = 0;
    if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(request.head.substr(at + 16));
    }
    request.body = peer.read_bytes(length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    peer.write(rule_(request));
    peer.close();
  }

  Rule rule_;
  mutable std::mutex mutex_;
  std::vector<PeerRequest> requests_;
  // Last: its thread serves with the members above.
  FakeTlsServer server_;
};

}  // namespace harbek::server::testing_support
