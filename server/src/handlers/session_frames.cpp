/*
 * Answers four small session frames without ever suspending: each handler does its work in one go
 * and co_returns success. A frame that is refused or ignored therefore counts as handled for
 * whoever awaits the handler, and the client learns of a refusal only through the error reply.
 */
#include "handlers/session_frames.h"

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice_sight.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kArrived = 1;

}  // namespace

boost::asio::awaitable<Result<void>> handle_ping(ServerState&, const std::shared_ptr<Session>& session,
                                                 const core::Ping& frame) {
  session->reply(core::Pong{frame.nonce, now_ms()});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_roster_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::RosterReq&) {
  // The viewer is taken out of the session state by value, so the hold inside `with` ends before
  // the members are gathered and the replies sent.
  const ChannelViewer viewer = session->with([](const SessionState& s) { return viewer_of(s); });
  // With nobody to show, the loop sends nothing at all: no empty roster and no end marker.
  for (core::Member& member : members_seen_by(state, viewer)) {
    session->reply(core::UserEvent{kArrived, std::move(member), std::nullopt, std::nullopt, std::nullopt});
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_key_put(ServerState&, const std::shared_ptr<Session>& session,
                                                    const core::KeyPut&) {
  session->reply_error(core::ErrorCode::invalid,
                       "KEY_PUT was removed: the server holds and hands out every channel key");
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_media_bind(ServerState&, const std::shared_ptr<Session>& session,
                                                       const core::MediaBind&) {
  log::debug(kTarget, "ignoring MEDIA_BIND on the control socket", {{"session", session->id()}});
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
