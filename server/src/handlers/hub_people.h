#pragma once

// The hub's directory of its accounts, for authenticated clients: which keys hold accounts, whether a
// login name can be found as a friend, whose presence a connection follows, and public profiles by key.
// Every frame is refused off the hub before any token is taken.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// ACCOUNT_KEY_STATES: each distinct key with its account's user id, or 0. One token per key sent.
boost::asio::awaitable<Result<void>> handle_account_keys(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::AccountKeys& frame);
// ACCOUNT_AVAILABILITY of a folded name, with the owner's key when its profile may be found. An
// account that may not be found answers as a free name would.
boost::asio::awaitable<Result<void>> handle_friend_lookup(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendLookup& frame);
// Replaces the connection's watch set; no answer, and nothing until a watched presence next changes.
boost::asio::awaitable<Result<void>> handle_presence_watch(ServerState& state,
                                                           const std::shared_ptr<Session>& session,
                                                           const core::PresenceWatch& frame);
// GLOBAL_PROFILES for the keys that hold accounts, as the caller may see them. One token per key sent.
boost::asio::awaitable<Result<void>> handle_global_profile_get(ServerState& state,
                                                               const std::shared_ptr<Session>& session,
                                                               const core::GlobalProfileGet& frame);

}  // namespace handlers
}  // namespace harbek::server
