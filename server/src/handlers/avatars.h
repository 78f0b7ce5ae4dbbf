#pragma once

// Avatars, encrypted by their owners: the server keeps the ciphertext and each member's wrap of its image
// key, hands a member both, and asks the other connected members for a wrap a member lacks.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Replaces the caller's avatar and every wrap of the old one; answers the caller's own profile.
boost::asio::awaitable<Result<void>> handle_avatar_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AvatarPut& frame);
// AVATAR with the caller's wrap when one is stored; without one, the other members are asked for it.
// A `from` a client sends is ignored.
boost::asio::awaitable<Result<void>> handle_avatar_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AvatarGet& frame);
// Wraps of an owner's image key made by someone who holds it; each recipient is sent AVATAR with its wrap.
boost::asio::awaitable<Result<void>> handle_avatar_wrap_put(ServerState& state,
                                                            const std::shared_ptr<Session>& session,
                                                            const core::AvatarWrapPut& frame);

// AVATAR_GET {owner, from: requester} to every authenticated session of another user than the requester;
// how many queues took it.
std::size_t relay_avatar_request(ServerState& state, std::uint64_t owner, std::uint32_t requester);

}  // namespace handlers
}  // namespace harbek::server
