#include "handlers/calls.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "handlers/checks.h"
#include "handlers/identity.h"
#include "handlers/voice_frames.h"
#include "log.h"
#include "media/tickets.h"
#include "session/session.h"
#include "state/blocks.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kDeclined = 3;
constexpr std::uint64_t kCallEnded = 4;
constexpr std::uint64_t kCalleeBusy = 5;
constexpr std::uint64_t kCalleeUnreachable = 6;
constexpr std::uint64_t kDirectMode = 1;
constexpr std::size_t kSignalMaxBytes = 16384;

constexpr auto kAccepted = static_cast<std::uint64_t>(CallStage::accepted);

// A call as texts and logs name it: its first four bytes in hex.
std::string short_call_id(const CallId& id) {
  return core::crypto::to_hex(std::span<const std::uint8_t>(id.data(), 4));
}

// One encoding to every session of each user, in the order given.
void send_to_users(ServerState& state, const core::Frame& frame, std::initializer_list<std::uint32_t> users) {
  const SharedBytes bytes = encode_shared(frame, std::nullopt);
  if (!bytes) {
    return;
  }
  for (std::uint32_t user : users) {
    for (const auto& session : state.sessions().of(user)) {
      session->send_encoded(bytes);
    }
  }
}

// Whether an end also takes both parties out of voice in the call's direct message.
enum class PartiesVoice : std::uint8_t { stays, taken_out };

// Ends the calls `take` removes from the table, telling every session of both parties in the same hold, and
// logs each as `why`. Taken out of voice in that hold too, the parties never lose the voice of a call placed
// again on the same direct message.
template <class Take>
std::vector<Call> end_calls(ServerState& state, Take take, std::string_view why,
                            PartiesVoice voice = PartiesVoice::stays) {
  const std::vector<Call> ended = state.voice().settle_calls([&](CallTable::Held& calls) {
    std::vector<Call> taken = take(calls);
    for (const Call& call : taken) {
      send_to_users(state, call_state_of(call, kCallEnded), {call.from, call.to});
      if (voice == PartiesVoice::taken_out) {
        const std::uint32_t parties[] = {call.from, call.to};
        take_out_of_voice(state, call.channel, parties);
      }
    }
    return taken;
  });
  for (const Call& call : ended) {
    log::info(kTarget, why, {{"caller", call.from}, {"callee", call.to}});
  }
  return ended;
}

// Who is calling, and what the session carries that a call needs.
struct CallCaller {
  std::uint32_t user = 0;
  std::optional<Key32> key;
  std::string host;
};

std::optional<CallCaller> call_caller(Session& session) {
  return session.with([](const SessionState& s) -> std::optional<CallCaller> {
    if (!s.user_id) {
      return std::nullopt;
    }
    return CallCaller{*s.user_id, s.ed25519_key, s.host};
  });
}

// What the store says of an invite, read in one trip before anything is decided in memory.
struct InviteFacts {
  enum class Kind : std::uint8_t { unknown_callee, blocked, no_channel, not_dm, not_members, callable };
  Kind kind = Kind::unknown_callee;
  std::uint32_t callee = 0;
  bool silent = false;
};

Result<InviteFacts> read_invite_facts(Store& store, const Key32& me, std::uint32_t my_user, const Key32& callee_key,
                                      std::uint64_t channel) {
  using Kind = InviteFacts::Kind;
  auto callee = HARBEK_TRY(store.users().user_by_ed25519(callee_key));
  if (!callee) {
    return InviteFacts{};
  }
  if (HARBEK_TRY(store.friends().blocked_between(me, callee_key))) {
    return InviteFacts{Kind::blocked};
  }
  auto row = HARBEK_TRY(store.friends().friend_row(me, callee_key));
  if (!row || row->state != FriendRow::kAccepted) {
    return InviteFacts{};
  }
  auto found = HARBEK_TRY(store.channels().channel_by_id(channel));
  if (!found) {
    return InviteFacts{Kind::no_channel};
  }
  if (found->kind != static_cast<std::uint64_t>(ChannelKind::dm)) {
    return InviteFacts{Kind::not_dm};
  }
  auto members = HARBEK_TRY(store.dm().dm_members(channel));
  const auto holds = [&members](std::uint32_t user) {
    return members && std::find(members->begin(), members->end(), user) != members->end();
  };
  if (!holds(my_user) || !holds(callee->id)) {
    return InviteFacts{Kind::not_members};
  }
  auto profile = HARBEK_TRY(store.profiles().profile(callee->id));
  return InviteFacts{Kind::callable, callee->id, profile && profile->status_id == "dnd"};
}

