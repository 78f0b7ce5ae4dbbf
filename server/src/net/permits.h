#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "session/address.h"
#include "session/session.h"
#include "state/watch_flag.h"

// What the control listener and the admin panel's listener share: the next accepted connection, the
// permits of a connection limit, and the peer of an accepted socket in its one canonical form.
namespace harbek::server::http {

// The permits of a connection limit, shared by an accept loop and its connection tasks.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : free_(permits) {}

  // Never waits: the loop refuses rather than stops accepting.
  bool try_take() {
    std::size_t free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }
  void give_back() { free_.fetch_add(1, std::memory_order_acq_rel); }
  std::size_t free() const { return free_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> free_;
};

// One taken permit. It returns to the pool however its task ends: done, failed or destroyed unfinished.
class Permit {
 public:
  static std::optional<Permit> try_take(const std::shared_ptr<PermitPool>& pool) {
    if (!pool->try_take()) {
      return std::nullopt;
    }
    return Permit(pool);
  }
  Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (pool_) {
      pool_->give_back();
    }
  }

 private:
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<PermitPool> pool_;
};

struct Accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint endpoint;
};

// The next accepted connection, or none once the shutdown flag is raised (it cancels the pending accept).
// A failed accept is logged as `failure` under `target` and the next one waits `pause`, so running out of
// descriptors cannot spin a core. Defined in listener.cpp.
boost::asio::awaitable<std::optional<Accepted>> accept_next(boost::asio::ip::tcp::acceptor& listener,
                                                            WatchFlag::Watcher& shutdown,
                                                            std::chrono::milliseconds pause, std::string_view target,
                                                            std::string_view failure);

inline PeerAddress peer_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  return PeerAddress{canonical_ip(endpoint.address().to_string()), endpoint.port()};
}

}  // namespace harbek::server::http
