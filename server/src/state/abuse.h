#pragma once

// The server-wide abuse and moderation limits (`AbuseLimits`, state/abuse.cpp) and the rules that hold
// their maps to a fixed size.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/clock.h"
#include "session/token_bucket.h"
#include "state/bounded_map.h"
#include "state/mail_limiter.h"
#include "state/media_state.h"
#include "sync.h"

namespace harbek::server {

class Database;

inline constexpr std::chrono::seconds kAuthFailureWindow{3600};
inline constexpr std::size_t kAuthFailuresForCoolOff = 20;
inline constexpr std::chrono::seconds kAuthCoolOff{900};
// New peer names one source may pin at once, and again over an hour: a peer server pins its own name once,
// and a few servers may share an address.
inline constexpr double kPeerPinBurst = 10;
// Clip misses one source may cause at once, and again over ten minutes: a clip is asked for once and then
// cached for everyone, so a source that keeps missing asks for names nobody has.
inline constexpr double kClipMissBurst = 20;

// Failed password logins per source address and the cool-offs they started.
struct FailureTracker {
  // Oldest first.
  BoundedMap<std::string, std::vector<MonoTime>> failures;
  BoundedMap<std::string, MonoTime> cool_offs;
};

// Forgets the instants of an oldest-first list that are `window` old or older.
void forget_older(std::vector<MonoTime>& instants, MonoTime now, MonoClock::duration window);

// Whether an oldest-first list still holds an instant younger than `window`.
inline bool holds_recent(const std::vector<MonoTime>& instants, MonoTime now, MonoClock::duration window) {
  return !instants.empty() && now - instants.back() < window;
}

// The admin-state key under which a source's cool-off end is kept, in Unix seconds.
std::string cool_off_key(std::string_view canonical_address);

// Seconds left of a persisted cool-off end; 0 for no entry, a text that is not an unsigned decimal or an
// end that is not in the future.
std::uint64_t stored_cool_off_left(const std::optional<std::string>& stored, std::uint64_t now_unix_s);

struct ChannelUserHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& key) const {
    return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
  }
};

// Cool-offs, per-source and per-user buckets, moderation timeouts, slow mode and the mail limit. Each map
// has its own lock, held for one map update and never across a wait, and a hard bound (`BoundedMap`). An
// address argument is the client address the rest of the server uses; it is keyed in its `canonical_ip`
// form. None of these fails: a store that cannot keep or give a cool-off leaves the one in memory.
class AbuseLimits {
 public:
  // `media` receives each timeout as the relay reads it; all three outlive this.
  AbuseLimits(const Clock& clock, Database& db, MediaState& media);
  AbuseLimits(const AbuseLimits&) = delete;
  AbuseLimits& operator=(const AbuseLimits&) = delete;