// A ringing call under a fresh random id, placed now.
Call new_call(std::uint32_t from, const Key32& from_fp, std::uint32_t to, const Key32& to_fp, std::uint64_t channel,
              std::uint64_t mode, bool silent) {
  Call call;
  call.id = core::crypto::random_16();
  call.from = from;
  call.from_fp = from_fp;
  call.to = to;
  call.to_fp = to_fp;
  call.channel = channel;
  call.state = CallStage::ringing;
  call.since = now_ms();
  call.mode = mode;
  call.silent = silent;
  return call;
}

// What became of an invite the store found callable.
struct Placement {
  enum class Kind : std::uint8_t { caller_gone, caller_busy, callee_busy, callee_away, rang };
  Kind kind = Kind::rang;
  // The caller's own call, when it had one.
  std::optional<Call> mine;
};

// In one hold of the call table: the call stored and its ring queued to both parties, unless either party
// already has a call, the callee has no session or the caller's session was taken out of the table (kicked,
// banned, erased) while the invite waited: its departure may have run already, and a newcomer on the id must
// not inherit the call. Of two invites that share a party, one is stored; an end or a departure that follows
// the ring is heard after it.
Placement place_call(ServerState& state, const Session& caller, const Call& call) {
  using Kind = Placement::Kind;
  return state.voice().settle_calls([&](CallTable::Held& calls) {
    if (caller.retired()) {
      return Placement{Kind::caller_gone};
    }
    if (auto mine = calls.for_user(call.from)) {
      return Placement{Kind::caller_busy, std::move(mine)};
    }
    if (calls.for_user(call.to)) {
      return Placement{Kind::callee_busy};
    }
    if (state.sessions().of(call.to).empty()) {
      return Placement{Kind::callee_away};
    }
    const bool stored = calls.insert(call);
    assert(stored);
    (void)stored;
    send_to_users(state, call_state_of(call, static_cast<std::uint64_t>(CallStage::ringing)), {call.from, call.to});
    return Placement{Kind::rang};
  });
}

bool media_server_configured(const ServerState& state) { return tickets::is_configured(state.config().livekit); }

// A ticket for `user` in the call's room, reached through the Host its session connected to.
Result<core::CallTicket> call_ticket(const ServerState& state, const Call& call, std::uint32_t user,
                                     std::string_view host) {
  const LiveKitSection& section = state.config().livekit;
  std::string url = tickets::signalling_url(section, host, state.config().control_port);
  std::string room = tickets::room_name(state.identity().server_id_hex(), call.channel);
  return tickets::mint_ticket(section, std::move(url), std::move(room), user);
}

}  // namespace

core::CallState call_state_of(const Call& call, std::uint64_t state) {
  core::CallState frame;
  frame.call_id = call.id;
  frame.state = state;
  frame.from = call.from;
  frame.from_fp = call.from_fp;
  frame.to = call.to;
  frame.to_fp = call.to_fp;
  frame.channel = call.channel;
  frame.silent = call.silent;
  frame.since = call.since;
  frame.answered_elsewhere = false;
  frame.mode = call.mode;
  return frame;
}

void call_ring_expired(ServerState& state, std::uint64_t now_ms) {
  end_calls(
      state, [now_ms](CallTable::Held& calls) { return calls.expire_ringing(now_ms); }, "direct call ended unanswered");
}

