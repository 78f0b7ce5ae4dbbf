#pragma once

// Who may do what: the checks every control handler runs before it touches the store, and the standard
// refusals they send. Masks come from the server's in-memory permission view, so a check costs no store
// call; only DM membership and role rank are read from the store.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "limits/permissions.h"
#include "store/rows.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;
struct SessionState;
class Store;

namespace handlers {

using core::limits::Permission;

// What a handler returns when it has nothing more to say.
inline Result<void> ok() { return {}; }

// The name a refusal shows for `bits`: a single known bit's display name, else "unknown".
inline std::string_view permission_name(std::uint64_t bits) { return Permission::name(bits); }

// Whether the session passes every permission check without a mask read: an authenticated admin session
// with a real user id. One without a user id gets no such pass.
bool holds_admin_pass(const SessionState& s);

// True once the session is authenticated; otherwise sends ERROR 3.
bool require_auth(Session& session);

// The server-wide `bits`. Sends ERROR 3 before authentication and ERROR 5 naming `bits` when they are
// missing; a session without a user id is refused silently.
bool require_perm(ServerState& state, Session& session, std::uint64_t bits);

// `bits` in one channel. Sends ERROR 3 before authentication and nothing on a plain refusal: the caller
// chooses the answer, as a rule `refuse_perm` with the same bits.
bool may(ServerState& state, Session& session, std::uint64_t channel, std::uint64_t bits);

// ERROR 5 "you may not {} in this channel".
void refuse_perm(Session& session, std::uint64_t bits);

// What a refusal for a timeout running until `until_ms` says at `now_ms`: "timed out: {} s left", the time
// left in whole seconds rounded up.
std::string timed_out_text(std::uint64_t until_ms, std::uint64_t now_ms);

// ERROR 6 "no {what} with id {id}".
void not_found(Session& session, std::string_view what, std::uint64_t id);

// In the store step that writes under a user's id: whether the user judged before the wait holds the id
// still. An erased user's id goes to whoever registers next, so the Ed25519 key tells the two apart; a
// session that showed no key is known by its id alone.
Result<bool> still_holds_id(Store& store, std::uint32_t id, const std::optional<std::array<std::uint8_t, 32>>& ed25519);
inline Result<bool> still_holds_id(Store& store, const UserRecord& user) {
  return still_holds_id(store, user.id, user.ed25519);
}

// After the last wait, before telling anyone of a user judged before it: whether its id has gone on, an
// erasure of its key running or a session on the id showing another key. What was judged for the user went
// with the erasure then, and nothing of it is told.
bool handed_on(ServerState& state, std::uint32_t id, const std::array<std::uint8_t, 32>& key);
inline bool handed_on(ServerState& state, const UserRecord& judged) { return handed_on(state, judged.id, judged.ed25519); }

// True when `channel` is a DM the session's user is not in; the session then got the same ERROR 6 as for
// a channel that does not exist. The error is the store's.
boost::asio::awaitable<Result<bool>> refuse_non_member(ServerState& state, Session& session, std::uint64_t channel);

// The channel's row; none when it does not exist, after ERROR 6 naming it as `what`. The error is the
// store's.
boost::asio::awaitable<Result<std::optional<ChannelRecord>>> existing_channel(ServerState& state, Session& session,
                                                                           std::uint64_t channel,
                                                                           std::string_view what = "channel");

// The same, and none as well for a DM the session's user is not in, which gets the same answer.
boost::asio::awaitable<Result<std::optional<ChannelRecord>>> channel_for_member(ServerState& state, Session& session,
                                                                             std::uint64_t channel);

// In the store step that writes under `channel`: whether the channel read after `deletes` was taken
// (`VoiceState::deletes`) is still there, neither deleted nor deleted and its id given to another since.
Result<bool> channel_still_held(ServerState& state, Store& store, std::uint64_t channel, std::uint64_t deletes);

// Whether the target session's user sees `channel`: filters the recipients of a channel fan-out. No
// admin pass, no phase check.
bool target_may_view(ServerState& state, Session& target, std::uint64_t channel);

// Whether `user` is to hold `channel`'s key: a DM's members, else whoever may view the channel.
boost::asio::awaitable<bool> user_may_hold_key(ServerState& state, std::uint64_t channel, std::uint32_t user);

// Whether the session may write `mask` into a role: it holds administrator or every bit of it.
bool may_grant(ServerState& state, Session& session, std::uint64_t mask);

// The session's rank: the top for an admin session with a user id, else its user's highest role
// position (the top for a superadmin), 0 without a user id.
boost::asio::awaitable<std::uint64_t> caller_rank(ServerState& state, Session& session);

// The same, read in a store step, for a rank judged in the step that writes: who the caller is comes from
// the session before the step (`ranked_caller`), its rank from the store in it (`rank_in`).
struct RankedCaller {
  bool admin_pass = false;
  std::optional<std::uint32_t> user;
};
RankedCaller ranked_caller(Session& session);
std::uint64_t rank_in(Store& store, const RankedCaller& caller);

// Whether the session's rank is strictly above the target user's. Nobody is above a superadmin.
boost::asio::awaitable<bool> above(ServerState& state, Session& session, std::uint32_t target);

// Ends one user's screen share in a channel and takes the user out of its media room: as a rule
// `streaming::end_share`, which tests replace.
using EndShare = std::function<void(ServerState& state, std::uint64_t channel, std::uint32_t user)>;

// After a permission change on `channel`: every sharer in it who lost speak has its share ended through
// `end_share`. Admin sessions keep theirs.
void enforce_share_permission(ServerState& state, std::uint64_t channel, const EndShare& end_share);

// False on the hub; elsewhere sends ERROR 5 "friends and direct messages live on the hub" and gives true.
bool refused_off_hub(ServerState& state, Session& session);

}  // namespace handlers
}  // namespace harbek::server
