/*
 * Supplies the process-wide monotonic clock and the arithmetic of the token buckets, which refill
 * lazily from the time between calls instead of by a timer.
 */
#include "session/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace harbek::server {

namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime now() const override { return MonoClock::now(); }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

namespace {

double bucket_seconds_since(MonoTime last, MonoTime now) {
  return now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
}

}  // namespace

bool TokenBucket::full_at(MonoTime now) const {
  // Computes the refill without storing it, so asking changes neither the tokens nor the time.
  return std::min(tokens_ + bucket_seconds_since(last_, now) * rate_, burst_) >= burst_;
}

bool TokenBucket::try_take(double cost, MonoTime now) {
  const double elapsed = bucket_seconds_since(last_, now);
  // Moves on a refusal too, since the elapsed time is credited in the next line and must not count
  // twice.
  last_ = now;
  // At 2 tokens a second and a burst of 10, 4 tokens become 7 after 1.5 seconds and stop at 10
  // after 5.
  tokens_ = std::min(tokens_ + elapsed * rate_, burst_);
  if (tokens_ >= cost) {
    tokens_ -= cost;
    return true;
  }
  return false;
}

std::uint64_t whole_seconds_between(MonoTime earlier, MonoTime later) {
  if (later <= earlier) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count());
}

}  // namespace harbek::server
