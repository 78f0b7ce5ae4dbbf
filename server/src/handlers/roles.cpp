/*
 * Carries out the requests that create, change, delete and order roles, give a member roles and
 * colour a tier, with the settling steps they share. A handler refuses what the caller may not do,
 * writes to the store, then brings memory and clients in line with the tables. Where masks can
 * change, a snapshot is taken before the write, and after the permission view is reloaded the
 * settle functions publish member roles and reconcile against it. Other requests can run during a
 * co_await, so some writes judge ranks again inside their own transaction. A refusal is answered
 * on the session and returned as success; a returned error means a step failed.
 */
#include "handlers/roles.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "handlers/checks.h"
#include "handlers/profiles.h"
#include "handlers/voice_frames.h"
#include "ids.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

namespace role = core::limits::role;
using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
// The rank at which create_role_below leaves a new role where the store put it. As the largest
// value, it also lies above every other position in a `position >= rank` test.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// USER_EVENT's op for a member whose roles or tier changed.
constexpr std::uint64_t kRolesChangedOp = 6;

constexpr std::string_view kCannotGrant = "you cannot grant a permission you do not hold";
constexpr std::string_view kNotBelow = "that member is not below your own highest role";
constexpr std::string_view kDeleteBelow = "a role can only be deleted below your own highest role";

void refuse(Session& session, ErrorCode code, std::string_view text) { session.reply_error(code, std::string(text)); }

// Gives the audit detail its list form: 4 and 7 become "[4, 7]", and an empty list becomes "[]".
std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  return out + "]";
}

boost::asio::awaitable<Result<std::vector<RoleRecord>>> read_roles(ServerState& state) {
  auto read = [](Store& store) { return store.roles().list_roles(); };
  co_return co_await state.db().run(std::move(read));
}

// Takes the colours from the permission state in memory, not from the store, so a changed colour
// has to be set there before this is called.
void broadcast_role_colours(ServerState& state) {
  core::RoleColours frame;
  for (const RoleColourRow& row : state.permissions().role_colours()) {
    frame.colours.emplace_back(row.tier, row.colour);
  }
  state.sessions().broadcast(frame, std::nullopt);
}

// What the store answers when asked to create a role.
struct Created {
  // None when the server already holds as many roles as it may.
  std::optional<std::uint64_t> id;
};

// The new role goes directly below the caller's highest one: every role at or above `rank` first, then
// the new one, then the rest, each part in stored order. A rank at the top leaves it at the top.
Result<Created> create_role_below(Store& store, const std::string& name, std::uint64_t colour, bool hoist,
                                  bool mentionable, std::uint64_t perms, std::uint64_t rank) {
  // Read before the insert, so the new id is not in it and enters the order below exactly once.
  auto before = HARBEK_TRY(store.roles().list_roles());
  // At the limit nothing is written, and the missing id lets the handler answer with a refusal
  // instead of an error.
  if (before.size() >= role::max_server_roles) {
    return Created{};
  }
  auto id = store.roles().create_role(name, colour, hoist, mentionable, perms);
  if (!id) {
    return tl::unexpected(to_error(id.error()));
  }
  if (rank == kTop) {
    return Created{*id};
  }
  // With stored positions 7, 5, 3 and rank 5, the roles at 7 and 5 come first, then the new one,
  // then the role at 3.
  std::vector<std::uint64_t> order;
  order.reserve(before.size() + 1);
  for (const RoleRecord& r : before) {
    if (r.position >= rank) {
      order.push_back(r.id);
    }
  }
  order.push_back(*id);
  for (const RoleRecord& r : before) {
    if (r.position < rank) {
      order.push_back(r.id);
    }
  }
  HARBEK_TRY(store.roles().reorder_roles(order));
  return Created{*id};
}

}  // namespace

// Replaces the permission view with one read from the tables now. Checks made with `may` or
// `may_grant` after a role write need this to have finished first. False means the view could not
// be read.
boost::asio::awaitable<bool> reload_permissions(ServerState& state) {
  PermissionView view = co_await state.permissions().load();
  // Asked here because the view is moved away in the next step.
  const bool loaded = !view.failure();
  // Installed even when it failed, as every permission is then refused; what sessions are told follows it.
  co_await install_permission_view(state, std::move(view));
  // Under a failed view every permission is refused, so who may still see a voice channel is not
  // judged by it.
  if (!loaded) {
    co_return false;
  }
  (void)co_await leave_unseen_voice(state);
  co_return true;
}

