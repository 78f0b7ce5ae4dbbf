#pragma once

#include "session/clock.h"

namespace harbek::server {

// A refilling rate limit with fractional tokens, created full.
class TokenBucket {
 public:
  TokenBucket(double rate_per_s, double burst, MonoTime now) : tokens_(burst), burst_(burst), rate_(rate_per_s), last_(now) {}

  // Refills for the time since the last call, then takes `cost` when that many tokens are there. A refusal
  // takes nothing, so the tokens keep growing towards the cost.
  bool try_take(double cost, MonoTime now);

  // Whether the bucket, refilled to `now`, holds its whole burst: it carries nothing a new one would not.
  bool full_at(MonoTime now) const;

  double tokens() const { return tokens_; }
  MonoTime last() const { return last_; }

 private:
  double tokens_;
  double burst_;
  double rate_;
  MonoTime last_;
};

// Whole seconds from `earlier` to `later`; 0 when the clock reads earlier than `earlier`.
std::uint64_t whole_seconds_between(MonoTime earlier, MonoTime later);

}  // namespace harbek::server
