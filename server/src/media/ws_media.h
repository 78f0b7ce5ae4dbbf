#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace harbek::server {

class ServerState;
class Session;

// A media datagram a client sent over its control WebSocket (the bytes after the 0x01 marker), for
// clients that cannot reach the UDP port. Only voice and video from the session's own user are relayed,
// under the same channel checks, limits, replay window and timeout as on UDP. True when the frame reached
// the relay.
bool handle_ws_media(ServerState& state, const std::shared_ptr<Session>& session,
                     std::span<const std::uint8_t> datagram);

}  // namespace harbek::server
