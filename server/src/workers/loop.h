#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session/clock.h"
#include "state/notifier.h"
#include "state/watch_flag.h"

// The one shape of every periodic worker: a tick whose first comes at once, raced against the shutdown
// flag and, for some, a wake-up notifier, with one pass run to its end at a time.
namespace harbek::server::workers {

// When the ticks of one worker fall due. A tick is never made up: a worker that was busy for several
// periods gets one tick as soon as it looks, and the next one period after that, not a burst.
class TickSchedule {
 public:
  // The first tick is due at `start`.
  TickSchedule(MonoTime start, MonoClock::duration period) : due_(start), period_(period) {}

  MonoTime due() const { return due_; }
  bool is_due(MonoTime now) const { return now >= due_; }
  // The due tick was taken at `now`. On time (before the following tick was also due) the cadence is
  // kept; later than that, the next tick comes one period after `now`.
  void taken(MonoTime now);

 private:
  MonoTime due_;
  MonoClock::duration period_;
};

// What a change of the shutdown flag that leaves it down does to a loop.
enum class FlagDropped : bool { ignored, runs_a_pass };

struct LoopShape {
  MonoClock::duration period;
  // Logged at debug level when the loop ends.
  std::string_view stopping;
  // Ends a wait at once when notified. Any number of notifications during a pass make one more pass.
  Notifier* wake = nullptr;
  FlagDropped flag_dropped = FlagDropped::ignored;
};

using Pass = std::function<boost::asio::awaitable<void>()>;

// Runs `pass` at every tick and notification until the shutdown flag is up. When several of the flag, the
// tick and a notification are ready at once, which is served first is chosen at random. The flag is seen
// only between passes; a pass that may take long watches `ServerState::shutting_down` itself.
boost::asio::awaitable<void> run_periodic(WatchFlag::Watcher shutdown, const Clock& clock, LoopShape shape, Pass pass);

}  // namespace harbek::server::workers
