#pragma once

// One opaque identity backup per member: the client encrypts it, the server never reads it.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/types.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

inline constexpr std::size_t kMaxIdentityBackup = 65536;

// Replaces the member's backup; no answer.
boost::asio::awaitable<Result<void>> handle_ident_backup_put(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             core::IdentBackupPut frame);
// IDENT_BACKUP with the stored blob, or without one.
boost::asio::awaitable<Result<void>> handle_ident_backup_get(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::IdentBackupGet& frame);
// Removes the backup and answers IDENT_BACKUP without a blob either way.
boost::asio::awaitable<Result<void>> handle_ident_backup_delete(ServerState& state,
                                                                const std::shared_ptr<Session>& session,
                                                                const core::IdentBackupDelete& frame);

}  // namespace handlers
}  // namespace harbek::server
