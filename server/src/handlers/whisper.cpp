#include "handlers/whisper.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/checks.h"
#include "handlers/seated_claims.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kJoinToWhisper = "join a voice channel before whispering";
constexpr std::string_view kTargetAway = "that person is not in the whisper channel";

// Any authenticated session of the user sits in the channel.
bool sits_in(ServerState& state, std::uint32_t user, std::uint64_t channel) {
  for (const auto& session : state.sessions().of(user)) {
    const bool there = session->with([&](const SessionState& s) {
      return s.phase == Phase::Authenticated && s.voice_channel != 0 && s.voice_channel == channel;
    });
    if (there) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool refuse_unaddressable_voice_channel(Session& session, std::uint64_t channel) {
  if (channel <= kVoiceChannelMax) {
    return false;
  }
  session.reply_error(core::ErrorCode::invalid,
                      "voice reaches channels with ids up to " + std::to_string(kVoiceChannelMax) + " only");
  return true;
}

boost::asio::awaitable<Result<void>> handle_whisper_target(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::WhisperTarget& frame) {
  const auto& channel = frame.channel;
  const auto& user = frame.user;
  Session& caller = *session;
  struct Caller {
    std::optional<std::uint32_t> user;
    std::uint16_t voice_channel = 0;
  };
  const Caller me = caller.with([](const SessionState& s) { return Caller{s.user_id, s.voice_channel}; });
  if (!me.user) {
    co_return Result<void>{};
  }
  if (channel == 0) {
    clear_whisper(state, *me.user);
    co_return Result<void>{};
  }
  if (me.voice_channel == 0) {
    caller.reply_error(core::ErrorCode::invalid, std::string(kJoinToWhisper));
    co_return Result<void>{};
  }
  // Read before the channel is looked up and again where the whisper is set, as a join does: a delete
  // that landed in between closed its voice, and the whisper is refused as one into no channel.
  const std::uint64_t closings = state.voice().closings(channel);
  auto read_channel = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await state.db().run(std::move(read_channel));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    not_found(caller, "channel", channel);
    co_return Result<void>{};
  }
  if ((*row)->kind != static_cast<std::uint64_t>(ChannelKind::voice)) {
    caller.reply_error(core::ErrorCode::invalid, "a whisper only reaches a voice channel");
    co_return Result<void>{};
  }
  if (refuse_unaddressable_voice_channel(caller, channel)) {
    co_return Result<void>{};
  }
  // The membership refusal of direct messages has nothing to say about a voice channel.
  if (!may(state, caller, channel, Permission::SPEAK)) {
    refuse_perm(caller, Permission::SPEAK);
    co_return Result<void>{};
  }
  // The relay asks the same of every frame it carries, so a view lost later ends the whisper's reach too.
  const bool sees = state.permissions().user_may_view(channel, *me.user);
  if (user == 0 && !sees) {
    refuse_perm(caller, Permission::VIEW_CHANNELS);
    co_return Result<void>{};
  }
  std::uint32_t target = 0;
  if (user != 0) {
    if (user == *me.user) {
      caller.reply_error(core::ErrorCode::invalid, "a whisper needs somebody else");
      co_return Result<void>{};
    }
    // An id wider than 32 bits names nobody.
    std::optional<UserRecord> found;
    if (user <= std::numeric_limits<std::uint32_t>::max()) {
      auto read_user = [id = static_cast<std::uint32_t>(user)](Store& store) { return store.users().user_by_id(id); };
      auto got = co_await state.db().run(std::move(read_user));
      HARBEK_CO_CHECK(got);
      found = std::move(*got);
    }
    if (!found) {
      not_found(caller, "user", user);
      co_return Result<void>{};
    }
    target = found->id;
    // Who sits in a channel the caller may not view is not the caller's to learn: it hears what it would
    // hear of an empty channel.
    if (!sees) {
      caller.reply_error(core::ErrorCode::invalid, std::string(kTargetAway));
      co_return Result<void>{};
    }
  }
  // Set where a leave that follows a loss of view stops it; the target's seat is read in the same hold.
  enum class Set : std::uint8_t { done, gone, target_away, unbound };
  const auto set = claim_seated(state, caller, channel, SeatIn::any_channel, [&] {
    if (state.voice().closings(channel) != closings) {
      return Set::gone;
    }
    if (target != 0 && !sits_in(state, target, channel)) {
      return Set::target_away;
    }
    return state.media().set_whisper(*me.user, static_cast<std::uint16_t>(channel), target) ? Set::done
                                                                                               : Set::unbound;
  });
  // A target in a channel the caller may no longer view is answered as one who is not there.
  const bool target_away = set ? *set == Set::target_away : set.error() == Unseated::unseen && user != 0;
  if (set && *set == Set::gone) {
    not_found(caller, "channel", channel);
  } else if (target_away) {
    caller.reply_error(core::ErrorCode::invalid, std::string(kTargetAway));
  } else if (!set) {
    refuse_unseated(caller, set.error(), kJoinToWhisper);
  } else if (*set == Set::unbound) {
    caller.reply_error(core::ErrorCode::invalid, "join voice before whispering");
  }
  co_return Result<void>{};
}

void clear_whisper(ServerState& state, std::uint32_t user) { state.media().clear_whisper(user); }

}  // namespace harbek::server::handlers
