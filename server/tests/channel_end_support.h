#pragma once

// A channel's end landing in a handler's wait, as the races of a write against the delete of its channel
// arrange it.

#include <cstdint>
#include <span>

#include "state/server_state.h"
#include "store/rows.h"

namespace harbek::server::testing_support {

// On the store's thread: what CHAN_DELETE's step does to `channel` (a DM's rows or a channel's, and its voice
// closed).
void end_channel(ServerState& state, std::uint64_t channel);

// On the store's thread: a channel of `kind` made, or a DM of `dm_members` when there are any (the first
// makes it). The id it took.
std::uint64_t give_the_id(ServerState& state, ChannelKind kind, std::span<const std::uint32_t> dm_members = {});

// `end_channel`, then a channel of `kind` made at once. The id the new channel took.
std::uint64_t end_and_give_the_id(ServerState& state, std::uint64_t channel, ChannelKind kind = ChannelKind::text);

}  // namespace harbek::server::testing_support
