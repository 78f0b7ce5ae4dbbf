/*
 * Decides whether a session may go on with a request and sends the standard ERROR frames when it
 * may not. The plain checks take the session's facts in one locked read, settle what needs no
 * mask, and only then ask the permission view for the user's bits. The coroutine checks wait for
 * DM membership, channel rows or ranks, and what was judged before such a wait can be out of date
 * after it. The helpers that take a Store therefore run inside the step that writes and test the
 * channel, user id or rank again there. A failed mask or membership lookup becomes a refusal or an
 * error handed up.
 */
#include "handlers/checks.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";

constexpr std::string_view kAuthenticateFirst = "authenticate before sending this frame";

// The session facts a check reads, taken in one hold of the session's lock.
struct Standing {
  bool authenticated = false;
  std::optional<std::uint32_t> user;
  bool admin_pass = false;
};

// The three facts must come from one hold of the lock: read one by one, a change of the session in
// between could pair an old phase with a new user id.
Standing standing_of(Session& session) {
  return session.with([](SessionState& s) {
    return Standing{s.phase == Phase::Authenticated, s.user_id, holds_admin_pass(s)};
  });
}

void refuse_unauthenticated(Session& session) {
  session.send_error(core::ErrorCode::auth_required, std::string(kAuthenticateFirst));
}

// What the permission checks decide before any mask is read: an unauthenticated session is refused with
// ERROR 3, an admin pass passes, a session without a user is refused silently. Otherwise the answer is
// open and the user's mask decides.
struct Unsettled {
  // Empty while undecided, and only then does `user` mean anything: in a settled answer it stays
  // 0.
  std::optional<bool> answer;
  std::uint32_t user = 0;
};

Unsettled settle_without_mask(Session& session) {
  const Standing who = standing_of(session);
  if (!who.authenticated) {
    refuse_unauthenticated(session);
    // This is a present answer holding false, not an empty one. Callers test `who.answer` for
    // presence first and dereference it for the verdict.
    return {false};
  }
  if (who.admin_pass) {
    return {true};
  }
  if (!who.user) {
    return {false};
  }
  // For an ordinary session of user 7 this gives {empty, 7}, and the caller has to read that
  // user's mask.
  return {std::nullopt, *who.user};
}

}  // namespace

// Takes the state and not the session, so that `standing_of` can call it while it already holds
// the session's lock.
bool holds_admin_pass(const SessionState& s) { return s.holds_admin_pass(); }

bool require_auth(Session& session) {
  if (session.phase() == Phase::Authenticated) {
    return true;
  }
  refuse_unauthenticated(session);
  return false;
}

bool require_perm(ServerState& state, Session& session, std::uint64_t bits) {
  const Unsettled who = settle_without_mask(session);
  if (who.answer) {
    return *who.answer;
  }
  // A view that could not be loaded reads as an empty mask: only a request for no bit passes.
  if (state.permissions().user_may(who.user, bits)) {
    return true;
  }
  session.send_error(core::ErrorCode::forbidden,
                     "this action needs the " + std::string(permission_name(bits)) + " permission");
  return false;
}

bool may(ServerState& state, Session& session, std::uint64_t channel, std::uint64_t bits) {
  const Unsettled who = settle_without_mask(session);
  if (who.answer) {
    return *who.answer;
  }
  // This lookup reports its failure instead of giving an empty mask, so even a request for no bit
  // is refused when it fails, unlike in `require_perm`.
  auto mask = state.permissions().checked_member_mask(channel, who.user);
  if (!mask) {
    log::warn(kTarget, "permission lookup failed; refusing", {{"channel", channel}, {"error", mask.error().message()}});
    return false;
  }
  // What remains are the wanted bits the mask lacks. Wanting 0b0110 with a mask of 0b0010 leaves
  // 0b0100 and is refused; a mask of 0b1110 leaves nothing and passes.
  return (bits & ~*mask) == 0;
}

void refuse_perm(Session& session, std::uint64_t bits) {
  session.send_error(core::ErrorCode::forbidden, "you may not " + std::string(permission_name(bits)) + " in this channel");
}

