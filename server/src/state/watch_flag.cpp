/*
 * Pairs a boolean with a version that every `set` raises, so a watcher finds a change by comparing
 * versions, even when the value came back to what it was, and callbacks kept by id carry the news.
 */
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
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    MutexLock lock(mutex_);
    value_ = value;
    ++version_;
    // Copied under the lock and run after its release, so a callback may use the flag itself; one
    // removed in between can still run from this copy.
    callbacks = callbacks_;
  }
  for (const auto& [id, callback] : callbacks) {
    callback();
  }
}

std::uint64_t WatchFlag::add_callback(std::function<void()> callback) {
  MutexLock lock(mutex_);
  const std::uint64_t id = next_callback_++;
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void WatchFlag::remove_callback(std::uint64_t id) {
  MutexLock lock(mutex_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void WatchFlag::on_change(std::function<void()> callback) { (void)add_callback(std::move(callback)); }

WatchFlag::Subscription WatchFlag::subscribe(std::function<void()> callback) {
  return Subscription(weak_from_this(), add_callback(std::move(callback)));
}

WatchFlag::Subscription::~Subscription() {
  // Held weakly, so a subscription that outlives the flag has nothing to remove.
  if (auto flag = flag_.lock()) {
    flag->remove_callback(id_);
  }
}

}  // namespace harbek::server
