#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace harbek::server {

class ServerState;
class Session;

// A media datagram a client sent over its control WebSocket (the bytes after the 0x01 marker), for
// clients that cannot reach the UDP port.
void handle_ws_media(ServerState& state, const std::shared_ptr<Session>& session,
                     std::span<const std::uint8_t> datagram);

}  // namespace harbek::server
