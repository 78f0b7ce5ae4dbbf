#pragma once

// Channels and calls for the voice and screen-share tests.

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "frame/records.h"
#include "state/calls.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server::testing_support {

// A voice channel whose id is `alias` + 65536: its low 16 bits name channel `alias`. Its ids run past those
// already in use.
inline std::uint64_t add_wide_voice_channel(Store& store, std::uint64_t alias) {
  const std::uint64_t id = 65536 + alias;
  // Channel ids follow the highest in use: an empty DM just below takes the ids up to it.
  EXPECT_TRUE(store.meta_set("last_dm_channel_id", std::to_string(id - 2)));
  EXPECT_EQ(store.dm().create_dm(1, {}, 1), id - 1);
  EXPECT_EQ(add_channel(store, ChannelKind::voice, "wide"), id);
  return id;
}

// What a member record tells of its member's voice: where it sits and the flags set, "channel 0" alone for
// a member in no voice.
inline std::string voice_facet(const core::Member& m) {
  std::string out = "channel " + std::to_string(m.channel);
  const std::pair<bool, const char*> flags[] = {{m.mute, " mute"},
                                                {m.deaf, " deaf"},
                                                {m.speaking, " speaking"},
                                                {m.server_mute, " server-mute"},
                                                {m.server_deaf, " server-deaf"}};
  for (const auto& [set, name] : flags) {
    if (set) {
      out += name;
    }
  }
  return out;
}

// A direct call from `from` to `to` on `channel`, put straight into the call table and accepted.
inline void accept_a_call(ServerState& state, std::uint8_t id, std::uint32_t from, std::uint32_t to,
                          std::uint64_t channel) {
  Call call;
  call.id = CallId{id};
  call.from = from;
  call.to = to;
  call.channel = channel;
  ASSERT_TRUE(state.voice().insert_call(call));
  ASSERT_TRUE(state.voice().accept_call(call.id, now_ms()));
}

}  // namespace harbek::server::testing_support
