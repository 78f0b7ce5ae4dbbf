#pragma once

// Server roles and the roles members hold: the handlers that create, change, delete and reorder roles,
// set a member's roles and colour the tiers, and the re-publication of a member whose roles changed.
// A change that can move masks closes in one order: snapshot, write, publish, keys, shares, audit,
// broadcast.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_channels.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "media/streaming.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;

namespace handlers {

// Recomputes the user's tier from its roles, copies it into each of the user's sessions and tells every
// authenticated session: MEMBER_ROLES, then USER_EVENT op 6 with the member record of the user's first
// session when it has one. The error is the store's.
boost::asio::awaitable<Result<void>> publish_member_roles(ServerState& state, std::uint32_t user);

// ROLE_CREATE: a new role directly below the caller's highest one (at the top for a caller ranked at the
// top).
boost::asio::awaitable<Result<void>> handle_role_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RoleCreate frame);

// ROLE_UPDATE: the fields sent, of a role below the caller's. A built-in role's colour is also its
// tier's colour. A share whose sharer lost speak through the change ends.
boost::asio::awaitable<Result<void>> handle_role_update(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::RoleUpdate frame,
                                                        EndShare end_share = streaming::end_share);

// ROLE_DELETE: a role below the caller's that is not built in, with its holdings and overrides. A
// former holder that lost speak with it has its share ended.
boost::asio::awaitable<Result<void>> handle_role_delete(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::RoleDelete& frame,
                                                        EndShare end_share = streaming::end_share);

// ROLE_REORDER: `roles`, top first, is the new order of the roles below the caller's highest one; every
// position is renumbered, so no two roles share one.
boost::asio::awaitable<Result<void>> handle_role_reorder(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::RoleReorder frame);

// MEMBER_ROLES_SET: the roles a member below the caller holds besides @everyone, replaced whole.
boost::asio::awaitable<Result<void>> handle_member_roles_set(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             core::MemberRolesSet frame,
                                                             EndShare end_share = streaming::end_share);

// ROLE_COLOUR_SET, past the dispatcher's check: a tier's colour, for a tier at or below the caller's.
boost::asio::awaitable<Result<void>> handle_role_colour_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                            const core::RoleColourSet& frame);

// What the handlers of roles, tiers and overrides share.

// Reads the permission view again after a write that may move masks, so that the next check sees it, and
// before anyone is answered tells each session what the change of who may see voice owes it
// (`install_permission_view`), takes out of voice whoever the new view no longer lets view the channel it
// sits in and silences there whoever it no longer lets speak (`leave_unseen_voice`). Every writer of roles,
// held roles, tiers, overrides, users or channels reloads through this. False when the tables could not be
// read: every permission is refused until a later reload succeeds, and nobody is taken out or silenced.
boost::asio::awaitable<bool> reload_permissions(ServerState& state);

// `reload_permissions` after a write of roles, tiers, held roles or overrides, with the failure as an error.
boost::asio::awaitable<Result<void>> reload_after_write(ServerState& state);

// What a change for one user wrote that its members are told of: its roles, or its names with them.
enum class RoleNews : std::uint8_t { roles, roles_and_names };

// The same after a write for one user judged by its key before the waits: told only while that holder keeps
// the id (`handed_on`), else nothing is told or reconciled and the answer is false.
boost::asio::awaitable<Result<bool>> settle_role_change_of(ServerState& state, std::uint32_t user,
                                                           const std::array<std::uint8_t, 32>& judged,
                                                           MaskSnapshot before, RoleNews news = RoleNews::roles);

// After a store write of roles, tiers, held roles or overrides, in this order: the permission view
// reloaded, each user in `changed` re-published, channel keys reconciled against `before`.
boost::asio::awaitable<Result<void>> settle_role_change(ServerState& state, std::vector<std::uint32_t> changed,
                                                        MaskSnapshot before);

// A store write the handler already checked, as a plain result: a refusal the store still finds (a row
// gone meanwhile) is an error here, with what was being done as context.
Result<void> checked_write(tl::expected<void, PermissionError> written, std::string_view doing);

// The user a frame names; none when it does not exist, or cannot with so wide an id, and the caller has
// been answered ERROR 6.
boost::asio::awaitable<Result<std::optional<UserRecord>>> user_or_refuse(ServerState& state, Session& session,
                                                                         std::uint64_t user);

// The role a frame names; none when it does not exist and the caller has been answered ERROR 6.
boost::asio::awaitable<Result<std::optional<RoleRecord>>> role_or_refuse(ServerState& state, Session& session,
                                                                         std::uint64_t role);

// Every channel but direct messages, in the store's order: the channels whose masks a role change moves.
// Runs on the store's thread.
Result<std::vector<std::uint64_t>> role_scoped_channels(Store& store);

// `mask_snapshot` over every channel but direct messages.
boost::asio::awaitable<Result<MaskSnapshot>> role_scoped_snapshot(ServerState& state);

// After the user's roles changed: each of its sessions in a voice channel that lost speak there has its
// screen share ended. Admin sessions keep theirs.
void end_shares_without_speak(ServerState& state, std::uint32_t user, const EndShare& end_share);

boost::asio::awaitable<Result<void>> append_audit(ServerState& state, std::uint32_t actor, std::string_view action,
                                                  std::optional<std::string> detail);

// The session's user id, 0 without one: the actor an audit row names.
std::uint32_t actor_of(Session& session);

}  // namespace handlers
}  // namespace harbek::server