std::string timed_out_text(std::uint64_t until_ms, std::uint64_t now_ms) {
  // The values are unsigned, so a timeout already over must be caught before the subtraction,
  // which would wrap to a huge number. With an end at 10500 and now at 9000, 1500 ms are left and
  // the text says 2 s.
  const std::uint64_t left_ms = until_ms > now_ms ? until_ms - now_ms : 0;
  return "timed out: " + std::to_string(left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0)) + " s left";
}

void not_found(Session& session, std::string_view what, std::uint64_t id) {
  session.send_error(core::ErrorCode::not_found, "no " + std::string(what) + " with id " + std::to_string(id));
}

// False means only that nothing was refused here: it is also the answer for a session without a
// user id and for a channel that is no DM.
boost::asio::awaitable<Result<bool>> refuse_non_member(ServerState& state, Session& session, std::uint64_t channel) {
  const std::optional<std::uint32_t> user = session.user_id();
  if (!user) {
    co_return false;
  }
  auto read_members = [channel](Store& store) { return store.dm().dm_members(channel); };
  auto members = co_await state.db().run(std::move(read_members));
  if (!members) {
    co_return tl::unexpected(std::move(members.error()).context("reading the members of channel " +
                                                                std::to_string(channel)));
  }
  // An empty optional marks a channel that is not a DM, so it has to be tested before the list is
  // searched.
  if (!*members || std::find((*members)->begin(), (*members)->end(), *user) != (*members)->end()) {
    co_return false;
  }
  // The same answer as for a channel that does not exist: an outsider learns nothing of the DM.
  not_found(session, "channel", channel);
  co_return true;
}

boost::asio::awaitable<Result<std::optional<ChannelRecord>>> existing_channel(ServerState& state, Session& session,
                                                                           std::uint64_t channel,
                                                                           std::string_view what) {
  auto read = [channel](Store& store) {
    return with_context(store.channels().channel_by_id(channel), "reading channel " + std::to_string(channel));
  };
  auto row = co_await state.db().run(std::move(read));
  // The outer test is for a store error, which is handed up without a frame; only a read that
  // worked and found no row sends ERROR 6.
  if (row && !*row) {
    not_found(session, what, channel);
  }
  co_return row;
}

boost::asio::awaitable<Result<std::optional<ChannelRecord>>> channel_for_member(ServerState& state, Session& session,
                                                                             std::uint64_t channel) {
  auto row = co_await existing_channel(state, session, channel);
  // Both an error and a missing row end here, the latter with its refusal already sent. The
  // membership read below runs only for a channel that exists, so a session gets at most one
  // refusal.
  if (!row || !*row) {
    co_return row;
  }
  auto non_member = co_await refuse_non_member(state, session, channel);
  HARBEK_CO_CHECK(non_member);
  if (*non_member) {
    co_return std::optional<ChannelRecord>();
  }
  co_return row;
}

// Neither test is enough alone. The row lookup would accept a new channel that took over the id,
// and the count can lag behind a vanished DM. If `deletes` was 4 and the count is now 5, the
// answer is false even though a row may exist.
Result<bool> channel_still_held(ServerState& state, Store& store, std::uint64_t channel, std::uint64_t deletes) {
  // A delete counts its closing in its own store step; a DM's last member leaving may count it just after.
  if (state.voice().deletes(channel) != deletes) {
    return false;
  }
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  return row.has_value();
}

bool target_may_view(ServerState& state, Session& target, std::uint64_t channel) {
  const std::optional<std::uint32_t> user = target.user_id();
  return user && state.permissions().user_may_view(channel, *user);
}

boost::asio::awaitable<bool> user_may_hold_key(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  auto read_members = [channel](Store& store) { return store.dm().dm_members(channel); };
  auto members = co_await state.db().run(std::move(read_members));
  // A failed lookup withholds the key. The caller sees the same false as for a user without
  // access, so the log line is the only trace of the difference.
  if (!members) {
    log::warn(kTarget, "DM membership lookup failed; refusing",
              {{"channel", channel}, {"user", user}, {"error", members.error().message()}});
    co_return false;
  }
  if (!*members) {
    co_return state.permissions().user_may_view(channel, user);
  }
  // A DM's key belongs to its members whatever their permissions.
  co_return std::find((*members)->begin(), (*members)->end(), user) != (*members)->end();
}

