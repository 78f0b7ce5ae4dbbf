#pragma once

#include <chrono>
#include <cstdint>

#include "session/clock.h"

namespace harbek::bench {

// A clock the benchmark moves by hand, from one thread.
class SteppedClock final : public server::Clock {
 public:
  server::MonoTime now() const override { return server::MonoTime(std::chrono::nanoseconds(ns_)); }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::int64_t ns_ = std::chrono::nanoseconds(std::chrono::hours(1000)).count();
};

}  // namespace harbek::bench