// Turns a failed reload into an error, so that a handler stops before it tells or audits anything
// more. The write that came before it stays in the store.
boost::asio::awaitable<Result<void>> reload_after_write(ServerState& state) {
  const bool loaded = co_await reload_permissions(state);
  if (!loaded) {
    co_return fail("the permissions could not be read after a change");
  }
  co_return Result<void>{};
}

// The common end of a role update or delete. `before` has to be a snapshot taken ahead of the
// write, or the comparison would find no difference. `changed` lists the users whose roles or tier
// are told anew; it may be empty, and the masks are still reconciled. The first user that fails
// ends the loop, and neither later users nor the masks are dealt with.
boost::asio::awaitable<Result<void>> settle_role_change(ServerState& state, std::vector<std::uint32_t> changed,
                                                        MaskSnapshot before) {
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return reloaded;
  }
  for (std::uint32_t user : changed) {
    if (auto published = co_await publish_member_roles(state, user); !published) {
      co_return published;
    }
  }
  auto reconciled = co_await reconcile_masks(state, std::move(before), now_ms());
  HARBEK_CO_CHECK(reconciled);
  co_return Result<void>{};
}

// Brings the permission store's own error type into the common one, with `doing` as its context.
Result<void> checked_write(tl::expected<void, PermissionError> written, std::string_view doing) {
  if (!written) {
    return tl::unexpected(to_error(written.error()).context(std::string(doing)));
  }
  return {};
}

// Has three outcomes: an error, which the caller passes on; an empty optional, for which "not
// found" has already been answered and the caller just returns; or the record.
boost::asio::awaitable<Result<std::optional<UserRecord>>> user_or_refuse(ServerState& state, Session& session,
                                                                         std::uint64_t user) {
  std::optional<UserRecord> record;
  // A number that cannot be a stored user id is answered like an unknown user, without a trip to
  // the store.
  if (const std::optional<std::uint32_t> id = core::stored_user_id(user)) {
    auto read = [id = *id](Store& store) { return store.users().user_by_id(id); };
    auto found = co_await state.db().run(std::move(read));
    HARBEK_CO_CHECK(found);
    record = std::move(*found);
  }
  if (!record) {
    not_found(session, "user", user);
  }
  co_return record;
}

// Works like user_or_refuse: on an empty optional the answer has been sent, while an error is
// passed on with nothing answered.
boost::asio::awaitable<Result<std::optional<RoleRecord>>> role_or_refuse(ServerState& state, Session& session,
                                                                         std::uint64_t role) {
  auto read = [role](Store& store) {
    return with_context(store.roles().role_by_id(role), "reading role " + std::to_string(role));
  };
  auto found = co_await state.db().run(std::move(read));
  if (found && !*found) {
    not_found(session, "role", role);
  }
  co_return found;
}

// The channels whose masks can depend on roles, and so the ones a snapshot has to cover.
Result<std::vector<std::uint64_t>> role_scoped_channels(Store& store) {
  auto channels = HARBEK_TRY(store.channels().list_channels(), "listing the channels a role change reaches");
  std::vector<std::uint64_t> out;
  out.reserve(channels.size());
  for (const ChannelRecord& row : channels) {
    // A DM's members are its membership, not a permission.
    if (row.kind != static_cast<std::uint64_t>(ChannelKind::dm)) {
      out.push_back(row.id);
    }
  }
  return out;
}

// Must be awaited before the role write it belongs to. Its result goes to settle_role_change or
// settle_role_change_of, which compares it with the masks after the reload.
boost::asio::awaitable<Result<MaskSnapshot>> role_scoped_snapshot(ServerState& state) {
  auto list = [](Store& store) { return role_scoped_channels(store); };
  auto channels = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(channels);
  co_return co_await mask_snapshot(state, std::move(*channels));
}

