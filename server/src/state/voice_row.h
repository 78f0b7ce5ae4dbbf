#pragma once

// A voice channel's row sent in the hold that changed what it shows (its status, its member count).

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace harbek::server {

class ServerState;
struct VoiceRow;

// What the store holds of the channel's row, read ahead; null for a channel that no longer exists.
boost::asio::awaitable<Result<std::shared_ptr<const VoiceRow>>> read_voice_row(ServerState& state,
                                                                                std::uint64_t channel);

// The row read ahead, with the member count and the status as they are now, to those who may see the
// channel. It does not wait, so it can go out under the lock that changed them.
void send_voice_row(ServerState& state, const std::shared_ptr<const VoiceRow>& row);

}  // namespace harbek::server
