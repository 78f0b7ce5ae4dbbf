#include "handlers/messages.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "crypto.h"
#include "handlers/checks.h"
#include "handlers/closings.h"
#include "handlers/dm_forward.h"
#include "limits/limits.h"
#include "log.h"
#include "session/address.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/attachments.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/relay.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
// Reactions are messages of this kind: posted under "add reactions" and never held back by slow mode.
constexpr std::uint64_t kReactionKind = 3;

bool is_kind(const ChannelRecord& row, ChannelKind kind) { return row.kind == static_cast<std::uint64_t>(kind); }

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// What one session brings to an audience decision, read in one hold of its lock.
struct Listener {
  Phase phase = Phase::New;
  std::optional<std::uint32_t> user;
  std::uint16_t voice_channel = 0;
};

Listener listener_of(Session& session) {
  return session.with([](const SessionState& s) { return Listener{s.phase, s.user_id, s.voice_channel}; });
}

bool hears(const Listener& l, std::uint64_t kind, std::uint64_t channel) {
  if (l.phase != Phase::Authenticated) {
    return false;
  }
  return kind == static_cast<std::uint64_t>(ChannelKind::text) ||
         (l.voice_channel != 0 && static_cast<std::uint64_t>(l.voice_channel) == channel);
}

bool views(const PermissionView& view, std::uint64_t channel, std::uint32_t user) {
  return (view.member_mask(channel, user) & Permission::VIEW_CHANNELS) != 0;
}

void sort_by_id(SessionList& list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
}

// One permission view for a whole fan-out; none (after one warning) when it could not be loaded, and then
// nobody is judged a viewer.
std::shared_ptr<const PermissionView> view_for_fan_out(ServerState& state, std::uint64_t channel) {
  auto view = state.permissions().view();
  if (view->failure()) {
    log::warn(kTarget, "permission lookup failed; refusing",
              {{"channel", channel}, {"error", view->failure()->message()}});
    return nullptr;
  }
  return view;
}

// `channel_members`, judged against `view` as well when one is given.
SessionList collect_members(ServerState& state, std::uint64_t kind, std::uint64_t channel,
                            const PermissionView* view) {
  SessionList out;
  const auto list = state.sessions().list();
  out.reserve(list->size());
  for (const auto& session : *list) {
    const Listener l = listener_of(*session);
    if (!hears(l, kind, channel)) {
      continue;
    }
    if (view != nullptr && (!l.user || !views(*view, channel, *l.user))) {
      continue;
    }
    out.push_back(session);
  }
  sort_by_id(out);
  return out;
}

// The sessions of `list` for which `target_may_view` holds.
SessionList only_viewers(ServerState& state, const SessionList& list, std::uint64_t channel) {
  SessionList out;
  const auto view = view_for_fan_out(state, channel);
  if (!view) {
    return out;
  }
  for (const auto& session : list) {
    const Listener l = listener_of(*session);
    if (l.phase == Phase::Authenticated && l.user && views(*view, channel, *l.user)) {
      out.push_back(session);
    }
  }
  return out;
}

// The facts of a channel that exists, its DM members with it; none once a missing one was answered.
boost::asio::awaitable<Result<std::optional<ChannelFacts>>> existing_channel_facts(ServerState& state,
                                                                                   Session& session,
                                                                                   std::uint64_t channel) {
  auto read = [&state, channel](Store& store) -> Result<ChannelFacts> {
    auto facts = HARBEK_TRY(read_channel_facts(store, channel));
    if (facts.dm_members) {
      facts.dm_sessions = member_sessions(state, *facts.dm_members);
    }
    return facts;
  };
  auto facts = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(facts, "reading channel " + std::to_string(channel));
  if (!facts->row) {
    not_found(session, "channel", channel);
    co_return std::nullopt;
  }
  co_return std::move(*facts);
}

// True after answering a DM without the session's user with what a missing channel gets, so an outsider
// learns nothing of the DM.
bool refuse_outsider(Session& session, const ChannelFacts& facts, std::uint64_t channel) {
  if (!outsider(facts, session.user_id())) {
    return false;
  }
  not_found(session, "channel", channel);
  return true;
}

constexpr std::string_view kCategoryRefusal = "a category holds channels, not messages";

bool refuse_category(Session& session, const ChannelRecord& row) {
  if (!is_kind(row, ChannelKind::category)) {
    return false;
  }
  session.reply_error(ErrorCode::invalid, std::string(kCategoryRefusal));
  return true;
}

