#pragma once

// What one member is shown of another: the profile entry, the presence status a viewer sees, and the
// badges, which come from the store on the hub and from a bound membership token elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/records.h"
#include "limits/limits.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server {

class ServerState;

namespace accounts {

using core::limits::status_id::presented_status;

core::BadgeEntry badge_entry(const BadgeRow& row);

// Every built-in badge issued on this server, as BADGE_LIST carries them; empty off the hub.
boost::asio::awaitable<Result<std::vector<core::BadgeEntry>>> badge_list(ServerState& state);

struct TokenBadges {
  std::vector<core::BadgeEntry> badges;
  std::vector<std::string> hidden;
};

// The badges of a membership token bound for `user`, unfiltered and in the token's order. The signature
// and the expiry are not checked: the token was verified when it was bound.
tl::expected<TokenBadges, std::string> token_badges(std::span<const std::uint8_t> token, std::uint32_t user);

// The users with an authenticated session.
std::unordered_set<std::uint32_t> connected_users(const ServerState& state);

// What a profile is built from, read once however many viewers it is shaped for.
struct ProfileSource {
  UserRecord user;
  // Absent for a user who never set a profile: the defaults are shown.
  std::optional<ProfileRow> profile;
  std::vector<core::BadgeEntry> badges;
  std::vector<std::string> hidden_badges;
  bool global = false;
};

// None for an unknown user. Off the hub the badges come from a live bound token; one that cannot be read
// is logged and the profile shown as a guest's. Runs on the store's thread.
Result<std::optional<ProfileSource>> read_profile_source(Store& store, bool hub, std::uint32_t user,
                                                         std::uint64_t now_ms);
boost::asio::awaitable<Result<std::optional<ProfileSource>>> load_profile_source(ServerState& state,
                                                                                 std::uint32_t user);

// The entry as one viewer sees it; `playing` is the user's playing line, shown only while it is visible.
core::ProfileEntry profile_for_viewer(const ProfileSource& source, std::uint32_t viewer, bool connected,
                                      bool understands_looking, std::optional<std::string> playing);

boost::asio::awaitable<Result<std::optional<core::ProfileEntry>>> build_profile(
    ServerState& state, std::uint32_t user, std::uint32_t viewer, const std::unordered_set<std::uint32_t>& connected,
    bool understands_looking);

}  // namespace accounts
}  // namespace harbek::server
