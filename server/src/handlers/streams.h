#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Every handler but STREAM_WATCH ignores a session without a user id.

// STREAM_START: a share relayed through the control connection, in the voice channel the caller is in,
// if the channel has a slot for it; everybody hears it started.
boost::asio::awaitable<Result<void>> handle_stream_start(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::StreamStart& frame);

// STREAM_CHUNK: keeps the caller's share alive and hands the chunk, encoded once as STREAM_FRAME, to the
// screen-share queue of every other user's session watching it in the channel. Nothing is answered.
boost::asio::awaitable<Result<void>> handle_stream_chunk(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::StreamChunk frame);

// STREAM_STOP: the caller's own share ends.
boost::asio::awaitable<Result<void>> handle_stream_stop(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::StreamStop& frame);

// STREAM_WATCH: the channel's live shares, as a roster and then one STREAM_STATE each. Open to anyone.
boost::asio::awaitable<Result<void>> handle_stream_watch(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::StreamWatch& frame);

// STREAM_SUBSCRIBE: from now on the session receives only the shares it picked; this picks or drops one.
boost::asio::awaitable<Result<void>> handle_stream_subscribe(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::StreamSubscribe& frame);

// STREAM_TICKET_REQUEST: a media-server ticket to watch the channel's shares or, with `publish`, to share
// there (which takes a slot).
boost::asio::awaitable<Result<void>> handle_stream_ticket_request(ServerState& state,
                                                                  const std::shared_ptr<Session>& session,
                                                                  const core::StreamTicketRequest& frame);

// "this channel already has {} shares" with the slot limit as a word.
std::string channel_full_text(std::uint64_t limit);

}  // namespace handlers
}  // namespace harbek::server
