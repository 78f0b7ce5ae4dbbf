#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media.h"
#include "session/session.h"
#include "session/udp_address.h"
#include "state/media_registry.h"
#include "state/media_state.h"

namespace harbek::server {

class PermissionState;
class ServerState;

// What the relay decided for the datagrams of one batch (items numbered from 0): sends to bound addresses
// and queueings on WebSocket sessions, with the buffers the sends reuse from batch to batch.
class RelayPlan {
 public:
  struct UdpSend {
    std::uint32_t item = 0;
    std::uint32_t user = 0;
    UdpAddress to;
  };
  struct WsSend {
    std::uint32_t item = 0;
    std::shared_ptr<Session> session;
  };

  void clear();

  std::vector<UdpSend> udp;
  std::vector<WsSend> ws;
  // The receivers of the frame being planned.
  std::vector<RelayTarget> targets;

  // Reused by `deliver`.
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
  std::vector<sockaddr_storage> addresses;
  std::vector<SharedBytes> copies;
};

// Whether a voice frame of this sender must be dropped for a running moderation timeout; logs when it is.
bool voice_timed_out(MediaState::Locked& media, const core::media::MediaHeader& header, std::uint64_t now_ms);

// The checks both roads make of a frame against the channel view, in this order: a sender, a running
// timeout (voice only), a channel the relay knows, a direct message's membership, an epoch at most one
// behind the channel's. False, logged, at the first that refuses. One function for both roads, so a client
// cannot reach by the WebSocket what UDP refuses.
bool admit_to_channel(MediaState::Locked& media, const core::media::MediaHeader& header, std::uint64_t now_ms);

// The replay check and the epoch note of an admitted frame; false when the window refused it.
bool admit_sequence_and_note(MediaState::Locked& media, const core::media::MediaHeader& header);

// The steps of a relay that read the in-memory views, for the frame of `item`: a server-muted sender, a
// whisper (into a channel the sender may still view and speak in), a sender outside the channel or whose
// seat there may not speak; then the receivers,
// each of whose deliveries goes into `plan`. Answers how many receivers were chosen (a server-deafened one
// among them gets nothing).
std::size_t plan_relay(MediaState::Locked& media, const PermissionState& permissions, std::uint32_t sender,
                       const core::media::MediaHeader& header, std::size_t bytes, std::uint32_t item, RelayPlan& plan);

// Carries out `plan`: the UDP deliveries through as few `sendmmsg` calls as it can on `fd` (none without a
// socket), each non-blocking, so a full socket buffer drops that delivery alone; then each WebSocket one,
// every datagram copied once however many sessions take it. Adds each success to `counts[item]`.
void deliver(int fd, std::span<const std::span<const std::uint8_t>> datagrams, RelayPlan& plan,
             std::span<std::size_t> counts);

// Relays one admitted frame, the datagram as received, to the other members of its channel: over UDP to
// receivers with a bound address, over their WebSocket sessions otherwise. Answers the deliveries made.
std::size_t relay_frame(ServerState& state, std::uint32_t sender, const core::media::MediaHeader& header,
                        std::span<const std::uint8_t> datagram);

}  // namespace harbek::server
