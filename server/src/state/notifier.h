#pragma once

#include <functional>

#include "sync.h"

namespace harbek::server {

// A wake-up signal for one waiting worker. A signal given while nobody waits is kept for the next wait, at
// most one, so a worker that was busy when work arrived still looks again.
class Notifier {
 public:
  // Calls the waiting callback, if any (once, outside the lock); otherwise keeps one signal pending.
  void notify();
  // Calls `resume` at once when a signal is pending (consuming it), else at the next `notify`. A second
  // wait replaces a callback still waiting.
  void wait(std::function<void()> resume);

 private:
  Mutex mutex_;
  bool pending_ HARBEK_GUARDED_BY(mutex_) = false;
  std::function<void()> waiter_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
