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

// Held across a voice join or move, from reading the session's channel to setting the new one, so two
// joins cannot both take the last place under a channel's limit.
using VoiceSlotsLock = std::unique_lock<Mutex>;

}  // namespace harbek::server
