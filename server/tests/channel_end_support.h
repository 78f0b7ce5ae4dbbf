#pragma once

// A channel's end landing in a handler's wait, as the races of a write against the delete of its channel
// arrange it.

#include <cstdint>

#include "state/server_state.h"
#include "store/rows.h"

namespace harbek::server::testing_support {

// On the store's thread: what CHAN_DELETE's step does to `channel` (a DM's rows or a channel's, and its voice
// closed), then a channel of `kind` made at once. The id the new channel took.
std::uint64_t end_and_give_the_id(ServerState& state, std::uint64_t channel, ChannelKind kind = ChannelKind::text);

}  // namespace harbek::server::testing_support
