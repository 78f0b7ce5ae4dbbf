#include "handlers/moderation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/audit.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/dm_forward.h"
#include "handlers/roles.h"
#include "handlers/voice_frames.h"
#include "handlers/whisper.h"
#include "ids.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/outbox.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

namespace role = core::limits::role;
using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::string_view kNotBelowCaller = "that member is at or above your own highest role";
constexpr std::string_view kMovedCannotView = "cannot move them: they may not view this channel";

// USER_EVENT ops these handlers send.
constexpr std::uint64_t kOpMoved = 3;
constexpr std::uint64_t kOpKicked = 4;
constexpr std::uint64_t kOpBanned = 5;
constexpr std::uint64_t kOpModerated = 8;

// The lengths a timeout may have, in seconds; 0 lifts it.
constexpr std::array<std::uint64_t, 6> kTimeoutLengths = {0, 60, 600, 3600, 86400, 604800};

enum class Removal : std::uint8_t { kick, ban };

struct RemovalWords {
  std::uint64_t op;
  std::string_view told;
  std::string_view close_reason;
  std::string_view action;
};

constexpr RemovalWords words_of(Removal removal) {
  return removal == Removal::kick ? RemovalWords{kOpKicked, "you were kicked", "kicked", "user_kick"}
                                  : RemovalWords{kOpBanned, "you were banned", "banned", "user_ban"};
}

// What a refusal of each check says, by frame.
struct TargetTexts {
  std::string_view superadmin;
  std::string_view self;
};
constexpr TargetTexts kRemovalTexts{"the superadmin of this server cannot be kicked or banned",
                                    "you cannot remove yourself"};
constexpr TargetTexts kTimeoutTexts{"the superadmin of this server cannot be timed out",
                                    "you cannot time yourself out"};

// The member a frame names, once it exists, is not the superadmin, is not the caller and ranks below the
// caller; none after the refusal otherwise.
boost::asio::awaitable<Result<std::optional<UserRecord>>> judged_target(ServerState& state, Session& session,
                                                                        std::uint64_t user, const TargetTexts& texts) {
  auto found = co_await user_or_refuse(state, session, user);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return std::nullopt;
  }
  const UserRecord& target = **found;
  if (target.role >= role::superadmin) {
    session.reply_error(ErrorCode::forbidden, std::string(texts.superadmin));
    co_return std::nullopt;
  }
  if (target.id == actor_of(session)) {
    session.reply_error(ErrorCode::invalid, std::string(texts.self));
    co_return std::nullopt;
  }
  const bool outranks = co_await above(state, session, target.id);
  if (!outranks) {
    session.reply_error(ErrorCode::forbidden, std::string(kNotBelowCaller));
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

// `now_ms` plus `seconds`, saturating rather than wrapping into the past.
std::uint64_t ms_after(std::uint64_t now_ms, std::uint64_t seconds) {
  return store_sql::saturating_add(now_ms, store_sql::saturating_mul(seconds, 1000));
}

// Every session of the target is told, its share ended, closed and taken out of the table, and what rested
// on its seats ended; then keys, the audit row and the log. Only the sessions that showed the judged
// member's key: a newcomer given the id by an erasure since the last check keeps its own, and once one has
// signed in nothing is told at all (the user is gone, as in the order with the erasure first).
boost::asio::awaitable<Result<void>> remove_user(ServerState& state, Session& caller, const UserRecord& judged,
                                                 const std::optional<std::string>& reason, Removal removal,
                                                 const EndShare& end_share) {
  const std::uint32_t target = judged.id;
  if (handed_on(state, judged)) {
    not_found(caller, "user", target);
    co_return ok();
  }
  const RemovalWords words = words_of(removal);
  core::UserEvent event;
  event.op = words.op;
  event.user_id = target;
  event.reason = reason;
  state.sessions().broadcast(core::Frame(std::move(event)), std::nullopt);

  for (const std::shared_ptr<Session>& session : state.sessions().of(target, judged.ed25519)) {
    session->send_error(ErrorCode::forbidden, reason ? *reason : std::string(words.told));
    const auto [user, voice] =
        session->with([](const SessionState& s) { return std::make_pair(s.user_id, s.voice_channel); });
    if (user && voice != 0) {
      end_share(state, voice, *user);
    }
    // The close bypasses the queue's bound, and out of the table the session is served nothing more and
    // its further frames are dropped, even while the close waits behind a client that stopped reading.
    session->close(1000, words.close_reason);
    co_await state.remove_session(session->id());
  }
  // Its seats end here, not when the closed connections finish, which a client that stopped reading delays:
  // the tickets handed on them with the rest.
  co_await end_seats_of_ended_session(state, target);

  auto rotated = co_await rotate_channels_after_user_removal(state, target, judged.ed25519);
  HARBEK_CO_CHECK(rotated, "rotating keys after removing user " + std::to_string(target));
  const std::uint32_t actor = actor_of(caller);
  std::string detail = "user " + std::to_string(target);
  if (reason) {
    detail += " (" + *reason + ")";
  }
  auto audited = co_await write_audit(state, actor, std::string(words.action), std::move(detail));
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "removed a user", {{"actor", actor}, {"user", target}, {"banned", removal == Removal::ban}});
  co_return ok();
}