// `may`, answered with the standard refusal.
bool permitted(ServerState& state, Session& session, std::uint64_t channel, std::uint64_t bits) {
  if (may(state, session, channel, bits)) {
    return true;
  }
  refuse_perm(session, bits);
  return false;
}

struct MsgSender {
  std::optional<std::uint32_t> user;
  std::uint64_t timeout_until = 0;
};

// Slow mode holds back ordinary messages in text channels from members who do not moderate them.
bool slow_mode_applies(ServerState& state, Session& session, const ChannelRecord& row, std::uint64_t kind) {
  if (row.slowmode_s == 0 || kind == kReactionKind || !is_kind(row, ChannelKind::text)) {
    return false;
  }
  return !may(state, session, row.id, Permission::MANAGE_MESSAGES) &&
         !may(state, session, row.id, Permission::MANAGE_CHANNELS);
}

bool attachment_ready_here(const std::optional<AttachmentRow>& row, std::uint64_t channel, std::uint32_t user) {
  return row && row->channel_id == channel && row->uploader_id == user &&
         row->state == static_cast<std::uint8_t>(AttachmentState::Ready);
}

// An answer to MSG_SEND that ends it: nothing is stored.
struct Refusal {
  ErrorCode code = ErrorCode::invalid;
  std::string text;
};
// The sender's session has no user: nothing is answered.
struct Unanswered {};
struct Accepted {
  std::uint32_t user = 0;
  std::uint64_t sent_at = 0;
  // Slow mode held for this send: its mark is to be written.
  bool slow = false;
};
// The channel already holds the message's id: nothing is stored or delivered here, as with a refusal, but
// the relay copy still takes its own path, whose outbox keeps one row per id, so a client repeating a send
// still learns that its copy is queued.
struct IdTaken {
  Accepted sender;
};
using Verdict = std::variant<Refusal, Unanswered, Accepted, IdTaken>;

struct SendOutcome {
  Verdict verdict;
  ChannelFacts channel;
  AppendOutcome stored;
  // Who the message goes to, taken in the step that stores it.
  SessionList audience;
  // The channel's deletes in the step that judged and stored the message.
  std::uint64_t deletes = 0;
};

Refusal attachment_refusal(std::span<const std::uint8_t> id) {
  return {ErrorCode::bad_frame, "attachment " + hex(id) + " is not ready for a message in this channel"};
}

Refusal permission_refusal(std::uint64_t bits) {
  return {ErrorCode::forbidden, "you may not " + std::string(permission_name(bits)) + " in this channel"};
}

// Every check of MSG_SEND, in the order the refusals come in; in memory only.
Verdict judge_send(ServerState& state, Session& session, const ChannelFacts& facts,
                   const std::vector<std::optional<AttachmentRow>>& attachments, const core::MsgSend& f,
                   std::uint64_t now) {
  const Refusal no_channel{ErrorCode::not_found, "no channel with id " + std::to_string(f.channel)};
  if (!facts.row) {
    return no_channel;
  }
  const ChannelRecord& row = *facts.row;
  if (is_kind(row, ChannelKind::voice)) {
    return Refusal{ErrorCode::forbidden, "a voice channel holds no messages: text belongs in a text channel"};
  }
  if (is_kind(row, ChannelKind::category)) {
    return Refusal{ErrorCode::invalid, std::string(kCategoryRefusal)};
  }
  const MsgSender sender = session.with([](const SessionState& s) { return MsgSender{s.user_id, s.timeout_until}; });
  // A DM without the sender answers as a channel that does not exist.
  if (outsider(facts, sender.user)) {
    return no_channel;
  }
  // Viewing first: a viewer without the right to post is still told so by the send check.
  if (writes_blind(state, session, facts)) {
    return permission_refusal(Permission::VIEW_CHANNELS);
  }
  const std::uint64_t needed = f.kind == kReactionKind ? Permission::ADD_REACTIONS : Permission::SEND_MESSAGES;
  if (!may(state, session, f.channel, needed)) {
    return permission_refusal(needed);
  }
  if (!sender.user) {
    return Unanswered{};
  }
  const std::uint32_t user = *sender.user;
  // The store step of a timeout notes it before the sessions are told: a send judged after that step is
  // refused by it.
  const std::uint64_t timed_out_until = std::max(sender.timeout_until, state.abuse().timeout_until(user, now));
  if (timed_out_until > now) {
    return Refusal{ErrorCode::forbidden, timed_out_text(timed_out_until, now)};
  }
  const bool slow = slow_mode_applies(state, session, row, f.kind);
  if (slow) {
    if (const std::uint64_t wait = state.abuse().slowmode_wait(f.channel, user, row.slowmode_s, now); wait > 0) {
      return Refusal{ErrorCode::rate_limited, "slowmode: wait " + std::to_string(wait) + " s before the next message"};
    }
  }
  const std::uint64_t most = state.config().attachments.max_per_message;
  if (f.attach_ids.size() > most) {
    return Refusal{ErrorCode::bad_frame, "at most " + std::to_string(most) + " attachments on one message"};
  }
  for (std::size_t i = 0; i < f.attach_ids.size(); ++i) {
    if (!attachment_ready_here(attachments[i], f.channel, user)) {
      return attachment_refusal(f.attach_ids[i]);
    }
  }
  return Accepted{user, clamp_sent_at(f.sent_at, now), slow};
}

