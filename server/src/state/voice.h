#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "sync.h"

namespace harbek::server {

// A voice channel's status text and who set it.
struct VoiceStatus {
  std::string text;
  std::uint32_t set_by = 0;
};

// One active screen share of a voice channel.
struct StreamInfo {
  std::uint64_t seen_ms = 0;     // Unix ms of the last claim or relayed chunk
  std::uint64_t expires_ms = 0;  // Unix ms until which the sharer's ticket keeps it alive; 0: no ticket
  std::uint32_t user = 0;
};

// Held across a voice join or move, from reading the session's channel to setting the new one, so two
// joins cannot both take the last place under a channel's limit.
using VoiceSlotsLock = std::unique_lock<Mutex>;

}  // namespace harbek::server
