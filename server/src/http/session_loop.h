#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/stream.h"
#include "session/clock.h"
#include "session/session.h"
#include "state/watch_flag.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// The largest control message the server decodes; anything longer is refused before decoding.
inline constexpr std::size_t kMaxControlMessage = 2097152;

struct IdleDurations {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds limit_authenticated = std::chrono::seconds(30);
  std::chrono::nanoseconds limit_unauthenticated = std::chrono::seconds(120);
};

enum class IdleAction : std::uint8_t { Nothing, Ping, Close };

// One session's keep-alive: a ping every interval whatever the client does, and a close once the client
// has been silent past the limit of its phase.
class IdleWatch {
 public:
  IdleWatch(const Clock& clock, IdleDurations durations);

  void saw_traffic();
  IdleAction check(MonoTime now, bool authenticated);
  // "no traffic for {} seconds", in whole seconds of the limit that applies.
  std::string close_reason(bool authenticated) const;
  std::chrono::nanoseconds limit(bool authenticated) const;

 private:
  const Clock& clock_;
  IdleDurations durations_;
  MonoTime last_traffic_;
  MonoTime last_ping_;
};

struct SessionTimings {
  IdleDurations idle;
  // How often the keep-alive is looked at.
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
};

// One message from the client: `bytes` holds at most its first `kMaxControlMessage + 1` bytes, `length`
// is its real size. Media goes to the relay; a control frame is size-checked, admitted, decoded and
// dispatched. Every refusal is an ERROR frame on the session's queue; the session is never ended here.
boost::asio::awaitable<void> handle_client_bytes(ServerState& state, const std::shared_ptr<Session>& session,
                                                 std::span<const std::uint8_t> bytes, std::size_t length);

// `run_session` with its keep-alive durations chosen, for tests that cannot wait half a minute.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerState> state, Stream& stream, PeerAddress client,
                                         std::string host, WatchFlag::Watcher shutdown, SessionTimings timings);

}  // namespace harbek::server::http
