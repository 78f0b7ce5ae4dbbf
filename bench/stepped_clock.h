#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "session/clock.h"

namespace harbek::bench {

// A clock the benchmark moves by hand, from one thread; others may read it meanwhile.
class SteppedClock final : public server::Clock {
 public:
  server::MonoTime now() const override {
    return server::MonoTime(std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed)));
  }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count(), std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace harbek::bench
