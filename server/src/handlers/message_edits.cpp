#include "handlers/message_edits.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "attachments/blob_store.h"
#include "handlers/checks.h"
#include "handlers/closings.h"
#include "handlers/messages.h"
#include "log.h"
#include "runtime/blocking_pool.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";

void message_not_found(Session& session) {
  // Message ids are 16 bytes; the number slot of the refusal carries 0.
  not_found(session, "message", 0);
}

// Who hears of a change to a message, taken in the store step that makes it: a DM's members' sessions as
// taken with its members (see `ChannelFacts::dm_sessions`), else the channel's viewers then, so the ciphertext
// and ids of a private channel never reach a user kept out of it, and a viewer who loses the channel after
// the change still hears of it, as of one made before.
SessionList audience_of(ServerState& state, const ChannelFacts& facts) {
  return facts.dm_members ? facts.dm_sessions : channel_viewers(state, facts.row->kind, facts.row->id);
}

// Sent unless the channel was deleted since `deletes` was read. False then.
bool announce_change(ServerState& state, const ChannelFacts& facts, std::uint64_t deletes, const SessionList& audience,
                     const core::Frame& frame) {
  return answer_unless_closed(state, facts.row->id, deletes, [&] { fan_out(audience, frame); });
}

// The change is made, but its channel was deleted before anyone heard of it: the caller is answered as if
// the delete had come first, since nothing of it reaches anyone under the id.
void announce_or_refuse(ServerState& state, Session& caller, const ChannelFacts& facts, std::uint64_t deletes,
                        const SessionList& audience, const core::Frame& frame) {
  if (!announce_change(state, facts, deletes, audience, frame)) {
    not_found(caller, "channel", facts.row->id);
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_msg_edit(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::MsgEdit& edit) {
  Session& caller = *session;
  // Read before the channel is looked up: a delete since ends the announcement where it would go out.
  const std::uint64_t deletes = state.voice().deletes(edit.channel);
  auto facts = co_await member_channel_facts(state, caller, edit.channel);
  HARBEK_CO_CHECK(facts);
  if (!*facts) {
    co_return ok();
  }
  const ChannelFacts& channel = **facts;
  // An author who can no longer view the channel may not rewrite what its viewers read.
  if (writes_blind(state, caller, channel)) {
    refuse_perm(caller, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  if (!may(state, caller, edit.channel, Permission::SEND_MESSAGES)) {
    refuse_perm(caller, Permission::SEND_MESSAGES);
    co_return ok();
  }
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  struct Edit {
    EditOutcome outcome = EditOutcome::NotFound;
    SessionList audience;
  };
  auto write = [&state, &edit, &channel, user = *user](Store& store) -> Result<Edit> {
    const EditOutcome outcome =
        HARBEK_TRY(store.messages().edit_message(edit.channel, edit.msg_id, user, edit.ct, edit.sig, edit.edited_at));
    return Edit{outcome, outcome == EditOutcome::Edited ? audience_of(state, channel) : SessionList{}};
  };
  auto done = co_await state.db().run(std::move(write));
  if (!done) {
    co_return tl::unexpected(std::move(done.error()).context("editing a message in channel " +
                                                             std::to_string(edit.channel)));
  }
  switch (done->outcome) {
    case EditOutcome::NotSender:
      caller.reply_error(ErrorCode::forbidden, "only the author can edit a message");
      co_return ok();
    case EditOutcome::NotFound:
      message_not_found(caller);
      co_return ok();
    case EditOutcome::Edited:
      break;
  }
  announce_or_refuse(state, caller, channel, deletes, done->audience,
                     core::MsgEdited{edit.channel, edit.msg_id, *user, edit.ct, edit.sig, edit.edited_at});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_msg_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::MsgDelete& request) {
  Session& caller = *session;
  // Read before the channel is looked up: a delete since ends the announcement where it would go out.
  const std::uint64_t deletes = state.voice().deletes(request.channel);
  auto row = co_await channel_for_member(state, caller, request.channel);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return ok();
  }
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  auto read_members = [&state, record = **row](Store& store) -> Result<ChannelFacts> {
    ChannelFacts facts{record, HARBEK_TRY(store.dm().dm_members(record.id)), {}};
    if (facts.dm_members) {
      facts.dm_sessions = member_sessions(state, *facts.dm_members);
    }
    return facts;
  };
  auto members = co_await state.db().run(std::move(read_members));
  if (!members) {
    co_return tl::unexpected(std::move(members.error()).context("reading the members of channel " +
                                                                std::to_string(request.channel)));
  }
  // Nobody moderates a direct conversation: only its author removes a message there.
  const bool may_moderate = !members->dm_members && may(state, caller, request.channel, Permission::MANAGE_MESSAGES);
  const std::uint64_t deleted_at = now_ms();
  struct Erased {
    DeleteOutcome outcome;
    SessionList audience;
  };
  auto erase = [&state, &request, &members, user = *user, may_moderate, deleted_at](Store& store) -> Result<Erased> {
    auto outcome =
        HARBEK_TRY(store.messages().delete_message(request.channel, request.msg_id, user, may_moderate, deleted_at));
    return Erased{std::move(outcome), audience_of(state, *members)};
  };
  auto erased = co_await state.db().run(std::move(erase));
  if (!erased) {
    co_return tl::unexpected(std::move(erased.error()).context("deleting a message in channel " +
                                                                std::to_string(request.channel)));
  }
  DeleteOutcome& outcome = erased->outcome;
  bool unpinned = false;
  if (std::holds_alternative<DeleteOutcome::NotFound>(outcome.value)) {
    message_not_found(caller);
    co_return ok();
  }
  if (std::holds_alternative<DeleteOutcome::NotAllowed>(outcome.value)) {
    caller.reply_error(ErrorCode::forbidden, "only the author or a moderator can delete a message");
    co_return ok();
  }
  if (auto* deleted = std::get_if<DeleteOutcome::Deleted>(&outcome.value)) {
    unpinned = deleted->unpinned;
    if (!deleted->attachments.empty()) {
      // A file that will not go is left behind: the message is gone whatever becomes of its blobs.
      auto remove_files = [dir = state.config().data_path(), ids = std::move(deleted->attachments)] {
        for (const auto& id : ids) {
          attachments::remove(dir, id);
        }
        return ids.size();
      };
      co_await state.blocking_pool().run(std::move(remove_files));
    }
  }
  // A repeated delete is announced again: a client that missed the first learns of it now.
  const SessionList& audience = erased->audience;
  announce_or_refuse(state, caller, *members, deletes, audience,
                     core::MsgDeleted{request.channel, request.msg_id, *user, deleted_at});
  if (!unpinned) {
    co_return ok();
  }
  auto read_pins = [channel = request.channel](Store& store) { return store.messages().pinned_messages(channel); };
  auto pins = co_await state.db().run(std::move(read_pins));
  if (!pins) {
    co_return tl::unexpected(std::move(pins.error()).context("reading the pins of channel " +
                                                             std::to_string(request.channel)));
  }
  (void)announce_change(state, *members, deletes, audience, core::Pins{request.channel, std::move(*pins)});
  log::debug(kTarget, "a pinned message was deleted", {{"channel", request.channel}, {"user", *user}});
  co_return ok();
}

}  // namespace harbek::server::handlers