// TYPING's checks and its fan-out, all in memory.
void tell_typing(ServerState& state, Session& session, const ChannelFacts& c) {
  const std::uint64_t channel = c.row->id;
  if (refuse_category(session, *c.row)) {
    return;
  }
  if (writes_blind(state, session, c)) {
    refuse_perm(session, Permission::VIEW_CHANNELS);
    return;
  }
  // The permission before the membership: the order the two refusals have always come in.
  if (!permitted(state, session, channel, Permission::SEND_MESSAGES) || refuse_outsider(session, c, channel)) {
    return;
  }
  const std::optional<std::uint32_t> user = session.user_id();
  if (!user) {
    return;
  }
  // Outside DMs typing goes server-wide, voice channels included, but only to those who may view the
  // channel: who is writing where is itself something a private channel keeps.
  SessionList audience =
      c.dm_members ? c.dm_sessions : channel_viewers(state, static_cast<std::uint64_t>(ChannelKind::text), channel);
  std::erase_if(audience, [&](const auto& s) { return s->user_id() == user; });
  fan_out(audience, core::Typing{channel, *user});
}

std::string relayed_copy_refusal(RelayedCopyFault fault) {
  switch (fault) {
    case RelayedCopyFault::attachments:
      return "a relayed copy carries at most " + std::to_string(kMaxRelayedAttachments) + " attachment ids";
    case RelayedCopyFault::thread:
      return "the relayed copy's thread is not that of its two members";
    case RelayedCopyFault::ciphertext_length:
      return "a relayed copy's ciphertext is " + std::to_string(kMinRelayedCiphertext) + " to " +
             std::to_string(kMaxRelayedCiphertext) + " bytes";
    case RelayedCopyFault::signature:
      return "the relayed copy's signature does not verify";
  }
  return "the relayed copy is refused";
}

// The copy for the other member's server, when the frame carries one; a DM without such a member drops it.
// A copy the other server would refuse on sight is answered here instead of queued: queued, it would hold
// back every later copy of the conversation.
boost::asio::awaitable<void> forward_relay_copy(ServerState& state, Session& session, core::MsgSend& f,
                                                std::uint32_t user, std::uint64_t sent_at) {
  if (!f.route || !f.relay_ct || !f.relay_sig) {
    co_return;
  }
  const auto target = co_await dm_forward_target(state, f.channel, user);
  if (!target) {
    co_return;
  }
  if (const auto fault = relayed_copy_fault(
          {target->thread, target->from, target->to, f.msg_id, *f.relay_ct, *f.relay_sig, f.attach_ids.size()})) {
    session.reply_error(ErrorCode::invalid, relayed_copy_refusal(*fault));
    co_return;
  }
  RelayCopy copy{std::move(*f.route), f.msg_id,  sent_at, f.kind, f.reply_to, std::move(*f.relay_ct),
                 *f.relay_sig,        f.attach_ids};
  co_await enqueue_dm_forward(state, user, network_key(session.peer().ip), *target, std::move(copy));
}

core::MsgFields message_of(const core::MsgSend& f, std::uint32_t sender, std::uint64_t sent_at) {
  core::MsgFields m;
  m.channel = f.channel;
  m.msg_id = f.msg_id;
  m.sender = sender;
  m.ct = f.ct;
  m.sig = f.sig;
  m.sent_at = sent_at;
  m.kind = f.kind;
  m.reply_to = f.reply_to;
  m.attach_ids = f.attach_ids;
  return m;
}

}  // namespace

std::uint64_t clamp_sent_at(std::uint64_t sent_at, std::uint64_t now_ms) {
  return std::clamp(sent_at, store_sql::saturating_sub(now_ms, kSentAtSkewMs),
                    store_sql::saturating_add(now_ms, kSentAtSkewMs));
}

