#pragma once

// A voice room over a real server state: users, channels, sessions and media tokens arranged in a few
// calls, and plain loopback UDP sockets standing in for the clients and for the server's media socket.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "media.h"
#include "media/udp_listener.h"
#include "session/session.h"
#include "session/udp_address.h"
#include "state/listeners.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/rows.h"

namespace harbek::server::testing_support {

// A loopback UDP socket that reads what reaches it.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0) << "opening a udp socket";
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "binding a udp socket";
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = *UdpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int fd() const { return fd_; }
  const UdpAddress& address() const { return address_; }

  // The next datagram, or none when nothing came within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(8192);
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Every datagram already waiting, without waiting for more.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto d = receive(std::chrono::milliseconds(0))) {
      out.push_back(std::move(*d));
    }
    return out;
  }

  void send_to(const UdpAddress& to, const std::vector<std::uint8_t>& bytes) {
    sockaddr_storage address{};
    const auto length = static_cast<socklen_t>(to.to_sockaddr(&address));
    EXPECT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_ = -1;
  UdpAddress address_;
};

inline Key32 media_token(std::uint32_t seed) {
  Key32 token{};
  token.fill(0x5a);
  token[0] = static_cast<std::uint8_t>(seed);
  token[1] = static_cast<std::uint8_t>(seed >> 8);
  return token;
}

// One datagram of `kind` with a payload of `size` bytes the relay never reads.
inline std::vector<std::uint8_t> media_datagram(core::media::MediaKind kind, std::uint16_t channel,
                                                std::uint32_t sender, std::uint16_t epoch, std::uint32_t seq,
                                                std::size_t size = 40, std::uint8_t fill = 0xab) {
  core::media::MediaHeader header;
  header.kind = kind;
  header.channel = channel;
  header.sender = sender;
  header.epoch = epoch;
  header.seq = seq;
  header.nonce_prefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return header.build(std::vector<std::uint8_t>(size, fill));
}

inline std::vector<std::uint8_t> voice(std::uint16_t channel, std::uint32_t sender, std::uint16_t epoch,
                                       std::uint32_t seq) {
  return media_datagram(core::media::MediaKind::Voice, channel, sender, epoch, seq);
}

// A server state with a media socket of its own, its users and their sessions.
class MediaRoom {
 public:
  MediaRoom() {
    owner_ = add_owner(h);
    const auto at = socket_->local_endpoint();
    h.state().listeners().set_udp(socket_, at);
    handler_.emplace(h.state(), h.state().media().udp_descriptor());
  }
  ~MediaRoom() { h.state().listeners().release_udp(); }

  StateHarness h;

  // The first user, the server's superadmin.
  std::uint32_t owner() const { return owner_; }
  std::uint32_t add_member(std::uint32_t seed) { return add_user(h.store(), seed); }

  std::uint16_t add_voice_channel(const std::string& name, std::uint64_t epoch = 1) {
    const auto id = add_channel(h.store(), ChannelKind::voice, name);
    if (epoch != 1) {
      EXPECT_TRUE(h.store().channels().set_channel_epoch(id, epoch).has_value());
    }
    reload_channels();
    return static_cast<std::uint16_t>(id);
  }

  void reload_channels() { EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true))); }

  // An authenticated session of the user in the voice channel, with its media token registered.
  std::shared_ptr<Session> join(std::uint32_t user, std::uint16_t channel) {
    auto session = h.connect({.user = user, .voice_channel = channel});
    const Key32 token = media_token(static_cast<std::uint32_t>(session->id()));
    session->with([&](SessionState& s) { s.media_token = token; });
    MediaState::Locked locked(h.state().media());
    locked.registry().register_session(user, session->id(), token);
    return session;
  }

  void bind(std::uint32_t user, const UdpPeer& peer) {
    MediaState::Locked locked(h.state().media());
    locked.registry().bind_udp(user, 0, peer.address());
  }

  // The datagrams handed to the server's UDP road as one batch, each from its peer.
  void arrive(const std::vector<std::pair<const UdpPeer*, std::vector<std::uint8_t>>>& datagrams) {
    std::vector<ReceivedDatagram> batch;
    for (const auto& [peer, bytes] : datagrams) {
      batch.push_back(ReceivedDatagram{bytes, peer->address()});
    }
    handler_->handle(batch);
  }
  void arrive(const UdpPeer& from, const std::vector<std::uint8_t>& bytes) { arrive({{&from, bytes}}); }

  std::uint64_t replayed(std::uint32_t user) {
    MediaState::Locked locked(h.state().media());
    return locked.registry().replayed(user);
  }
  std::uint64_t dropped(std::uint32_t user) {
    MediaState::Locked locked(h.state().media());
    return locked.registry().dropped(user);
  }

 private:
  std::uint32_t owner_ = 0;
  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_ = std::make_shared<boost::asio::ip::udp::socket>(
      io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::optional<UdpBatchHandler> handler_;
};

}  // namespace harbek::server::testing_support
