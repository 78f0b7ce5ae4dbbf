#pragma once

#include <optional>

#include "frame/records.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::streaming {

// The screen-share offer WELCOME carries: none on a hub, with screen share switched off, or while LiveKit
// cannot serve (a managed child not yet answering, or an outside one without a URL or credentials).
std::optional<core::StreamCapability> capability(const ServerState& state);

}  // namespace harbek::server::streaming