// Ends the user's share in each voice channel where one of their sessions sits without SPEAK. It
// asks the permission view in memory, so it belongs after the reload that follows a write.
void end_shares_without_speak(ServerState& state, std::uint32_t user, const EndShare& end_share) {
  for (const auto& session : state.sessions().of(user)) {
    const SessionSnapshot seen = session->snapshot();
    // A voice channel of 0 means the session is in none.
    if (seen.phase == Phase::Authenticated && seen.voice_channel != 0 &&
        !may(state, *session, seen.voice_channel, Permission::SPEAK)) {
      end_share(state, seen.voice_channel, user);
    }
  }
}

boost::asio::awaitable<Result<void>> append_audit(ServerState& state, std::uint32_t actor, std::string_view action,
                                                  std::optional<std::string> detail) {
  // The closure outlives this expression, so it owns its strings instead of keeping the view. The
  // time is taken here, when the entry is asked for, not when the store gets to write it.
  auto write = [actor, action = std::string(action), detail = std::move(detail), at = now_ms()](Store& store) {
    return store.moderation().audit(actor, action, detail, at);
  };
  auto written = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(written, "recording " + std::string(action));
  co_return Result<void>{};
}

// 0 stands for a session with no user id, so that the audit and the log still get a number.
std::uint32_t actor_of(Session& session) { return session.user_id().value_or(0); }

namespace {

// After a role's mask or overrides changed: its holders may have lost speak where they share, and
// with @everyone anyone may have.
void end_shares_after_role_change(ServerState& state, std::uint64_t role, const std::vector<std::uint32_t>& holders,
                                  const EndShare& end_share) {
  // Any other role reaches its holders only, so their sessions are enough. The list for such a
  // role is the one the handler read from the store.
  if (role != kEveryoneRoleId) {
    for (std::uint32_t user : holders) {
      end_shares_without_speak(state, user, end_share);
    }
    return;
  }
  // Each occupied room is collected once, as the enforcing call covers a whole room: sessions in
  // channels 4, 0, 4 and 9 give the rooms 4 and 9.
  std::vector<std::uint64_t> rooms;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    const std::uint64_t room = session->with([](SessionState& s) { return std::uint64_t{s.voice_channel}; });
    if (room != 0 && std::find(rooms.begin(), rooms.end(), room) == rooms.end()) {
      rooms.push_back(room);
    }
  }
  for (std::uint64_t room : rooms) {
    enforce_share_permission(state, room, end_share);
  }
}

}  // namespace

namespace {

// What one store step read for telling. `names` stays empty unless the names were asked for and
// the user row was found.
struct ToldRoles {
  core::MemberRoles roles;
  std::optional<UserRecord> names;
};

// The user's tier refreshed and its roles read in one step, and told with no wait after it. With `judged`, only
// while the holder judged before the waits holds the id: false when it went on, and nothing was told. With
// `names`, the user's names written by the same change are read and told from that step too, so that an end
// landing after it cannot leave one told and the other not.
boost::asio::awaitable<Result<bool>> tell_member_roles(ServerState& state, std::uint32_t user,
                                                       std::optional<std::array<std::uint8_t, 32>> judged,
                                                       RoleNews news = RoleNews::roles) {
  // The tier moves only between member and admin here, and no mask depends on that: the permission view
  // needs no reload for it.
  auto read = [user, judged, news](Store& store) -> Result<std::optional<ToldRoles>> {
    // Sits in the same step as the reads below, so the tier and roles found belong to the holder
    // that was judged. Without `judged` the check is skipped.
    if (judged && !HARBEK_TRY(still_holds_id(store, user, judged))) {
      return std::nullopt;
    }
    ToldRoles out;
    out.roles.user = user;
    // Has to come before the telling, since a change of roles can move the tier, and the refreshed
    // value is what the sessions and clients are given.
    out.roles.tier =
        HARBEK_TRY(store.permissions().refresh_tier(user), "refreshing the tier of user " + std::to_string(user));
    out.roles.roles = store.roles().member_roles(user).value_or(std::vector<std::uint64_t>{});
    if (news == RoleNews::roles_and_names) {
      out.names = HARBEK_TRY(store.users().user_by_id(user), "reading user " + std::to_string(user));
    }
    return std::optional<ToldRoles>(std::move(out));
  };
  auto told = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(told);
  // The first test is the store's answer; the second looks again, because the id can pass to
  // someone else between the read and the resumption here. No wait follows, so the result holds
  // for all the telling below.
  if (!*told || (judged && handed_on(state, user, *judged))) {
    co_return false;
  }
  const std::uint64_t tier = (*told)->roles.tier;
  // The sessions keep their own copy of the tier, which handle_role_colour_set compares with.
  // Setting it here makes a raised or lowered tier count without a new sign-in.
  for (const auto& session : state.sessions().of(user)) {
    session->with([tier](SessionState& s) { s.role = tier; });
  }
  state.sessions().broadcast((*told)->roles, std::nullopt);
  // When no member record can be had for the user, the roles frame above is all the clients get.
  if (auto member = member_record(state, user)) {
    core::UserEvent event;
    event.op = kRolesChangedOp;
    event.user = std::move(*member);
    event.user_id = user;
    broadcast_member_event(state, event, std::nullopt);
  }
  if ((*told)->names) {
    take_names_and_announce(state, user, *(*told)->names);
  }
  co_return true;
}

}  // namespace

