#include "state/abuse.h"

#include <utility>

#include "log.h"
#include "session/address.h"
#include "state/server_state.h"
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

// The caller holds the map's lock. A new key starts with its whole burst.
template <class Key>
bool take_token(std::unordered_map<Key, TokenBucket>& buckets, const Key& key, BucketFamily family, MonoTime now) {
  // Only a full bucket is as good as none. The stored count is read without a refill, so a bucket last
  // touched while partly drained stays even when it would be full by now.
  prune_at_bound(buckets, [&](const TokenBucket& bucket) { return bucket.tokens() >= family.burst; });
  auto& bucket = buckets.try_emplace(key, family.rate_per_s, family.burst, now).first->second;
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

boost::asio::awaitable<bool> ServerState::note_auth_failure(std::string ip) {
  const std::string source = canonical_ip(ip);
  const MonoTime now = clock_.now();
  bool started = false;
  {
    MutexLock lock(failures_mutex);
    // Failure counts are pruned like the bucket maps: only sources without a recent failure go, so
    // flooding from other addresses never wipes a count that is climbing towards a cool-off.
    prune_at_bound(failures.failures,
                   [&](const std::vector<MonoTime>& list) { return !holds_recent(list, now, kAuthFailureWindow); });
    auto& list = failures.failures[source];
    forget_older(list, now, kAuthFailureWindow);
    list.push_back(now);
    if (list.size() >= kAuthFailuresForCoolOff) {
      list.clear();
      prune_at_bound(failures.cool_offs, [&](MonoTime end) { return end <= now; });
      failures.cool_offs[source] = now + kAuthCoolOff;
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

boost::asio::awaitable<std::uint64_t> ServerState::auth_cool_off(std::string ip) {
  const std::string source = canonical_ip(ip);
  const MonoTime now = clock_.now();
  std::optional<std::uint64_t> in_memory;
  {
    MutexLock lock(failures_mutex);
    if (auto it = failures.cool_offs.find(source); it != failures.cool_offs.end()) {
      if (it->second > now) {
        in_memory = whole_seconds_between(now, it->second) + 1;
      } else {
        failures.cool_offs.erase(it);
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

bool ServerState::admit_new_account(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(signup_limits_mutex);
  return take_token(signup_limits, source, kSignups, clock_.now());
}

bool ServerState::admit_account_lookup(std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(lookup_limits_mutex);
  return take_token(lookup_limits, source, kLookups, clock_.now());
}

bool ServerState::admit_support(std::uint32_t user) {
  MutexLock lock(support_limits_mutex);
  return take_token(support_limits, user, kSupportMails, clock_.now());
}

MailDecision ServerState::check_mail_limit(std::string_view address_key, std::string_view ip) {
  const std::string source = canonical_ip(ip);
  MutexLock lock(mail_limiter_mutex);
  return mail_limiter.check(address_key, source, clock_.now());
}

void ServerState::note_timeout(std::uint32_t user, std::uint64_t end_ms) {
  MutexLock lock(timeouts_mutex);
  // The relay's copy changes under the same hold, so the two never disagree for long.
  MutexLock media_lock(media_mutex);
  if (end_ms == 0) {
    timeouts.erase(user);
    media_timeouts.erase(user);
    return;
  }
  // Emptied outright: a timeout dropped here is known again when its user next identifies.
  if (timeouts.size() >= kLimitMapBound) {
    timeouts.clear();
    media_timeouts.clear();
  }
  timeouts[user] = end_ms;
  media_timeouts[user] = end_ms;
}

std::uint64_t ServerState::timeout_until(std::uint32_t user, std::uint64_t now_ms) {
  MutexLock lock(timeouts_mutex);
  const auto it = timeouts.find(user);
  if (it == timeouts.end()) {
    return 0;
  }
  if (it->second > now_ms) {
    return it->second;
  }
  timeouts.erase(it);
  MutexLock media_lock(media_mutex);
  media_timeouts.erase(user);
  return 0;
}

std::uint64_t ServerState::slowmode_wait(std::uint64_t channel, std::uint32_t user, std::uint64_t interval_s,
                                         std::uint64_t now_ms) {
  if (interval_s == 0) {
    return 0;
  }
  std::uint64_t last_ms = 0;
  {
    MutexLock lock(slowmode_mutex);
    const auto it = slowmode_sends.find({channel, user});
    if (it == slowmode_sends.end()) {
      return 0;
    }
    last_ms = it->second;
  }
  const std::uint64_t ready_ms = store_sql::saturating_add(last_ms, store_sql::saturating_mul(interval_s, 1000));
  if (now_ms >= ready_ms) {
    return 0;
  }
  const std::uint64_t left_ms = ready_ms - now_ms;
  return left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
}

void ServerState::note_slowmode_send(std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms) {
  MutexLock lock(slowmode_mutex);
  if (slowmode_sends.size() >= kLimitMapBound) {
    slowmode_sends.clear();
  }
  slowmode_sends[{channel, user}] = now_ms;
}

}  // namespace harbek::server