void call_departed(ServerState& state, std::uint32_t user) {
  const std::vector<Call> ended = state.voice().settle_calls([&](CallTable::Held& calls) {
    // Looked at in the hold that ends the calls: a session that a step already told of a call is seen
    // here, and then the call goes on.
    if (!state.sessions().of(user).empty()) {
      return std::vector<Call>{};
    }
    std::vector<Call> taken = calls.take_for_user(user);
    for (const Call& call : taken) {
      send_to_users(state, call_state_of(call, kCallEnded), {call.from == user ? call.to : call.from});
    }
    return taken;
  });
  for (const Call& call : ended) {
    log::info(kTarget, "direct call ended with a disconnect",
              {{"user", user}, {"caller", call.from}, {"callee", call.to}});
  }
}

std::vector<Call> end_calls_where(ServerState& state, const std::function<bool(const Call&)>& ends,
                                  std::string_view why) {
  return end_calls(state, [&ends](CallTable::Held& calls) { return calls.take_if(ends); }, why);
}

core::CallState refused_call_frame(std::uint32_t from, const Key32& from_fp, std::uint32_t to, const Key32& to_fp,
                                   std::uint64_t channel, std::uint64_t state, std::uint64_t mode) {
  return call_state_of(new_call(from, from_fp, to, to_fp, channel, mode, false), state);
}

core::CallState accepted_call_frame(const ServerState& state, const Call& call, std::uint32_t user,
                                    std::string_view host) {
  core::CallState frame = call_state_of(call, kAccepted);
  if (!media_server_configured(state)) {
    return frame;
  }
  auto ticket = call_ticket(state, call, user, host);
  if (!ticket) {
    log::error(kTarget, "could not mint a livekit ticket: " + ticket.error().message(),
               {{"call", short_call_id(call.id)}, {"channel", call.channel}, {"user", user}});
    return frame;
  }
  frame.ticket = std::move(*ticket);
  return frame;
}

namespace {

// CALL_STATE 2 with its own ticket to each session of the caller and to the answering one, whose Host was
// `host`; the callee's other sessions hear that it was answered elsewhere.
void tell_accepted(const ServerState& state, const Call& call, Session& answering, std::string_view host) {
  for (const auto& caller_session : state.sessions().of(call.from)) {
    const std::string caller_host = caller_session->with([](const SessionState& s) { return s.host; });
    caller_session->send(accepted_call_frame(state, call, call.from, caller_host));
  }
  answering.reply(accepted_call_frame(state, call, call.to, host));
  core::CallState others = call_state_of(call, kAccepted);
  others.answered_elsewhere = true;
  const SharedBytes others_bytes = encode_shared(others, std::nullopt);
  for (const auto& callee_session : state.sessions().of(call.to)) {
    if (callee_session.get() != &answering && others_bytes) {
      callee_session->send_encoded(others_bytes);
    }
  }
}

}  // namespace

void tell_call_on_arrival(ServerState& state, Session& session, std::uint32_t user) {
  const std::string host = session.with([](const SessionState& s) { return s.host; });
  state.voice().settle_calls([&](const CallTable::Held& calls) {
    const auto call = calls.for_user(user);
    if (!call) {
      return;
    }
    if (call->state == CallStage::ringing) {
      session.reply(call_state_of(*call, static_cast<std::uint64_t>(CallStage::ringing)));
    } else if (call->from == user) {
      session.reply(accepted_call_frame(state, *call, user, host));
    } else {
      // The callee's answer came from another device.
      core::CallState frame = call_state_of(*call, kAccepted);
      frame.answered_elsewhere = true;
      session.reply(frame);
    }
  });
}

bool answer_after_lost_accept(ServerState& state, Session& session, const CallId& id) {
  return state.voice().settle_calls([&](const CallTable::Held& calls) {
    const auto call = calls.find(id);
    if (!call || call->state != CallStage::accepted) {
      return false;
    }
    core::CallState frame = call_state_of(*call, kAccepted);
    frame.answered_elsewhere = true;
    session.reply(frame);
    return true;
  });
}