// The frame's value where a text quotes the id, the stored width where the store is asked.
std::string user_words(std::uint64_t user) { return "user " + std::to_string(user); }

}  // namespace

boost::asio::awaitable<Result<void>> handle_user_kick(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::UserKick& frame, EndShare end_share) {
  auto target = co_await judged_target(state, *session, frame.user, kRemovalTexts);
  HARBEK_CO_CHECK(target);
  if (!*target) {
    co_return ok();
  }
  // A kick writes no row of its own: the holder is checked in a step of its own after the waits above, so an
  // erasure in them refuses the kick rather than leaving it to a newcomer on the id.
  // Named before the co_await: g++ 12 frees a temporary's captures there from the wrong place.
  auto check = [judged = **target](Store& store) { return still_holds_id(store, judged); };
  auto holds = co_await state.db().run(std::move(check));
  HARBEK_CO_CHECK(holds);
  if (!*holds) {
    not_found(*session, "user", frame.user);
    co_return ok();
  }
  co_return co_await remove_user(state, *session, **target, frame.reason, Removal::kick, end_share);
}

boost::asio::awaitable<Result<void>> handle_user_ban(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::UserBan& frame, EndShare end_share) {
  auto target = co_await judged_target(state, *session, frame.user, kRemovalTexts);
  HARBEK_CO_CHECK(target);
  if (!*target) {
    co_return ok();
  }
  const std::uint32_t user = (*target)->id;
  const std::uint64_t now = now_ms();
  const std::uint64_t duration_s = frame.duration_s.value_or(0);
  const std::uint64_t until = duration_s == 0 ? 0 : ms_after(now, duration_s);
  auto banned = co_await ban_member(state, **target, frame.reason, until, actor_of(*session), now);
  HARBEK_CO_CHECK(banned, "banning user " + std::to_string(user));
  if (*banned == BanOutcome::user_gone) {
    not_found(*session, "user", frame.user);
    co_return ok();
  }
  // Before the walk: a claim of this member that read no ban and has no user id on its session yet
  // reads again once it has.
  state.abuse().note_moderation();
  co_return co_await remove_user(state, *session, **target, frame.reason, Removal::ban, end_share);
}

boost::asio::awaitable<Result<BanOutcome>> ban_member(ServerState& state, const UserRecord& target,
                                                  std::optional<std::string> reason, std::uint64_t until_ms,
                                                  std::uint32_t banned_by, std::uint64_t now_ms) {
  using Dropped = std::optional<std::vector<core::Bytes16>>;
  // The holder is checked in the step that writes: an erasure comes wholly before (and the ban is refused)
  // or after (and takes the ban along), never leaving it to a newcomer on the id.
  auto ban = [target, reason = std::move(reason), until_ms, banned_by, now_ms](Store& store) {
    return store.transaction([&](Store& s) -> Result<Dropped> {
      const bool holds = HARBEK_TRY(s.users().still_holds_id(target));
      if (!holds) {
        return std::nullopt;
      }
      HARBEK_TRY(s.moderation().ban_user(target.id, reason, until_ms, banned_by, now_ms));
      return s.outbox().outbox_drop_sender(target.id, now_ms);
    });
  };
  auto dropped = co_await state.db().run(std::move(ban));
  HARBEK_CO_CHECK(dropped);
  if (!*dropped) {
    co_return BanOutcome::user_gone;
  }
  tell_copies_failed(state, target.id, **dropped);
  co_return BanOutcome::banned;
}

