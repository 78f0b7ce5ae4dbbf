#pragma once

// Loopback clients for the connection host's tests: blocking sockets on the test thread, with or without
// TLS, against a server whose io_context runs on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "log.h"
#include "runtime/blocking_pool.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

// One generated certificate for the whole test program.
inline const tls::ServerConfig& test_tls_config() {
  static const tls::ServerConfig config = [] {
    static TempDir dir;
    Config c = Config::defaults();
    c.data_dir = (dir.path() / "data").string();
    auto material = tls::load_or_generate(c, ServerIdentity::from_seed({7}));
    EXPECT_TRUE(material) << material.error().report();
    return material ? material->server_config : nullptr;
  }();
  return config;
}

// Waits (a hang guard, not a measure) until `done` holds; false when it never did. A wait for many
// process starts of the sanitized build gives a `limit` of its own.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An io_context served by one thread until destroyed: one thread keeps the server's steps in order.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // A store or pool call still out hands its answer to this context from the pool's thread: the context
  // outlives every such call, whatever the test was doing when it ended.
  ~IoThread() {
    if (thread_.joinable()) {
      guard_.reset();
      io_.stop();
      thread_.join();
    }
    settle_pool_calls();
  }

  // Lets the context run out of work, then ends its thread; stops it only past the hang guard. Unlike the
  // destructor's stop, the answers other threads still hold for it (the store's) run rather than being
  // dropped with the context.
  void finish() {
    guard_.reset();
    EXPECT_TRUE(eventually([&] { return io_.stopped(); })) << "work was still held for the io thread's context";
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the io thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The first record of `message` once it was logged.
inline std::optional<log::Record> logged(const log::Capture& capture, std::string_view message) {
  std::optional<log::Record> found;
  eventually([&] {
    for (auto& r : capture.records()) {
      if (r.message == message) {
        found = std::move(r);
        return true;
      }
    }
    return false;
  });
  return found;
}

// How a client's reading ended.
enum class Ending { end_of_stream, reset, close_notify, tls_failure, timed_out };

// A blocking loopback client, plain or TLS.
class Client {
 public:
  explicit Client(const boost::asio::ip::tcp::endpoint& server) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    close();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // "127.0.0.1:port", as the server logs its peer.
  std::string local_text() const {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    return "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
  }

  bool handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  SSL* ssl() { return ssl_; }

  void send(std::string_view bytes) {
    if (ssl_ != nullptr) {
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    } else {
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
  }

  // Up to `n` bytes, fewer when the stream ends first.
  std::string receive(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
      const int got = ssl_ != nullptr ? SSL_read(ssl_, buf, want) : static_cast<int>(::recv(fd_, buf, want, 0));
      if (got <= 0) {
        ERR_clear_error();
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Reads and drops everything until the stream ends; answers how it ended.
  Ending drain() {
    char buf[4096];
    for (;;) {
      if (ssl_ != nullptr) {
        const int got = SSL_read(ssl_, buf, sizeof buf);
        if (got > 0) {
          continue;
        }
        const int error = SSL_get_error(ssl_, got);
        ERR_clear_error();
        return error == SSL_ERROR_ZERO_RETURN ? Ending::close_notify : Ending::tls_failure;
      }
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0) {
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Ending::timed_out;
      }
      return got == 0 ? Ending::end_of_stream : Ending::reset;
    }
  }

  void send_close_notify() { SSL_shutdown(ssl_); }
  // A hang guard: a read waiting longer than `limit` fails (a plain drain() then answers timed_out).
  void guard_reads(std::chrono::seconds limit) {
    timeval at{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &at, sizeof at);
  }
  // Closes at once with an RST rather than a FIN.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace harbek::server::testing_support
