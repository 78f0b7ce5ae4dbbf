#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/session_timings.h"
#include "net/stream.h"
#include "session/clock.h"
#include "session/session.h"
#include "state/watch_flag.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

struct ConnectionHandlers;

// The first byte of a binary message that carries a media datagram, either way, rather than a control frame.
inline constexpr std::uint8_t kMediaMarker = 0x01;

// The largest control message the server decodes; anything longer is refused before decoding.
inline constexpr std::size_t kMaxControlMessage = 2097152;
// The same before authentication: every frame a client may send then is small, and only an authenticated
// screen share needs messages near the full limit.
inline constexpr std::size_t kMaxUnauthenticatedMessage = 65536;

// The largest message the session takes in its phase.
constexpr std::size_t intake_limit(bool authenticated) {
  return authenticated ? kMaxControlMessage : kMaxUnauthenticatedMessage;
}

// `Unauthenticated`: the session did not authenticate in time.
enum class IdleAction : std::uint8_t { Nothing, Ping, Close, Unauthenticated };

// One session's keep-alive: a ping every interval whatever the client does, a close once the client has
// been silent past the limit of its phase, and a close when it has not authenticated in time.
class IdleWatch {
 public:
  // The time to authenticate counts from here.
  IdleWatch(const Clock& clock, IdleDurations durations);

  void saw_traffic();
  IdleAction check(MonoTime now, bool authenticated);
  // "no traffic for {} seconds", in whole seconds of the limit that applies.
  std::string close_reason(bool authenticated) const;
  // "not authenticated within {} seconds".
  std::string unauthenticated_reason() const;
  std::chrono::nanoseconds limit(bool authenticated) const;

 private:
  const Clock& clock_;
  IdleDurations durations_;
  MonoTime started_;
  MonoTime last_traffic_;
  MonoTime last_ping_;
};

// Runs the control WebSocket, already upgraded on `stream`, until the session ends.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerState> state,
                                         std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
                                         PeerAddress client, std::string host, WatchFlag::Watcher shutdown,
                                         SessionTimings timings);

}  // namespace harbek::server::http
