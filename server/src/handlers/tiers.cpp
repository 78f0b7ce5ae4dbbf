#include "handlers/tiers.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/roles.h"
#include "ids.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/admin.h"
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
constexpr auto kRoleOverride = static_cast<std::uint64_t>(OverrideKind::role);
constexpr auto kMemberOverride = static_cast<std::uint64_t>(OverrideKind::member);

void reject(Session& session, ErrorCode code, std::string_view text) { session.reply_error(code, std::string(text)); }

// Whether a change of one channel's overrides may go on: the channel exists (else ERROR 6) and is no
// DM (else ERROR 5 with `dm_refusal`), whose members are its membership, not a permission. When it may, the
// channel's deletes as read before the look-up, for the write to check again.
boost::asio::awaitable<Result<std::optional<std::uint64_t>>> channel_takes_overrides(ServerState& state,
                                                                                     Session& session,
                                                                                     std::uint64_t channel,
                                                                                     std::string_view dm_refusal) {
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto read = [channel](Store& store) {
    return with_context(store.channels().channel_by_id(channel), "reading channel " + std::to_string(channel));
  };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    not_found(session, "channel", channel);
    co_return std::nullopt;
  }
  if ((*row)->kind == static_cast<std::uint64_t>(ChannelKind::dm)) {
    reject(session, ErrorCode::forbidden, dm_refusal);
    co_return std::nullopt;
  }
  co_return deletes;
}

// Whether the caller was refused `allow`: an override, or a tier mask written as one, may allow only
// what the caller holds. Denying takes nothing the caller would need to hold.
bool refused_allow(ServerState& state, Session& session, std::uint64_t allow) {
  if (may_grant(state, session, allow)) {
    return false;
  }
  reject(session, ErrorCode::forbidden, "you cannot allow a permission you do not hold");
  return true;
}

// How a change of a channel's overrides went.
enum class ChannelChange : std::uint8_t { written, no_user, no_channel };

// One channel's overrides changed by `write` (a store call, which answers whether it wrote or found the
// member it names gone): the channel's masks before, the write, keys where views changed, shares that lost
// speak, the audit row. The broadcasts are the caller's. `deletes` is the channel's as
// `channel_takes_overrides` read it.
template <class Write>
boost::asio::awaitable<Result<ChannelChange>> change_channel(ServerState& state, std::uint64_t channel,
                                                             std::uint64_t deletes, Write write,
                                                             const EndShare& end_share, std::uint32_t actor,
                                                             std::string_view action, std::string detail) {
  std::vector<std::uint64_t> changed(1, channel);
  auto snapshot = co_await mask_snapshot(state, std::move(changed));
  HARBEK_CO_CHECK(snapshot);
  // A delete counts its closing in its own store step: one that landed since the look-up took the channel
  // judged, and nothing is written under the id the next channel may take.
  auto checked = [&voice = state.voice(), channel, deletes,
                  write = std::move(write)](Store& store) mutable -> Result<ChannelChange> {
    if (voice.deletes(channel) != deletes) {
      return ChannelChange::no_channel;
    }
    return write(store);
  };
  auto written = co_await state.db().run(std::move(checked));
  HARBEK_CO_CHECK(written);
  if (*written != ChannelChange::written) {
    co_return *written;
  }
  // Overrides hold no user's roles: nobody to re-publish.
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return tl::unexpected(std::move(reloaded.error()));
  }
  auto keyed = co_await reconcile_masks(state, std::move(*snapshot), now_ms());
  HARBEK_CO_CHECK(keyed);
  enforce_share_permission(state, channel, end_share);
  // Until keys of the change went out, a delete since the write took the change along: it is refused as one
  // that came after the delete, recorded and announced nowhere. Once they went out it came first.
  const bool told = keyed->delivered != 0 || keyed->rotated != 0;
  auto audit = [&voice = state.voice(), channel, deletes, told, actor, action = std::string(action),
                detail = std::move(detail), at = now_ms()](Store& store) -> Result<bool> {
    if (!told && voice.deletes(channel) != deletes) {
      return false;
    }
    HARBEK_TRY(store.moderation().audit(actor, action, detail, at));
    return true;
  };
  auto audited = co_await state.db().run(std::move(audit));
  HARBEK_CO_CHECK(audited, "recording " + std::string(action));
  co_return *audited ? ChannelChange::written : ChannelChange::no_channel;
}

