#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync.h"

// The panel's gates: one password derivation at a time, served in arrival order (a kept seat's first),
// and one container run at a time.
namespace harbek::server::admin_web {

// A gate of one permit whose waiters enter in the order they came, save one sent to the front of the
// line. Nothing is held across a wait but the gate itself; a waiter is resumed on its own executor.
class FifoGate {
 public:
  enum class Turn { in_order, first };

  // The permit; leaving the gate is dropping it.
  class Pass {
   public:
    explicit Pass(FifoGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) {
        gate_->leave();
      }
    }

   private:
    FifoGate* gate_;
  };

  FifoGate() = default;
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  boost::asio::awaitable<Pass> enter(Turn turn = Turn::in_order) {
    auto initiation = [this, turn](auto handler) {
      {
        MutexLock lock(mutex_);
        if (held_) {
          auto waiter = std::make_unique<Waiting<decltype(handler)>>(std::move(handler));
          if (turn == Turn::first) {
            waiters_.push_front(std::move(waiter));
          } else {
            waiters_.push_back(std::move(waiter));
          }
          return;
        }
        held_ = true;
      }
      boost::asio::post(std::move(handler));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                       boost::asio::use_awaitable);
    co_return Pass(*this);
  }

  std::size_t waiting() const {
    MutexLock lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };
  template <class Handler>
  struct Waiting final : Waiter {
    explicit Waiting(Handler h) : handler(std::move(h)) {}
    void wake() override { boost::asio::post(std::move(handler)); }
    Handler handler;
  };

  // Hands the permit straight to the first waiter, so a newcomer cannot slip in between.
  void leave() {
    std::unique_ptr<Waiter> next;
    {
      MutexLock lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->wake();
  }

  mutable Mutex mutex_;
  bool held_ HARBEK_GUARDED_BY(mutex_) = false;
  std::deque<std::unique_ptr<Waiter>> waiters_ HARBEK_GUARDED_BY(mutex_);
};

// The single-flight gate over container runs: entered without waiting, held by the run it protects.
class ProvisionGate {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (held_) {
        held_->store(false, std::memory_order_release);
      }
    }

   private:
    std::shared_ptr<std::atomic<bool>> held_;
  };

  std::optional<Guard> try_enter() {
    bool expected = false;
    if (!held_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return std::nullopt;
    }
    return Guard(held_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace harbek::server::admin_web
