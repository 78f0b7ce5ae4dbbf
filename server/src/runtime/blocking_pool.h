#pragma once

// Threads for work that would stall a network thread: password derivations and configuration writes. The
// thread count is the cap on how many run at once; what is handed in beyond it waits in the pool's queue.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbek::server {

namespace pool_detail {
// Calls handed to a pool whose answer is not handed back yet, counted over the whole process.
inline std::atomic<std::size_t> calls_out{0};
}  // namespace pool_detail

// Waits until every call handed to a pool has handed its answer back (or queued it) and let go of the
// caller's executor. A runtime stopped with calls still out (tasks past their shutdown time end with it)
// waits for this before it is destroyed: an answer handed to a destroyed runtime would run into freed memory.
inline void settle_pool_calls() {
  while (pool_detail::calls_out.load(std::memory_order_acquire) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace pool_detail {

// One call out on a pool: what the thread that finishes second hands back.
template <class R, class Handler>
struct Call {
  explicit Call(Handler h)
      : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                 boost::asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  // The pool's thread dispatches; the caller's thread, still inside the initiation, must post.
  void hand_back(bool on_pool_thread) {
    {
      auto ex = *work;
      auto answer = [handler = std::move(handler), result = std::move(*result)]() mutable {
        std::move(handler)(std::move(result));
      };
      if (on_pool_thread) {
        boost::asio::dispatch(ex, std::move(answer));
      } else {
        boost::asio::post(ex, std::move(answer));
      }
    }
    // Counted out only once nothing here refers to the caller's runtime any more.
    work.reset();
    calls_out.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Ends only after the answer is handed to the caller's executor: a caller that runs its context until it
  // runs out of work cannot destroy it while a thread here is still handing to it. Optional so that ending it
  // also lets go of its executor (a strand) before the call is counted out: held longer, the strand would be
  // released after its runtime was destroyed. The tracked executor itself rather than a work guard: a guard
  // keeps an untracked copy as well, which lets go of the strand only after the work it counted has ended.
  using Tracked = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(), boost::asio::execution::outstanding_work.tracked))>;
  std::optional<Tracked> work;
  Handler handler;
  std::optional<R> result;
  std::atomic<bool> one_finished{false};
};

}  // namespace pool_detail

// Runs `body()` on one of the pool's threads; the awaiting coroutine resumes on its own executor.
//
// The answer is handed back by whichever of two threads finishes second: the pool's thread once it has the
// result, or the caller's thread once it has left `post`. A caller whose resumption drops the last owner of
// the pool (a session ending at shutdown) then cannot destroy it while the caller's thread is still waking
// the pool's thread, and neither thread waits for the other (a pool thread woken onto the caller's core
// that waited would keep yielding the core back and forth until the caller had left `post`).
template <class F>
auto run_on_pool(boost::asio::thread_pool& pool, F body) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  auto initiation = [&pool](auto handler, F body) {
    auto call = std::make_shared<pool_detail::Call<R, decltype(handler)>>(std::move(handler));
    pool_detail::calls_out.fetch_add(1, std::memory_order_acq_rel);
    // The body is let go here before the answer is handed back: a caller that resumes and drops its own share
    // of what the body holds must not leave the last one to this thread (a store's closure holding the
    // server's state would end the store's pool from one of its own threads).
    boost::asio::post(pool, [body = std::optional<F>(std::move(body)), call]() mutable {
      call->result.emplace((*body)());
      body.reset();
      if (call->one_finished.exchange(true, std::memory_order_acq_rel)) {
        call->hand_back(true);
      }
    });
    if (call->one_finished.exchange(true, std::memory_order_acq_rel)) {
      call->hand_back(false);
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(body));
}

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Finishes what is already queued, then ends the threads.
  ~BlockingPool() { pool_.join(); }

  template <class F>
  auto run(F body) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_on_pool(pool_, std::move(body));
  }

  // For asynchronous work that must not run on a thread that serves connections (a TLS handshake): it
  // shares the threads with the blocking jobs.
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace harbek::server
