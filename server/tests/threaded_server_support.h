#pragma once

// A real server on its own multi-threaded runtime, as the command line runs one, for the tests that race
// connections against each other.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/spawn.h"
#include "server/startup.h"

namespace harbek::server::testing_support {

class ThreadedServer {
 public:
  static constexpr std::chrono::seconds kShutdownBudget{20};

  ThreadedServer(Config config, std::size_t threads, ServerTasks tasks = ServerTasks::of_this_build())
      : io_(static_cast<int>(threads)), guard_(io_.get_executor()) {
    std::promise<void> started;
    auto ready = started.get_future();
    spawn_on_strand(
        io_.get_executor(),
        [this, config = std::move(config), tasks = std::move(tasks), &started]() mutable -> boost::asio::awaitable<void> {
          auto running = co_await start(std::move(config), tasks);
          EXPECT_TRUE(running) << running.error().report();
          if (running) {
            server_.emplace(std::move(*running));
          }
          started.set_value();
        },
        boost::asio::detached);
    for (std::size_t t = 0; t < threads; ++t) {
      pool_.emplace_back([this] { io_.run(); });
    }
    ready.wait();
  }

  ~ThreadedServer() {
    if (server_) {
      std::promise<std::size_t> stopped;
      auto done = stopped.get_future();
      // Sanitizers on a loaded two-core machine were seen taking seconds to serve one task's ending, past
      // the server's own budget; a task that does not end on shutdown still shows.
      spawn_on_strand(io_.get_executor(), RunningServer::shutdown(std::move(*server_), kShutdownBudget),
                      [&stopped](std::exception_ptr, std::size_t late) { stopped.set_value(late); });
      EXPECT_EQ(done.get(), 0u) << "a task outlived its shutdown budget";
    }
    guard_.reset();
    io_.stop();
    for (auto& thread : pool_) {
      thread.join();
    }
    // Sessions still ending hold store calls whose answers must find `io_` alive.
    settle_pool_calls();
  }

  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  const std::optional<RunningServer>& running() const { return server_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<RunningServer> server_;
  std::vector<std::thread> pool_;
};

}  // namespace harbek::server::testing_support
