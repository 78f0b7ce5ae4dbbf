#pragma once

// Claims that rest on the caller sitting in voice and viewing a channel (a share's start, a screen-share
// ticket, a whisper, a channel's status), decided where the leave that follows a loss of view decides.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "handlers/checks.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/voice.h"

namespace harbek::server::handlers {

// Why such a claim was refused.
enum class Unseated : std::uint8_t {
  // The caller does not sit where the claim needs it to.
  away,
  // It sits there but may not view the channel.
  unseen,
};

// Where the claim needs its caller to sit: in the channel it names, or in any voice channel.
enum class SeatIn : std::uint8_t { the_channel, any_channel };

// Runs `claim` against the caller's seat and its view of `channel` as they are now, under the voice join
// lock, which the leave that follows a loss of view (`leave_unseen_voice`) takes too: a claim refused here
// came after that leave, and one made here comes before it, which finds it and undoes it. `claim` runs in
// the same hold and must not wait; what it sends goes out before anything that leave sends. Admin sessions
// pass the view, as every check lets them. Its result, or why it was refused.
template <class Claim>
auto claim_seated(ServerState& state, Session& session, std::uint64_t channel, SeatIn where, Claim&& claim)
    -> tl::expected<std::invoke_result_t<Claim>, Unseated> {
  const VoiceSlotsLock slots = state.voice().lock_slots();
  // Widened, never narrowed: channel 65541 is not the session's channel 5.
  const std::uint64_t seat = session.with([](const SessionState& s) { return std::uint64_t{s.voice_channel}; });
  // A session taken out of the table (kicked, banned, erased) keeps its seat fields but sits nowhere.
  if (seat == 0 || (where == SeatIn::the_channel && seat != channel) || session.retired()) {
    return tl::unexpected(Unseated::away);
  }
  if (!may(state, session, channel, Permission::VIEW_CHANNELS)) {
    return tl::unexpected(Unseated::unseen);
  }
  if constexpr (std::is_void_v<std::invoke_result_t<Claim>>) {
    std::forward<Claim>(claim)();
    return {};
  } else {
    return std::forward<Claim>(claim)();
  }
}

// The answer to a refused claim: ERROR 8 `away_text` when the caller sits elsewhere, else ERROR 5 for the view.
inline void refuse_unseated(Session& session, Unseated why, std::string_view away_text) {
  if (why == Unseated::away) {
    session.reply_error(core::ErrorCode::invalid, std::string(away_text));
  } else {
    refuse_perm(session, Permission::VIEW_CHANNELS);
  }
}

}  // namespace harbek::server::handlers
