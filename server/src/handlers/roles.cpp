#include "handlers/roles.h"

#include <string>
#include <utility>

#include "session/session.h"
#include "state/server_state.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

// USER_EVENT's op for a member whose roles or tier changed.
constexpr std::uint64_t kRolesChangedOp = 6;

}  // namespace

boost::asio::awaitable<Result<void>> reload_after_write(ServerState& state) {
  const bool loaded = co_await state.reload_permissions();
  if (!loaded) {
    co_return fail("the permissions could not be read after a change");
  }
  co_return Result<void>{};
}

Result<std::vector<std::uint64_t>> role_scoped_channels(Store& store) {
  auto channels = store.list_channels();
  if (!channels) {
    return tl::unexpected(std::move(channels.error()).context("listing the channels a role change reaches"));
  }
  std::vector<std::uint64_t> out;
  out.reserve(channels->size());
  for (const ChannelRecord& row : *channels) {
    // A DM's members are its membership, not a permission.
    if (row.kind != static_cast<std::uint64_t>(ChannelKind::dm)) {
      out.push_back(row.id);
    }
  }
  return out;
}

void end_shares_without_speak(ServerState& state, std::uint32_t user, const EndShare& end_share) {
  for (const auto& session : state.sessions_of(user)) {
    const SessionSnapshot seen = session->snapshot();
    if (seen.phase == Phase::Authenticated && seen.voice_channel != 0 &&
        !may(state, *session, seen.voice_channel, Permission::SPEAK)) {
      end_share(seen.voice_channel, user);
    }
  }
}

boost::asio::awaitable<Result<void>> publish_member_roles(ServerState& state, std::uint32_t user) {
  // The tier moves only between member and admin here, and no mask depends on that: the permission view
  // needs no reload for it.
  auto refresh = [user](Store& store) {
    return with_context(store.refresh_tier(user), "refreshing the tier of user " + std::to_string(user));
  };
  auto tier = co_await state.db().run(std::move(refresh));
  if (!tier) {
    co_return tl::unexpected(std::move(tier.error()));
  }
  const auto sessions = state.sessions_of(user);
  for (const auto& session : sessions) {
    session->with([&](SessionState& s) { s.role = *tier; });
  }
  co_await state.broadcast_member_roles(user);
  if (!sessions.empty()) {
    if (auto member = sessions.front()->member()) {
      core::UserEvent event;
      event.op = kRolesChangedOp;
      event.user = std::move(*member);
      event.user_id = user;
      state.broadcast(event, std::nullopt);
    }
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