// With no judged key the telling cannot end in false, so only an error is passed on and the flag
// is dropped.
boost::asio::awaitable<Result<void>> publish_member_roles(ServerState& state, std::uint32_t user) {
  auto told = co_await tell_member_roles(state, user, std::nullopt);
  HARBEK_CO_CHECK(told);
  co_return Result<void>{};
}

// Like settle_role_change, for one user and tied to the key of the holder who was judged. False
// means that the id went on to someone else: nothing was told, and the masks were not reconciled
// against `before`, though the view was reloaded.
boost::asio::awaitable<Result<bool>> settle_role_change_of(ServerState& state, std::uint32_t user,
                                                           const std::array<std::uint8_t, 32>& judged,
                                                           MaskSnapshot before, RoleNews news) {
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return tl::unexpected(std::move(reloaded.error()));
  }
  auto told = co_await tell_member_roles(state, user, judged, news);
  HARBEK_CO_CHECK(told);
  if (!*told) {
    co_return false;
  }
  auto reconciled = co_await reconcile_masks(state, std::move(before), now_ms());
  HARBEK_CO_CHECK(reconciled);
  co_return true;
}

namespace {

// A role as the step that writes it finds it, the caller's rank read there too: a role moved above the
// caller, or the caller's own roles taken, in the waits before is not touched.
enum class RoleJudged : std::uint8_t { below, gone, not_below };

Result<RoleJudged> judge_below(Store& store, const RankedCaller& caller, std::uint64_t role) {
  auto found = HARBEK_TRY(store.roles().role_by_id(role), "reading role " + std::to_string(role));
  if (!found) {
    return RoleJudged::gone;
  }
  // Strictly below: with a caller's rank of 5, a role at position 4 passes and one at 5 does not.
  // Call it in the transaction that writes, or the answer may be outdated by then.
  return found->position < rank_in(store, caller) ? RoleJudged::below : RoleJudged::not_below;
}

// False after answering a role judged anew as gone or not below the caller.
bool still_below(Session& session, RoleJudged judged, std::uint64_t role, std::string_view not_below) {
  if (judged == RoleJudged::gone) {
    not_found(session, "role", role);
  } else if (judged == RoleJudged::not_below) {
    refuse(session, ErrorCode::forbidden, not_below);
  }
  return judged == RoleJudged::below;
}

}  // namespace

