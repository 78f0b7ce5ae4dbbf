#pragma once

// Which pairs of people have a block between them, in memory: the signals one person relays to another
// read it on every frame without a store call. The friend writers set a pair from the store inside their
// own transaction, on the store's one thread, so the list takes the writes in the order the store made
// them.

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "sync.h"

namespace harbek::server {

class BlockList {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Every (blocker, blocked) pair the store holds, in place of what was known.
  void replace(const std::vector<std::pair<Key, Key>>& blocks);
  // Whether one of the two blocks the other, as the store now says.
  void set(const Key& a, const Key& b, bool blocked);
  // Either way round.
  bool between(const Key& a, const Key& b) const;

 private:
  mutable Mutex mutex_;
  // Each pair once, the lesser key first: which side blocked does not matter here.
  std::set<std::pair<Key, Key>> pairs_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
