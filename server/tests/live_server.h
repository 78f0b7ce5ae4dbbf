#pragma once

// A real server started on loopback on a thread of its own, and curl to speak to it as a user would.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http_test_support.h"
#include "server/startup.h"

extern char** environ;

namespace harbek::server::testing_support {

class LiveServer {
 public:
  // `before` runs on the server's thread once it is started, before any request: tests point seams there.
  explicit LiveServer(Config config, std::function<void(ServerState&)> before = {})
      : LiveServer(std::move(config), ServerTasks::of_this_build(), std::move(before)) {}
  // With the tasks a test chose, its shortened timers for one.
  LiveServer(Config config, ServerTasks tasks, std::function<void(ServerState&)> before = {}) {
    std::promise<std::optional<std::string>> started;
    auto ready = started.get_future();
    thread_ = std::thread(
        [this, config = std::move(config), tasks = std::move(tasks), before = std::move(before),
         started = std::move(started)]() mutable {
          auto begin = [&]() -> boost::asio::awaitable<void> {
            auto running = co_await start(std::move(config), tasks);
            if (!running) {
              started.set_value(std::nullopt);
              co_return;
            }
            if (before) {
              before(*running->state);
            }
            state_ = running->state;
            base_ = std::string(running->state->tls() ? "https://" : "http://") + running->control_host_port();
            if (running->panel) {
              panel_base_ = host_port(running->panel->address(), running->panel->port());
            }
            server_.emplace(std::move(*running));
            started.set_value(base_);
          };
          boost::asio::co_spawn(io_, begin(), boost::asio::detached);
          io_.run();
        });
    up_ = ready.get().has_value();
    EXPECT_TRUE(up_) << "the server did not start";
  }

  ~LiveServer() {
    if (server_) {
      boost::asio::co_spawn(io_, stop(std::move(*server_)), boost::asio::detached);
    }
    thread_.join();
  }

  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  bool up() const { return up_; }
  // "https://127.0.0.1:port" (or http without TLS).
  const std::string& base() const { return base_; }
  ServerState& state() { return *state_; }
  // "127.0.0.1:port" of the admin panel; empty when it did not start.
  const std::string& panel_base() const { return panel_base_; }

 private:
  // A coroutine's parameters live in its frame, unlike a lambda's captures.
  static boost::asio::awaitable<void> stop(RunningServer server) {
    co_await RunningServer::shutdown(std::move(server));
  }

  boost::asio::io_context io_;
  std::optional<RunningServer> server_;
  std::shared_ptr<ServerState> state_;
  std::string base_;
  std::string panel_base_;
  bool up_ = false;
  std::thread thread_;
};

struct CapturedRun {
  int exit_code = -1;
  std::string output;
};

// Runs a program found on the PATH with these arguments (no shell) and gives what it wrote to standard output; an exit
// code of -1 when it could not start or did not exit.
inline CapturedRun run_captured(std::vector<std::string> argv_text) {
  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  CapturedRun result;
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline CapturedRun run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "--silent", "--insecure", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(std::move(argv));
}

// One request through curl, the answer taken apart; `extra` goes before the URL.
inline http::testing::Response curl_answer(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--include", "--path-as-is"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const CapturedRun result = run_curl(args);
  EXPECT_EQ(result.exit_code, 0) << "curl " << url << " failed";
  auto response = http::testing::split_response(result.output);
  EXPECT_TRUE(response.has_value()) << "curl " << url << " gave no HTTP answer: " << result.output;
  return response.value_or(http::testing::Response{});
}

}  // namespace harbek::server::testing_support
