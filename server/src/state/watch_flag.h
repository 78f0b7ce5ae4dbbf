#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sync.h"

namespace harbek::server {

// A watched boolean: one value, any number of watchers, each of which can tell whether it changed since
// it last looked. Loops hear of a change through the callbacks registered with `on_change` (the
// connection host turns one into a wake-up of its coroutine), so this header needs no runtime.
class WatchFlag : public std::enable_shared_from_this<WatchFlag> {
 public:
  class Watcher {
   public:
    explicit Watcher(std::shared_ptr<WatchFlag> flag, std::uint64_t seen) : flag_(std::move(flag)), seen_(seen) {}
    bool value() const { return flag_->value(); }
    // Whether the flag was set since this watcher last looked; looking marks it seen.
    bool changed();
    void on_change(std::function<void()> callback) const { flag_->on_change(std::move(callback)); }

   private:
    std::shared_ptr<WatchFlag> flag_;
    std::uint64_t seen_;
  };

  static std::shared_ptr<WatchFlag> create(bool initial) { return std::shared_ptr<WatchFlag>(new WatchFlag(initial)); }

  // A new watcher counts the current value as already seen.
  Watcher watch();
  bool value() const;
  // Stores the value and calls every registered callback, even when the value is the same.
  void set(bool value);
  // `callback` runs, outside the flag's lock, after every later `set`.
  void on_change(std::function<void()> callback);

 private:
  explicit WatchFlag(bool initial) : value_(initial) {}

  mutable Mutex mutex_;
  bool value_ HARBEK_GUARDED_BY(mutex_);
  std::uint64_t version_ HARBEK_GUARDED_BY(mutex_) = 0;
  std::vector<std::function<void()>> callbacks_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
