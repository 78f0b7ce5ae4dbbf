#pragma once

// The rival of a handler that names a channel and waits on the store: the channel deleted as CHAN_DELETE
// deletes it, and a new one that takes its id.

#include <cstdint>

#include <gtest/gtest.h>

#include "handlers/voice_frames.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server::testing_support {

// On the store's thread: what CHAN_DELETE does to `channel` in its step, and a channel of `kind` called "next"
// made right after it. Answers the new channel's id, which is `channel` when that was the highest.
inline std::uint64_t delete_and_take_id(ServerState& state, std::uint64_t channel, ChannelKind kind) {
  return run_awaitable(state.db().run([&](Store& store) {
    EXPECT_TRUE(store.channels().delete_channel(channel));
    handlers::close_voice(state, channel);
    return store.channels().create_channel(static_cast<std::uint64_t>(kind), "next", 0, 0, 1, 1000, 1).value_or(0);
  }));
}

}  // namespace harbek::server::testing_support
