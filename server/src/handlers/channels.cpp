#include "handlers/channels.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "handlers/audit.h"
#include "handlers/calls.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/closings.h"
#include "handlers/roles.h"
#include "handlers/voice_frames.h"
#include "limits/limits.h"
#include "log.h"
#include "media/streaming.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/media_state.h"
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

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kMaxVoiceLimit = 99;
constexpr std::uint64_t kShortestSlowmode_s = 5;
constexpr std::uint64_t kLongestSlowmode_s = 3600;
constexpr std::uint64_t kCreated = 1;
constexpr std::uint64_t kUpdated = 2;
constexpr std::uint64_t kDeleted = 3;

bool is(const ChannelRecord& row, ChannelKind kind) { return row.kind == static_cast<std::uint64_t>(kind); }
bool is(std::uint64_t kind, ChannelKind wanted) { return kind == static_cast<std::uint64_t>(wanted); }

// What the row says of a channel's members: the users in a voice channel, everybody signed in otherwise.
std::uint64_t member_count(const ServerState& state, const ChannelRecord& row) {
  return is(row, ChannelKind::voice) ? state.voice().user_count(row.id) : state.sessions().authenticated_count();
}

// Only voice channels take a user limit, and only up to 99; true when `limit` was refused.
bool refused_limit(Session& caller, std::uint64_t kind, std::optional<std::uint64_t> limit) {
  if (!limit) {
    return false;
  }
  if (!is(kind, ChannelKind::voice)) {
    caller.reply_error(ErrorCode::invalid, "only voice channels take a user limit");
    return true;
  }
  if (*limit > kMaxVoiceLimit) {
    caller.reply_error(ErrorCode::invalid, "a voice limit is " + std::to_string(kMaxVoiceLimit) + " at most");
    return true;
  }
  return false;
}