// Checks the right to manage roles, then the rank, then the permissions asked for, and lets
// create_role_below insert and place the role in one transaction. The new role has no holders, so
// there is no snapshot and no member to tell.
boost::asio::awaitable<Result<void>> handle_role_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RoleCreate frame) {
  // These refer into `frame`, which the coroutine holds by value, so they stay valid across the
  // waits.
  auto& name = frame.name;
  auto& colour = frame.colour;
  auto& hoist = frame.hoist;
  auto& mentionable = frame.mentionable;
  auto& perms = frame.perms;
  if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
    co_return Result<void>{};
  }
  const std::uint64_t rank = co_await caller_rank(state, *session);
  // Nothing can be placed below rank 0.
  if (rank == 0) {
    refuse(*session, ErrorCode::forbidden, "a role can only be created below one you hold");
    co_return Result<void>{};
  }
  if (!may_grant(state, *session, perms)) {
    refuse(*session, ErrorCode::forbidden, kCannotGrant);
    co_return Result<void>{};
  }
  // The count, the insert and the placement in one transaction: two creations at the limit cannot both pass.
  auto create = [name, colour, hoist, mentionable, perms, rank](Store& store) {
    return create_role_below(store, name, colour, hoist, mentionable, perms, rank);
  };
  auto created = co_await state.db().transaction(std::move(create));
  HARBEK_CO_CHECK(created, "creating a role");
  if (!created->id) {
    refuse(*session, ErrorCode::invalid,
           "a server holds " + std::to_string(role::max_server_roles) + " roles at most");
    co_return Result<void>{};
  }
  // Nobody holds the new role yet, but the view is to stay a copy of the tables.
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return reloaded;
  }
  const std::uint32_t actor = actor_of(*session);
  if (auto audited = co_await append_audit(state, actor, "role_create", name); !audited) {
    co_return audited;
  }
  co_await state.broadcast_roles();
  log::info(kTarget, "created a role", {{"user", actor}, {"role", *created->id}});
  co_return Result<void>{};
}

// Absent fields are passed to the store as absent. The order matters: the snapshot is taken before
// the write, settling follows it, and shares are ended only once the reloaded view can say who
// lost speak. The new role list goes out to the clients last, followed by the tier colours if one
// changed.
boost::asio::awaitable<Result<void>> handle_role_update(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RoleUpdate frame, EndShare end_share) {
  auto& role = frame.role;
  auto& name = frame.name;
  auto& colour = frame.colour;
  auto& hoist = frame.hoist;
  auto& mentionable = frame.mentionable;
  auto& perms = frame.perms;
  if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
    co_return Result<void>{};
  }
  auto found = co_await role_or_refuse(state, *session, role);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return Result<void>{};
  }
  const std::uint64_t rank = co_await caller_rank(state, *session);
  // A role level with the caller's highest is refused too: at rank 5, a role at 5 is out of reach
  // and one at 4 can be changed.
  if ((*found)->position >= rank) {
    refuse(*session, ErrorCode::forbidden, "a role can only be changed below your own highest role");
    co_return Result<void>{};
  }
  // Applies only when a name was sent; the other fields of @everyone can be changed by a caller
  // ranked above it.
  if (role == kEveryoneRoleId && name) {
    refuse(*session, ErrorCode::forbidden, "@everyone cannot be renamed");
    co_return Result<void>{};
  }
  // Judged only when a new mask was sent, so a caller can change the name or colour of a role that
  // carries permissions they lack.
  if (perms && !may_grant(state, *session, *perms)) {
    refuse(*session, ErrorCode::forbidden, kCannotGrant);
    co_return Result<void>{};
  }
  // Has to precede the update, as it records the masks the clients were last working with.
  auto snapshot = co_await role_scoped_snapshot(state);
  HARBEK_CO_CHECK(snapshot);
  auto update = [role, name = std::move(name), colour, hoist, mentionable, perms](Store& store) {
    return checked_write(store.roles().update_role(role, name, colour, hoist, mentionable, perms),
                         "updating role " + std::to_string(role));
  };
  if (auto updated = co_await state.db().run(std::move(update)); !updated) {
    co_return updated;
  }
  // The store wrote a built-in role's colour as its tier's colour too; what AUTH_OK and ROLE_COLOURS are
  // built from must follow.
  const bool tier_coloured = colour && role >= kEveryoneRoleId && role <= kAdminRoleId;
  if (tier_coloured) {
    state.permissions().set_role_colour(role, *colour);
  }
  auto members = [role](Store& store) { return store.roles().role_members(role); };
  auto holders = co_await state.db().run(std::move(members));
  HARBEK_CO_CHECK(holders);
  if (auto settled = co_await settle_role_change(state, *holders, std::move(*snapshot)); !settled) {
    co_return settled;
  }
  // Comes after settling because the checks inside ask the reloaded view; before it they would
  // still find the old permission to speak.
  end_shares_after_role_change(state, role, *holders, end_share);
  const std::uint32_t actor = actor_of(*session);
  if (auto audited = co_await append_audit(state, actor, "role_update", "role " + std::to_string(role)); !audited) {
    co_return audited;
  }
  co_await state.broadcast_roles();
  if (tier_coloured) {
    broadcast_role_colours(state);
  }
  log::info(kTarget, "changed a role", {{"user", actor}, {"role", role}});
  co_return Result<void>{};
}

