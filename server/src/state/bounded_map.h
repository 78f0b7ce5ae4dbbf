#pragma once

// A map keyed by outside input that never grows past a fixed number of entries.

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace harbek::server {

// Maps keyed by outside input (addresses, users, channels) are bounded by size, not by timers.
inline constexpr std::size_t kLimitMapBound = 4096;

// Keeps its keys in the order they were last written. A new key at the bound first drops the entries its
// caller finds idle (they limit nobody), then, while still at the bound, the entry written longest ago: a
// flood of new keys costs the oldest entries their state, never every entry at once.
template <class Key, class Value, class Hash = std::hash<Key>>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t bound = kLimitMapBound) : bound_(bound) {}

  std::size_t size() const { return slots_.size(); }
  bool contains(const Key& key) const { return slots_.contains(key); }

  // Nothing for an absent key; a read does not change the order.
  Value* find(const Key& key) {
    auto found = slots_.find(key);
    return found == slots_.end() ? nullptr : &found->second.value;
  }
  const Value* find(const Key& key) const {
    auto found = slots_.find(key);
    return found == slots_.end() ? nullptr : &found->second.value;
  }

  // The key's value, made the newest entry; a new key's value is `make()`. `dropped` hears each key that
  // made room for it.
  template <class Make, class Idle, class Dropped>
  Value& place(const Key& key, Make make, Idle is_idle, Dropped dropped) {
    if (auto found = slots_.find(key); found != slots_.end()) {
      order_.splice(order_.end(), order_, found->second.at);
      return found->second.value;
    }
    if (slots_.size() >= bound_) {
      erase_if([&](const Key& k, const Value& v) {
        if (!is_idle(v)) {
          return false;
        }
        dropped(k);
        return true;
      });
    }
    while (!order_.empty() && slots_.size() >= bound_) {
      dropped(order_.front());
      slots_.erase(order_.front());
      order_.pop_front();
    }
    auto at = order_.insert(order_.end(), key);
    return slots_.emplace(key, Slot{make(), at}).first->second.value;
  }
  template <class Make>
  Value& place(const Key& key, Make make) {
    const auto never_idle = [](const Value&) { return false; };
    return place(key, make, never_idle, [](const Key&) {});
  }
  // The same with `Value{}` for a new key.
  template <class Idle, class Dropped>
  Value& put(const Key& key, Idle is_idle, Dropped dropped) {
    const auto make = [] { return Value{}; };
    return place(key, make, is_idle, dropped);
  }
  template <class Idle>
  Value& put(const Key& key, Idle is_idle) {
    return put(key, is_idle, [](const Key&) {});
  }
  Value& put(const Key& key) {
    return put(key, [](const Value&) { return false; });
  }

  bool erase(const Key& key) {
    auto found = slots_.find(key);
    if (found == slots_.end()) {
      return false;
    }
    order_.erase(found->second.at);
    slots_.erase(found);
    return true;
  }

  // Removes each entry for which `pred(key, value)` holds.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      auto slot = slots_.find(*it);
      if (pred(slot->first, std::as_const(slot->second.value))) {
        slots_.erase(slot);
        it = order_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  void clear() {
    slots_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<Key>;
  struct Slot {
    Value value;
    typename Order::iterator at;
  };

  std::size_t bound_;
  std::unordered_map<Key, Slot, Hash> slots_;
  // Oldest first.
  Order order_;
};

}  // namespace harbek::server
