#pragma once

// The server's way into the store: every call runs on the store's own thread, never on a network
// thread, and the awaiting coroutine resumes on its own executor when the call is done. A slow write or
// a checkpoint that waits out SQLite's busy timeout then stalls only the store's queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/blocking_pool.h"
#include "store/store.h"

namespace harbek::server {

class Database {
 public:
  explicit Database(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Finishes the calls already queued, then ends the thread.
  ~Database() { thread_.join(); }

  // Runs `body(store)` on the store's thread and answers its result.
  template <class F>
  auto run(F body) -> boost::asio::awaitable<std::invoke_result_t<F&, Store&>> {
    trips_.fetch_add(1, std::memory_order_relaxed);
    return run_on_pool(thread_, [store = store_, body = std::move(body)]() mutable { return body(*store); });
  }

  // Runs `body(store)` on the store's thread inside one write transaction (see `Store::transaction`).
  // Not a coroutine: g++ 12 frees the captures of a lambda built inside a co_await twice.
  template <class F>
  auto transaction(F body) -> boost::asio::awaitable<std::invoke_result_t<F&, Store&>> {
    return run([body = std::move(body)](Store& store) mutable { return store.transaction(body); });
  }

  // Calls handed to the store's thread so far, transactions included: how many round trips a request
  // costs, as the benchmarks count them.
  std::uint64_t trips() const { return trips_.load(std::memory_order_relaxed); }

  // Only the const members (the cached settings) are safe to read from any thread.
  const Store& settings() const { return *store_; }

 private:
  std::shared_ptr<Store> store_;
  std::atomic<std::uint64_t> trips_{0};
  // One thread: the store's calls keep their order and never overlap.
  boost::asio::thread_pool thread_{1};
};

}  // namespace harbek::server