// Refuses early on what it can read, then judges role and rank once more inside the deleting
// transaction. Holders and masks are collected before the delete, while the role can still be
// looked up, and settled after it.
boost::asio::awaitable<Result<void>> handle_role_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::RoleDelete& frame, EndShare end_share) {
  const auto& role = frame.role;
  if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
    co_return Result<void>{};
  }
  auto found = co_await role_or_refuse(state, *session, role);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return Result<void>{};
  }
  // Covers every id up to the admin role's, so it does not depend on the rank of the caller.
  if (role <= kAdminRoleId) {
    refuse(*session, ErrorCode::forbidden, (*found)->name + " is built in and cannot be deleted");
    co_return Result<void>{};
  }
  const std::uint64_t rank = co_await caller_rank(state, *session);
  if ((*found)->position >= rank) {
    refuse(*session, ErrorCode::forbidden, kDeleteBelow);
    co_return Result<void>{};
  }
  // Asked before the delete, since afterwards the role is gone and its former holders still have
  // to be told.
  auto members = [role](Store& store) { return store.roles().role_members(role); };
  auto holders = co_await state.db().run(std::move(members));
  HARBEK_CO_CHECK(holders);
  auto snapshot = co_await role_scoped_snapshot(state);
  HARBEK_CO_CHECK(snapshot);
  // ranked_caller is taken from the session now, while the rank itself is read in the transaction.
  // Judging and deleting together leaves no gap in which the role could be moved above the caller.
  auto remove = [role, caller = ranked_caller(*session)](Store& store) -> Result<RoleJudged> {
    return store.transaction([&](Store& s) -> Result<RoleJudged> {
      const RoleJudged judged = HARBEK_TRY(judge_below(s, caller, role));
      if (judged == RoleJudged::below) {
        HARBEK_TRY(checked_write(s.roles().delete_role(role), "deleting role " + std::to_string(role)));
      }
      return judged;
    });
  };
  auto removed = co_await state.db().run(std::move(remove));
  HARBEK_CO_CHECK(removed);
  // Only a role judged below was deleted; for the other two results the answer has been sent and
  // there is nothing to settle.
  if (!still_below(*session, *removed, role, kDeleteBelow)) {
    co_return Result<void>{};
  }
  if (auto settled = co_await settle_role_change(state, *holders, std::move(*snapshot)); !settled) {
    co_return settled;
  }
  end_shares_after_role_change(state, role, *holders, end_share);
  const std::uint32_t actor = actor_of(*session);
  // The name comes from the record read at the start, because the row no longer exists.
  if (auto audited = co_await append_audit(state, actor, "role_delete", (*found)->name); !audited) {
    co_return audited;
  }
  co_await state.broadcast_roles();
  log::info(kTarget, "deleted a role", {{"user", actor}, {"role", role}});
  co_return Result<void>{};
}

namespace {

// What a reorder found: a named role that is not there, or one not below the caller; else it was written.
struct Reordered {
  std::optional<std::uint64_t> missing;
  bool not_below = false;
};

// Checks the whole list before writing, so the first id that is missing or not below the caller
// leaves the stored order untouched. It has to run in a transaction, as rank, roles and order must
// belong to one state of the tables.
Result<Reordered> reorder_below(Store& store, const RankedCaller& caller, const std::vector<std::uint64_t>& roles) {
  const std::uint64_t rank = rank_in(store, caller);
  auto stored = HARBEK_TRY(store.roles().list_roles());
  std::vector<std::uint64_t> moved;
  for (std::uint64_t id : roles) {
    auto found = std::find_if(stored.begin(), stored.end(), [id](const RoleRecord& r) { return r.id == id; });
    if (found == stored.end()) {
      return Reordered{.missing = id};
    }
    // @everyone may be named in the list but is passed over, and it is left out of the order that
    // is written.
    if (id == kEveryoneRoleId) {
      continue;
    }
    if (found->position >= rank) {
      return Reordered{.not_below = true};
    }
    // A repeated id counts at its first mention: 7, 5, 7 gives 7, 5.
    if (std::find(moved.begin(), moved.end(), id) == moved.end()) {
      moved.push_back(id);
    }
  }
  // Every role gets a place of its own: the caller's and those above it keep theirs at the top, the list
  // follows, and the roles below the caller that it left out come last, in stored order.
  std::vector<std::uint64_t> order;
  order.reserve(stored.size());
  for (const RoleRecord& r : stored) {
    if (r.id != kEveryoneRoleId && r.position >= rank) {
      order.push_back(r.id);
    }
  }
  order.insert(order.end(), moved.begin(), moved.end());
  for (const RoleRecord& r : stored) {
    if (r.id != kEveryoneRoleId && r.position < rank && std::find(moved.begin(), moved.end(), r.id) == moved.end()) {
      order.push_back(r.id);
    }
  }
  HARBEK_TRY(store.roles().reorder_roles(order));
  return Reordered{};
}

}  // namespace

