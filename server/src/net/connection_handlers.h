#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "net/session_timings.h"

namespace harbek::server {
class ServerState;
class Session;
struct PeerAddress;
}  // namespace harbek::server

namespace harbek::server::http {

class Stream;
struct Request;
enum class HeadOnly : bool;

// What a connection does not decide itself. The connection host reads heads and bodies, upgrades the
// control socket and runs its session; start-up hands it the meaning of a request and of a message, so
// the transport knows neither the endpoints nor the frames.
struct ConnectionHandlers {
  // Answers one request other than the upgrade, its POST body read: writes the answer and ends the stream.
  // An error is a failed write, for the caller to log.
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<ServerState> state, Stream& stream,
                                                     const Request& request, std::span<const std::uint8_t> body,
                                                     const PeerAddress& peer, HeadOnly head_only)>
      answer;
  // Takes one message of the control socket: `bytes` holds at most its first `intake_limit + 1` bytes,
  // `length` is its real size. Every refusal goes to the session's queue; the session is never ended here.
  std::function<boost::asio::awaitable<void>(ServerState& state, const std::shared_ptr<Session>& session,
                                             std::span<const std::uint8_t> bytes, std::size_t length)>
      message;
  // Takes a connection whose path is the media server's signalling (`is_rtc_path`) once its head is read,
  // before any other route; the stream stands just after the head, `peer` is the TCP peer. Empty: such
  // paths go to `answer`.
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<ServerState> state, Stream& stream,
                                                     const Request& request, const PeerAddress& peer)>
      rtc;
  // Runs as each session of a user ends, after it left the table (a kick may have taken it out first).
  std::function<boost::asio::awaitable<void>(ServerState& state, std::uint32_t user)> departed;
  // The session's keep-alive and write limits; tests shorten them.
  SessionTimings session;
};

}  // namespace harbek::server::http
