#include "handlers/profiles.h"

#include <utility>

#include "people/profiles.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"

namespace harbek::server::handlers {

namespace {

constexpr std::uint64_t kMemberChanged = 7;

}  // namespace

boost::asio::awaitable<Result<void>> broadcast_profile(ServerState& state, std::uint32_t user) {
  auto source = co_await accounts::load_profile_source(state, user);
  HARBEK_CO_CHECK(source);
  if (!*source) {
    co_return Result<void>{};
  }
  const auto connected = accounts::connected_users(state);
  const bool user_connected = connected.count(user) != 0;
  const std::optional<std::string> playing = state.voice().playing_of(user);
  for (const auto& session : state.sessions().all()) {
    struct Viewer {
      std::optional<std::uint32_t> user;
      bool understands_looking;
    };
    const Viewer viewer = session->with([](SessionState& s) { return Viewer{s.user_id, s.understands_looking}; });
    if (!viewer.user) {
      continue;
    }
    core::Profile frame;
    frame.profiles.push_back(
        accounts::profile_for_viewer(**source, *viewer.user, user_connected, viewer.understands_looking, playing));
    session->send(frame);
  }
  co_return Result<void>{};
}

void announce_member(ServerState& state, std::uint32_t user) {
  const auto sessions = state.sessions().of(user);
  if (sessions.empty()) {
    return;
  }
  auto member = sessions.front()->member();
  if (!member) {
    return;
  }
  core::UserEvent event;
  event.op = kMemberChanged;
  event.user = std::move(member);
  event.user_id = user;
  state.sessions().broadcast(event, std::nullopt);
}

}  // namespace harbek::server::handlers
