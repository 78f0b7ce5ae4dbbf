#include "handlers/calls.h"

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kCallEnded = 4;

}  // namespace

core::CallState call_state_of(const Call& call, std::uint64_t state) {
  core::CallState frame;
  frame.call_id = call.id;
  frame.state = state;
  frame.from = call.from;
  frame.from_fp = call.from_fp;
  frame.to = call.to;
  frame.to_fp = call.to_fp;
  frame.channel = call.channel;
  frame.silent = call.silent;
  frame.since = call.since;
  frame.answered_elsewhere = false;
  frame.mode = call.mode;
  return frame;
}

void call_ring_expired(ServerState& state, std::uint64_t now_ms) {
  for (const Call& call : state.voice().expire_ringing_calls(now_ms)) {
    const auto bytes = encode_shared(core::Frame(call_state_of(call, kCallEnded)), std::nullopt);
    if (bytes) {
      for (const auto& session : *state.sessions().list()) {
        const auto user = session->user_id();
        if (user && call.involves(*user)) {
          session->send_encoded(bytes);
        }
      }
    }
    log::info(kTarget, "direct call ended unanswered", {{"caller", call.from}, {"callee", call.to}});
  }
}

}  // namespace harbek::server::handlers
