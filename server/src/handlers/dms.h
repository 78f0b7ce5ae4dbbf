#pragma once

// Direct-message threads: a DM is a channel of kind 2 whose audience is its members, not the server's
// roles. Opening one mints its key; closing takes one member out.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_messages.h"
#include "handlers/channel_keys.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The most DMs one user may belong to.
inline constexpr std::uint64_t kMaxDmsPerUser = 200;

// DM_STATE of the channel to every session of each listed member still in it, in the order given, each
// after the member's copy of the key in `keys` if there is one. A thread tag that cannot be read is left out.
boost::asio::awaitable<void> send_dm_state(ServerState& state, std::uint64_t channel,
                                           std::vector<std::uint32_t> members, WrappedKeys keys = {});

// DM_OPEN: finds the pair's DM, or creates it and hands both members its key.
boost::asio::awaitable<Result<void>> handle_dm_open(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::DmOpen& frame);

// DM_CLOSE: the caller leaves; the last one out deletes the DM.
boost::asio::awaitable<Result<void>> handle_dm_close(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::DmClose& frame);

// DM_LIST: one DM_STATE per DM of the caller, to this session only.
boost::asio::awaitable<Result<void>> handle_dm_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::DmList& frame);

}  // namespace handlers
}  // namespace harbek::server