Result<ChannelFacts> read_channel_facts(Store& store, std::uint64_t channel) {
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  ChannelFacts facts{std::move(row), std::nullopt};
  if (!facts.row) {
    return facts;
  }
  auto members = HARBEK_TRY(store.dm().dm_members(channel));
  facts.dm_members = std::move(members);
  return facts;
}

bool outsider(const ChannelFacts& facts, std::optional<std::uint32_t> user) {
  return facts.dm_members && user &&
         std::find(facts.dm_members->begin(), facts.dm_members->end(), *user) == facts.dm_members->end();
}

boost::asio::awaitable<Result<std::optional<ChannelFacts>>> member_channel_facts(ServerState& state, Session& session,
                                                                                 std::uint64_t channel) {
  auto facts = co_await existing_channel_facts(state, session, channel);
  if (facts && *facts && refuse_outsider(session, **facts, channel)) {
    co_return std::nullopt;
  }
  co_return facts;
}

bool writes_blind(ServerState& state, Session& session, const ChannelFacts& facts) {
  return facts.row && !facts.dm_members && !may(state, session, facts.row->id, Permission::VIEW_CHANNELS);
}

SessionList channel_members(ServerState& state, std::uint64_t kind, std::uint64_t channel) {
  return collect_members(state, kind, channel, nullptr);
}

SessionList channel_viewers(ServerState& state, std::uint64_t kind, std::uint64_t channel) {
  const auto view = view_for_fan_out(state, channel);
  if (!view) {
    return {};
  }
  return collect_members(state, kind, channel, view.get());
}

SessionList member_sessions(ServerState& state, std::span<const std::uint32_t> members) {
  SessionList out;
  const auto list = state.sessions().list();
  for (const auto& session : *list) {
    const std::optional<std::uint32_t> user = session->user_id();
    if (user && std::find(members.begin(), members.end(), *user) != members.end()) {
      out.push_back(session);
    }
  }
  sort_by_id(out);
  return out;
}

void fan_out(const SessionList& sessions, const core::Frame& frame) {
  const SharedBytes bytes = encode_shared(frame, std::nullopt);
  if (!bytes) {
    return;
  }
  for (const auto& session : sessions) {
    session->send_encoded(bytes);
  }
}

boost::asio::awaitable<Result<SessionList>> dm_sessions(ServerState& state, std::uint64_t channel) {
  auto read = [channel](Store& store) { return store.dm().dm_members(channel); };
  auto members = co_await state.db().run(std::move(read));
  if (!members) {
    co_return tl::unexpected(std::move(members.error()).context("reading the members of channel " +
                                                                std::to_string(channel)));
  }
  if (!*members) {
    co_return SessionList{};
  }
  co_return member_sessions(state, **members);
}

