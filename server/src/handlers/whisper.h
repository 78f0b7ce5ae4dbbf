#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The largest channel id a datagram can carry: the relay addresses voice channels in 16 bits.
inline constexpr std::uint64_t kVoiceChannelMax = 65535;

// A voice channel id the relay cannot carry is refused with ERROR 8, never cut to its low 16 bits (which
// would name another channel); true when it was.
bool refuse_unaddressable_voice_channel(Session& session, std::uint64_t channel);

// WHISPER_TARGET: from now on the caller's voice goes to `user` alone (0: the whole channel) in
// `channel`, and every other channel hears nothing of it; `channel` 0 stops whispering. Nothing is
// answered on success.
boost::asio::awaitable<Result<void>> handle_whisper_target(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::WhisperTarget& frame);

// Stops the user's whisper, if it has one. Voice moves, departures and channel deletions call it too.
void clear_whisper(ServerState& state, std::uint32_t user);

}  // namespace handlers
}  // namespace harbek::server