boost::asio::awaitable<Result<void>> handle_ban_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::BanList&) {
  if (!require_perm(state, *session, Permission::BAN_MEMBERS)) {
    co_return ok();
  }
  auto read = [](Store& store) -> Result<std::vector<core::BanEntry>> {
    auto bans = HARBEK_TRY(store.moderation().newest_bans(core::limits::listing::max_bans));
    std::vector<core::BanEntry> out;
    out.reserve(bans.size());
    for (BanRow& ban : bans) {
      // A user row that is gone, or cannot be read, leaves the name empty: the ban is still listed.
      auto user = store.users().user_by_id(ban.user_id);
      std::string name = user && *user ? std::move((*user)->display_name) : std::string();
      out.push_back(core::BanEntry{ban.user_id, std::move(name), std::move(ban.reason).value_or(""), ban.until,
                                   ban.banned_by, ban.created_at});
    }
    return out;
  };
  auto entries = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(entries, "listing bans");
  session->reply(core::Frame(core::Bans{std::move(*entries)}));
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_ban_lift(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::BanLift& frame) {
  if (!require_perm(state, *session, Permission::BAN_MEMBERS)) {
    co_return ok();
  }
  // An id too wide to be stored has no ban to lift; the lift is still recorded and answered.
  if (const std::optional<std::uint32_t> user = core::stored_user_id(frame.user)) {
    auto lift = [user = *user](Store& store) { return store.moderation().unban_user(user); };
    auto lifted = co_await state.db().run(std::move(lift));
    HARBEK_CO_CHECK(lifted, "lifting the ban of user " + std::to_string(*user));
  }
  const std::uint32_t actor = actor_of(*session);
  auto audited = co_await write_audit(state, actor, "ban_lift", user_words(frame.user));
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "ban lifted", {{"session", session->id()}, {"user", actor}, {"lifted", frame.user}});
  co_return co_await handle_ban_list(state, session, core::BanList{});
}

