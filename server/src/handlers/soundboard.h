#pragma once

// The server's one soundboard: clips registered from the members' own uploads and played to a voice
// channel.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The whole board, in id order, as SOUNDBOARD_STATE to this session.
boost::asio::awaitable<Result<void>> send_soundboard_state(ServerState& state, Session& session);

// SOUNDBOARD_LIST: the board.
boost::asio::awaitable<Result<void>> handle_soundboard_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::SoundboardList& frame);

// SOUNDBOARD_ADD: a ready upload of the caller's, in a channel where it may attach files, becomes a clip
// while the board holds fewer than 10; answers the board.
boost::asio::awaitable<Result<void>> handle_soundboard_add(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::SoundboardAdd& frame);

// SOUNDBOARD_REMOVE: by the clip's uploader or a holder of manage messages; the upload stays. Answers the
// board.
boost::asio::awaitable<Result<void>> handle_soundboard_remove(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::SoundboardRemove& frame);

// SOUNDBOARD_PLAY: SOUNDBOARD_PLAYING to every session in the calling session's voice channel.
boost::asio::awaitable<Result<void>> handle_soundboard_play(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::SoundboardPlay& frame);

}  // namespace handlers
}  // namespace harbek::server
