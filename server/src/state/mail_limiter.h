#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/clock.h"
#include "state/bounded_map.h"

namespace harbek::server {

// One mail limiter's verdict; a refusal carries the whole seconds to wait, at least 1.
struct MailDecision {
  enum class Kind : std::uint8_t { Allow, AddressPerMinute, AddressPerHour, SourcePerHour };

  Kind kind = Kind::Allow;
  std::uint64_t wait_s = 0;

  bool allowed() const { return kind == Kind::Allow; }
  // The text a client is refused with; none when the mail is allowed.
  std::optional<std::string> detail() const;

  bool operator==(const MailDecision&) const = default;
};

// Verification and recovery mails allowed in the last hour, per address key and per source address.
// Keys are the callers' choice (the hex of an address hash, never a plain address).
class MailLimiter {
 public:
  static constexpr std::uint64_t kPerAddressPerHour = 10;
  static constexpr std::uint64_t kPerSourcePerHour = 30;

  // Decides, and records the mail for both keys when it is allowed. A refusal records nothing, so
  // refused attempts never extend a block, and keys never mailed take no room.
  MailDecision check(std::string_view address_key, std::string_view source, MonoTime now);

  std::size_t address_count() const { return per_address_.size(); }
  std::size_t source_count() const { return per_source_.size(); }

 private:
  // At the bound, keys without a mail in the last hour go first, then the key that mailed longest ago.
  using Windows = BoundedMap<std::string, std::vector<MonoTime>>;

  static const std::vector<MonoTime>* recent(Windows& windows, const std::string& key, MonoTime now);
  static void record(Windows& windows, const std::string& key, MonoTime now);

  Windows per_address_;
  Windows per_source_;
};

}  // namespace harbek::server
