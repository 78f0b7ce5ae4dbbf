#pragma once

// A scripted peer for the self-test's clients: a TLS server on 127.0.0.1 that serves one connection on
// a thread of its own with blocking calls, so a test reads as the conversation it checks.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "error.h"
#include "frame/frame.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// A fresh self-signed certificate (naming localhost and 127.0.0.1) and its server configuration.
struct CertificatePair {
  std::string cert_pem;
  tls::ServerConfig server_config;

  static CertificatePair generate() {
    TempDir dir;
    Config config = Config::defaults();
    config.data_dir = (dir.path() / "data").string();
    config.name = "selftest";
    config.bind = "127.0.0.1";
    static const ServerIdentity identity = ServerIdentity::from_seed({7});
    auto material = tls::load_or_generate(config, identity);
    EXPECT_TRUE(material) << material.error().report();
    return {material->cert_pem, material->server_config};
  }
};

// One accepted connection as the scripted server sees it.
class PeerConnection {
 public:
  explicit PeerConnection(asio::ssl::stream<tcp::socket>& stream) : stream_(stream) {}

  // The request head up to and including its blank line.
  std::string read_head() {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(stream_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) {
      return {};
    }
    std::string head = pending_.substr(0, n);
    pending_.erase(0, n);
    return head;
  }

  // The next `n` bytes (after what the head read left over); fewer only at the end of the stream.
  std::string read_bytes(std::size_t n) {
    if (pending_.size() < n) {
      std::string more(n - pending_.size(), '\0');
      boost::system::error_code ec;
      const std::size_t got = asio::read(stream_, asio::buffer(more), ec);
      pending_.append(more, 0, got);
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  void write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  void accept_upgrade() {
    read_head();
    write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  }

  // One client frame: its opcode and unmasked payload; none at the end of the stream. A client frame
  // without a mask is a test failure.
  struct ClientFrame {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> payload;
  };
  std::optional<ClientFrame> read_client_frame() {
    const auto head = read_bytes(2);
    if (head.size() < 2) {
      return std::nullopt;
    }
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    EXPECT_TRUE(b1 & 0x80) << "a client frame went out unmasked";
    EXPECT_TRUE(b0 & 0x80) << "a client frame went out without FIN";
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      const auto ext = read_bytes(length == 126 ? 2 : 8);
      length = 0;
      for (const char c : ext) {
        length = (length << 8) | static_cast<std::uint8_t>(c);
      }
    }
    const auto mask = read_bytes(4);
    const auto body = read_bytes(static_cast<std::size_t>(length));
    if (mask.size() < 4 || body.size() < length) {
      return std::nullopt;
    }
    ClientFrame frame{static_cast<std::uint8_t>(b0 & 0x0F), {}};
    for (std::size_t i = 0; i < body.size(); ++i) {
      frame.payload.push_back(static_cast<std::uint8_t>(body[i] ^ mask[i % 4]));
    }
    return frame;
  }

  // The next client frame decoded as a control frame; a failed decode fails the test.
  std::optional<core::Frame> read_frame() {
    auto frame = read_client_frame();
    if (!frame) {
      return std::nullopt;
    }
    auto decoded = core::Frame::decode(frame->payload);
    EXPECT_TRUE(decoded) << "the client sent an undecodable frame";
    if (!decoded) {
      return std::nullopt;
    }
    return std::move(*decoded);
  }

  static std::string server_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(payload.size()));
    } else {
      out.push_back(126);
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return out;
  }
  void send_message(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    write(server_frame(opcode, payload));
  }
  void send(const core::Frame& frame) {
    auto bytes = frame.encode();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    send_message(0x2, *bytes);
  }

  // Reads client frames until the client goes away.
  void idle() {
    while (read_client_frame()) {
    }
  }

  void close() {
    boost::system::error_code ec;
    stream_.shutdown(ec);
    stream_.next_layer().close(ec);
  }

  // The name the client sent as SNI; empty when it sent none.
  std::string server_name() const {
    const char* name = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
    return name == nullptr ? std::string() : std::string(name);
  }

 private:
  asio::ssl::stream<tcp::socket>& stream_;
  std::string pending_;
};

// The pair most tests serve and pin, made once per test binary.
inline const CertificatePair& server_pair() {
  static const CertificatePair pair = CertificatePair::generate();
  return pair;
}

// The outermost message of a failure, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Serves TLS connections on 127.0.0.1 with `script`, one after another on a thread (one unless told
// more); a failed handshake skips the script.
class FakeTlsServer {
 public:
  FakeTlsServer(tls::ServerConfig config, std::function<void(PeerConnection&)> script, int connections = 1)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, config = std::move(config), script = std::move(script), connections] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) {
          return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *config);
        stream.handshake(asio::ssl::stream_base::server, ec);
        handshake_ok_ = !ec;
        if (ec) {
          continue;
        }
        PeerConnection connection(stream);
        script(connection);
      }
    });
  }
  ~FakeTlsServer() { finish(); }

  tcp::endpoint address() const { return acceptor_.local_endpoint(); }

  // Waits for the script to end; a client that never came is no longer waited for.
  void finish() {
    if (thread_.joinable()) {
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      thread_.join();
    }
  }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  bool handshake_ok_ = false;
};

// A server that takes the request and never answers: it reads until the client goes away, then counts one
// more in `gave_up`.
inline std::function<void(PeerConnection&)> never_answers(std::atomic<int>& gave_up) {
  return [&gave_up](PeerConnection& peer) {
    peer.read_head();
    while (!peer.read_bytes(1).empty()) {
    }
    ++gave_up;
  };
}

// `count` servers that never answer, each taking `connections` clients one after the other; `gave_up` counts the
// clients that went away.
inline std::vector<std::unique_ptr<FakeTlsServer>> silent_servers(std::size_t count, std::atomic<int>& gave_up,
                                                                   int connections = 1) {
  std::vector<std::unique_ptr<FakeTlsServer>> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::make_unique<FakeTlsServer>(server_pair().server_config, never_answers(gave_up), connections));
  }
  return out;
}

// Runs one coroutine on a fresh context until it ends, and gives its value.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) {
      out.emplace(std::move(value));
    }
    done = true;
  });
  while (!done && io.run_one() > 0) {
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*out);
}

}  // namespace harbek::server::testing_support
