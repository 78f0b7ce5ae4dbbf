#include "handlers/dispatch.h"

#include <cstdint>

#include "handlers/account_sync.h"
#include "handlers/accounts.h"
#include "handlers/attachments.h"
#include "handlers/avatars.h"
#include "handlers/backups.h"
#include "handlers/calls.h"
#include "handlers/channel_keys.h"
#include "handlers/channels.h"
#include "handlers/checks.h"
#include "handlers/dms.h"
#include "handlers/events.h"
#include "handlers/friends.h"
#include "handlers/handshake.h"
#include "handlers/hub_binding.h"
#include "handlers/hub_people.h"
#include "handlers/identity.h"
#include "handlers/invite_frames.h"
#include "handlers/mail_frames.h"
#include "handlers/message_edits.h"
#include "handlers/messages.h"
#include "handlers/moderation.h"
#include "handlers/news_frames.h"
#include "handlers/profiles.h"
#include "handlers/roles.h"
#include "handlers/route_grants.h"
#include "handlers/routes.h"
#include "handlers/rtc_signal.h"
#include "handlers/session_frames.h"
#include "handlers/settings.h"
#include "handlers/soundboard.h"
#include "handlers/streams.h"
#include "handlers/tiers.h"
#include "handlers/voice_frames.h"
#include "handlers/whisper.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"

namespace harbek::server::handlers {

namespace {

using core::Opcode;

constexpr std::string_view kTarget = "harbek_server::handlers";

template <Check C, class Frame>
bool passes(ServerState& state, Session& session, const Frame& frame) {
  if constexpr (C.gate == Gate::none) {
    return true;
  } else if constexpr (C.gate == Gate::auth) {
    return require_auth(session);
  } else if constexpr (C.gate == Gate::auth_on_hub) {
    return require_auth(session) && !refused_off_hub(state, session);
  } else if constexpr (C.gate == Gate::friends) {
    // A server with friends switched off answers friend and call frames with silence, not a refusal.
    return state.config().friends.enabled && require_auth(session);
  } else if constexpr (C.gate == Gate::friends_on_hub) {
    return state.config().friends.enabled && require_auth(session) && !refused_off_hub(state, session);
  } else if constexpr (C.gate == Gate::server_perm) {
    return require_perm(state, session, C.permission);
  } else {
    static_assert(C.gate == Gate::channel_perm || C.gate == Gate::auth_channel_perm);
    if (C.gate == Gate::auth_channel_perm && !require_auth(session)) {
      return false;
    }
    // `may` sends only ERROR 3 itself, so an unauthenticated sender gets that and then this refusal too.
    if (may(state, session, frame.channel, C.permission)) {
      return true;
    }
    refuse_perm(session, C.permission);
    return false;
  }
}

}  // namespace

// A client opcode without a route is a missing case here, and that must not build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

boost::asio::awaitable<Result<void>> dispatch(ServerState& state, const std::shared_ptr<Session>& session,
                                              core::Frame frame) {
  const Opcode::Value opcode = frame.opcode();
  // A frame that fails its check has had its refusal and is dropped.
  switch (opcode) {
#define HARBEK_ROUTE(id, check, handler)                      \
  case Opcode::id: {                                          \
    auto& f = *frame.get<FrameOf<Opcode::id>::type>();        \
    if (!passes<check>(state, *session, f)) {                 \
      break;                                                  \
    }                                                         \
    co_return co_await handler(state, session, std::move(f)); \
  }
    HARBEK_ROUTES(HARBEK_ROUTE)
#undef HARBEK_ROUTE

// The frames only the server sends: a case each, picked out of core's list by their direction.
#define HARBEK_SERVER_CASE_server(id) case Opcode::id:
#define HARBEK_SERVER_CASE_client(id)
#define HARBEK_SERVER_CASE_both(id)
#define HARBEK_X(n, id, name, variant, dir, family) HARBEK_SERVER_CASE_##dir(id)
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
#undef HARBEK_SERVER_CASE_both
#undef HARBEK_SERVER_CASE_client
#undef HARBEK_SERVER_CASE_server
    log::debug(kTarget, "ignoring a frame a client should not send",
               {{"session", session->id()}, {"opcode", static_cast<std::uint64_t>(opcode)}});
    break;
  }
  co_return Result<void>{};
}

#pragma GCC diagnostic pop

}  // namespace harbek::server::handlers