boost::asio::awaitable<Result<void>> handle_call_invite(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::CallInvite& frame) {
  const MonoTime now_mono = session->clock().now();
  struct Admitted {
    std::optional<CallCaller> caller;
    bool admitted = false;
  };
  const Admitted who = session->with([&](SessionState& s) {
    if (!s.user_id || !s.ed25519_key) {
      return Admitted{};
    }
    return Admitted{CallCaller{*s.user_id, s.ed25519_key, s.host}, s.buckets.call_invite_bucket.try_take(1, now_mono)};
  });
  if (!who.caller) {
    co_return ok();
  }
  if (!who.admitted) {
    session->reply_error(ErrorCode::rate_limited, "too many calls: wait a moment before ringing again");
    co_return ok();
  }
  const std::uint32_t me = who.caller->user;
  const Key32 my_key = *who.caller->key;
  const Key32 callee_key = frame.fingerprint;
  const std::uint64_t channel = frame.channel;
  if (callee_key == my_key) {
    session->reply_error(ErrorCode::invalid, "you cannot call yourself");
    co_return ok();
  }
  // Decided in one step on the store's thread, from reading the facts to storing the call: a block, a
  // DM_CLOSE or a deletion of the DM commits there too, wholly before this (and the invite is refused) or
  // after it (and ends the call it finds).
  struct Decided {
    InviteFacts facts;
    Placement placement;
  };
  auto decide = [&state, &caller = *session, my_key, me, callee_key, channel,
                 mode = frame.mode](Store& store) -> Result<Decided> {
    auto facts = HARBEK_TRY(read_invite_facts(store, my_key, me, callee_key, channel));
    if (facts.kind != InviteFacts::Kind::callable) {
      return Decided{facts, {}};
    }
    return Decided{
        facts, place_call(state, caller, new_call(me, my_key, facts.callee, callee_key, channel, mode, facts.silent))};
  };
  auto decided = co_await state.db().run(std::move(decide));
  HARBEK_CO_CHECK(decided, "reading what a call needs");
  using Kind = InviteFacts::Kind;
  switch (decided->facts.kind) {
    case Kind::unknown_callee:
      unknown_fingerprint(*session);
      co_return ok();
    case Kind::blocked:
      refuse_unreachable(*session);
      co_return ok();
    case Kind::no_channel:
    case Kind::not_members:
      not_found(*session, "channel", channel);
      co_return ok();
    case Kind::not_dm:
      session->reply_error(ErrorCode::invalid, "a direct call needs the DM channel between the two people");
      co_return ok();
    case Kind::callable:
      break;
  }
  const std::uint32_t callee = decided->facts.callee;
  const auto refuse = [&](std::uint64_t why) {
    session->reply(refused_call_frame(me, my_key, callee, callee_key, channel, why, frame.mode));
  };
  switch (decided->placement.kind) {
    case Placement::Kind::caller_gone:
      co_return ok();
    case Placement::Kind::caller_busy:
      session->reply_error(ErrorCode::invalid,
                           "you are already in a call (" + short_call_id(decided->placement.mine->id) + ")");
      co_return ok();
    case Placement::Kind::callee_busy:
      refuse(kCalleeBusy);
      co_return ok();
    case Placement::Kind::callee_away:
      refuse(kCalleeUnreachable);
      co_return ok();
    case Placement::Kind::rang:
      break;
  }
  log::info(kTarget, "direct call ringing", {{"caller", me}, {"callee", callee}, {"channel", channel}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_call_answer(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::CallAnswer& frame) {
  const auto caller = call_caller(*session);
  if (!caller) {
    co_return ok();
  }
  const std::uint32_t me = caller->user;
  const auto elsewhere = [&session](const Call& call) {
    core::CallState told = call_state_of(call, static_cast<std::uint64_t>(call.state));
    told.answered_elsewhere = true;
    session->reply(told);
  };
  // Every answer that tells a state is queued in the hold that read or made it, so an end or a departure
  // on another thread is heard after it, never before.
  enum class Look : std::uint8_t { gone, not_callee, answered_elsewhere, ringing };
  const Look look = state.voice().settle_calls([&](const CallTable::Held& calls) {
    const auto found = calls.find(frame.call_id);
    if (!found) {
      return Look::gone;
    }
    if (found->to != me) {
      return Look::not_callee;
    }
    if (found->state != CallStage::ringing) {
      elsewhere(*found);
      return Look::answered_elsewhere;
    }
    return Look::ringing;
  });
  switch (look) {
    case Look::gone:
      session->reply_error(ErrorCode::not_found, "that call is no longer ringing");
      co_return ok();
    case Look::not_callee:
      session->reply_error(ErrorCode::forbidden, "only the person being called can answer");
      co_return ok();
    case Look::answered_elsewhere:
      co_return ok();
    case Look::ringing:
      break;
  }
  if (!frame.accept) {
    const Decline decline = state.voice().settle_calls([&](CallTable::Held& calls) {
      Decline found = calls.decline(frame.call_id);
      if (found.outcome == DeclineOutcome::declined) {
        send_to_users(state, call_state_of(found.call, kDeclined), {found.call.from, found.call.to});
      } else if (found.outcome == DeclineOutcome::already_accepted) {
        // Another device of the callee accepted between the look and the decline.
        elsewhere(found.call);
      }
      return found;
    });
    if (decline.outcome == DeclineOutcome::declined) {
      log::info(kTarget, "direct call declined", {{"caller", decline.call.from}, {"callee", decline.call.to}});
    } else if (decline.outcome == DeclineOutcome::gone) {
      session->reply_error(ErrorCode::not_found, "that call is no longer ringing");
    }
    co_return ok();
  }
  const std::uint64_t answered_at = now_ms();
  const auto accepted = state.voice().settle_calls([&](CallTable::Held& calls) {
    auto call = calls.accept(frame.call_id, answered_at);
    if (call) {
      tell_accepted(state, *call, *session, caller->host);
    }
    return call;
  });
  if (!accepted) {
    if (!answer_after_lost_accept(state, *session, frame.call_id)) {
      session->reply_error(ErrorCode::not_found, "that call ended before it was answered");
    }
    co_return ok();
  }
  if (accepted->mode != kDirectMode && !media_server_configured(state)) {
    log::error(kTarget, "livekit is not configured: the accepted call has no voice path",
               {{"call", short_call_id(accepted->id)}, {"channel", accepted->channel}});
  }
  log::info(kTarget, "direct call accepted", {{"caller", accepted->from}, {"callee", accepted->to}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_call_end(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::CallEnd& frame) {
  const std::optional<std::uint32_t> me = session->user_id();
  if (!me) {
    co_return ok();
  }
  // Whoever removes the call tells the parties, in the same hold; a ring expiry or a disconnect that came
  // first finds it gone. Found by its id: an end costs the same however many calls the server holds.
  auto take = [&](CallTable::Held& calls) {
    std::optional<Call> found = calls.find(frame.call_id);
    if (!found || !found->involves(*me)) {
      return std::vector<Call>{};
    }
    calls.remove(frame.call_id);
    return std::vector<Call>{std::move(*found)};
  };
  // An ended call is no path for media: neither party speaks in its direct message any more.
  end_calls(state, take, "direct call ended", PartiesVoice::taken_out);
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_call_signal(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::CallSignal frame) {
  const std::optional<std::uint32_t> me = session->user_id();
  if (!me) {
    co_return ok();
  }
  const auto call = state.voice().call(frame.call_id);
  const std::optional<std::uint32_t> other =
      !call || !call->involves(*me) ? std::nullopt : std::optional(call->from == *me ? call->to : call->from);
  // A call accepted before one party blocked the other carries nothing more between them.
  if (!other || call->state != CallStage::accepted || call->mode != kDirectMode || frame.to != *other ||
      state.voice().blocks().between(call->from_fp, call->to_fp)) {
    session->reply_error(ErrorCode::not_found, "that call is not taking signals");
    co_return ok();
  }
  if (frame.data.size() > kSignalMaxBytes) {
    session->reply_error(ErrorCode::invalid, "a call signal is " + std::to_string(kSignalMaxBytes) + " bytes at most");
    co_return ok();
  }
  const MonoTime now_mono = session->clock().now();
  if (!session->with([&](SessionState& s) { return s.buckets.call_signal_bucket.try_take(1, now_mono); })) {
    session->reply_error(ErrorCode::rate_limited, "too many call signals: wait a moment");
    co_return ok();
  }
  frame.from = *me;
  send_to_users(state, frame, {*other});
  co_return ok();
}

}  // namespace harbek::server::handlers