  // True when this failure started a cool-off for the source.
  boost::asio::awaitable<bool> note_auth_failure(std::string ip);
  // Seconds the source must still wait before a password is checked; 0 when it need not.
  boost::asio::awaitable<std::uint64_t> auth_cool_off(std::string ip);
  // Each takes one token from the key's bucket; false when it is empty.
  bool admit_new_account(std::string_view ip);
  bool admit_account_lookup(std::string_view ip);
  // A peer name pinned for the first time by a fetch from this source.
  bool admit_peer_pin(std::string_view ip);
  // A spoken-name clip that is not in the cache, so the voice service would be asked.
  bool admit_clip_miss(std::string_view ip);
  bool admit_support(std::uint32_t user);
  // A relayed direct message under the route grant of `owner` for `peer`: one grant can push only so much.
  // A refused one has room again within this many seconds (the grant refills a message a second).
  static constexpr std::uint64_t kRelayedDmRetryAfterS = 1;
  bool admit_relayed_dm(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  // `address_key` is the hex of the address's hash, never the address. An allowed mail is recorded.
  MailDecision check_mail_limit(std::string_view address_key, std::string_view ip);
  // An end of 0 lifts the user's timeout.
  void note_timeout(std::uint32_t user, std::uint64_t end_ms);
  // The end of the user's running timeout, else 0.
  std::uint64_t timeout_until(std::uint32_t user, std::uint64_t now_ms);
  bool is_timed_out(std::uint32_t user, std::uint64_t now_ms) { return timeout_until(user, now_ms) != 0; }
  // A ban, a timeout or a lift moves this mark once it is stored and before the member's sessions are
  // walked. An identity claim reads the member's standing in the store before its session carries the
  // user id, so a walk in between misses the session: the claim compares the mark from before its read
  // with the mark once its session carries the id, and reads the standing again when it moved.
  void note_moderation() { moderation_mark_.fetch_add(1); }
  std::uint64_t moderation_mark() const { return moderation_mark_.load(); }
  // Whole seconds, rounded up, before the user may send again in a channel with this slow-mode interval.
  std::uint64_t slowmode_wait(std::uint64_t channel, std::uint32_t user, std::uint64_t interval_s,
                              std::uint64_t now_ms);
  void note_slowmode_send(std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms);

  // A message judged and stored before a timeout of its sender goes out before the timeout is told: the step
  // that stores it notes it, and the notice of a timeout stored after that step waits for it. The notice is
  // run by the send that is told last, or at once when none is waiting.
  void note_send_untold(std::uint32_t user);
  void note_send_told(std::uint32_t user);
  void after_sends_told(std::uint32_t user, std::function<void()> tell);

  // Ids are given again (a new channel takes the highest id plus one, a new user an erased user's id), so what
  // is kept under one ends with its holder: the next holder starts as one that never had it.
  // Forgets the deleted channel's slow-mode marks.
  void forget_channel(std::uint64_t channel);
  // Forgets the erased user's timeout (the relay's copy with it), slow-mode marks and support-mail bucket.
  void forget_user(std::uint32_t user);

 private:
  friend struct AbuseLimitsTestAccess;
  using Buckets = BoundedMap<std::string, TokenBucket>;

  const Clock& clock_;
  Database& db_;
  MediaState& media_;

  Mutex failures_mutex_;
  FailureTracker failures_ HARBEK_GUARDED_BY(failures_mutex_);
  Mutex signup_limits_mutex_;
  Buckets signup_limits_ HARBEK_GUARDED_BY(signup_limits_mutex_);
  Mutex lookup_limits_mutex_;
  Buckets lookup_limits_ HARBEK_GUARDED_BY(lookup_limits_mutex_);
  Mutex peer_pin_limits_mutex_;
  Buckets peer_pin_limits_ HARBEK_GUARDED_BY(peer_pin_limits_mutex_);
  Mutex clip_miss_limits_mutex_;
  Buckets clip_miss_limits_ HARBEK_GUARDED_BY(clip_miss_limits_mutex_);
  Mutex support_limits_mutex_;
  BoundedMap<std::uint32_t, TokenBucket> support_limits_ HARBEK_GUARDED_BY(support_limits_mutex_);
  // Keyed by the grant's owner and peer keys, side by side.
  Mutex relayed_dm_limits_mutex_;
  Buckets relayed_dm_limits_ HARBEK_GUARDED_BY(relayed_dm_limits_mutex_);
  // User to the Unix ms at which the user's timeout ends. The relay keeps a copy under the media lock,
  // changed in the same hold as this one.
  Mutex timeouts_mutex_ HARBEK_ACQUIRED_BEFORE(media_.lock_order());
  BoundedMap<std::uint32_t, std::uint64_t> timeouts_ HARBEK_GUARDED_BY(timeouts_mutex_);
  // (channel, user) to the Unix ms of the user's last message there.
  struct UntoldSends {
    std::size_t count = 0;
    std::vector<std::function<void()>> waiting;
  };
  // Only users with a send between its step and its tell; each entry goes with its last send.
  Mutex untold_mutex_;
  std::unordered_map<std::uint32_t, UntoldSends> untold_ HARBEK_GUARDED_BY(untold_mutex_);
  Mutex slowmode_mutex_;
  BoundedMap<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t, ChannelUserHash> slowmode_sends_
      HARBEK_GUARDED_BY(slowmode_mutex_);
  Mutex mail_limiter_mutex_;
  MailLimiter mail_limiter_ HARBEK_GUARDED_BY(mail_limiter_mutex_);
  std::atomic<std::uint64_t> moderation_mark_{0};
};

}  // namespace harbek::server
