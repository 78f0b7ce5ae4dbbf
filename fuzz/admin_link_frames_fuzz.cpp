/*
 * Feeds fuzzed bytes through the management link's receiving path and aborts when a result breaks
 * a rule. The first input byte sets the options and the rest is the server's stream. Decoded
 * frames are judged against one awaited opcode and update the link, whose final state is written
 * out as JSON.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/manage.h"
#include "frame/frame.h"
#include "net/ws_client.h"
#include "store/admin.h"

namespace manage = harbek::server::admin_web::manage;
namespace core = harbek::core;

// The bytes a managed server sends a management link: WebSocket framing around control frames, each taken
// by the waiting rule, applied to the link's lists, and finally shown in a snapshot.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  static const core::Opcode kAwaited[] = {core::Opcode::WELCOME, core::Opcode::AUTH_OK, core::Opcode::ROLES,
                                          core::Opcode::INVITES, core::Opcode::CHAN_EVENT, core::Opcode::INVITE};
  // The remainder picks the opcode and the top bit later sets can_publish: 0x85 is 133, so it
  // awaits AUTH_OK with publishing on.
  const core::Opcode awaited = kAwaited[data[0] % std::size(kAwaited)];
  harbek::server::net::ws::ServerFrameReader reader;
  reader.feed(std::span<const std::uint8_t>(data + 1, size - 1));
  manage::Link link;
  std::vector<core::InviteEntry> invites;
  while (true) {
    auto message = reader.next();
    // Ends on a framing error as well as when no complete message is left.
    if (!message || !*message) {
      break;
    }
    if ((*message)->opcode != harbek::server::net::ws::Opcode::binary) {
      continue;
    }
    auto frame = core::Frame::decode((*message)->payload);
    if (!frame) {
      continue;
    }
    // A true verdict is allowed only for the awaited opcode and a false one only for an Error
    // frame. An empty verdict may come with any frame.
    const auto verdict = manage::waiting_verdict(*frame, awaited);
    if (verdict && *verdict && frame->opcode() != awaited) {
      std::abort();
    }
    if (verdict && !*verdict && !frame->is<core::Error>()) {
      std::abort();
    }
    if (auto* auth = frame->get<core::AuthOk>()) {
      link.user = auth->you;
      link.channels = auth->channels;
    } else if (auto* roles = frame->get<core::Roles>()) {
      link.roles = roles->roles;
    } else if (auto* list = frame->get<core::Invites>()) {
      invites = list->invites;
    }
    // Measured after AuthOk has replaced the list, so only the event's own effect counts: it may
    // add at most one channel.
    const std::size_t before = link.channels.size();
    link.apply_channel_event(*frame);
    if (link.channels.size() > before + 1) {
      std::abort();
    }
  }
  harbek::server::AdminServerRow row;
  row.name = "fuzzed";
  row.host = "127.0.0.1";
  row.port = 8443;
  harbek::server::admin_web::RegistryView view;
  view.can_publish = (data[0] & 0x80) != 0;
  // Names from the stream may hold ill-formed UTF-8, on which dump would throw by default; the
  // replace handler prevents that.
  const auto snapshot = link.snapshot(row, invites, view);
  (void)snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
