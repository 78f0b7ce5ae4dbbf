/*
 * Keeps a notify that finds no waiter for the next wait, which then resumes at once.
 */
#include "state/notifier.h"

#include <utility>

namespace harbek::server {

void Notifier::notify() {
  std::function<void()> resume;
  {
    MutexLock lock(mutex_);
    if (!waiter_) {
      // A flag, not a count: three early notifies resume one wait.
      pending_ = true;
      return;
    }
    resume = std::exchange(waiter_, nullptr);
  }
  // Called after unlocking, so the callback may itself wait again.
  resume();
}

void Notifier::wait(std::function<void()> resume) {
  {
    MutexLock lock(mutex_);
    if (!pending_) {
      waiter_ = std::move(resume);
      return;
    }
    pending_ = false;
  }
  resume();
}

}  // namespace harbek::server
