#include "media/ws_media.h"

namespace harbek::server {

// Until the media relay exists there is nobody to forward to: the datagram is dropped.
void handle_ws_media(ServerState&, const std::shared_ptr<Session>&, std::span<const std::uint8_t>) {}

}  // namespace harbek::server
