/*
 * Opens, closes and lists direct-message channels, and tells the members' sessions how a DM now
 * stands. Each handler settles what is to happen in a single store step and replies or sends on
 * the strength of what that step returned. Opening a new DM goes on to make its key, and leaving
 * one ends the leaver's calls and voice there; the members who remain are then told through
 * `send_dm_state`. A delete count kept by the voice state links the steps: it is read where the DM
 * is made and raised where the last member leaves, so the key step can notice a DM that ended in
 * between.
 */
#include "handlers/dms.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/calls.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/identity.h"
#include "handlers/voice_frames.h"
#include "log.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/moderation.h"
#include "store/relay.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kDmKind = static_cast<std::uint64_t>(ChannelKind::dm);
// The DM-open bucket refills at this many a second; the refusal names it.
constexpr std::uint64_t kDmOpensPerSecond = 2;

core::DmState dm_state(std::uint64_t channel, std::span<const std::uint32_t> members,
                       const std::optional<ThreadTag>& tag) {
  core::DmState frame;
  frame.channel_id = channel;
  frame.kind = kDmKind;
  frame.members.assign(members.begin(), members.end());
  // Without a tag both thread fields keep the frame's defaults.
  if (tag) {
    frame.thread = tag->thread;
    frame.thread_peer = tag->peer;
  }
  return frame;
}

// A tag that cannot be read counts as none: the DM is still shown.
std::optional<ThreadTag> tag_or_none(Store& store, std::uint64_t channel) {
  auto tag = store.relay().thread_of_channel(channel);
  // The result has two layers, a failed read and a read that found no tag; both come out as none.
  return tag ? *tag : std::nullopt;
}

// The reason wins over the end time: a ban with the reason "spam" and an `until` of 500 reads
// "banned: spam", with no mention of the 500. An `until` of 0 has no end to name, so such a ban
// without a reason reads plain "banned".
std::string ban_refusal(const BanRow& ban) {
  if (ban.reason) {
    return "banned: " + *ban.reason;
  }
  if (ban.until != 0) {
    return "banned until " + std::to_string(ban.until);
  }
  return "banned";
}

// What the store decided about a DM_OPEN, in one trip, so that two opens of one pair cannot both miss
// the existing DM.
struct OpenDecision {
  enum class Kind : std::uint8_t {
    no_target,
    caller_gone,
    caller_banned,
    target_banned,
    blocked,
    existing,
    caller_full,
    target_full,
    created
  };
  Kind kind = Kind::no_target;
  // Set for `caller_banned` alone, whose refusal quotes it. A ban on the target is reported by its
  // kind only, so its reason and end never reach the caller.
  std::optional<BanRow> ban;
  // Set together with `members` for `existing` and `created`; the other kinds leave it 0 and the
  // list empty.
  std::uint64_t channel = 0;
  std::vector<std::uint32_t> members;
};

// The first check that applies names the outcome, so their order is part of the behaviour. Bans
// and blocks are judged before the look-up of an existing DM, which means that an old DM is not
// handed out again past them. The limits come after it, so a user who is already full can still
// reopen a DM they hold. This must run inside a transaction, or the look-up and the creation could
// be split by another open of the same pair.
Result<OpenDecision> decide_open(Store& store, std::uint32_t caller, const std::optional<Key32>& caller_key,
                                 std::uint32_t target, std::uint64_t now) {
  using Kind = OpenDecision::Kind;
  auto user = HARBEK_TRY(store.users().user_by_id(target));
  if (!user) {
    return OpenDecision{Kind::no_target};
  }
  // The caller was judged by its session before the wait: erased since, its id may be a newcomer's, who is
  // not to be put in a DM it never opened.
  if (!HARBEK_TRY(still_holds_id(store, caller, caller_key))) {
    return OpenDecision{Kind::caller_gone};
  }
  auto own_ban = HARBEK_TRY(store.moderation().active_ban(caller, now));
  if (own_ban) {
    return OpenDecision{Kind::caller_banned, std::move(own_ban)};
  }
  auto their_ban = HARBEK_TRY(store.moderation().active_ban(target, now));
  if (their_ban) {
    return OpenDecision{Kind::target_banned};
  }
  // Read in the same transaction as the DM it guards: a block that deleted the DM cannot miss an open.
  if (caller_key && HARBEK_TRY(store.friends().blocked_between(*caller_key, user->ed25519))) {
    return OpenDecision{Kind::blocked};
  }
  auto existing = HARBEK_TRY(store.dm().dm_for_pair(caller, target));
  if (existing) {
    auto members = HARBEK_TRY(store.dm().dm_members(*existing));
    // Stands in when the store finds the DM but returns no member list for it.
    std::vector<std::uint32_t> pair = {caller, target};
    return OpenDecision{Kind::existing, std::nullopt, *existing, members.value_or(std::move(pair))};
  }
  // The caller is counted first, so when both are full the caller hears about their own limit. A
  // user holding 199 DMs passes and ends up with 200; one holding 200 is turned away.
  for (const auto& [user_id, full] : {std::pair{caller, Kind::caller_full}, std::pair{target, Kind::target_full}}) {
    auto held = HARBEK_TRY(store.dm().count_dms_for_user(user_id));
    if (held >= kMaxDmsPerUser) {
      return OpenDecision{full};
    }
  }
  const std::vector<std::uint32_t> members = {caller, target};
  auto created = HARBEK_TRY(store.dm().create_dm(caller, members, now));
  return OpenDecision{Kind::created, std::nullopt, created, members};
}

