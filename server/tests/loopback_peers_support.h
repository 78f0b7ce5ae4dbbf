#pragma once

// Servers and fake peers of the tests federate over loopback, a place the relay outbox and the blob fetch
// worker may reach only where the operator opened it.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"
#include "config/destinations.h"

namespace harbek::server::testing_support {

// A place that takes every connection and never says a word, not even a TLS greeting: each is held open until
// the listener goes, so `accepted` is how many were opened to it at once.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) {
          return;
        }
        held_.push_back(std::move(socket));
        ++accepted_;
      }
    });
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// Silent places added while a worker runs, from any thread.
class SilentPlaces {
 public:
  // A new place's address.
  std::string add() {
    std::lock_guard lock(mutex_);
    places_.push_back(std::make_unique<SilentListener>());
    return places_.back()->address();
  }
  // The connections opened to them all.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& place : places_) {
      n += place->accepted();
    }
    return n;
  }
  // Gone, the places end what was sent to them at once.
  void clear() {
    std::lock_guard lock(mutex_);
    places_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<SilentListener>> places_;
};

inline std::vector<std::string> loopback_peers() { return {"127.0.0.0/8", "::1/128"}; }

inline Config with_loopback_peers(Config config) {
  config.friends.private_peers = loopback_peers();
  return config;
}

inline net::DestinationRule loopback_peer_rule() { return net::DestinationRule::for_peers(loopback_peers()).value(); }

}  // namespace harbek::server::testing_support
