#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace harbek::server::http {

// The two things other threads may do to a stream's socket while its own coroutine waits on it: wait
// for it to turn readable, and cut it off. The cut is a shutdown of the descriptor, made under the same
// lock as the close, so it can never reach a descriptor number the system has handed out again.
class SocketGuard {
 public:
  explicit SocketGuard(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  // A wait still pending then touches the socket no more.
  ~SocketGuard() {
    std::lock_guard lock(state_->mutex);
    state_->socket = nullptr;
  }

  // Calls `ready(true)` once bytes, the end of the stream or an error are there to read, `ready(false)` when
  // the wait failed.
  void when_readable(std::function<void(bool)> ready) {
    std::lock_guard lock(state_->mutex);
    arm(state_, std::move(ready));
  }

  void interrupt() {
    std::lock_guard lock(state_->mutex);
    if (state_->socket != nullptr && state_->socket->is_open()) {
      ::shutdown(state_->socket->native_handle(), SHUT_RDWR);
    }
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    if (state_->socket != nullptr) {
      boost::system::error_code ignored;
      state_->socket->close(ignored);
    }
  }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket& s) : socket(&s) {}
    std::mutex mutex;
    boost::asio::ip::tcp::socket* socket;
  };

  // With the mutex held.
  static void arm(const std::shared_ptr<State>& state, std::function<void(bool)> ready) {
    state->socket->async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [state, ready = std::move(ready)](const boost::system::error_code& ec) mutable {
          if (!ec) {
            std::lock_guard lock(state->mutex);
            // A readiness can come late: the reactor's event for bytes the owner has read already, handled
            // on another thread after the owner asked again. Believed, it would send the owner into a read
            // that waits for the client's next bytes while frames queue up for the client unwritten. Only
            // bytes still there (or the end, or an error) count; otherwise the wait starts over.
            if (state->socket != nullptr && state->socket->is_open()) {
              std::uint8_t byte = 0;
              const ssize_t n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
              if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm(state, std::move(ready));
                return;
              }
            }
          }
          ready(!ec);
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace harbek::server::http
