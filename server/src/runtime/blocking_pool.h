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

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// Runs `body()` on one of the pool's threads; the awaiting coroutine resumes on its own executor.
template <class F>
auto run_on_pool(boost::asio::thread_pool& pool, F body) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named first: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  auto initiation = [&pool](auto handler, F body) {
    // Optional so that ending the work also destroys the guard's executor: a strand held past the count
    // below would be let go after its runtime was destroyed.
    auto work = std::make_optional(boost::asio::make_work_guard(handler));
    // The other way round: the answer is handed back only once this thread has left `post`, so a caller
    // whose resumption drops the last owner of the pool (a session ending at shutdown) cannot destroy it
    // while this thread is still waking the pool's thread.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    pool_detail::calls_out.fetch_add(1, std::memory_order_acq_rel);
    // `work` ends with this job, after `dispatch` has returned: a caller that runs its context until it
    // runs out of work cannot destroy it while this thread is still posting to it.
    boost::asio::post(pool, [body = std::move(body), handler = std::move(handler), work = std::move(work),
                             posted]() mutable {
      R result = body();
      while (!posted->load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      {
        auto ex = work->get_executor();
        boost::asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
      // Counted out only once nothing here refers to the caller's runtime any more.
      work.reset();
      pool_detail::calls_out.fetch_sub(1, std::memory_order_acq_rel);
    });
    posted->store(true, std::memory_order_release);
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