// A store write of overrides as `change_channel` takes it: the member it names gone is an outcome, not a
// failure.
Result<ChannelChange> channel_write(tl::expected<void, PermissionError> written, std::string_view doing) {
  if (!written) {
    const auto* refusal = std::get_if<PermissionRefusal>(&written.error());
    if (refusal && refusal->kind == PermissionRefusal::Kind::NoSuchUser) {
      return ChannelChange::no_user;
    }
  }
  HARBEK_TRY(checked_write(std::move(written), doing));
  return ChannelChange::written;
}

// One user's masks in the channels, in the form `mask_snapshot` gives, from the permission view.
Result<MaskSnapshot> user_mask_snapshot(ServerState& state, std::uint32_t user,
                                        const std::vector<std::uint64_t>& channels) {
  const std::shared_ptr<const PermissionView> view = state.permissions().view();
  // Read as 0 everywhere, a failed view would look like the user gaining every channel afterwards.
  if (view->failure()) {
    return tl::unexpected(Error(*view->failure()).context("taking a mask snapshot"));
  }
  MaskSnapshot snapshot;
  snapshot.reserve(channels.size());
  for (std::uint64_t channel : channels) {
    snapshot.push_back(MaskEntry{channel, user, view->member_mask(channel, user)});
  }
  return snapshot;
}

}  // namespace

bool leaves_no_superadmin(Store& store, std::uint64_t stored, std::uint64_t tier) {
  if (stored < role::superadmin || tier >= role::superadmin) {
    return false;
  }
  const auto superadmins = store.admin().admin_count(AdminCount::Superadmins);
  return !superadmins || *superadmins < 2;
}

boost::asio::awaitable<Result<std::optional<TierPlan>>> prepare_tier(ServerState& state, std::uint32_t user,
                                                                     std::uint64_t tier,
                                                                     std::optional<HolderKey> judged) {
  struct Before {
    std::optional<UserRecord> user;
    std::vector<std::uint64_t> channels;
  };
  auto read = [user](Store& store) -> Result<Before> {
    auto record = HARBEK_TRY(store.users().user_by_id(user), "reading user " + std::to_string(user));
    auto channels = HARBEK_TRY(role_scoped_channels(store));
    return Before{std::move(record), std::move(channels)};
  };
  auto before = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(before);
  if (!before->user || (judged && before->user->ed25519 != *judged)) {
    // Nobody to change: rows written for the id would name no one, or someone else.
    log::debug(kTarget, "no such user to give a tier", {{"user", user}, {"tier", tier}});
    co_return std::nullopt;
  }
  auto snapshot = HARBEK_CO_TRY(user_mask_snapshot(state, user, before->channels));
  co_return TierPlan{user, before->user->ed25519, tier, std::move(snapshot)};
}

Result<TierOutcome> write_tier(Store& store, const TierPlan& plan, TierGuard guard) {
  const std::uint32_t user = plan.user;
  const std::uint64_t tier = plan.tier;
  const auto current = HARBEK_TRY(store.users().user_by_id(user), "reading user " + std::to_string(user));
  if (!current || current->ed25519 != plan.key) {
    return TierOutcome::no_user;
  }
  if (guard == TierGuard::last_superadmin && leaves_no_superadmin(store, current->role, tier)) {
    return TierOutcome::last_superadmin;
  }
  // The tier and its roles go in together: a user never holds the new tier with the old roles.
  HARBEK_TRY(checked_write(store.roles().assign_tier(user, tier),
                           "giving user " + std::to_string(user) + " the " + std::string(role::name(tier)) + " tier"));
  return TierOutcome::applied;
}

boost::asio::awaitable<Result<bool>> settle_tier(ServerState& state, TierPlan plan, const EndShare& end_share) {
  const std::uint32_t user = plan.user;
  auto told = co_await settle_role_change_of(state, user, plan.key, std::move(plan.before), plan.news);
  HARBEK_CO_CHECK(told);
  if (!*told) {
    co_return false;
  }
  // Whether or not the tier number moved: the same tier again still replaces custom roles, which may
  // have been what gave speak.
  end_shares_without_speak(state, user, end_share);
  co_return true;
}