boost::asio::awaitable<Result<void>> audit(ServerState& state, std::uint32_t actor, std::string action,
                                           std::string detail) {
  auto write = [actor, action = std::move(action), detail = std::move(detail)](Store& store) {
    // The clock is read inside the step, so the row carries the time of the write and not the time
    // the handler began.
    return store.moderation().audit(actor, action, detail, now_ms());
  };
  auto written = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(written, "writing an audit row");
  co_return ok();
}

}  // namespace

boost::asio::awaitable<void> send_dm_state(ServerState& state, std::uint64_t channel,
                                           std::vector<std::uint32_t> members, WrappedKeys keys) {
  // `sessions[i]` holds the sessions of `members[i]`. The two lists are filled side by side and
  // must stay in step, since the key copies below are matched to sessions by position.
  struct Told {
    std::optional<ThreadTag> tag;
    std::vector<std::uint32_t> members;
    std::vector<std::vector<std::shared_ptr<Session>>> sessions;
  };
  // The members still in the DM and their sessions are taken in one store step: one erased before it is
  // told nothing, and a newcomer on its id, who can only register after the erasure's own step, neither.
  auto read = [&state, channel, &members](Store& store) {
    Told out{tag_or_none(store, channel), {}, {}};
    // Unreadable: told as given.
    const auto current = store.dm().dm_members(channel);
    for (const std::uint32_t member : members) {
      // Two different misses meet here. A failed read keeps the member, while a read that succeeds
      // but finds no member list leaves `still` false for everybody, so nobody is told about a DM
      // that is gone.
      const bool still = !current || (*current && std::find((*current)->begin(), (*current)->end(), member) !=
                                                       (*current)->end());
      if (still) {
        out.members.push_back(member);
        out.sessions.push_back(state.sessions().of(member));
      }
    }
    return out;
  };
  // `read` borrows `members` by reference. That holds because the coroutine owns its copy of the
  // list and stays suspended here until the step has run.
  const Told told = co_await state.db().run(std::move(read));
  // Key copies go out ahead of the DM_STATE below, and only to the sessions of the member they
  // were wrapped for. A copy for someone who has left the DM since is dropped.
  for (auto& [member, wrapped] : keys) {
    const auto at = std::find(told.members.begin(), told.members.end(), member);
    if (at == told.members.end()) {
      continue;
    }
    // Encoded once per member and shared by that member's sessions. If encoding fails the key is
    // skipped, but the DM_STATE is still sent.
    const SharedBytes blob =
        encode_shared(core::Frame(core::KeyBlobMsg{core::KeyBlob{channel, 1, std::move(wrapped), {}, {}, {}}}),
                      std::nullopt);
    // The position found in `members` picks the sessions: with members {7, 9}, a key for 9 is
    // found at offset 1 and goes to `sessions[1]`.
    for (const auto& session : told.sessions[static_cast<std::size_t>(at - told.members.begin())]) {
      if (blob) {
        session->send_encoded(blob);
      }
    }
  }
  // The frame lists the members found still present, not those the caller passed in, and one
  // encoding serves all their sessions.
  const SharedBytes bytes = encode_shared(dm_state(channel, told.members, told.tag), std::nullopt);
  if (!bytes) {
    co_return;
  }
  for (const auto& sessions : told.sessions) {
    for (const auto& session : sessions) {
      session->send_encoded(bytes);
    }
  }
}

