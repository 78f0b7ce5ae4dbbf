#pragma once

// The addresses the server listens on and the media socket.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "sync.h"

namespace harbek::server {

class MediaState;

// The addresses the server listens on.
struct BoundAddrs {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::udp::endpoint media;

  bool operator==(const BoundAddrs&) const = default;
};

class Listeners {
 public:
  // `media` outlives this and learns the media socket's descriptor.
  explicit Listeners(MediaState& media);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  void set_bound_control(const boost::asio::ip::tcp::endpoint& address);
  void set_udp(std::shared_ptr<boost::asio::ip::udp::socket> socket, const boost::asio::ip::udp::endpoint& address);
  // Closes the media socket and lets go of it: it belongs to the runtime, which may end before the last
  // holder of this state does.
  void release_udp();
  std::optional<BoundAddrs> bound() const;
  std::shared_ptr<boost::asio::ip::udp::socket> udp() const;

 private:
  MediaState& media_;
  mutable Mutex udp_mutex_;
  std::shared_ptr<boost::asio::ip::udp::socket> udp_socket_ HARBEK_GUARDED_BY(udp_mutex_);
  mutable Mutex bound_mutex_;
  std::optional<BoundAddrs> bound_addrs_ HARBEK_GUARDED_BY(bound_mutex_);
};

}  // namespace harbek::server
