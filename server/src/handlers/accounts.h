#pragma once

// Login accounts: a name under which a user keeps its sealed identity, so that another device can open it
// with the password. The server stores the salt and the sealed identity and never reads them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;

namespace handlers {

// Creates the caller's account or renames it; the first owner, and the configured superadmin name, make
// their user a superadmin. Answers ACCOUNT_INFO as `owner_account_info` gives it.
boost::asio::awaitable<Result<void>> handle_account_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::AccountPut& frame);
// With a name: that account's salt and sealed identity, which also pass the join gate. Without: the
// caller's own account state.
boost::asio::awaitable<Result<void>> handle_account_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::AccountGet& frame);
boost::asio::awaitable<Result<void>> handle_account_available(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::AccountAvailable& frame);
// Removes the login name; the user and its keys stay.
boost::asio::awaitable<Result<void>> handle_account_delete(ServerState& state,
                                                           const std::shared_ptr<Session>& session,
                                                           const core::AccountDelete& frame);

// The session's account-lookup bucket, then its address's; a refusal has been sent when false.
bool account_lookup_allowed(ServerState& state, Session& session);

// ACCOUNT_INFO for a user's own account: its name when given and the live hold that ends first. Runs on
// the store's thread.
Result<core::AccountInfo> owner_account_info(Store& store, std::uint32_t user, std::optional<std::string> username,
                                             std::uint64_t now_ms);

}  // namespace handlers
}  // namespace harbek::server
