#include "state/abuse.h"

#include <utility>

#include "log.h"
#include "session/address.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/statements.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::state";

struct BucketFamily {
  double burst;
  double rate_per_s;
};

constexpr BucketFamily kSignups{10.0, 10.0 / 3600.0};
constexpr BucketFamily kLookups{10.0, 10.0 / 60.0};
constexpr BucketFamily kSupportMails{3.0, 3.0 / 3600.0};
constexpr BucketFamily kPeerPins{kPeerPinBurst, kPeerPinBurst / 3600.0};
constexpr BucketFamily kClipMisses{kClipMissBurst, kClipMissBurst / 600.0};
// A conversation's burst, then one message a second; a sending server keeps what is refused and tries later.
constexpr BucketFamily kRelayedDms{30.0, 1.0 / static_cast<double>(AbuseLimits::kRelayedDmRetryAfterS)};

// The caller holds the map's lock. A new key starts with its whole burst.
template <class Key>
bool take_token(BoundedMap<Key, TokenBucket>& buckets, const Key& key, BucketFamily family, MonoTime now) {
  // Only a full bucket is as good as none. The stored count is read without a refill, so a bucket last
  // touched while partly drained stays even when it would be full by now.
  auto& bucket = buckets.place(
      key, [&] { return TokenBucket(family.rate_per_s, family.burst, now); },
      [&](const TokenBucket& b) { return b.tokens() >= family.burst; }, [](const Key&) {});
  return bucket.try_take(1.0, now);
}

}  // namespace

void forget_older(std::vector<MonoTime>& instants, MonoTime now, MonoClock::duration window) {
  const auto first_kept =
      std::find_if(instants.begin(), instants.end(), [&](MonoTime t) { return now - t < window; });
  instants.erase(instants.begin(), first_kept);
}

std::string cool_off_key(std::string_view canonical_address) {
  return "auth_cool_off:" + std::string(canonical_address);
}

std::uint64_t stored_cool_off_left(const std::optional<std::string>& stored, std::uint64_t now_unix_s) {
  if (!stored) {
    return 0;
  }
  const auto end = store_sql::parse_u64(*stored);
  if (!end || *end <= now_unix_s) {
    return 0;
  }
  return *end - now_unix_s;
}

AbuseLimits::AbuseLimits(const Clock& clock, Database& db, MediaState& media) : clock_(clock), db_(db), media_(media) {}

boost::asio::awaitable<bool> AbuseLimits::note_auth_failure(std::string ip) {
  const std::string source = canonical_ip(ip);
  const MonoTime now = clock_.now();
  bool started = false;
  {
    MutexLock lock(failures_mutex_);
    // At the bound, sources without a recent failure go first, then the source that failed longest ago:
    // flooding from other addresses never wipes every count that is climbing towards a cool-off.
    auto& list = failures_.failures.put(
        source, [&](const std::vector<MonoTime>& l) { return !holds_recent(l, now, kAuthFailureWindow); });
    forget_older(list, now, kAuthFailureWindow);
    list.push_back(now);
    if (list.size() >= kAuthFailuresForCoolOff) {
      list.clear();
      failures_.cool_offs.put(source, [&](MonoTime end) { return end <= now; }) = now + kAuthCoolOff;
      started = true;
    }
  }
  if (!started) {
    co_return false;
  }
  // Kept so that a restart does not lift the cool-off; the store only ever receives an end, so when two
  // failures race here the later write simply wins.
  const auto end_s = std::to_string(store_sql::saturating_add(
      now_unix_secs(), static_cast<std::uint64_t>(kAuthCoolOff.count())));
  // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  auto write = [key = cool_off_key(source), end_s](Store& store) { return store.state_set(key, end_s); };
  auto written = co_await db_.run(std::move(write));
  if (!written) {
    log::warn(kTarget, "could not persist the auth cool-off", {{"error", written.error().message()}});
  }
  co_return true;
}

boost::asio::awaitable<std::uint64_t> AbuseLimits::auth_cool_off(std::string ip) {
  const std::string source = canonical_ip(ip);
  const MonoTime now = clock_.now();
  std::optional<std::uint64_t> in_memory;
  {
    MutexLock lock(failures_mutex_);
    if (const MonoTime* end = failures_.cool_offs.find(source)) {
      if (*end > now) {
        in_memory = whole_seconds_between(now, *end) + 1;
      } else {
        failures_.cool_offs.erase(source);
      }
    }
  }
  if (in_memory) {
    co_return *in_memory;
  }
  // An unreadable store counts as no stored cool-off.
  auto read = [key = cool_off_key(source)](Store& store) { return store.state_get(key); };
  auto stored = co_await db_.run(std::move(read));
  if (!stored) {
    co_return 0;
  }
  co_return stored_cool_off_left(*stored, now_unix_secs());
}

bool AbuseLimits::admit_new_account(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(signup_limits_mutex_);
  return take_token(signup_limits_, source, kSignups, clock_.now());
}

