#pragma once

// The frames that change the channel list: creation with the first key, changes, slow mode, and deletion
// with the voice channel emptied and a category's children moved to the top level.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_channels.h"
#include "frame/types.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Sessions hold their voice channel in 16 bits: a voice channel above this id could never be joined.
inline constexpr std::uint64_t kLastVoiceChannelId = 65535;

// CHAN_CREATE. The creator hears back through the KEY_BLOB and CHAN_EVENT everybody gets; `wrapped` is
// not used: the server seals the first key itself.
boost::asio::awaitable<Result<void>> handle_chan_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::ChanCreate frame);

// CHAN_UPDATE: each given field changes; a DM's change is announced to nobody.
boost::asio::awaitable<Result<void>> handle_chan_update(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::ChanUpdate frame);

// CHAN_DELETE.
boost::asio::awaitable<Result<void>> handle_chan_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ChanDelete& frame);

// SLOWMODE_SET: 0 turns it off; text channels only.
boost::asio::awaitable<Result<void>> handle_slowmode_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SlowmodeSet& frame);

}  // namespace handlers
}  // namespace harbek::server
