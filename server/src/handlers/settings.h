#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "error.h"
#include "frame/frames_channels.h"

namespace harbek::server {

class ServerState;
class Session;
struct RtcSection;

namespace handlers {

// The TURN user name and password a client of `user` is handed: time-limited ones derived from
// `turn_secret` (the expiry in Unix seconds, a colon and the user; the password the Base64 of its
// HMAC-SHA1 under the secret), else the configured pair; both empty without a TURN server.
struct TurnCredentials {
  std::string username;
  std::string credential;

  bool operator==(const TurnCredentials&) const = default;
};
TurnCredentials turn_credentials(const RtcSection& rtc, std::uint64_t now_unix_s, std::uint32_t user);

// SETTINGS_STATE as `user` (0 for none) is to see it. Reads only what the store keeps cached.
core::SettingsState settings_state(ServerState& state, std::uint32_t user);

// SETTINGS_GET: the caller's SETTINGS_STATE.
boost::asio::awaitable<Result<void>> handle_settings_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SettingsGet& frame);

// SETTINGS_SET past the dispatcher's check: retention for any manager of the server, the GIF provider and
// key only from a superadmin's session (a frame that names either from anyone else changes nothing).
// Answers the new SETTINGS_STATE.
boost::asio::awaitable<Result<void>> handle_settings_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SettingsSet& frame);

// AUDIT_LIST: the newest 200 audit rows, newest first, for a holder of the audit-log permission.
boost::asio::awaitable<Result<void>> handle_audit_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AuditList& frame);

}  // namespace handlers
}  // namespace harbek::server
