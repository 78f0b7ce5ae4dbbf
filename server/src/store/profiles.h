#pragma once

// The store's profiles queries (defined in store/profiles.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/rows.h"

namespace harbek::server {

struct ProfileRow {
  std::uint32_t user_id = 0;
  std::string status_id;
  std::string status_text;
  std::string about;
  std::optional<std::string> avatar_mime;
  std::optional<std::string> avatar_id;
  std::vector<std::string> hidden_badges;
  std::string banner_colour;
  std::string accent_colour;
  bool findable = true;
  std::uint64_t updated_at = 0;

  bool operator==(const ProfileRow&) const = default;
};
// Names all eleven fields in declared order.
std::ostream& operator<<(std::ostream& out, const ProfileRow& row);

struct AvatarRow {
  std::uint32_t user_id = 0;
  std::string avatar_id;
  std::string mime;
  std::vector<std::uint8_t> blob;
  std::uint64_t created_at = 0;

  bool operator==(const AvatarRow&) const = default;
};

// An avatar's image key sealed to one viewer.
struct AvatarWrap {
  std::uint32_t viewer = 0;
  std::vector<std::uint8_t> wrapped;
};

// Whether a wrap written for a viewer who already holds one replaces it (the owner's right) or leaves it.
enum class WrapWrite : std::uint8_t { replace, add_only };

struct BadgeRow {
  std::uint32_t user_id = 0;
  std::string badge_id;
  std::uint64_t issued_at = 0;

  bool operator==(const BadgeRow&) const = default;
};

// What the profiles of many users are built from, read together. Each list is in user id order (badges
// as `badges_for_user` orders them within a user); a user that does not exist is in none of them.
struct ProfileRows {
  std::vector<UserRecord> users;
  std::vector<ProfileRow> profiles;
  std::vector<BadgeRow> badges;
};

namespace store {

// Profiles, avatars with their image keys sealed to each viewer, and badges.
class Profiles : Family {
 public:
  Result<std::optional<ProfileRow>> profile(std::uint32_t user_id);
  // One statement per table whatever the number of users; badges only when asked for.
  Result<ProfileRows> profile_rows(std::span<const std::uint32_t> users, bool with_badges);
  // Never touches the avatar columns; an absent `findable` keeps the stored value (1 on a new row).
  Result<void> upsert_profile(std::uint32_t user_id, std::string_view status_id, std::string_view status_text,
                              std::string_view about, const std::vector<std::string>& hidden_badges,
                              std::string_view banner_colour, std::string_view accent_colour,
                              std::optional<bool> findable, std::uint64_t now_ms);
  // `shown` is (avatar id, media type); absent clears both.
  Result<void> set_profile_avatar(std::uint32_t user_id,
                                  const std::optional<std::pair<std::string, std::string>>& shown,
                                  std::uint64_t now_ms);
  Result<std::optional<AvatarRow>> avatar(std::uint32_t user_id);
  // Replaces the user's one avatar; another id drops the old avatar and all its wraps.
  Result<void> put_avatar(std::uint32_t user_id, std::string_view avatar_id, std::string_view mime,
                          std::span<const std::uint8_t> blob, const std::vector<AvatarWrap>& wraps,
                          std::uint64_t now_ms);
  // Answers the rows written: under `add_only`, a viewer's wrap already stored is kept and not counted.
  Result<std::uint64_t> put_avatar_wraps(std::uint32_t owner, std::string_view avatar_id,
                                         const std::vector<AvatarWrap>& wraps, std::uint64_t now_ms, WrapWrite how);
  Result<std::optional<std::vector<std::uint8_t>>> avatar_wrap(std::uint32_t owner, std::string_view avatar_id,
                                                               std::uint32_t viewer);
  Result<std::uint64_t> avatar_wrap_count(std::uint32_t owner, std::string_view avatar_id);
  // False when the user already holds the badge.
  Result<bool> issue_badge(std::uint32_t user_id, std::string_view badge_id, std::uint64_t now_ms);
  // Also false when `limit` users already hold the badge.
  Result<bool> issue_badge_within(std::uint32_t user_id, std::string_view badge_id, std::uint64_t limit,
                                  std::uint64_t now_ms);
  Result<bool> revoke_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<bool> has_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<std::vector<BadgeRow>> badges_for_user(std::uint32_t user_id);
  Result<std::vector<BadgeRow>> all_badges();

 private:
  friend class harbek::server::Store;
  explicit Profiles(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
