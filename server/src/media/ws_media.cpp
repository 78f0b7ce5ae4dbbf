/*
 * Admits one voice or video datagram that came in over a session's WebSocket and passes it to the
 * relay unchanged. The header is parsed and its sender matched to the session's user before the
 * media lock is taken; the channel, limit and sequence checks then share one hold of it, which
 * ends before `relay_frame` runs.
 */
#include "media/ws_media.h"

#include "log.h"
#include "media.h"
#include "media/relay.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/server_state.h"

namespace harbek::server {

namespace {

namespace media = core::media;
constexpr std::string_view kTarget = "harbek_server::media";

}  // namespace

bool handle_ws_media(ServerState& state, const std::shared_ptr<Session>& session,
                     std::span<const std::uint8_t> datagram) {
  auto parsed = media::MediaHeader::parse(datagram);
  if (!parsed) {
    log::trace(kTarget, "dropping a malformed ws media frame",
               {{"session", session->id()}, {"error", [&] { return parsed.error().message(); }}});
    return false;
  }
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    return false;
  }
  const media::MediaHeader& header = parsed->header;
  if (header.sender != *user) {
    log::debug(kTarget, "dropping ws media with a mismatched sender",
               {{"session", session->id()}, {"claimed", header.sender}, {"actual", *user}});
    return false;
  }
  if (header.kind != media::MediaKind::Voice && header.kind != media::MediaKind::Video) {
    return false;
  }
  const std::uint64_t now = now_ms();
  {
    MediaState::Locked locked(state.media());
    // The order counts: `||` stops at the first refusal, so a frame turned down by
    // `admit_to_channel` or `admit_control` never reaches `admit_sequence_and_note`.
    if (!admit_to_channel(locked, header, now) || !locked.registry().admit_control(header.sender, datagram.size()) ||
        !admit_sequence_and_note(locked, header)) {
      return false;
    }
  }
  relay_frame(state, header.sender, header, datagram);
  return true;
}

}  // namespace harbek::server
