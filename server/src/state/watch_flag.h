#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sync.h"

namespace harbek::server {

// A watched boolean: one value, any number of watchers, each of which can tell whether it changed since
// it last looked. Loops hear of a change through the callbacks registered with `on_change` (the
// connection host turns one into a wake-up of its coroutine), so this header needs no runtime.
class WatchFlag : public std::enable_shared_from_this<WatchFlag> {
 public:
  // A callback registered for as long as this lives; a short-lived loop leaves nothing behind.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<WatchFlag> flag, std::uint64_t id) : flag_(std::move(flag)), id_(id) {}
    Subscription(Subscription&& other) noexcept : flag_(std::move(other.flag_)), id_(other.id_) { other.flag_.reset(); }
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    std::weak_ptr<WatchFlag> flag_;
    std::uint64_t id_ = 0;
  };

  class Watcher {
   public:
    explicit Watcher(std::shared_ptr<WatchFlag> flag, std::uint64_t seen) : flag_(std::move(flag)), seen_(seen) {}
    bool value() const { return flag_->value(); }
    // Whether the flag was set since this watcher last looked; looking marks it seen.
    bool changed();
    // `callback` runs after every later `set` of the watched flag while the subscription lives. It may
    // still run once just after the subscription is dropped, so it must not reach anything it does not own.
    Subscription subscribe(std::function<void()> callback) { return flag_->subscribe(std::move(callback)); }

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
  Subscription subscribe(std::function<void()> callback);

 private:
  explicit WatchFlag(bool initial) : value_(initial) {}
  std::uint64_t add_callback(std::function<void()> callback);
  void remove_callback(std::uint64_t id);

  mutable Mutex mutex_;
  bool value_ HARBEK_GUARDED_BY(mutex_);
  std::uint64_t version_ HARBEK_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_callback_ HARBEK_GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
