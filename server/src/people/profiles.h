#pragma once

// What one member is shown of another: the profile entry, the presence status a viewer sees, and the
// badges, which come from the store on the hub and from a bound membership token elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What profiles show of the live sessions, gathered in one pass: who is connected (as `connected_users`
// counts) and each user's playing line (the first session's that has one).
struct LiveFacts {
  std::unordered_set<std::uint32_t> connected;
  std::unordered_map<std::uint32_t, std::string> playing;

  bool is_connected(std::uint32_t user) const { return connected.count(user) != 0; }
  std::optional<std::string> playing_of(std::uint32_t user) const;
};
LiveFacts live_facts(const ServerState& state);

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
// The same for many users at once, in the order given, unknown users left out: on the hub three
// statements however many users there are.
Result<std::vector<ProfileSource>> read_profile_sources(Store& store, bool hub, std::span<const std::uint32_t> users,
                                                        std::uint64_t now_ms);
boost::asio::awaitable<Result<std::optional<ProfileSource>>> load_profile_source(ServerState& state,
                                                                                 std::uint32_t user);

// The entry as one viewer sees it; `playing` is the user's playing line, shown only while it is visible.
core::ProfileEntry profile_for_viewer(const ProfileSource& source, std::uint32_t viewer, bool connected,
                                      bool understands_looking, std::optional<std::string> playing);

boost::asio::awaitable<Result<std::optional<core::ProfileEntry>>> build_profile(
    ServerState& state, std::uint32_t user, std::uint32_t viewer, const std::unordered_set<std::uint32_t>& connected,
    bool understands_looking);

// A profile change as a client or the admin panel asks for it: each field absent when not asked for.
struct ProfileFields {
  std::optional<std::string> display_name;
  std::optional<std::string> status_id;
  std::optional<std::string> status_text;
  std::optional<std::string> about;
  std::optional<std::string> avatar_id;
  std::optional<std::vector<std::string>> hidden_badges;
  std::optional<std::string> banner_colour;
  std::optional<std::string> accent_colour;
  std::optional<bool> findable;
};

// A checked profile change, in the forms that are stored. Absent fields stay as they are.
struct ProfileUpdate {
  enum class Avatar : std::uint8_t { keep, clear, set };

  // Trimmed.
  std::optional<std::string> display_name;
  std::optional<std::string> status_id;
  // Collapsed, as `about`.
  std::optional<std::string> status_text;
  std::optional<std::string> about;
  Avatar avatar = Avatar::keep;
  // The trimmed id when `set`.
  std::string avatar_id;
  // Built-in ids, each once, in the order first given.
  std::optional<std::vector<std::string>> hidden_badges;
  // Trimmed; empty clears the colour.
  std::optional<std::string> banner_colour;
  std::optional<std::string> accent_colour;
  std::optional<bool> findable;

  bool operator==(const ProfileUpdate&) const = default;
};

// Checks the fields in a fixed order and stops at the first refusal, whose one-sentence text the caller
// sends as it stands. Reads nothing and sends nothing.
tl::expected<ProfileUpdate, std::string> validate_profile(const ProfileFields& fields);

// The stored profile, or a new row's defaults, with the update's text and badge fields over it: what one
// profile write stores. The avatar and `findable` are left to the caller.
ProfileRow merged_profile(std::optional<ProfileRow> stored, const ProfileUpdate& update);

}  // namespace accounts
}  // namespace harbek::server
