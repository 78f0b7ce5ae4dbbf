#pragma once

// The relay copy of a direct message whose other member lives on another server: turned into a signed
// envelope the peer's relay route reads, queued in the outbox and handed to the outbox worker. Nothing
// here ever answers the sender with an ERROR: a copy that cannot be queued is logged, and one that a limit of
// the outbox or a ban turned away is also answered RELAY_STATE 3 (failed).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/types.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// Where a relay copy goes: the conversation's thread and the identities at both ends.
struct ForwardTarget {
  core::Bytes32 thread{};
  core::Bytes32 from{};
  core::Bytes32 to{};

  bool operator==(const ForwardTarget&) const = default;
};

// The parts of a MSG_SEND that travel to the other server.
struct RelayCopy {
  std::string route;
  core::Bytes16 msg_id{};
  std::uint64_t sent_at = 0;
  std::uint64_t kind = 0;
  std::optional<core::Bytes16> reply_to;
  core::Bytes ct;
  core::Bytes64 sig{};
  std::vector<core::Bytes16> attach_ids;
};

// The thread of a tagged relay channel, else that of the DM's first other member; none when the channel
// is no DM or a row is missing. A store failure counts as none.
boost::asio::awaitable<std::optional<ForwardTarget>> dm_forward_target(ServerState& state, std::uint64_t channel,
                                                                       std::uint32_t sender);

// The envelope as the outbox stores it and the peer reads it: compact JSON, keys in byte order, hex in
// lower case. None when it cannot be written.
std::optional<std::string> dm_envelope(const ForwardTarget& target, const RelayCopy& copy, std::string_view to_server,
                                       std::string_view from_server);

// "host:port" under which peers reach this server, as its invite links name it: what they fetch a
// relayed message's attachments from.
std::string own_server_address(const ServerState& state);

// Queues the copy, records which attachments the peer may fetch, tells the sender's sessions the copy is
// waiting (RELAY_STATE 1) and wakes the outbox worker. When the sender's share of the outbox, the share of
// `network` (the source network of the session that sent it, see `network_key`), or the whole outbox is
// full, or the sender was banned since the send was judged, tells the sender's sessions the copy failed
// (RELAY_STATE 3) instead.
boost::asio::awaitable<void> enqueue_dm_forward(ServerState& state, std::uint32_t sender, std::string network,
                                                const ForwardTarget& target, RelayCopy copy);

// Tells the sender's sessions that each of these copies will never leave (RELAY_STATE 3).
void tell_copies_failed(ServerState& state, std::uint32_t sender, std::span<const core::Bytes16> msg_ids);

}  // namespace handlers
}  // namespace harbek::server