// Sends nothing itself; the refusal is left to the caller.
bool may_grant(ServerState& state, Session& session, std::uint64_t mask) {
  const Standing who = standing_of(session);
  if (who.admin_pass) {
    return true;
  }
  if (!who.user) {
    return false;
  }
  // An unloadable view reads 0 here too, so then only an empty mask may be granted.
  const std::uint64_t held = state.permissions().base_mask(*who.user);
  // Nobody can put into a role more than they hold themselves. Holding 0b0111 allows writing
  // 0b0101 but not 0b1001, whose top bit is missing.
  return (held & Permission::ADMINISTRATOR) != 0 || (held & mask) == mask;
}

RankedCaller ranked_caller(Session& session) {
  const Standing who = standing_of(session);
  return RankedCaller{who.admin_pass, who.user};
}

// Rank 0 is the floor: as `above` compares strictly, a caller without a user outranks nobody.
std::uint64_t rank_in(Store& store, const RankedCaller& caller) {
  if (caller.admin_pass) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return caller.user ? highest_position_in(store, *caller.user) : 0;
}

boost::asio::awaitable<std::uint64_t> caller_rank(ServerState& state, Session& session) {
  const RankedCaller caller = ranked_caller(session);
  // Both cases are known without the store, so only an ordinary user costs a wait.
  if (caller.admin_pass || !caller.user) {
    co_return caller.admin_pass ? std::numeric_limits<std::uint64_t>::max() : 0;
  }
  co_return co_await state.permissions().highest_position(*caller.user);
}

boost::asio::awaitable<bool> above(ServerState& state, Session& session, std::uint32_t target) {
  const std::uint64_t target_rank = co_await state.permissions().highest_position(target);
  const std::uint64_t own_rank = co_await caller_rank(state, session);
  // Strictly below: equals never act on each other, and a superadmin's rank equals the top.
  co_return target_rank < own_rank;
}

void enforce_share_permission(ServerState& state, std::uint64_t channel, const EndShare& end_share) {
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    // The pair is copied out and the lock released before `may`, which takes the session's lock
    // again. The voice id is widened to 64 bits rather than the channel narrowed: cut to 16 bits,
    // channel 65541 would match a session sitting in channel 5.
    const auto [user, voice] = session->with(
        [](SessionState& s) { return std::make_pair(s.user_id, static_cast<std::uint64_t>(s.voice_channel)); });
    // Speak, not share screen: a share is part of speaking in the room.
    if (user && voice != 0 && voice == channel && !may(state, *session, channel, Permission::SPEAK)) {
      // Called for each session in the channel without speak, whether or not its user shares
      // anything, and once per session when a user has several there. The callback has to cope
      // with both.
      end_share(state, channel, *user);
    }
  }
}

Result<bool> still_holds_id(Store& store, std::uint32_t id, const std::optional<std::array<std::uint8_t, 32>>& ed25519) {
  return store.users().still_holds_id(id, ed25519);
}

bool handed_on(ServerState& state, std::uint32_t id, const std::array<std::uint8_t, 32>& key) {
  if (state.sessions().erasing(key)) {
    return true;
  }
  const std::vector<std::shared_ptr<Session>> sessions = state.sessions().of(id);
  // With no session on the id, `all_of` over the empty list is true, so the id counts as not
  // handed on unless an erasure was found above.
  return !std::all_of(sessions.begin(), sessions.end(), [&key](const auto& s) { return shows_key(*s, key); });
}

bool refused_off_hub(ServerState& state, Session& session) {
  if (state.config().hub.enabled) {
    return false;
  }
  session.send_error(core::ErrorCode::forbidden, "friends and direct messages live on the hub");
  return true;
}

}  // namespace harbek::server::handlers
