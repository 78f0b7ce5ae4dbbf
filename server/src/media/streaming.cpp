#include "media/streaming.h"

#include "config/text.h"
#include "state/server_state.h"
#include "state/services.h"

namespace harbek::server::streaming {

std::optional<core::StreamCapability> capability(const ServerState& state) {
  const Config& config = state.config();
  const LiveKitSection& livekit = config.livekit;
  if (config.hub.enabled || !livekit.screen_share) {
    return std::nullopt;
  }
  const bool credentials = !livekit.api_key.empty() && !livekit.api_secret.empty();
  const bool usable =
      livekit.managed ? credentials && state.services().livekit_up() : credentials && !config_text::blank(livekit.url);
  if (!usable) {
    return std::nullopt;
  }
  return core::StreamCapability{livekit.max_quality, config.max_shares_per_channel()};
}

}  // namespace harbek::server::streaming
