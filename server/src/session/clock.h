#pragma once

#include <chrono>

namespace harbek::server {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The monotonic clock that rate limits, cool-offs and silence are measured on. Injected, so tests move
// time by hand instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
};

// The process's steady clock; lives for the whole program.
const Clock& steady_clock();

}  // namespace harbek::server
