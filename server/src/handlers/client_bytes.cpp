#include "handlers/client_bytes.h"

#include <string>
#include <string_view>
#include <utility>

#include "frame/frame.h"
#include "handlers/calls.h"
#include "handlers/dispatch.h"
#include "handlers/friends.h"
#include "handlers/voice_frames.h"
#include "log.h"
#include "media/ws_media.h"
#include "net/session_loop.h"
#include "session/session.h"

namespace harbek::server::handlers {

namespace {

namespace asio = boost::asio;
using Bytes = std::span<const std::uint8_t>;
using http::intake_limit;
using http::kMediaMarker;

// The connection host's target: these lines are about the messages its socket brings.
constexpr std::string_view kTarget = "harbek_server::http";
constexpr std::string_view kRateLimited = "control rate limit exceeded, slow down";

}  // namespace

asio::awaitable<void> handle_client_bytes(ServerState& state, const std::shared_ptr<Session>& session, Bytes bytes,
                                          std::size_t length) {
  if (length == 0 || bytes.empty()) {
    co_return;
  }
  // A session taken out of the table (kicked, banned, ending) acts no more, even while its close waits
  // behind a client that stopped reading: what it still sends is dropped unanswered.
  if (session->retired() || session->closing()) {
    log::debug(kTarget, "dropping a message of a session that left the table", {{"session", session->id()}});
    co_return;
  }
  if (bytes[0] == kMediaMarker) {
    // A datagram cut short by the reader is no datagram: media is far smaller than a control message.
    if (length == bytes.size()) {
      handle_ws_media(state, session, bytes.subspan(1));
    }
    co_return;
  }
  // A message the reader cut short was over the limit of the phase it arrived in.
  if (length > intake_limit(session->phase() == Phase::Authenticated) || bytes.size() < length) {
    session->send_error(core::ErrorCode::rate_limited, std::string(kRateLimited));
    co_return;
  }
  auto frame = core::Frame::decode(bytes);
  if (frame && frame->is<core::StreamChunk>()) {
    if (!session->admit_stream_chunk(length)) {
      session->warn_stream_budget();
      co_return;
    }
  } else if (const auto* chunk = frame ? frame->get<core::AttachChunk>() : nullptr) {
    if (!session->admit_attach_chunk(length)) {
      session->send_error(core::ErrorCode::rate_limited, "attachment chunk at offset " + std::to_string(chunk->offset) +
                                                             " is over this server's upload budget");
      co_return;
    }
  } else if (!session->admit_frame(length)) {
    // Charged like any frame, a message that does not decode gets only this answer when over budget.
    session->send_error(core::ErrorCode::rate_limited, std::string(kRateLimited));
    co_return;
  }
  if (!frame) {
    if (frame.error().kind == core::FrameError::Kind::UnknownOpcode) {
      log::debug(kTarget, "ignoring an unknown opcode",
                 {{"session", session->id()}, {"error", [&] { return frame.error().to_string(); }}});
      co_return;
    }
    std::string text = frame.error().to_string();
    log::debug(kTarget, "malformed control frame", {{"session", session->id()}, {"error", text}});
    session->send_error(core::ErrorCode::bad_frame, std::move(text));
    co_return;
  }
  auto handled = co_await dispatch(state, session, std::move(*frame));
  if (!handled) {
    log::warn(kTarget, "handler failed", {{"session", session->id()}, {"error", handled.error().message()}});
    session->send_error(core::ErrorCode::invalid, "the server could not complete that request");
  }
}

asio::awaitable<void> handle_departure(ServerState& state, std::uint32_t user) {
  co_await end_seats_of_ended_session(state, user);
  call_departed(state, user);
  co_await friend_departed(state, user);
}

}  // namespace harbek::server::handlers
