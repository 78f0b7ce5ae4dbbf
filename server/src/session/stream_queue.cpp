/*
 * Moves screen-share chunks from forwarders to one viewer, with a shared byte counter kept as an
 * atomic beside the mutex-guarded deque. A push reserves its bytes, tests both bounds, then either
 * queues the chunk and wakes the reader or returns the reservation. Popping, or destroying the
 * receiver, releases the bytes of the chunks taken out.
 */
#include "session/stream_queue.h"

#include "log.h"

namespace harbek::server {

namespace {
constexpr std::string_view kTarget = "harbek_server::session";
}

StreamQueue::Receiver::~Receiver() {
  // A moved-from receiver holds a null pointer, so only the one that still owns the queue closes
  // it.
  if (queue_) {
    MutexLock lock(queue_->mutex_);
    queue_->receiver_gone_ = true;
    for (const auto& chunk : queue_->chunks_) {
      queue_->queued_.fetch_sub(chunk->size(), std::memory_order_relaxed);
    }
    queue_->chunks_.clear();
  }
}

std::optional<StreamQueue::Chunk> StreamQueue::Receiver::pop() {
  Chunk chunk;
  {
    MutexLock lock(queue_->mutex_);
    if (queue_->chunks_.empty()) {
      return std::nullopt;
    }
    chunk = std::move(queue_->chunks_.front());
    queue_->chunks_.pop_front();
  }
  queue_->queued_.fetch_sub(chunk->size(), std::memory_order_relaxed);
  return chunk;
}

std::pair<std::shared_ptr<StreamQueue>, StreamQueue::Receiver> StreamQueue::with_limit(std::size_t limit,
                                                                                       std::function<void()> wake) {
  auto queue = std::make_shared<StreamQueue>(limit == 0 ? 1 : limit, std::move(wake));
  Receiver receiver(queue);
  return {std::move(queue), std::move(receiver)};
}

std::pair<std::shared_ptr<StreamQueue>, StreamQueue::Receiver> StreamQueue::create(std::function<void()> wake) {
  return with_limit(kDefaultLimit, std::move(wake));
}

bool StreamQueue::push(Chunk chunk) {
  const std::size_t n = chunk ? chunk->size() : 0;
  const std::size_t before = queued_.fetch_add(n, std::memory_order_relaxed);
  bool accepted = false;
  // With a limit of 100 and 90 queued, a chunk of 20 makes 110 and is refused; one of 10 just
  // fits.
  if (chunk && before + n <= limit_) {
    MutexLock lock(mutex_);
    if (!receiver_gone_ && chunks_.size() < kCapacity) {
      chunks_.push_back(std::move(chunk));
      accepted = true;
    }
  }
  if (!accepted) {
    queued_.fetch_sub(n, std::memory_order_relaxed);
    refuse(n);
    return false;
  }
  // Runs after the mutex is released, so a callback that pops at once does not deadlock.
  if (wake_) {
    wake_();
  }
  return true;
}

void StreamQueue::refuse(std::size_t bytes) {
  const std::uint64_t count = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  log::debug(kTarget, "dropped a screen share frame: the viewer is not keeping up",
             {{"bytes", bytes}, {"queued", queued()}, {"dropped", count}});
}

}  // namespace harbek::server