namespace {

// The member's sessions take the timeout (one running mutes a seated session) and everyone is told.
void tell_timeout(ServerState& state, std::uint32_t user, std::uint64_t until, const EndShare& end_share) {
  for (const std::shared_ptr<Session>& target_session : state.sessions().of(user)) {
    const std::uint16_t voice = target_session->with([until](SessionState& s) {
      s.timeout_until = until;
      // A timeout mutes; its lift leaves the mute for the client to undo.
      if (until != 0 && s.voice_channel != 0) {
        s.self_mute = true;
        s.speaking = false;
      }
      return s.voice_channel;
    });
    if (until != 0 && voice != 0) {
      end_share(state, voice, user);
    }
  }
  if (std::optional<core::Member> shown = member_record(state, user)) {
    core::UserEvent event;
    event.op = kOpModerated;
    event.channel = shown->channel;
    event.user = std::move(shown);
    event.user_id = user;
    broadcast_member_event(state, event, std::nullopt);
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_user_timeout(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::UserTimeout& frame, EndShare end_share) {
  auto target = co_await judged_target(state, *session, frame.user, kTimeoutTexts);
  HARBEK_CO_CHECK(target);
  if (!*target) {
    co_return ok();
  }
  if (std::find(kTimeoutLengths.begin(), kTimeoutLengths.end(), frame.seconds) == kTimeoutLengths.end()) {
    session->reply_error(ErrorCode::invalid, "timeout must be 0, 60, 600, 3600, 86400 or 604800 seconds");
    co_return ok();
  }
  const std::uint32_t user = (*target)->id;
  const std::uint32_t actor = actor_of(*session);
  const std::uint64_t now = now_ms();
  const std::uint64_t until = frame.seconds == 0 ? 0 : ms_after(now, frame.seconds);
  // The holder checked, the row written and the relay's copy noted in one store step: an erasure, which
  // forgets the id's timeout in a step of its own, comes wholly before (the timeout refused) or after it
  // (and clears it), never leaving it to a newcomer on the id.
  auto store_timeout = [&abuse = state.abuse(), judged = **target, until, actor, now](Store& store) {
    auto written = store.transaction([&](Store& s) -> Result<bool> {
      const bool holds = HARBEK_TRY(s.users().still_holds_id(judged));
      if (holds) {
        HARBEK_TRY(s.moderation().set_user_timeout(judged.id, until, actor, now));
      }
      return holds;
    });
    if (written && *written) {
      abuse.note_timeout(judged.id, until);
    }
    return written;
  };
  auto stored = co_await state.db().run(std::move(store_timeout));
  HARBEK_CO_CHECK(stored, "storing the timeout of user " + std::to_string(user));
  if (!*stored) {
    not_found(*session, "user", frame.user);
    co_return ok();
  }
  // Before the walk, so that a claim of this member that read the timeout as it was is either reached by
  // it or reads it again.
  state.abuse().note_moderation();

  // Erased during the wait and its id taken by a newcomer: the timeout went with the erasure, and none of
  // it reaches the newcomer.
  if (handed_on(state, **target)) {
    not_found(*session, "user", frame.user);
    co_return ok();
  }
  // A message the member's send stored before this timeout goes out before it is told.
  state.abuse().after_sends_told(user, [&state, judged = **target, until, end_share] {
    if (handed_on(state, judged)) {
      return;
    }
    tell_timeout(state, judged.id, until, end_share);
  });
  auto audited = co_await write_audit(state, actor, frame.seconds == 0 ? "user_timeout_lift" : "user_timeout",
                                      "user " + std::to_string(user) + " for " + std::to_string(frame.seconds) + " s");
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "user timeout changed", {{"actor", actor}, {"user", user}, {"seconds", frame.seconds}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_user_move(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::UserMove& frame) {
  auto found = co_await user_or_refuse(state, *session, frame.user);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return ok();
  }
  const std::uint32_t user = (*found)->id;
  // Read before the channel is looked up: a delete landing after the look-up refuses the move, as it does a join.
  const std::uint64_t closings = state.voice().closings(frame.channel);
  auto channel = co_await channel_for_member(state, *session, frame.channel);
  HARBEK_CO_CHECK(channel);
  if (!*channel) {
    co_return ok();
  }
  // A channel the mover may not view is one it does not know: nothing about it (kind, fullness, who sits
  // there) may show in the answer.
  if (!may(state, *session, frame.channel, Permission::VIEW_CHANNELS)) {
    not_found(*session, "channel", frame.channel);
    co_return ok();
  }
  if ((*channel)->kind != static_cast<std::uint64_t>(ChannelKind::voice)) {
    session->reply_error(ErrorCode::invalid, "a user can only be moved into a voice channel");
    co_return ok();
  }
  // Never cut to 16 bits: that would name another channel.
  if (refuse_unaddressable_voice_channel(*session, frame.channel)) {
    co_return ok();
  }
  const auto destination = static_cast<std::uint16_t>(frame.channel);
  std::vector<std::uint16_t> previous;
  {
    // From reading where the member is to placing it, no join or other move may take the last place.
    VoiceSlotsLock slots = state.voice().lock_slots();
    // Only the sessions of the member read: a newcomer that took its id in the waits was judged by nobody.
    const std::vector<std::shared_ptr<Session>> sessions = state.sessions().of(user, (*found)->ed25519);
    if (sessions.empty()) {
      slots.unlock();
      not_found(*session, "connected user", frame.user);
      co_return ok();
    }
    if (state.voice().closings(frame.channel) != closings) {
      slots.unlock();
      not_found(*session, "channel", frame.channel);
      co_return ok();
    }
    // Whoever is placed in a channel's voice hears it: a move takes only a member who could join it.
    if (!state.permissions().user_may_view(frame.channel, user)) {
      slots.unlock();
      session->reply_error(ErrorCode::forbidden, std::string(kMovedCannotView));
      co_return ok();
    }
    previous.reserve(sessions.size());
    for (const auto& target : sessions) {
      previous.push_back(target->with([](const SessionState& s) { return s.voice_channel; }));
    }
    // A member already there takes no new place.
    const bool already_there = std::find(previous.begin(), previous.end(), destination) != previous.end();
    const std::uint64_t limit = (*channel)->voice_limit;
    if (const std::optional<std::size_t> count =
            already_there ? std::nullopt : state.voice().full(frame.channel, limit)) {
      slots.unlock();
      session->reply_error(ErrorCode::server_full, "cannot move them: the voice channel is full, " +
                                                       std::to_string(*count) + " of " + std::to_string(limit));
      co_return ok();
    }
    clear_whisper(state, user);
    // Placed where it may not speak, it sits there unheard, as one whose speak went while it sat there.
    const Result<std::uint64_t> mask = state.permissions().checked_member_mask(frame.channel, user);
    const bool speaks = mask && (*mask & Permission::SPEAK) != 0;
    for (const auto& target : sessions) {
      target->with([destination, speaks](SessionState& s) {
        reseat(s, destination);
        s.speak_denied = !speaks && !holds_admin_pass(s);
        s.speaking = s.speaking && !s.speak_denied;
      });
    }
    // Heard under the join lock, as the seats change: a change of who may see, which takes the lock too,
    // never falls between the two.
    if (std::optional<core::Member> shown = member_record(state, user)) {
      core::UserEvent event;
      event.op = kOpMoved;
      event.user = std::move(shown);
      event.user_id = user;
      event.channel = frame.channel;
      const std::vector<std::uint64_t> left(previous.begin(), previous.end());
      broadcast_voice_event(state, event, left, std::nullopt);
    }
  }
  // What rested on its seats in the channels it left ends there, as its own leave would end it.
  std::vector<VacatedSeat> left;
  for (const std::uint16_t place : previous) {
    const bool vacated =
        std::any_of(left.begin(), left.end(), [&](const VacatedSeat& v) { return v.channel == place; });
    if (place != 0 && place != destination && !vacated) {
      left.push_back(VacatedSeat{place, user});
    }
  }
  co_await end_seated(state, left, SeatGone::left);
  const std::uint32_t actor = actor_of(*session);
  auto audited = co_await write_audit(state, actor, "user_move",
                                      "user " + std::to_string(user) + " to channel " + std::to_string(frame.channel));
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "moved a user", {{"actor", actor}, {"user", user}, {"channel", frame.channel}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_user_voice(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::UserVoice& frame) {
  auto found = co_await user_or_refuse(state, *session, frame.user);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return ok();
  }
  const std::uint32_t user = (*found)->id;
  // No self check and no superadmin text: the rank rule refuses both, but for an admin session acting on
  // a user who is not the superadmin.
  const bool outranks = co_await above(state, *session, user);
  if (!outranks) {
    session->reply_error(ErrorCode::forbidden, std::string(kNotBelowCaller));
    co_return ok();
  }
  // Only the sessions of the member judged: a newcomer that took its id in the waits was judged by nobody.
  const std::vector<std::shared_ptr<Session>> sessions = state.sessions().of(user, (*found)->ed25519);
  if (sessions.empty()) {
    not_found(*session, "connected user", frame.user);
    co_return ok();
  }
  bool any_in_voice = false;
  for (const std::shared_ptr<Session>& target_session : sessions) {
    // Read and set in one hold: a session that leaves voice meanwhile keeps its flags as they were.
    const bool in_voice = target_session->with([&frame](SessionState& s) {
      if (s.voice_channel == 0) {
        return false;
      }
      s.server_mute = frame.mute.value_or(s.server_mute);
      s.server_deaf = frame.deaf.value_or(s.server_deaf);
      return true;
    });
    any_in_voice = any_in_voice || in_voice;
  }
  if (!any_in_voice) {
    session->reply_error(ErrorCode::invalid, "that user is not in a voice channel");
    co_return ok();
  }
  if (std::optional<core::Member> shown = member_record(state, user)) {
    core::UserEvent event;
    event.op = kOpModerated;
    event.channel = shown->channel;
    event.user = std::move(shown);
    broadcast_voice_flags(state, event);
  }
  const auto flag = [](const std::optional<bool>& value) -> std::string {
    return value ? (*value ? "true" : "false") : "-";
  };
  co_return co_await write_audit(
      state, actor_of(*session), "user_voice",
      "user " + std::to_string(user) + " server mute " + flag(frame.mute) + " deaf " + flag(frame.deaf));
}

}  // namespace harbek::server::handlers