// The missing and not_below outcomes come back as values, not errors, because they are answers for
// the caller; in both cases reorder_below returned before writing.
boost::asio::awaitable<Result<void>> handle_role_reorder(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::RoleReorder frame) {
  auto& roles = frame.roles;
  if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
    co_return Result<void>{};
  }
  // Judged and written in one step: an order built from a read before a wait would put back a role another
  // admin moved in it, above the caller too.
  auto reorder = [caller = ranked_caller(*session), roles = std::move(roles)](Store& store) -> Result<Reordered> {
    return reorder_below(store, caller, roles);
  };
  auto reordered = co_await state.db().transaction(std::move(reorder));
  if (!reordered) {
    co_return tl::unexpected(std::move(reordered.error()).context("reordering roles"));
  }
  if (reordered->missing) {
    not_found(*session, "role", *reordered->missing);
    co_return Result<void>{};
  }
  if (reordered->not_below) {
    refuse(*session, ErrorCode::forbidden, "a role can only be moved below your own highest role");
    co_return Result<void>{};
  }
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return reloaded;
  }
  if (auto audited = co_await append_audit(state, actor_of(*session), "role_reorder", std::nullopt); !audited) {
    co_return audited;
  }
  co_await state.broadcast_roles();
  co_return Result<void>{};
}

