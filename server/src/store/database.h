#pragma once

// The server's way into the store: every call runs on the store's own thread, never on a network
// thread, and the awaiting coroutine resumes on its own executor when the call is done. A slow write or
// a checkpoint that waits out SQLite's busy timeout then stalls only the store's queue.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    using R = std::invoke_result_t<F&, Store&>;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        [this](auto handler, F body) {
          auto work = boost::asio::make_work_guard(handler);
          boost::asio::post(thread_, [store = store_, body = std::move(body), handler = std::move(handler),
                                      work = std::move(work)]() mutable {
            R result = body(*store);
            auto ex = work.get_executor();
            boost::asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        boost::asio::use_awaitable, std::move(body));
  }

  // Runs `body(store)` on the store's thread inside one write transaction (see `Store::transaction`).
  template <class F>
  auto transaction(F body) -> boost::asio::awaitable<std::invoke_result_t<F&, Store&>> {
    co_return co_await run([body = std::move(body)](Store& store) mutable { return store.transaction(body); });
  }

  // Only the const members (the cached settings) are safe to read from any thread.
  const Store& settings() const { return *store_; }

 private:
  std::shared_ptr<Store> store_;
  // One thread: the store's calls keep their order and never overlap.
  boost::asio::thread_pool thread_{1};
};

}  // namespace harbek::server
