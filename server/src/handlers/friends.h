#pragma once

// Friends: one row per side keyed by the two identity keys, requests waiting as the requester's pending
// row, delivered live to the target or queued until it next authenticates; and FRIEND_HERE, which tells
// accepted friends when each other's connections come and go.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"
#include "session/session.h"
#include "store/friends.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// Requests one connection may send to one person: a burst, then one every `kRequestTargetRefillS`.
inline constexpr double kRequestTargetBurst = 2;
inline constexpr double kRequestTargetRefillS = 15;
// Beyond this many targets a connection's per-person buckets are pruned before a new one is added.
inline constexpr std::size_t kRequestTargetsPruneAt = 64;

using RequestTargets = std::unordered_map<Key32, TokenBucket, Key32Hash>;

// Takes one token from `target`'s bucket, created full when absent. When the map holds
// `kRequestTargetsPruneAt` or more and `target` is new, every bucket that has refilled to its burst is
// dropped first: it holds nothing a fresh bucket would not.
bool admit_request_target(RequestTargets& targets, const Key32& target, MonoTime now);

// FRIEND_STATE for one of the caller's rows: `here` is the peer's user id when the peer is connected,
// else 0; `last_seen` comes with a peer that was ever seen.
core::FriendState friend_state_frame(const FriendView& view, std::uint32_t here);

// FRIEND_STATE as the target of a request sees it.
core::FriendState incoming_request_frame(const Key32& from, std::vector<std::uint8_t> note, std::uint64_t since,
                                         std::uint32_t from_user);

// The id of the user holding `key` when that user has a session here, else 0.
boost::asio::awaitable<Result<std::uint32_t>> here_id(ServerState& state, const Key32& key);

// FRIEND_HERE to every session of every user here who holds an accepted friend row about `key`. A store
// failure sends nothing and is not reported.
boost::asio::awaitable<void> friend_here(ServerState& state, const Key32& key, std::uint32_t user, bool present);

// Once a session authenticated: the friend requests queued for its key, as FRIEND_STATE frames to it,
// then FRIEND_HERE to its friends. Nothing with the friends switch off or before the session has a user
// and a key. The queue is handed over only to a session that proved it holds the key, and a delivery
// leaves the queue only once it was queued to the session: after a failure it is offered again.
boost::asio::awaitable<Result<void>> friend_on_connect(ServerState& state, const std::shared_ptr<Session>& session);

// After a connection of `user` ended and left the table: when it was the user's last one, FRIEND_HERE
// `present` false to its friends. Store failures are dropped.
boost::asio::awaitable<void> friend_departed(ServerState& state, std::uint32_t user);

boost::asio::awaitable<Result<void>> handle_friend_request(ServerState& state, const std::shared_ptr<Session>& session,
                                                           core::FriendRequest frame);
boost::asio::awaitable<Result<void>> handle_friend_answer(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendAnswer& frame);
boost::asio::awaitable<Result<void>> handle_friend_remove(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendRemove& frame);
// One FRIEND_STATE per row of the caller's, oldest first; nothing for an empty list. One store trip.
boost::asio::awaitable<Result<void>> handle_friend_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::FriendList& frame);
boost::asio::awaitable<Result<void>> handle_friend_block(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::FriendBlock& frame);

}  // namespace handlers
}  // namespace harbek::server
