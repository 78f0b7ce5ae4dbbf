#pragma once

// Profiles, nicknames and the playing line, and telling the other clients that a member's profile or
// record changed.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;
struct UserRecord;

namespace handlers {

// PROFILE with the entries of the listed users (every connected user for an empty list) as the caller
// sees them, by id; all read in one trip to the store.
boost::asio::awaitable<Result<void>> handle_profile_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ProfileGet& frame);
// Checks and stores a change of the caller's profile and answers its own view. Changes stored before a
// refused avatar id stay stored.
boost::asio::awaitable<Result<void>> handle_profile_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ProfileSet& frame);
boost::asio::awaitable<Result<void>> handle_nick_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::NickSet& frame);
// The playing line lives on the user's sessions only; every signed-in session is sent the new profile.
boost::asio::awaitable<Result<void>> handle_playing_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::PlayingSet& frame);

// PROFILE with the user's own view, to this session alone. Nothing for an unknown user.
boost::asio::awaitable<Result<void>> send_own_profile(ServerState& state, const std::shared_ptr<Session>& session,
                                                      std::uint32_t user);

// Every signed-in session is sent the user's profile as that session's user sees it. The profile is read
// once and each distinct view encoded once; a store failure sends nothing and is returned.
boost::asio::awaitable<Result<void>> broadcast_profile(ServerState& state, std::uint32_t user);

// USER_EVENT op 7 with the member record of the user's first session, to every authenticated session,
// the user's own included. Nothing when the user has no session or it holds no record yet.
void announce_member(ServerState& state, std::uint32_t user);

// Every session of the user takes its names from `record`, read from the store, and the member is announced.
void take_names_and_announce(ServerState& state, std::uint32_t user, const UserRecord& record);

// After the user's names changed in the store, by whatever means: every session of the user takes them
// from the user row, and the member is announced. A user that cannot be read is left alone, quietly. With
// `judged`, the key of the holder the change was judged for, nothing is told once the id went on (false).
boost::asio::awaitable<bool> announce_user_change(ServerState& state, std::uint32_t user,
                                                  const std::optional<std::array<std::uint8_t, 32>>& judged = std::nullopt);

}  // namespace handlers
}  // namespace harbek::server
