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

bool TokenBucket::try_take(double cost, MonoTime now) {
  double elapsed = 0.0;
  if (now > last_) {
    elapsed = std::chrono::duration<double>(now - last_).count();
  }
  last_ = now;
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
