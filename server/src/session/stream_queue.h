#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sync.h"

namespace harbek::server {

// Encoded bytes shared by every recipient of one fan-out: a frame is encoded once.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One viewer's queue of screen-share data, bounded by count and by bytes, so that a viewer that reads too
// slowly loses frames instead of holding memory or delaying its control traffic. Any number of forwarders
// push; the viewer's session loop takes through the `Receiver`. A chunk is shared with the other viewers'
// queues, yet counts whole against each queue's byte limit: that is what the viewer's writer holds back.
class StreamQueue {
 public:
  using Chunk = SharedBytes;

  static constexpr std::size_t kCapacity = 64;
  // 1.5 MiB: a few frames of a high-rate share.
  static constexpr std::size_t kDefaultLimit = 1572864;

  // The session loop's end. Taking a chunk gives its bytes back to the limit; once the receiver is gone,
  // every push is refused.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<StreamQueue> queue) : queue_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    std::optional<Chunk> pop();

   private:
    std::shared_ptr<StreamQueue> queue_;
  };

  // A limit of 0 is taken as 1. `wake` is called after a chunk was queued (the loop's wake-up).
  static std::pair<std::shared_ptr<StreamQueue>, Receiver> with_limit(std::size_t limit,
                                                                      std::function<void()> wake = {});
  static std::pair<std::shared_ptr<StreamQueue>, Receiver> create(std::function<void()> wake = {});

  // A null chunk is refused as empty.
  bool push(Chunk chunk);
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // Counts and logs one refused chunk of `bytes`.
  void refuse(std::size_t bytes);

  StreamQueue(std::size_t limit, std::function<void()> wake) : limit_(limit), wake_(std::move(wake)) {}

 private:
  mutable Mutex mutex_;
  std::deque<Chunk> chunks_ HARBEK_GUARDED_BY(mutex_);
  bool receiver_gone_ HARBEK_GUARDED_BY(mutex_) = false;
  // Raised before the limit test and lowered on a refusal, so accepted bytes never exceed the limit.
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  const std::size_t limit_;
  const std::function<void()> wake_;
};

}  // namespace harbek::server
