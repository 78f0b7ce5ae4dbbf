#pragma once

// Legacy tiers (guest, member, admin, superadmin), the per-tier masks of a channel and channel overrides.
// A tier's channel mask is kept as overrides on the built-in role of the same number.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_channels.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/roles.h"
#include "media/streaming.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;

namespace handlers {

// The key of the user a caller judged: a tier written after a wait goes to that user only, never to a
// newcomer on its freed id.
using HolderKey = std::array<std::uint8_t, 32>;

// Gives the user `tier` with its built-in roles in place of every role it held but @everyone, then
// publishes the user, hands out or rotates channel keys where its view changed and ends the screen
// shares it may no longer hold through `end_share`. Checks nothing but that the user of `key` holds the
// id: the caller decides whether the change is allowed. An unknown user is left alone. The error is the
// store's.
boost::asio::awaitable<Result<void>> apply_role(ServerState& state, std::uint32_t user, HolderKey key,
                                                std::uint64_t tier, EndShare end_share = streaming::end_share);

// What a tier change behind the last-superadmin guard came to.
enum class TierOutcome : std::uint8_t { applied, no_user, last_superadmin };
enum class TierGuard : std::uint8_t { none, last_superadmin };

// On the store's thread, inside the transaction that makes the change: whether taking a user of the stored
// tier `stored` to `tier` (0: removing the user) would leave the server without a superadmin. A count that
// fails answers true.
bool leaves_no_superadmin(Store& store, std::uint64_t stored, std::uint64_t tier);

// A tier change split around the transaction that writes it, so that the guard's count and the write are
// one step and other writes may join them: `prepare_tier` reads what the live effects are measured
// against (none for an unknown user), `write_tier` runs inside the transaction, `settle_tier` follows
// once it committed.
struct TierPlan {
  std::uint32_t user = 0;
  // Of the user read (or judged): the write refuses whoever else holds the id by then.
  HolderKey key{};
  std::uint64_t tier = 0;
  MaskSnapshot before;
  // Names the same write changed: told from the step that tells the roles.
  RoleNews news = RoleNews::roles;
};
// With `judged`, a user of the id with another key reads as no user.
boost::asio::awaitable<Result<std::optional<TierPlan>>> prepare_tier(ServerState& state, std::uint32_t user,
                                                                     std::uint64_t tier,
                                                                     std::optional<HolderKey> judged = std::nullopt);
// The user is read again here: gone, or another user on the id, is `no_user`; with the guard, its tier
// is counted too. A refusal writes nothing.
Result<TierOutcome> write_tier(Store& store, const TierPlan& plan, TierGuard guard);
// False when the id went on since the plan's holder was judged: nothing was told.
boost::asio::awaitable<Result<bool>> settle_tier(ServerState& state, TierPlan plan, const EndShare& end_share);

// `apply_role` behind the last-superadmin guard, counted and written in one transaction while `judged`
// holds its id; the live effects follow only a write.
boost::asio::awaitable<Result<TierOutcome>> apply_role_guarded(ServerState& state, const UserRecord& judged,
                                                              std::uint64_t tier,
                                                              EndShare end_share = streaming::end_share);

// ROLE_SET, past the dispatcher's check: a user's tier, set by someone above it. Nobody but the
// superadmin itself moves a superadmin, and the last one cannot step down.
boost::asio::awaitable<Result<void>> handle_role_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::RoleSet& frame,
                                                     EndShare end_share = streaming::end_share);

// PERM_SET, past the dispatcher's checks: one tier's mask in one channel, written as the overrides of
// the three built-in roles. The caller must hold what it allows.
boost::asio::awaitable<Result<void>> handle_perm_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::PermSet& frame,
                                                     EndShare end_share = streaming::end_share);

// CHAN_OVERRIDE_SET: one role's or one member's allow and deny masks in one channel, for a role or
// member below the caller; both masks 0 remove the override.
boost::asio::awaitable<Result<void>> handle_chan_override_set(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::ChanOverrideSet& frame,
                                                              EndShare end_share = streaming::end_share);

}  // namespace handlers
}  // namespace harbek::server
