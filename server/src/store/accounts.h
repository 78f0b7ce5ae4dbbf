#pragma once

// The store's accounts queries (defined in store/accounts.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/refusal.h"

namespace harbek::server {

// A live hold on a vacated login name, kept for its former owner.
struct UsernameHold {
  std::string username_key;
  std::uint32_t user_id = 0;
  std::uint64_t release_at = 0;

  bool operator==(const UsernameHold&) const = default;
};

// `put_account`'s refusal: the name belongs to, or is held for, another user.
struct UsernameTaken {
  static constexpr std::string_view kText = "that username already belongs to another account";

  std::string_view text() const { return kText; }
  bool operator==(const UsernameTaken&) const = default;
};
std::ostream& operator<<(std::ostream& out, const UsernameTaken&);

// What `put_account` fails with: a refused name, which the account handler answers as such, or a
// database error.
using PutAccountError = std::variant<UsernameTaken, Error>;

// What a client needs to open its identity on another device.
struct AccountLogin {
  std::uint32_t user_id = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> wrapped;

  bool operator==(const AccountLogin&) const = default;
};

namespace store {

// Login accounts: the name, the salt and the wrapped identity a user opens on another device, and
// the holds on vacated names. Login names are folded before they are stored or compared.
class Accounts : Family {
 public:
  // Creates the user's account or renames it; a rename holds the old name for the user for 14 days.
  tl::expected<void, PutAccountError> put_account(std::uint32_t user_id, std::string_view username,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> wrapped, std::uint64_t now_ms);
  // The stored (folded) name.
  Result<std::optional<std::string>> account_for_user(std::uint32_t user_id);
  Result<std::optional<AccountLogin>> account_by_username(std::string_view username);
  // Holds are not consulted.
  Result<bool> account_name_taken(std::string_view username);
  Result<void> account_login_seen(std::uint32_t user_id, std::uint64_t now_ms);
  Result<std::optional<UsernameHold>> username_hold(std::string_view username, std::uint64_t now_ms);
  // The live hold for the user that ends last.
  Result<std::optional<UsernameHold>> username_hold_for_user(std::uint32_t user_id, std::uint64_t now_ms);
  // Removes the account, then its sync row; places no hold.
  Result<void> delete_account(std::uint32_t user_id);
  Result<bool> has_any_account();

 private:
  friend class harbek::server::Store;
  explicit Accounts(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
