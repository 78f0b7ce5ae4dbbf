#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media.h"
#include "media/relay.h"
#include "session/session.h"
#include "session/udp_address.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/watch_flag.h"

namespace harbek::server {

// One datagram as the media socket gave it: its bytes and its source (none for a family the relay does not
// know, which goes nowhere).
struct ReceivedDatagram {
  std::span<const std::uint8_t> bytes;
  std::optional<UdpAddress> from;
};

// Handles the datagrams of one receive batch: a ping or a bind is answered at once; every voice and video
// datagram is checked and its receivers chosen under one hold of the media lock for the whole batch; then
// the sends go out. Replies and relayed datagrams leave through `fd`, the media socket (none: nothing is
// sent). Keeps its buffers from batch to batch.
class UdpBatchHandler {
 public:
  UdpBatchHandler(ServerState& state, int fd) : state_(state), fd_(fd) {}

  void handle(std::span<const ReceivedDatagram> batch);

 private:
  struct MediaItem {
    std::uint32_t item = 0;
    core::media::MediaHeader header;
  };

  void answer_ping(const core::media::ParsedDatagram& ping, const UdpAddress& from);
  void bind(const core::media::ParsedDatagram& bind, std::size_t length, const UdpAddress& from);
  // The UDP road's checks and the admission of one voice or video datagram; false drops it.
  bool admit(MediaState::Locked& media, const core::media::MediaHeader& header, const UdpAddress& from,
             std::size_t length, std::uint64_t now_ms);

  ServerState& state_;
  const int fd_;
  std::vector<MediaItem> media_;
  std::vector<std::span<const std::uint8_t>> datagrams_;
  std::vector<std::size_t> counts_;
  RelayPlan plan_;
};

// How long a bound address may stay silent before the relay drops it, and how often it looks; tests shorten
// them.
struct AddressExpiry {
  std::chrono::milliseconds idle = MediaRegistry::kIdle;
  std::chrono::milliseconds every = std::chrono::seconds(1);
};

// The media socket's task: receives datagrams in batches and hands them to a `UdpBatchHandler`, drops idle
// addresses, and keeps the relay's view of the channels current. Ends when the shutdown flag rises; a
// receive error never ends it.
boost::asio::awaitable<void> run_udp_listener(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                              AddressExpiry expiry = {});

// The 60-byte datagram a client sends to bind its UDP address: a Bind header and the token's proof.
std::vector<std::uint8_t> bind_frame(const Key32& media_token);

}  // namespace harbek::server
