#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// One message from the client: `bytes` holds at most its first `intake_limit + 1` bytes, `length` is its
// real size. Media goes to the relay; a control frame is size-checked against the intake limit of the
// session's phase, admitted, decoded and dispatched. Every refusal is an ERROR frame on the session's
// queue; the session is never ended here.
boost::asio::awaitable<void> handle_client_bytes(ServerState& state, const std::shared_ptr<Session>& session,
                                                 std::span<const std::uint8_t> bytes, std::size_t length);

// A session of `user` ended: a share the user holds where none of its sessions sits any longer ends (and its
// whisper, once none sits anywhere), and the user's direct call and friends' presence learn of it if it was
// the last.
boost::asio::awaitable<void> handle_departure(ServerState& state, std::uint32_t user);

}  // namespace handlers
}  // namespace harbek::server