namespace {

boost::asio::awaitable<Result<TierOutcome>> change_tier(ServerState& state, std::uint32_t user, std::uint64_t tier,
                                                        TierGuard guard, const EndShare& end_share,
                                                        std::optional<HolderKey> judged) {
  auto plan = co_await prepare_tier(state, user, tier, judged);
  HARBEK_CO_CHECK(plan);
  if (!*plan) {
    co_return TierOutcome::no_user;
  }
  auto write = [plan = **plan, guard](Store& store) { return write_tier(store, plan, guard); };
  auto written = co_await state.db().transaction(std::move(write));
  HARBEK_CO_CHECK(written);
  if (*written != TierOutcome::applied) {
    co_return *written;
  }
  auto settled = co_await settle_tier(state, std::move(**plan), end_share);
  HARBEK_CO_CHECK(settled);
  co_return *settled ? TierOutcome::applied : TierOutcome::no_user;
}

}  // namespace

boost::asio::awaitable<Result<void>> apply_role(ServerState& state, std::uint32_t user, HolderKey key,
                                                std::uint64_t tier, EndShare end_share) {
  auto changed = co_await change_tier(state, user, tier, TierGuard::none, end_share, key);
  HARBEK_CO_CHECK(changed);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<TierOutcome>> apply_role_guarded(ServerState& state, const UserRecord& judged,
                                                              std::uint64_t tier, EndShare end_share) {
  co_return co_await change_tier(state, judged.id, tier, TierGuard::last_superadmin, end_share, judged.ed25519);
}

boost::asio::awaitable<Result<void>> handle_role_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::RoleSet& frame, EndShare end_share) {
  const auto& user = frame.user;
  const auto& tier = frame.role;
  auto found = co_await user_or_refuse(state, *session, user);
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return Result<void>{};
  }
  const UserRecord& record = **found;
  const std::uint32_t target = record.id;
  const auto [caller, caller_tier] = session->with([](SessionState& s) {
    return std::make_pair(s.user_id.value_or(0), s.role);
  });
  const bool self = target == caller;
  if (!role::is_known(tier)) {
    reject(*session, ErrorCode::invalid, "role must be 1 guest, 2 member, 3 admin or 4 superadmin");
    co_return Result<void>{};
  }
  if (record.role >= role::superadmin && !self) {
    reject(*session, ErrorCode::forbidden, "only the superadmin may change the superadmin's role");
    co_return Result<void>{};
  }
  if (caller_tier < role::superadmin && self) {
    reject(*session, ErrorCode::forbidden, "you cannot change your own role");
    co_return Result<void>{};
  }
  if (caller_tier < role::superadmin && tier >= caller_tier) {
    reject(*session, ErrorCode::forbidden, "you can only set a role below your own");
    co_return Result<void>{};
  }
  if (!self) {
    const bool outranks = co_await above(state, *session, target);
    if (!outranks) {
      reject(*session, ErrorCode::forbidden, "that member is at or above your own highest role");
      co_return Result<void>{};
    }
  }
  // The last superadmin's guard counts inside the tier's own write, so two step-downs at once cannot
  // both pass it.
  auto applied = co_await apply_role_guarded(state, record, tier, std::move(end_share));
  HARBEK_CO_CHECK(applied);
  if (*applied == TierOutcome::last_superadmin) {
    reject(*session, ErrorCode::forbidden, "this is the last superadmin: appoint another one before stepping down");
    co_return Result<void>{};
  }
  if (*applied == TierOutcome::no_user) {
    // Erased in the waits above: the id is no longer the user's this change was judged for.
    not_found(*session, "user", user);
    co_return Result<void>{};
  }
  const std::string detail = "user " + std::to_string(target) + " is now " + std::string(role::name(tier));
  if (auto audited = co_await append_audit(state, caller, "role_set", detail); !audited) {
    co_return audited;
  }
  log::info(kTarget, "changed a role", {{"actor", caller}, {"user", target}, {"role", tier}});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_perm_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::PermSet& frame, EndShare end_share) {
  const auto& channel = frame.channel;
  const auto& tier = frame.tier;
  const auto& perms = frame.perms;
  auto takes = co_await channel_takes_overrides(state, *session, channel, "a direct message has no per-channel permissions");
  HARBEK_CO_CHECK(takes);
  if (!*takes) {
    co_return Result<void>{};
  }
  if (tier == role::superadmin) {
    reject(*session, ErrorCode::forbidden, "the owner tier is not editable");
    co_return Result<void>{};
  }
  if (!role::is_known(tier)) {
    reject(*session, ErrorCode::invalid, "tier must be 1 guest, 2 member or 3 moderator");
    co_return Result<void>{};
  }
  if ((perms & ~Permission::ALL) != 0) {
    reject(*session, ErrorCode::invalid, "the mask carries a permission this build does not know");
    co_return Result<void>{};
  }
  // The mask becomes the tier's allow mask.
  if (refused_allow(state, *session, perms)) {
    co_return Result<void>{};
  }
  auto write = [channel, tier, perms](Store& store) {
    return channel_write(store.permissions().set_channel_perm(channel, tier, perms),
                         "setting a tier mask in channel " + std::to_string(channel));
  };
  const std::uint32_t actor = actor_of(*session);
  const std::string detail =
      "channel " + std::to_string(channel) + " tier " + std::to_string(tier) + " perms " + std::to_string(perms);
  auto changed =
      co_await change_channel(state, channel, **takes, std::move(write), end_share, actor, "perm_set", detail);
  HARBEK_CO_CHECK(changed);
  if (*changed == ChannelChange::no_channel) {
    not_found(*session, "channel", channel);
    co_return Result<void>{};
  }
  state.sessions().broadcast(core::PermsChanged{channel, tier, perms}, std::nullopt);
  co_await state.broadcast_channel_overrides(channel);
  log::info(kTarget, "changed a channel permission mask",
            {{"user", actor}, {"channel", channel}, {"tier", tier}, {"perms", perms}});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_chan_override_set(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::ChanOverrideSet& frame, EndShare end_share) {
  const auto& channel = frame.channel;
  const auto& kind = frame.kind;
  const auto& target = frame.target;
  const auto& allow = frame.allow;
  const auto& deny = frame.deny;
  if (!may(state, *session, channel, Permission::MANAGE_CHANNELS)) {
    refuse_perm(*session, Permission::MANAGE_CHANNELS);
    co_return Result<void>{};
  }
  auto takes = co_await channel_takes_overrides(state, *session, channel, "a direct message has no channel overrides");
  HARBEK_CO_CHECK(takes);
  if (!*takes) {
    co_return Result<void>{};
  }
  const std::uint64_t rank = co_await caller_rank(state, *session);
  if (kind == kRoleOverride) {
    auto found = co_await role_or_refuse(state, *session, target);
    HARBEK_CO_CHECK(found);
    if (!*found) {
      co_return Result<void>{};
    }
    if ((*found)->position >= rank) {
      reject(*session, ErrorCode::forbidden, "a role at or above your own cannot be overridden");
      co_return Result<void>{};
    }
  } else if (kind == kMemberOverride) {
    const std::optional<std::uint32_t> member = core::stored_user_id(target);
    if (!member) {
      not_found(*session, "user", target);
      co_return Result<void>{};
    }
    const bool self = session->user_id() == member;
    const std::uint64_t member_rank = co_await state.permissions().highest_position(*member);
    if (self || member_rank >= rank) {
      reject(*session, ErrorCode::forbidden, "that member is not below your own highest role");
      co_return Result<void>{};
    }
  } else {
    reject(*session, ErrorCode::invalid, "override kind must be 0 (role) or 1 (member)");
    co_return Result<void>{};
  }
  if (refused_allow(state, *session, allow)) {
    co_return Result<void>{};
  }
  // The member is looked for in the write's own store step, so one erased before it is not written for.
  auto write = [channel, kind, target, allow, deny](Store& store) {
    return channel_write(store.permissions().set_channel_override(channel, kind, target, allow, deny),
                         "setting an override in channel " + std::to_string(channel));
  };
  const std::string detail = "channel " + std::to_string(channel) + " kind " + std::to_string(kind) + " target " +
                             std::to_string(target) + " allow " + std::to_string(allow) + " deny " +
                             std::to_string(deny);
  auto changed = co_await change_channel(state, channel, **takes, std::move(write), end_share, actor_of(*session),
                                         "chan_override_set", detail);
  HARBEK_CO_CHECK(changed);
  if (*changed != ChannelChange::written) {
    const bool user_gone = *changed == ChannelChange::no_user;
    not_found(*session, user_gone ? "user" : "channel", user_gone ? target : channel);
    co_return Result<void>{};
  }
  co_await state.broadcast_channel_overrides(channel);
  if (kind == kRoleOverride) {
    // Any role override may move what the tiers' built-in roles resolve to.
    const std::shared_ptr<const PermissionView> view = state.permissions().view();
    for (std::uint64_t tier = role::guest; tier <= role::admin; ++tier) {
      state.sessions().broadcast(core::PermsChanged{channel, tier, view->tier_mask(channel, tier)}, std::nullopt);
    }
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
