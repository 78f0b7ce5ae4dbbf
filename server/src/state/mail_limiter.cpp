#include "state/mail_limiter.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "state/abuse.h"

namespace harbek::server {

namespace {

constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kHour{3600};

// What is left of `window` after `since`, in whole seconds rounded down, and at least 1: a client told
// to wait 0 would come straight back.
std::uint64_t wait_after(MonoTime since, MonoTime now, MonoClock::duration window) {
  const auto age = std::max(now - since, MonoClock::duration::zero());
  const auto left = std::max(window - age, MonoClock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(seconds), 1);
}

}  // namespace

std::optional<std::string> MailDecision::detail() const {
  switch (kind) {
    case Kind::Allow:
      return std::nullopt;
    case Kind::AddressPerMinute:
      return "only one mail per address per minute: try again in " + std::to_string(wait_s) + " seconds";
    case Kind::AddressPerHour:
      return "no more than " + std::to_string(MailLimiter::kPerAddressPerHour) +
             " mails per address per hour: try again in " + std::to_string(wait_s) + " seconds";
    case Kind::SourcePerHour:
      return "no more than " + std::to_string(MailLimiter::kPerSourcePerHour) +
             " mails per source per hour: try again in " + std::to_string(wait_s) + " seconds";
  }
  return std::nullopt;
}

// The instants of `key` still inside the hour, or none; a list the hour has emptied goes with its key, so
// keys that carry nothing do not pile up.
const std::vector<MonoTime>* MailLimiter::recent(Windows& windows, const std::string& key, MonoTime now) {
  std::vector<MonoTime>* sent = windows.find(key);
  if (sent == nullptr) {
    return nullptr;
  }
  forget_older(*sent, now, kHour);
  if (sent->empty()) {
    windows.erase(key);
    return nullptr;
  }
  return sent;
}

void MailLimiter::record(Windows& windows, const std::string& key, MonoTime now) {
  const auto idle = [now](const std::vector<MonoTime>& sent) { return !holds_recent(sent, now, kHour); };
  windows.put(key, idle).push_back(now);
}

MailDecision MailLimiter::check(std::string_view address_key, std::string_view source, MonoTime now) {
  // Looked up, never created: a refused check must not leave a key behind.
  const std::string address(address_key);
  if (const std::vector<MonoTime>* to_address = recent(per_address_, address, now)) {
    const auto last_minute =
        std::find_if(to_address->begin(), to_address->end(), [&](MonoTime t) { return now - t < kMinute; });
    if (last_minute != to_address->end()) {
      return {MailDecision::Kind::AddressPerMinute, wait_after(*last_minute, now, kMinute)};
    }
    if (to_address->size() >= kPerAddressPerHour) {
      return {MailDecision::Kind::AddressPerHour, wait_after(to_address->front(), now, kHour)};
    }
  }
  const std::string from(source);
  if (const std::vector<MonoTime>* from_source = recent(per_source_, from, now)) {
    if (from_source->size() >= kPerSourcePerHour) {
      return {MailDecision::Kind::SourcePerHour, wait_after(from_source->front(), now, kHour)};
    }
  }
  record(per_address_, address, now);
  record(per_source_, from, now);
  return {};
}

}  // namespace harbek::server