boost::asio::awaitable<Result<void>> handle_msg_send(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::MsgSend f) {
  // One store trip reads the channel, its DM members and the named attachments, judges the message (the
  // checks are all in memory) and stores it. On the store's one thread the judgement and the append cannot
  // be overtaken: two sends of one sender cannot both pass slow mode, nor two messages take one attachment.
  const std::uint64_t now = now_ms();
  auto judge_and_store = [&state, &session, &f, now](Store& store) -> Result<SendOutcome> {
    const std::uint64_t deletes = state.voice().deletes(f.channel);
    auto facts = HARBEK_TRY(read_channel_facts(store, f.channel));
    std::vector<std::optional<AttachmentRow>> attachments;
    for (const auto& id : f.attach_ids) {
      auto row = HARBEK_TRY(store.attachments().attachment_row(id));
      attachments.push_back(std::move(row));
    }
    SendOutcome out{judge_send(state, *session, facts, attachments, f, now), std::move(facts), {}, {}, deletes};
    const auto* accepted = std::get_if<Accepted>(&out.verdict);
    if (accepted == nullptr) {
      return out;
    }
    // The sender was judged by its session: erased since, its id may be a newcomer's, who is not to be
    // the author of what the old holder sent.
    const auto key = session->with([](const SessionState& s) { return s.ed25519_key; });
    if (!HARBEK_TRY(still_holds_id(store, accepted->user, key))) {
      out.verdict = Refusal{ErrorCode::not_found, "no user with id " + std::to_string(accepted->user)};
      return out;
    }
    auto stored = store.messages().append_message_with(f.channel, f.msg_id, accepted->user, f.ct, f.sig,
                                                       accepted->sent_at, f.kind, f.reply_to, f.attach_ids);
    if (!stored) {
      if (const auto* not_ready = std::get_if<AttachmentNotReady>(&stored.error())) {
        out.verdict = attachment_refusal(not_ready->attachment);
        return out;
      }
      if (std::holds_alternative<MessageIdTaken>(stored.error())) {
        out.verdict = IdTaken{*accepted};
        return out;
      }
      return tl::unexpected(std::move(std::get<Error>(stored.error())));
    }
    out.stored = *stored;
    if (accepted->slow) {
      state.abuse().note_slowmode_send(f.channel, accepted->user, now);
    }
    // A DM reaches its members' sessions; any other channel only sessions that may view it. Taken here: a
    // member erased after this step was still in the DM when the message landed, and a newcomer on its id
    // can only register after the erasure's own step.
    out.audience = out.channel.dm_members ? member_sessions(state, *out.channel.dm_members)
                                          : channel_viewers(state, out.channel.row->kind, f.channel);
    state.abuse().note_send_untold(accepted->user);
    return out;
  };
  auto outcome = co_await state.db().run(std::move(judge_and_store));
  if (!outcome) {
    co_return tl::unexpected(std::move(outcome.error()).context("storing a message in channel " +
                                                                std::to_string(f.channel)));
  }
  if (const auto* refusal = std::get_if<Refusal>(&outcome->verdict)) {
    session->reply_error(refusal->code, refusal->text);
    co_return ok();
  }
  if (const auto* taken = std::get_if<IdTaken>(&outcome->verdict)) {
    session->reply_error(ErrorCode::invalid,
                         "a message with id " + hex(f.msg_id) + " already exists in this channel");
    co_await forward_relay_copy(state, *session, f, taken->sender.user, taken->sender.sent_at);
    co_return ok();
  }
  const auto* accepted = std::get_if<Accepted>(&outcome->verdict);
  if (accepted == nullptr) {
    co_return ok();
  }
  const std::uint32_t user = accepted->user;
  const std::uint64_t sent_at = accepted->sent_at;
  const AppendOutcome& stored = outcome->stored;

  // A delete since the store step took the message with the channel: nothing goes out under the id the next
  // channel may take.
  const SessionList& audience = outcome->audience;
  const bool open = answer_unless_closed(state, f.channel, outcome->deletes,
                                         [&] { fan_out(audience, core::Msg{message_of(f, user, sent_at)}); });
  state.abuse().note_send_told(user);
  if (!open) {
    not_found(*session, "channel", f.channel);
    co_return ok();
  }

  if (stored.trimmed_pin) {
    auto pins = co_await pins_frame(state, f.channel);
    HARBEK_CO_CHECK(pins);
    (void)answer_unless_closed(state, f.channel, outcome->deletes,
                               [&] { fan_out(only_viewers(state, audience, f.channel), std::move(*pins)); });
  }

  co_await forward_relay_copy(state, *session, f, user, sent_at);
  log::trace(kTarget, "relayed a message",
             {{"user", user}, {"channel", f.channel}, {"stored", stored.idx.value_or(0)}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_history(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::HistoryReq& frame) {
  const auto& channel = frame.channel;
  const auto& before = frame.before;
  const auto& limit = frame.limit;
  // Read before the channel is looked up: a delete since ends the answer where it would go out.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto facts = co_await existing_channel_facts(state, *session, channel);
  if (!facts || !*facts) {
    co_return facts.map([](const auto&) {});
  }
  const ChannelFacts& c = **facts;
  if (refuse_category(*session, *c.row) || refuse_outsider(*session, c, channel) ||
      !permitted(state, *session, channel, Permission::VIEW_CHANNELS)) {
    co_return ok();
  }
  core::History answer;
  answer.channel = channel;
  // Voice channels keep no history, whatever was stored in them before.
  if (!is_kind(*c.row, ChannelKind::voice)) {
    constexpr std::uint64_t kFullPage = core::limits::message::max_page;
    const std::uint64_t page_size = limit == 0 || limit >= kFullPage ? kFullPage : limit;
    auto read_page = [channel, before, page_size](Store& store) {
      return store.messages().history_page(channel, before, page_size);
    };
    auto page = co_await state.db().run(std::move(read_page));
    HARBEK_CO_CHECK(page, "reading history of channel " + std::to_string(channel));
    answer.messages = std::move(page->messages);
    answer.more = page->more;
    answer.first_idx = page->first_idx;
  }
  // The view judged before the wait is judged again where the page goes out.
  const bool open = answer_unless_closed(state, channel, deletes, [&] {
    if (permitted(state, *session, channel, Permission::VIEW_CHANNELS)) {
      session->reply(answer);
    }
  });
  if (!open) {
    not_found(*session, "channel", channel);
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_typing(ServerState& state, const std::shared_ptr<Session>& session,
                                                   const core::Typing& frame) {
  const auto& channel = frame.channel;
  // Read before the channel is looked up: a delete since ends the notice where it would go out.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto facts = co_await existing_channel_facts(state, *session, channel);
  if (!facts || !*facts) {
    co_return facts.map([](const auto&) {});
  }
  const bool open = answer_unless_closed(state, channel, deletes, [&] { tell_typing(state, *session, **facts); });
  if (!open) {
    not_found(*session, "channel", channel);
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_pin_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::PinSet& frame) {
  const auto& channel = frame.channel;
  const auto& msg_id = frame.msg_id;
  const auto& on = frame.on;
  // Read before the channel is looked up: a delete since ends the fan-out where it would go out.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto facts = co_await member_channel_facts(state, *session, channel);
  if (!facts || !*facts) {
    co_return facts.map([](const auto&) {});
  }
  const ChannelFacts& c = **facts;
  if (!permitted(state, *session, channel, Permission::VIEW_CHANNELS)) {
    co_return ok();
  }
  // Any member of a DM may pin in it.
  if (!c.dm_members && !permitted(state, *session, channel, Permission::MANAGE_MESSAGES)) {
    co_return ok();
  }
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  struct Changed {
    PinOutcome outcome = PinOutcome::NotFound;
    std::vector<core::MsgFields> pins;
  };
  // The pin stays once made, even when the audit row or the read after it fails.
  auto change = [channel, msg_id, on, by = *user](Store& store) -> Result<Changed> {
    const std::uint64_t now = now_ms();
    auto outcome = HARBEK_TRY(store.messages().set_pin(channel, msg_id, by, on, now));
    Changed out{outcome, {}};
    if (outcome != PinOutcome::Pinned && outcome != PinOutcome::Unpinned) {
      return out;
    }
    const std::string detail = "channel " + std::to_string(channel) + " message " + core::crypto::to_hex(msg_id);
    HARBEK_TRY(
        store.moderation().audit(by, outcome == PinOutcome::Pinned ? "message_pin" : "message_unpin", detail, now));
    auto pins = store.messages().pinned_messages(channel);
    if (!pins) {
      return tl::unexpected(std::move(pins.error()));
    }
    out.pins = std::move(*pins);
    return out;
  };
  auto changed = co_await state.db().run(std::move(change));
  if (!changed) {
    co_return tl::unexpected(
        std::move(changed.error()).context("changing a pin in channel " + std::to_string(channel)));
  }
  switch (changed->outcome) {
    case PinOutcome::NotFound:
      // The id is 16 bytes: the number shown is always 0.
      not_found(*session, "message", 0);
      co_return ok();
    case PinOutcome::LimitReached:
      session->reply_error(ErrorCode::invalid,
                           "a channel can hold at most " + std::to_string(kMaxPinsPerChannel) + " pins");
      co_return ok();
    case PinOutcome::Pinned:
    case PinOutcome::Unpinned:
      break;
  }
  (void)answer_unless_closed(state, channel, deletes, [&] {
    const SessionList recipients = c.dm_members ? c.dm_sessions : channel_members(state, c.row->kind, channel);
    fan_out(only_viewers(state, recipients, channel), core::Pins{channel, std::move(changed->pins)});
  });
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_pins_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::PinsReq& frame) {
  const auto& channel = frame.channel;
  auto facts = co_await member_channel_facts(state, *session, channel);
  if (!facts || !*facts) {
    co_return facts.map([](const auto&) {});
  }
  if (!permitted(state, *session, channel, Permission::VIEW_CHANNELS)) {
    co_return ok();
  }
  auto pins = co_await pins_frame(state, channel);
  HARBEK_CO_CHECK(pins);
  session->reply(std::move(*pins));
  co_return ok();
}

boost::asio::awaitable<Result<core::Pins>> pins_frame(ServerState& state, std::uint64_t channel) {
  auto read = [channel](Store& store) { return store.messages().pinned_messages(channel); };
  auto pins = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(pins, "reading the pins of channel " + std::to_string(channel));
  co_return core::Pins{channel, std::move(*pins)};
}

}  // namespace harbek::server::handlers