// Checks the target, then each role named, and writes only the accepted list. The checks before
// the write give an early answer; the ones in the writing transaction decide. Settling is tied to
// the key of the user found at the start, so a later holder of the same id is not told of these
// roles.
boost::asio::awaitable<Result<void>> handle_member_roles_set(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             core::MemberRolesSet frame, EndShare end_share) {
  auto& user = frame.user;
  auto& roles = frame.roles;
  if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
    co_return Result<void>{};
  }
  auto record = co_await user_or_refuse(state, *session, user);
  HARBEK_CO_CHECK(record);
  if (!*record) {
    co_return Result<void>{};
  }
  const std::uint32_t target = (*record)->id;
  if ((*record)->role == role::superadmin) {
    refuse(*session, ErrorCode::forbidden, "the owner's roles cannot be changed");
    co_return Result<void>{};
  }
  const std::uint64_t rank = co_await caller_rank(state, *session);
  // Refused by identity, before any ranks are compared.
  if (session->user_id() == target) {
    refuse(*session, ErrorCode::forbidden, kNotBelow);
    co_return Result<void>{};
  }
  const std::uint64_t target_rank = co_await state.permissions().highest_position(target);
  // Equal rank is refused: at rank 5, a member whose highest role is at 5 cannot be changed and
  // one at 4 can.
  if (target_rank >= rank) {
    refuse(*session, ErrorCode::forbidden, kNotBelow);
    co_return Result<void>{};
  }
  auto stored = co_await read_roles(state);
  HARBEK_CO_CHECK(stored);
  // One id that fails ends the request, so a list is written whole or not at all. @everyone is
  // passed over: a list of it and role 12 is written as 12 alone.
  std::vector<std::uint64_t> accepted;
  for (std::uint64_t id : roles) {
    if (id == kEveryoneRoleId) {
      continue;
    }
    auto found = std::find_if(stored->begin(), stored->end(), [id](const RoleRecord& r) { return r.id == id; });
    if (found == stored->end()) {
      not_found(*session, "role", id);
      co_return Result<void>{};
    }
    if (found->position >= rank) {
      refuse(*session, ErrorCode::forbidden, "a role can only be given below your own highest role");
      co_return Result<void>{};
    }
    // Giving a role hands over its permissions, so they are held to the same test as a mask in a
    // create or update.
    if (!may_grant(state, *session, found->perms)) {
      refuse(*session, ErrorCode::forbidden, kCannotGrant);
      co_return Result<void>{};
    }
    accepted.push_back(id);
  }
  auto snapshot = co_await role_scoped_snapshot(state);
  HARBEK_CO_CHECK(snapshot);
  // The holder and the two ranks are judged again in the step that writes: an erasure in the waits above
  // comes wholly before (the roles refused) or after (and takes them along), never leaving them to a
  // newcomer on the id; and a target raised to the caller's rank meanwhile keeps what it was given.
  enum class Set : std::uint8_t { written, gone, target_not_below };
  // Captures the whole user record, which still_holds_id compares with the store to tell the
  // judged holder from a newcomer on the same id.
  auto write = [judged = **record, accepted, caller = ranked_caller(*session)](Store& store) {
    return store.transaction([&](Store& s) -> Result<Set> {
      if (!HARBEK_TRY(still_holds_id(s, judged))) {
        return Set::gone;
      }
      const std::uint64_t own = rank_in(s, caller);
      // Both ranks are read from the store in this transaction; those read before the waits are
      // not used here.
      if (highest_position_in(s, judged.id) >= own) {
        return Set::target_not_below;
      }
      HARBEK_TRY(checked_write(s.roles().set_member_roles(judged.id, accepted),
                               "setting the roles of user " + std::to_string(judged.id)));
      return Set::written;
    });
  };
  auto written = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(written);
  switch (*written) {
    // Answered like an id that was never known, the same reply user_or_refuse gives.
    case Set::gone:
      not_found(*session, "user", user);
      co_return Result<void>{};
    case Set::target_not_below:
      refuse(*session, ErrorCode::forbidden, kNotBelow);
      co_return Result<void>{};
    case Set::written:
      break;
  }
  // Erased after the write and its id taken: the roles went with the erasure, and the newcomer is told
  // nothing of them, as if refused in the writing step.
  auto told = co_await settle_role_change_of(state, target, (*record)->ed25519, std::move(*snapshot));
  HARBEK_CO_CHECK(told);
  if (!*told) {
    not_found(*session, "user", user);
    co_return Result<void>{};
  }
  // Runs after settling, when the view in memory reflects the new roles and can show that speak
  // was lost.
  end_shares_without_speak(state, target, end_share);
  const std::uint32_t actor = actor_of(*session);
  // Records what was written, not what was sent, for example "user 5 roles [12, 13]".
  const std::string detail = "user " + std::to_string(target) + " roles " + id_list(accepted);
  if (auto audited = co_await append_audit(state, actor, "member_roles_set", detail); !audited) {
    co_return audited;
  }
  log::info(kTarget, "set a member's roles", {{"actor", actor}, {"user", target}});
  co_return Result<void>{};
}

// Goes by the session's tier alone: a tier equal to the caller's own may be coloured, so with tier
// 1 a request for 1 passes and one for 2 is refused.
boost::asio::awaitable<Result<void>> handle_role_colour_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::RoleColourSet& frame) {
  const auto& tier = frame.role;
  const auto& colour = frame.colour;
  const std::uint64_t own_tier = session->with([](SessionState& s) { return s.role; });
  if (tier > own_tier) {
    refuse(*session, ErrorCode::forbidden, "you can only colour a role at or below your own");
    co_return Result<void>{};
  }
  auto write = [tier, colour](Store& store) { return store.roles().set_role_colour(tier, colour); };
  if (auto written = co_await state.db().run(std::move(write)); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  // Follows a successful store write, so memory never shows a colour the store refused, and
  // precedes the broadcast, which reads the colours from here.
  state.permissions().set_role_colour(tier, colour);
  const std::string detail = std::string(role::name(tier)) + " " + std::to_string(colour);
  if (auto audited = co_await append_audit(state, actor_of(*session), "role_colour_set", detail); !audited) {
    co_return audited;
  }
  broadcast_role_colours(state);
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
