/*
 * Keeps the bound addresses and the media socket under separate mutexes, and tells the media state
 * which descriptor to use whenever the socket changes.
 */
#include "state/listeners.h"

#include <utility>

#include "state/media_state.h"

namespace harbek::server {

Listeners::Listeners(MediaState& media) : media_(media) {}

Listeners::~Listeners() = default;

void Listeners::set_bound_control(const boost::asio::ip::tcp::endpoint& address) {
  MutexLock lock(bound_mutex_);
  if (!bound_addrs_) {
    // Whichever setter runs first fills both halves: control on port 7000 makes media read 7000
    // too, until `set_udp` reports its own.
    bound_addrs_ = BoundAddrs{address, boost::asio::ip::udp::endpoint(address.address(), address.port())};
  } else {
    bound_addrs_->control = address;
  }
}

void Listeners::release_udp() {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  {
    MutexLock lock(udp_mutex_);
    socket = std::move(udp_socket_);
  }
  // Withdrawn before the close, since the system may reuse a closed descriptor's number for
  // something else.
  media_.set_udp_descriptor(-1);
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

void Listeners::set_udp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                        const boost::asio::ip::udp::endpoint& address) {
  {
    MutexLock lock(udp_mutex_);
    // Read before the move below empties `socket`; a null or closed socket is announced as -1.
    media_.set_udp_descriptor(socket && socket->is_open() ? socket->native_handle() : -1);
    udp_socket_ = std::move(socket);
  }
  MutexLock lock(bound_mutex_);
  if (!bound_addrs_) {
    bound_addrs_ = BoundAddrs{boost::asio::ip::tcp::endpoint(address.address(), address.port()), address};
  } else {
    bound_addrs_->media = address;
  }
}

std::optional<BoundAddrs> Listeners::bound() const {
  MutexLock lock(bound_mutex_);
  return bound_addrs_;
}

std::shared_ptr<boost::asio::ip::udp::socket> Listeners::udp() const {
  MutexLock lock(udp_mutex_);
  return udp_socket_;
}

}  // namespace harbek::server
