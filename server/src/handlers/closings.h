#pragma once

// An answer that rests on a channel read before a wait on the store: it goes out only while the channel read
// is the one the id names.

#include <cstdint>

#include "state/server_state.h"
#include "state/voice.h"
#include "sync.h"

namespace harbek::server::handlers {

// Runs `answer` (which must not wait) unless a delete of `channel` (`VoiceState::deletes`) was counted since
// `deletes` was read, before the channel was looked up, and says whether it ran. It runs under
// the voice sight lock, which a delete's new permission view waits for before the delete tells anyone: what
// `answer` sends reaches each session before the delete, and the channel given the id next, are heard of.
template <class Answer>
bool answer_unless_closed(ServerState& state, std::uint64_t channel, std::uint64_t deletes, Answer&& answer)
    HARBEK_NO_THREAD_SAFETY_ANALYSIS {
  SharedMutex& sight = state.voice().sight_lock();
  sight.lock_shared();
  struct Release {
    SharedMutex& sight;
    ~Release() HARBEK_NO_THREAD_SAFETY_ANALYSIS { sight.unlock_shared(); }
  } release{sight};
  if (state.voice().deletes(channel) != deletes) {
    return false;
  }
  answer();
  return true;
}

}  // namespace harbek::server::handlers
