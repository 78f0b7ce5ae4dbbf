#include "state/watch_flag.h"

namespace harbek::server {

bool WatchFlag::Watcher::changed() {
  MutexLock lock(flag_->mutex_);
  const bool changed = flag_->version_ != seen_;
  seen_ = flag_->version_;
  return changed;
}

WatchFlag::Watcher WatchFlag::watch() {
  MutexLock lock(mutex_);
  return Watcher(shared_from_this(), version_);
}

bool WatchFlag::value() const {
  MutexLock lock(mutex_);
  return value_;
}

void WatchFlag::set(bool value) {
  std::vector<std::function<void()>> callbacks;
  {
    MutexLock lock(mutex_);
    value_ = value;
    ++version_;
    callbacks = callbacks_;
  }
  for (const auto& callback : callbacks) {
    callback();
  }
}

void WatchFlag::on_change(std::function<void()> callback) {
  MutexLock lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

}  // namespace harbek::server