// The channel is gone: a new one that takes over its id must not inherit its overrides (the caller has
// reloaded the permission view, `reloaded` says whether that worked). The relay forgot it in the store
// call that deleted it.
void warn_unless_reloaded(std::uint64_t channel, bool reloaded) {
  if (!reloaded) {
    log::warn(kTarget, "the permission view could not be reloaded after a channel was deleted", {{"channel", channel}});
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_chan_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::ChanCreate frame) {
  auto& kind = frame.kind;
  auto& name = frame.name;
  auto& parent = frame.parent;
  auto& position = frame.position;
  auto& wrapped = frame.wrapped;
  auto& limit = frame.limit;
  Session& caller = *session;
  if (is(kind, ChannelKind::category)) {
    if (parent.value_or(0) != 0) {
      caller.reply_error(ErrorCode::invalid, "a category cannot sit inside another group");
      co_return ok();
    }
    if (!wrapped.empty()) {
      caller.reply_error(ErrorCode::invalid, "a category has no channel key");
      co_return ok();
    }
  } else if (!is(kind, ChannelKind::text) && !is(kind, ChannelKind::voice)) {
    caller.reply_error(ErrorCode::invalid, "channel kind must be 0 text, 1 voice or 3 category");
    co_return ok();
  }
  const std::uint64_t parent_id = parent.value_or(0);
  // Read before the parent is looked up, and again in the step that creates the channel under it.
  auto& voice = state.voice();
  const std::uint64_t parent_deletes = voice.deletes(parent_id);
  if (parent_id != 0) {
    auto found = co_await existing_channel(state, caller, parent_id, "parent channel");
    HARBEK_CO_CHECK(found);
    if (!*found) {
      co_return ok();
    }
  }
  const std::uint32_t actor = caller.user_id().value_or(0);
  const std::uint64_t now = now_ms();
  // A limit of 0 means none, on any kind.
  if (refused_limit(caller, kind, limit.value_or(0) != 0 ? limit : std::nullopt)) {
    co_return ok();
  }

  struct Created {
    std::optional<ChannelRecord> row;
    std::optional<ChannelRefusal> refusal;
    bool voice_ids_spent = false;
    bool parent_gone = false;
    // The id's deletes count when the row went in: a delete since then is told from it in the steps that follow.
    std::uint64_t deletes = 0;
  };
  const std::uint64_t max_channels = state.config().max_channels;
  auto create = [&](Store& store) -> Result<Created> {
    // A parent deleted since its look-up: the channel is not left to the category given its id next.
    if (voice.deletes(parent_id) != parent_deletes) {
      return Created{std::nullopt, std::nullopt, false, true};
    }
    const std::uint64_t since = store.channel_rows_generation();
    // The id test and the insert share one store call, so no other creation takes the id between them.
    if (is(kind, ChannelKind::voice)) {
      auto next = HARBEK_TRY(store.channels().next_channel_id());
      if (next > kLastVoiceChannelId) {
        return Created{std::nullopt, std::nullopt, true};
      }
    }
    auto id = store.channels().create_channel_with_limit(kind, name, parent_id, position.value_or(0), actor,
                                                         limit.value_or(0), max_channels, now);
    if (!id) {
      if (auto refusal = refusal_of(id)) {
        return Created{std::nullopt, std::move(refusal), false};
      }
      return tl::unexpected(std::get<Error>(std::move(id.error())).context("creating a channel"));
    }
    // Before anyone hears of the channel: its first voice frame must not find the relay without it.
    state.media().channel_changed(store, since, *id);
    auto row = HARBEK_TRY(store.channels().channel_by_id(*id));
    if (!row) {
      return fail("channel " + std::to_string(*id) + " vanished right after creation");
    }
    return Created{std::move(row), std::nullopt, false, false, state.voice().deletes(*id)};
  };
  auto created = co_await state.db().run(std::move(create));
  HARBEK_CO_CHECK(created);
  if (created->parent_gone) {
    not_found(caller, "parent channel", parent_id);
    co_return ok();
  }
  if (created->voice_ids_spent) {
    caller.reply_error(ErrorCode::invalid, "channel ids have passed " + std::to_string(kLastVoiceChannelId) +
                                               ", the last a voice channel can have");
    co_return ok();
  }
  if (created->refusal) {
    const bool full = created->refusal->kind == ChannelRefusal::Kind::LimitReached;
    caller.reply_error(full ? ErrorCode::server_full : ErrorCode::invalid, created->refusal->text());
    co_return ok();
  }
  const ChannelRecord row = std::move(*created->row);

  const bool reloaded = co_await reload_permissions(state);
  if (!reloaded) {
    log::warn(kTarget, "the permission view could not be reloaded before a new channel's key went out",
              {{"channel", row.id}});
  }
  auto list_users = [](Store& store) { return with_context(store.users().list_users(), "listing users"); };
  auto users = co_await state.db().run(std::move(list_users));
  HARBEK_CO_CHECK(users);
  std::vector<std::uint32_t> members;
  for (const UserRecord& user : *users) {
    if (state.permissions().user_may_view(row.id, user.id)) {
      members.push_back(user.id);
    }
  }
  auto keys = co_await mint_key_for(state, row.id, created->deletes, std::move(members), now);
  HARBEK_CO_CHECK(keys);
  const std::string audit_detail =
      "id " + std::to_string(row.id) + " kind " + std::to_string(row.kind) + " name " + row.name;
  if (!*keys) {
    // Deleted while its key was made, and its delete told everyone: announced now, it would outlive it.
    co_return co_await write_audit(state, actor, "channel_create", audit_detail);
  }
  // Each key first, so a client never lists a channel it holds no key of. A delete since the key was cached
  // was told already: neither its key nor its row goes out after it.
  (void)answer_unless_closed(state, row.id, created->deletes, [&] {
    for (auto& [user, wrapped_key] : **keys) {
      state.sessions().send_to_user(user,
                                    core::KeyBlobMsg{core::KeyBlob{row.id, 1, std::move(wrapped_key), {}, {}, {}}});
    }
  });
  auto announced = co_await state.broadcast_channel(kCreated, row, member_count(state, row), created->deletes);
  HARBEK_CO_CHECK(announced);
  auto audited = co_await write_audit(state, actor, "channel_create", audit_detail);
  if (!audited) {
    co_return audited;
  }
  log::info(kTarget, "created a channel", {{"user", actor}, {"channel", row.id}, {"name", row.name}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_chan_update(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::ChanUpdate frame) {
  auto& channel = frame.channel;
  auto& name = frame.name;
  auto& parent = frame.parent;
  auto& position = frame.position;
  auto& limit = frame.limit;
  Session& caller = *session;
  const std::uint64_t parent_id = parent.value_or(0);
  // Read before the channel and the parent are looked up, and again in the step that writes.
  auto& voice = state.voice();
  const std::uint64_t deletes = voice.deletes(channel);
  const std::uint64_t parent_deletes = voice.deletes(parent_id);
  auto found = co_await existing_channel(state, caller, channel);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return ok();
  }
  if (refused_limit(caller, (*found)->kind, limit)) {
    co_return ok();
  }
  auto non_member = co_await refuse_non_member(state, caller, channel);
  HARBEK_CO_CHECK(non_member);
  if (*non_member) {
    co_return ok();
  }
  // The name is stored as sent; only a blank one is refused.
  if (name && core::limits::trim_unicode_whitespace(*name).empty()) {
    caller.reply_error(ErrorCode::invalid, "channel name must not be empty");
    co_return ok();
  }
  // Parent 0 moves the channel to the top level, which any channel may sit in.
  if (parent_id != 0) {
    auto parent_row = co_await existing_channel(state, caller, parent_id, "parent channel");
    HARBEK_CO_CHECK(parent_row);
    if (!*parent_row) {
      co_return ok();
    }
    if (is(**found, ChannelKind::category)) {
      caller.reply_error(ErrorCode::invalid, "a category cannot sit inside another group");
      co_return ok();
    }
  }

  struct Updated {
    // What a delete since its look-up took: the channel, or the parent it was to move into.
    std::optional<std::string_view> gone;
    bool dm = false;
    std::optional<ChannelRecord> row;
  };
  // A delete counts its closing in its own store step: one that landed since the look-ups took what was
  // judged, and nothing is written under an id the next channel may take.
  auto update = [&](Store& store) -> Result<Updated> {
    if (voice.deletes(channel) != deletes) {
      return Updated{"channel"};
    }
    if (voice.deletes(parent_id) != parent_deletes) {
      return Updated{"parent channel"};
    }
    std::optional<std::string_view> new_name;
    if (name) {
      new_name = *name;
    }
    if (auto written = store.channels().update_channel(channel, new_name, parent, position, limit); !written) {
      return tl::unexpected(to_error(written.error()).context("updating channel " + std::to_string(channel)));
    }
    auto members = HARBEK_TRY(store.dm().dm_members(channel));
    if (members) {
      return Updated{std::nullopt, true, std::nullopt};
    }
    auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
    return Updated{std::nullopt, false, std::move(row)};
  };
  auto updated = co_await state.db().run(std::move(update));
  HARBEK_CO_CHECK(updated);
  if (updated->gone) {
    not_found(caller, *updated->gone, *updated->gone == "channel" ? channel : parent_id);
    co_return ok();
  }
  const std::uint32_t actor = caller.user_id().value_or(0);
  // A DM's members see its row through their DM list, not the channel list.
  if (updated->dm) {
    co_return co_await write_audit(state, actor, "dm_update", "channel " + std::to_string(channel));
  }
  // A direct message its members ended goes without a closing counted in the step.
  if (!updated->row) {
    not_found(caller, "channel", channel);
    co_return ok();
  }
  const ChannelRecord& row = *updated->row;
  auto announced = co_await state.broadcast_channel(kUpdated, row, member_count(state, row));
  HARBEK_CO_CHECK(announced);
  co_return co_await write_audit(state, actor, "channel_update", "channel " + std::to_string(channel));
}

boost::asio::awaitable<Result<void>> handle_slowmode_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SlowmodeSet& frame) {
  const auto& channel = frame.channel;
  const auto& seconds = frame.seconds;
  Session& caller = *session;
  // Read before the channel is looked up, and again in the step that writes.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto found = co_await channel_for_member(state, caller, channel);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return ok();
  }
  if (!is(**found, ChannelKind::text)) {
    caller.reply_error(ErrorCode::invalid, "slowmode is for text channels only");
    co_return ok();
  }
  if (seconds != 0 && (seconds < kShortestSlowmode_s || seconds > kLongestSlowmode_s)) {
    caller.reply_error(ErrorCode::invalid, "slowmode must be 0 or between 5 and 3600 seconds");
    co_return ok();
  }
  // A delete that landed since the look-up counted its closing in its own store step: the slowmode is
  // refused rather than set on the channel given the id next.
  auto set = [&voice = state.voice(), deletes, channel,
              seconds](Store& store) -> Result<std::optional<ChannelRecord>> {
    if (voice.deletes(channel) != deletes) {
      return std::nullopt;
    }
    HARBEK_TRY(store.channels().set_channel_slowmode(channel, seconds));
    return store.channels().channel_by_id(channel);
  };
  auto row = co_await state.db().run(std::move(set));
  HARBEK_CO_CHECK(row, "setting slowmode of channel " + std::to_string(channel));
  if (!*row) {
    not_found(caller, "channel", channel);
    co_return ok();
  }
  auto announced = co_await state.broadcast_channel(kUpdated, **row, state.sessions().authenticated_count());
  HARBEK_CO_CHECK(announced);
  co_return co_await write_audit(state, caller.user_id().value_or(0), "channel_slowmode",
                           "channel " + std::to_string(channel) + " seconds " + std::to_string(seconds));
}

boost::asio::awaitable<Result<void>> handle_chan_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ChanDelete& frame) {
  const auto& channel = frame.channel;
  Session& caller = *session;
  // Read before the channel is looked up, and again in each step that deletes: a delete of it in the wait
  // (and a channel or DM given the id since) is not this one's to remove.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto found = co_await channel_for_member(state, caller, channel);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return ok();
  }
  const ChannelRecord deleted = std::move(**found);
  const std::optional<std::uint32_t> user = caller.user_id();
  const std::uint32_t actor = user.value_or(0);

  // Nobody speaks on, or calls over, a direct message that is gone. Both end in the store's step that deletes
  // it: an invite, decided in a step of its own there, lands wholly before it (and is ended) or after it
  // (and is refused).
  enum class Step : std::uint8_t { gone, not_dm, dm_deleted };
  auto delete_if_dm = [&state, channel, deletes, user](Store& store) -> Result<Step> {
    if (state.voice().deletes(channel) != deletes) {
      return Step::gone;
    }
    const std::uint64_t since = store.channel_rows_generation();
    auto members = HARBEK_TRY(store.dm().dm_members(channel));
    if (!members) {
      return Step::not_dm;
    }
    // One who left the DM since the look-up deletes it no more than an outsider would.
    if (user && std::find(members->begin(), members->end(), *user) == members->end()) {
      return Step::gone;
    }
    HARBEK_TRY(store.dm().delete_dm(channel));
    state.media().channel_changed(store, since, channel);
    end_calls_where(
        state, [channel](const Call& call) { return call.channel == channel; },
        "direct call ended: its direct message was deleted");
    close_voice(state, channel);
    return Step::dm_deleted;
  };
  auto dm_step = co_await state.db().run(std::move(delete_if_dm));
  HARBEK_CO_CHECK(dm_step, "deleting channel " + std::to_string(channel));
  if (*dm_step == Step::gone) {
    not_found(caller, "channel", channel);
    co_return ok();
  }
  if (*dm_step == Step::dm_deleted) {
    const bool reloaded = co_await reload_permissions(state);
    warn_unless_reloaded(channel, reloaded);
    auto audited = co_await write_audit(state, actor, "dm_delete", "channel " + std::to_string(channel));
    if (!audited) {
      co_return audited;
    }
    log::info(kTarget, "deleted a direct message channel", {{"user", actor}, {"channel", channel}});
    co_return ok();
  }

  // The children move in the transaction that deletes their category: none is ever left under a parent
  // that is gone, where a later category given the same id would adopt it.
  const bool category = is(deleted, ChannelKind::category);
  auto remove = [channel, category](Store& store) -> Result<std::vector<ChannelRecord>> {
    std::vector<std::uint64_t> children;
    if (category) {
      auto all = HARBEK_TRY(store.channels().list_channels());
      for (const ChannelRecord& row : all) {
        if (row.parent == channel && row.id != channel) {
          children.push_back(row.id);
        }
      }
    }
    HARBEK_TRY(store.channels().delete_channel(channel));
    std::vector<ChannelRecord> moved;
    for (std::uint64_t child : children) {
      if (auto r = store.channels().update_channel(child, std::nullopt, 0, std::nullopt, std::nullopt); !r) {
        return tl::unexpected(to_error(r.error()));
      }
      auto row = HARBEK_TRY(store.channels().channel_by_id(child));
      if (row) {
        moved.push_back(std::move(*row));
      }
    }
    return moved;
  };
  // The moved children keep their kind and epoch: the relay has only the deleted channel to forget. Its
  // voice empties in the same step, before a channel made next can take the id, and so does what is kept
  // under the id: the next holder starts as one that never had it. The voice closes first: a whisper set
  // before the closing counted goes with the relay's forgetting, and one after it is refused.
  using Moved = std::optional<std::vector<ChannelRecord>>;
  auto remove_for_relay = [&state, channel, deletes,
                           remove = std::move(remove)](Store& store) mutable -> Result<Moved> {
    if (state.voice().deletes(channel) != deletes) {
      return std::nullopt;
    }
    streaming::end_all_shares(state, channel);
    const std::uint64_t since = store.channel_rows_generation();
    auto moved = HARBEK_TRY(store.transaction(remove));
    close_voice(state, channel);
    state.media().channel_changed(store, since, channel);
    state.abuse().forget_channel(channel);
    return Moved(std::move(moved));
  };
  auto moved_or_gone = co_await state.db().run(std::move(remove_for_relay));
  HARBEK_CO_CHECK(moved_or_gone, "deleting channel " + std::to_string(channel));
  if (!*moved_or_gone) {
    not_found(caller, "channel", channel);
    co_return ok();
  }
  const std::vector<ChannelRecord>& moved = **moved_or_gone;
  const bool reloaded = co_await reload_permissions(state);
  warn_unless_reloaded(channel, reloaded);
  for (const ChannelRecord& child : moved) {
    auto announced = co_await state.broadcast_channel(kUpdated, child, member_count(state, child));
    HARBEK_CO_CHECK(announced);
  }
  state.sessions().broadcast(core::ChanEvent{kDeleted, std::nullopt, channel}, std::nullopt);
  auto audited =
      co_await write_audit(state, actor, "channel_delete", "channel " + std::to_string(channel) + " name " + deleted.name);
  if (!audited) {
    co_return audited;
  }
  log::info(kTarget, "deleted a channel", {{"user", actor}, {"channel", channel}});
  co_return ok();
}

}  // namespace harbek::server::handlers
