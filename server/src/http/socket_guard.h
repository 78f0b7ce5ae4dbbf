#pragma once

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace harbek::server::http {

// The two things other threads may do to a stream's socket while its own coroutine waits on it: wait
// for it to turn readable, and cut it off. The cut is a shutdown of the descriptor, made under the same
// lock as the close, so it can never reach a descriptor number the system has handed out again.
class SocketGuard {
 public:
  explicit SocketGuard(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  void when_readable(std::function<void(bool)> ready) {
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [ready = std::move(ready)](const boost::system::error_code& ec) { ready(!ec); });
  }

  void interrupt() {
    std::lock_guard lock(mutex_);
    if (socket_.is_open()) {
      ::shutdown(socket_.native_handle(), SHUT_RDWR);
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::mutex mutex_;
};

}  // namespace harbek::server::http
