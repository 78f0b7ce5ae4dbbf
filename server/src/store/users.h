#pragma once

// The store's users queries (defined in store/users.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/refusal.h"
#include "store/rows.h"

namespace harbek::server {

// `register_user`'s refusal of a new identity: the server holds as many users as it may.
struct ServerFull {
  std::uint64_t users = 0;
  std::uint64_t limit = 0;

  std::string text() const;
  bool operator==(const ServerFull&) const = default;
};

using RegisterError = std::variant<ServerFull, Error>;

namespace store {

// Users: registration (the first one owns the server), lookups, names and keys.
class Users : Family {
 public:
  // Registers a new identity, or refreshes the X25519 key, display name and last-seen time of a known
  // one. The first user of the server gets tier 4 and the Admin role.
  tl::expected<UserRecord, RegisterError> register_user(const std::array<std::uint8_t, 32>& ed25519,
                                                        const std::array<std::uint8_t, 32>& x25519,
                                                        std::string_view display_name, std::uint64_t limit,
                                                        std::uint64_t now_ms);
  Result<std::optional<UserRecord>> user_by_id(std::uint32_t id);
  // Whether `user`, read before a wait, holds its id still: the row of that id has the same key. An erased
  // user's id goes to whoever registers next, so a write judged for the old holder asks this in its step.
  Result<bool> still_holds_id(const UserRecord& user) { return still_holds_id(user.id, user.ed25519); }
  // The same for a holder known by its id and, when it showed one, its key (none: by its id alone).
  Result<bool> still_holds_id(std::uint32_t id, const std::optional<std::array<std::uint8_t, 32>>& ed25519);
  Result<std::optional<UserRecord>> user_by_ed25519(const std::array<std::uint8_t, 32>& ed25519);
  Result<std::vector<UserRecord>> list_users();
  Result<std::uint64_t> user_count();
  Result<bool> has_superadmin();
  Result<void> touch_user(std::uint32_t id, std::uint64_t now_ms);
  Result<void> set_display_name(std::uint32_t id, std::string_view name);
  Result<void> set_nickname(std::uint32_t id, std::optional<std::string_view> nickname);
  Result<void> set_voice_name(std::uint32_t id, std::string_view name, std::uint64_t changed_at_ms);
  // A hub's profile fields; a voice field the hub sent without a value is passed as the empty text.
  // Answers whether any update ran.
  Result<bool> apply_hub_profile(std::uint32_t id, std::optional<std::string_view> display_name,
                                 std::optional<std::string_view> voice_name);
  Result<void> rebind_user_keys(std::uint32_t id, const std::array<std::uint8_t, 32>& ed25519,
                                const std::array<std::uint8_t, 32>& x25519);

 private:
  friend class harbek::server::Store;
  explicit Users(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
