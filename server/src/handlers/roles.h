#pragma once

// Server roles and the roles members hold: the handlers that create, change, delete and reorder roles,
// set a member's roles and colour the tiers, and the re-publication of a member whose roles changed.
// A change that can move masks closes in one order: snapshot, write, publish, keys, shares, audit,
// broadcast.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "handlers/checks.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;

namespace handlers {

// Recomputes the user's tier from its roles, copies it into each of the user's sessions and tells every
// authenticated session: MEMBER_ROLES, then USER_EVENT op 6 with the member record of the user's first
// session when it has one. The error is the store's.
boost::asio::awaitable<Result<void>> publish_member_roles(ServerState& state, std::uint32_t user);

// Reads the permission view again after a write of roles, tiers, held roles or overrides, so that the
// next check sees it. An error when the tables could not be read: every permission is refused until a
// later reload succeeds.
boost::asio::awaitable<Result<void>> reload_after_write(ServerState& state);

// Every channel but direct messages, in the store's order: the channels whose masks a role change moves.
// Runs on the store's thread.
Result<std::vector<std::uint64_t>> role_scoped_channels(Store& store);

// After the user's roles changed: each of its sessions in a voice channel that lost speak there has its
// screen share ended. Admin sessions keep theirs.
void end_shares_without_speak(ServerState& state, std::uint32_t user, const EndShare& end_share);

}  // namespace handlers
}  // namespace harbek::server
