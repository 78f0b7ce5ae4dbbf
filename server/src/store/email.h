#pragma once

// The store's email queries (defined in store/email.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct EmailRow {
  std::uint32_t user_id = 0;
  // Absent when the server keeps no addresses, only their hashes.
  std::optional<std::string> address;
  std::array<std::uint8_t, 32> address_hash{};
  std::string hint;
  std::optional<std::uint64_t> verified_at;
  std::uint64_t created_at = 0;

  bool operator==(const EmailRow&) const = default;
};

// The result of spending a mail token.
struct ClaimOutcome {
  enum class Kind : std::uint8_t { Claimed, Used, Expired, Unknown };

  Kind kind = Kind::Unknown;
  // The token's user; set only when claimed.
  std::uint32_t user_id = 0;

  bool operator==(const ClaimOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ClaimOutcome& outcome);

namespace store {

// Users' mail addresses (or only their hashes) and the single-use tokens mailed for verification and
// recovery.
class Email : Family {
 public:
  Result<std::optional<EmailRow>> user_email(std::uint32_t user_id);
  Result<std::optional<EmailRow>> user_email_by_hash(const std::array<std::uint8_t, 32>& address_hash);
  // Every write, even of the same address, leaves the row unverified.
  Result<void> put_user_email(std::uint32_t user_id, const std::optional<std::string>& address,
                              const std::array<std::uint8_t, 32>& address_hash, std::string_view hint,
                              std::uint64_t now_ms);
  Result<void> set_email_verified(std::uint32_t user_id, std::uint64_t now_ms);
  Result<void> create_email_token(const std::array<std::uint8_t, 32>& token_hash, std::uint32_t user_id,
                                  std::string_view kind, std::uint64_t expires_at_ms, std::uint64_t now_ms);
  Result<ClaimOutcome> claim_email_token(const std::array<std::uint8_t, 32>& token_hash, std::string_view kind,
                                         std::uint64_t now_ms);
  // The user of a live token of that kind; spends nothing.
  Result<std::optional<std::uint32_t>> email_token_holder(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::string_view kind, std::uint64_t now_ms);
  Result<std::uint64_t> email_token_count(std::uint32_t user_id, std::string_view kind);
  // Marks the user's unspent tokens of that kind as used; answers how many.
  Result<std::uint64_t> invalidate_email_tokens(std::uint32_t user_id, std::string_view kind, std::uint64_t now_ms);

 private:
  friend class harbek::server::Store;
  explicit Email(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