bool AbuseLimits::admit_account_lookup(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(lookup_limits_mutex_);
  return take_token(lookup_limits_, source, kLookups, clock_.now());
}

bool AbuseLimits::admit_peer_pin(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(peer_pin_limits_mutex_);
  return take_token(peer_pin_limits_, source, kPeerPins, clock_.now());
}

bool AbuseLimits::admit_clip_miss(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(clip_miss_limits_mutex_);
  return take_token(clip_miss_limits_, source, kClipMisses, clock_.now());
}

bool AbuseLimits::admit_support(std::uint32_t user) {
  MutexLock lock(support_limits_mutex_);
  return take_token(support_limits_, user, kSupportMails, clock_.now());
}

bool AbuseLimits::admit_relayed_dm(const std::array<std::uint8_t, 32>& owner,
                                   const std::array<std::uint8_t, 32>& peer) {
  std::string grant(owner.begin(), owner.end());
  grant.append(peer.begin(), peer.end());
  MutexLock lock(relayed_dm_limits_mutex_);
  return take_token(relayed_dm_limits_, grant, kRelayedDms, clock_.now());
}

MailDecision AbuseLimits::check_mail_limit(std::string_view address_key, std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(mail_limiter_mutex_);
  return mail_limiter_.check(address_key, source, clock_.now());
}

void AbuseLimits::note_timeout(std::uint32_t user, std::uint64_t end_ms) {
  // The relay's copy changes under the same hold, so the two never disagree for long.
  MutexLock lock(timeouts_mutex_);
  if (end_ms == 0) {
    timeouts_.erase(user);
    media_.set_timeout(user, 0);
    return;
  }
  // At the bound the timeout noted longest ago goes: it is known again when its user next identifies.
  const auto never_idle = [](std::uint64_t) { return false; };
  const auto dropped = [&](std::uint32_t evicted) { media_.set_timeout(evicted, 0); };
  timeouts_.put(user, never_idle, dropped) = end_ms;
  media_.set_timeout(user, end_ms);
}

void AbuseLimits::note_send_untold(std::uint32_t user) {
  MutexLock lock(untold_mutex_);
  ++untold_[user].count;
}

void AbuseLimits::note_send_told(std::uint32_t user) {
  std::vector<std::function<void()>> waiting;
  {
    MutexLock lock(untold_mutex_);
    const auto found = untold_.find(user);
    if (found == untold_.end() || --found->second.count > 0) {
      return;
    }
    waiting = std::move(found->second.waiting);
    untold_.erase(found);
  }
  for (auto& tell : waiting) {
    tell();
  }
}

void AbuseLimits::after_sends_told(std::uint32_t user, std::function<void()> tell) {
  {
    MutexLock lock(untold_mutex_);
    const auto found = untold_.find(user);
    if (found != untold_.end()) {
      found->second.waiting.push_back(std::move(tell));
      return;
    }
  }
  tell();
}

std::uint64_t AbuseLimits::timeout_until(std::uint32_t user, std::uint64_t now_ms) {
  MutexLock lock(timeouts_mutex_);
  const std::uint64_t* end = timeouts_.find(user);
  if (end == nullptr) {
    return 0;
  }
  if (*end > now_ms) {
    return *end;
  }
  timeouts_.erase(user);
  media_.set_timeout(user, 0);
  return 0;
}

std::uint64_t AbuseLimits::slowmode_wait(std::uint64_t channel, std::uint32_t user, std::uint64_t interval_s,
                                         std::uint64_t now_ms) {
  if (interval_s == 0) {
    return 0;
  }
  std::uint64_t last_ms = 0;
  {
    MutexLock lock(slowmode_mutex_);
    const std::uint64_t* last = slowmode_sends_.find({channel, user});
    if (last == nullptr) {
      return 0;
    }
    last_ms = *last;
  }
  const std::uint64_t ready_ms = store_sql::saturating_add(last_ms, store_sql::saturating_mul(interval_s, 1000));
  if (now_ms >= ready_ms) {
    return 0;
  }
  const std::uint64_t left_ms = ready_ms - now_ms;
  return left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
}

void AbuseLimits::note_slowmode_send(std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms) {
  MutexLock lock(slowmode_mutex_);
  // At the bound the mark written longest ago goes, the one nearest to its end: every other sender stays
  // limited.
  slowmode_sends_.put({channel, user}) = now_ms;
}

void AbuseLimits::forget_channel(std::uint64_t channel) {
  MutexLock lock(slowmode_mutex_);
  slowmode_sends_.erase_if([channel](const auto& key, std::uint64_t) { return key.first == channel; });
}

void AbuseLimits::forget_user(std::uint32_t user) {
  note_timeout(user, 0);
  {
    MutexLock lock(slowmode_mutex_);
    slowmode_sends_.erase_if([user](const auto& key, std::uint64_t) { return key.second == user; });
  }
  MutexLock lock(support_limits_mutex_);
  support_limits_.erase(user);
}

}  // namespace harbek::server
