/*
 * Keeps each blocked pair in one fixed key order, so adding, removing and looking up agree
 * whichever of the two people is named first.
 */
#include "state/blocks.h"

namespace harbek::server {

namespace {

std::pair<BlockList::Key, BlockList::Key> unordered_pair(const BlockList::Key& a, const BlockList::Key& b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

void BlockList::replace(const std::vector<std::pair<Key, Key>>& blocks) {
  std::set<std::pair<Key, Key>> pairs;
  for (const auto& [blocker, blocked] : blocks) {
    pairs.insert(unordered_pair(blocker, blocked));
  }
  // The new set is built before the lock is taken, so `between` never waits for the sorting.
  MutexLock lock(mutex_);
  pairs_ = std::move(pairs);
}

void BlockList::set(const Key& a, const Key& b, bool blocked) {
  MutexLock lock(mutex_);
  if (blocked) {
    pairs_.insert(unordered_pair(a, b));
  } else {
    pairs_.erase(unordered_pair(a, b));
  }
}

bool BlockList::between(const Key& a, const Key& b) const {
  MutexLock lock(mutex_);
  return pairs_.contains(unordered_pair(a, b));
}

}  // namespace harbek::server
