#include "handlers/tiers.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/channel_keys.h"
#include "handlers/roles.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";

// One user's masks in the channels, in the form `mask_snapshot` gives, from the permission view.
Result<MaskSnapshot> user_mask_snapshot(ServerState& state, std::uint32_t user,
                                        const std::vector<std::uint64_t>& channels) {
  const std::shared_ptr<const PermissionView> view = state.permission_view();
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

boost::asio::awaitable<Result<void>> apply_role(ServerState& state, std::uint32_t user, std::uint64_t tier,
                                                EndShare end_share) {
  struct Before {
    std::optional<UserRecord> user;
    std::vector<std::uint64_t> channels;
  };
  auto read = [user](Store& store) -> Result<Before> {
    auto record = store.user_by_id(user);
    if (!record) {
      return tl::unexpected(std::move(record.error()).context("reading user " + std::to_string(user)));
    }
    auto channels = role_scoped_channels(store);
    if (!channels) {
      return tl::unexpected(std::move(channels.error()));
    }
    return Before{std::move(*record), std::move(*channels)};
  };
  auto before = co_await state.db().run(std::move(read));
  if (!before) {
    co_return tl::unexpected(std::move(before.error()));
  }
  if (!before->user) {
    // Nobody to change: rows written for the id would name no one.
    log::debug(kTarget, "no such user to give a tier", {{"user", user}, {"tier", tier}});
    co_return Result<void>{};
  }
  auto snapshot = user_mask_snapshot(state, user, before->channels);
  if (!snapshot) {
    co_return tl::unexpected(std::move(snapshot.error()));
  }

  // The tier and its roles go in together: a user never holds the new tier with the old roles.
  auto assign = [user, tier](Store& store) { return store.assign_tier(user, tier); };
  auto assigned = co_await state.db().transaction(std::move(assign));
  if (!assigned) {
    co_return tl::unexpected(to_error(assigned.error())
                                 .context("giving user " + std::to_string(user) + " the " +
                                          std::string(core::limits::role::name(tier)) + " tier"));
  }
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return reloaded;
  }
  if (auto published = co_await publish_member_roles(state, user); !published) {
    co_return published;
  }
  auto reconciled = co_await reconcile_masks(state, std::move(*snapshot), now_ms());
  if (!reconciled) {
    co_return tl::unexpected(std::move(reconciled.error()));
  }
  // Whether or not the tier number moved: the same tier again still replaces custom roles, which may
  // have been what gave speak.
  end_shares_without_speak(state, user, end_share);
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
