#pragma once

// The store's events queries (defined in store/events.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

// An event is live for two hours from its start.
inline constexpr std::uint64_t kEventLiveMs = 7'200'000;

struct EventRecord {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t starts_at = 0;
  std::uint64_t channel_id = 0;
  std::uint32_t created_by = 0;

  bool operator==(const EventRecord&) const = default;
};

namespace store {

// Scheduled events, their reminders and who is interested.
class Events : Family {
 public:
  Result<EventRecord> event_create(std::string_view title, std::uint64_t starts_at_ms, std::uint64_t channel_id,
                                   std::uint32_t created_by, std::uint64_t now_ms);
  Result<std::optional<EventRecord>> event_by_id(std::uint64_t id);
  // Events not yet over, by start, at most 200.
  Result<std::vector<EventRecord>> events_upcoming(std::uint64_t now_ms);
  // Events started within their live window and not yet reminded, marked reminded; events whose
  // window passed unreminded are marked without being answered.
  Result<std::vector<EventRecord>> events_due_reminders(std::uint64_t now_ms);
  // False when there is no such event.
  Result<bool> event_set_interest(std::uint64_t event_id, std::uint32_t user_id, bool interested, std::uint64_t now_ms);
  Result<bool> event_is_interested(std::uint64_t event_id, std::uint32_t user_id);
  Result<std::uint64_t> event_interest_count(std::uint64_t event_id);
  Result<std::vector<std::uint32_t>> event_interested_users(std::uint64_t event_id);

 private:
  friend class harbek::server::Store;
  explicit Events(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
