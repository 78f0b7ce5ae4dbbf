#pragma once

// The hub keeps one opaque blob per account, sealed by its clients, and reads only its version: every
// write names the version it started from, and a stale one gets the stored copy back to merge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The caller's user id when this is the hub and the caller has an account here; none after a refusal
// naming `verb` ("read" or "write"). The error is the store's.
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> sync_admitted(ServerState& state, Session& session,
                                                                           std::string_view verb);

// SYNC_STATE with the stored version and blob, or version 0 and no blob.
boost::asio::awaitable<Result<void>> handle_sync_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::SyncGet& frame);
// A compare-and-swap write. Stored: the writer gets the new version, the user's other sessions the new
// version with the blob. Stale: the writer alone gets the stored copy marked as a conflict.
boost::asio::awaitable<Result<void>> handle_sync_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::SyncPut frame);

}  // namespace handlers
}  // namespace harbek::server