boost::asio::awaitable<Result<void>> handle_dm_open(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::DmOpen& frame) {
  const auto& user_id = frame.user_id;
  const MonoTime now_mono = session->clock().now();
  struct Caller {
    std::optional<std::uint32_t> user;
    std::optional<Key32> key;
    bool admitted = false;
  };
  // The id, the key and the token are taken in one visit to the session's state, so they belong to
  // the same moment. The token is spent before the target is looked at: an open that is refused
  // further down costs as much as one that succeeds.
  const Caller caller = session->with([&](SessionState& s) {
    return s.user_id ? Caller{s.user_id, s.ed25519_key, s.buckets.dm_open_bucket.try_take(1, now_mono)} : Caller{};
  });
  if (!caller.user) {
    co_return ok();
  }
  if (!caller.admitted) {
    session->reply_error(ErrorCode::rate_limited, "at most " + std::to_string(kDmOpensPerSecond) +
                                                      " DM_OPEN frames a second on one connection");
    co_return ok();
  }
  // Must come before the cast below, which would cut 4294967298 down to 2 and open a DM with user
  // 2.
  if (user_id > std::numeric_limits<std::uint32_t>::max()) {
    not_found(*session, "user", user_id);
    co_return ok();
  }
  const auto target = static_cast<std::uint32_t>(user_id);
  const std::uint32_t me = *caller.user;
  if (target == me) {
    session->reply_error(ErrorCode::invalid, "a DM cannot be opened with yourself");
    co_return ok();
  }
  // One reading of the clock serves the ban checks, the new DM and its key.
  const std::uint64_t now = now_ms();
  // A new DM is known to the relay before its members hear of it: a call placed on it at once is relayed.
  // The new DM's deletes count is read in the step that made it: its end since then is told from them.
  std::uint64_t deletes = 0;
  auto decide = [&media = state.media(), &voice = state.voice(), &deletes, me, key = caller.key, target,
                 now](Store& store) {
    // Read before the transaction, so that it stands for the channel rows as they were before this
    // open wrote anything.
    const std::uint64_t since = store.channel_rows_generation();
    auto decision = store.transaction([&](Store& s) { return decide_open(s, me, key, target, now); });
    // Runs once the transaction has returned but still within the same store step. An open that
    // found an existing DM or was refused made no channel, so there is no change to report.
    if (decision && decision->kind == OpenDecision::Kind::created) {
      media.channel_changed(store, since, decision->channel);
      deletes = voice.deletes(decision->channel);
    }
    return decision;
  };
  auto decision = co_await state.db().run(std::move(decide));
  HARBEK_CO_CHECK(decision, "opening a DM");
  using Kind = OpenDecision::Kind;
  // Only `created` goes on past the switch. A refusal is an answer to the client and returns ok;
  // an error result is left to steps that failed.
  switch (decision->kind) {
    case Kind::no_target:
      not_found(*session, "user", user_id);
      co_return ok();
    case Kind::caller_gone:
      not_found(*session, "user", me);
      co_return ok();
    case Kind::caller_banned:
      // The dereference relies on `decide_open`, which fills `ban` whenever it returns this kind.
      session->reply_error(ErrorCode::forbidden, ban_refusal(*decision->ban));
      co_return ok();
    case Kind::target_banned:
      session->reply_error(ErrorCode::forbidden, "you cannot open a DM with a banned user");
      co_return ok();
    case Kind::blocked:
      refuse_unreachable(*session);
      co_return ok();
    case Kind::existing:
      // Found again: no new key, no audit row.
      co_await send_dm_state(state, decision->channel, decision->members);
      co_return ok();
    case Kind::caller_full:
      session->reply_error(ErrorCode::server_full, "you already hold " + std::to_string(kMaxDmsPerUser) +
                                                       " direct messages, which is the limit");
      co_return ok();
    case Kind::target_full:
      session->reply_error(ErrorCode::server_full, "that user already holds " + std::to_string(kMaxDmsPerUser) +
                                                       " direct messages, which is the limit");
      co_return ok();
    case Kind::created:
      break;
  }
  const std::uint64_t channel = decision->channel;
  auto keys = co_await mint_key_for(state, channel, deletes, decision->members, now);
  HARBEK_CO_CHECK(keys);
  const std::string detail = "channel " + std::to_string(channel) + " with user " + std::to_string(target);
  if (!*keys) {
    // Ended while its key was made: nothing is left to tell its members.
    co_return co_await audit(state, me, "dm_open", detail);
  }
  co_await send_dm_state(state, channel, decision->members, std::move(**keys));
  // The members already have the DM and its key by now: a failed audit write is returned as an
  // error but takes nothing back.
  auto audited = co_await audit(state, me, "dm_open", detail);
  if (!audited) {
    co_return audited;
  }
  log::info(kTarget, "opened a DM", {{"user", me}, {"channel", channel}, {"other", target}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_dm_close(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::DmClose& frame) {
  const auto& channel_id = frame.channel_id;
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // None when the channel is no DM of the caller's.
  auto leave = [&media = state.media(), &voice = state.voice(), channel_id,
                me = *user](Store& store) -> Result<std::optional<std::vector<std::uint32_t>>> {
    const std::uint64_t since = store.channel_rows_generation();
    auto members = HARBEK_TRY(store.dm().dm_members(channel_id));
    // A channel that is no DM and a DM the caller is not in give the same none, and so the same
    // "not found" answer. The caller cannot tell from it whether such a DM exists.
    if (!members || std::find(members->begin(), members->end(), me) == members->end()) {
      return std::nullopt;
    }
    auto left = HARBEK_TRY(store.dm().remove_dm_member(channel_id, me));
    // The last one out deletes the DM: counted in this step, as every delete is.
    if (left.empty()) {
      voice.count_delete(channel_id);
    }
    // Reported whether the DM lost one member or was deleted, since its audience is its member
    // list and has changed either way.
    media.channel_changed(store, since, channel_id);
    return std::optional<std::vector<std::uint32_t>>(std::move(left));
  };
  auto left = co_await state.db().run(std::move(leave));
  HARBEK_CO_CHECK(left, "closing DM " + std::to_string(channel_id));
  if (!*left) {
    not_found(*session, "direct message", channel_id);
    co_return ok();
  }
  // The one who closed no longer speaks there, nor calls anyone over it.
  const std::uint32_t me = *user;
  // Both tests matter: the leaver's calls over other channels go on, and so does a call on this
  // channel that does not involve them. This comes after the store step, so a close that was
  // refused or failed ends no call.
  end_calls_where(
      state, [channel_id, me](const Call& call) { return call.channel == channel_id && call.involves(me); },
      "direct call ended: its direct message was closed");
  take_out_of_voice(state, channel_id, std::span<const std::uint32_t>(&me, 1));
  // Refers into `left`, which lives in the coroutine's frame and so stays valid across the awaits
  // below.
  const std::vector<std::uint32_t>& remaining = **left;
  // Empty means the DM was deleted and there is nobody to tell. The leaver is not in this list, so
  // their own sessions get no DM_STATE from a close.
  if (!remaining.empty()) {
    co_await send_dm_state(state, channel_id, remaining);
  }
  auto audited = co_await audit(state, *user, "dm_close",
                                "channel " + std::to_string(channel_id) + ", " + std::to_string(remaining.size()) +
                                    " members left");
  if (!audited) {
    co_return audited;
  }
  log::info(kTarget, "closed a DM", {{"user", *user}, {"channel", channel_id}, {"left", remaining.size()}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_dm_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::DmList&) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto list = [me = *user](Store& store) -> Result<std::vector<core::DmState>> {
    auto dms = HARBEK_TRY(store.dm().list_dms_for_user(me));
    std::vector<core::DmState> out;
    out.reserve(dms.size());
    for (const DmRow& dm : dms) {
      out.push_back(dm_state(dm.channel_id, dm.members, tag_or_none(store, dm.channel_id)));
    }
    return out;
  };
  auto states = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(states, "listing DMs");
  // The frames were all built in the store step, so a failed listing sends nothing rather than
  // part of the list. A caller without DMs gets no frame at all.
  for (auto& frame : *states) {
    session->reply(std::move(frame));
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
