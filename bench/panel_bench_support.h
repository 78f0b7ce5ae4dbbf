#pragma once

// What the panel's benchmarks measure with: this process's memory from /proc and the quantiles of a sample;
// and a server of this build run on a thread of its own.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "server/startup.h"

namespace harbek::bench {

// `config` started in a fresh temporary data directory on a thread of its own, until this goes; a server
// that does not start ends the run.
class ServerThread {
 public:
  explicit ServerThread(server::Config config) {
    dir_ = (std::filesystem::temp_directory_path() / "harbek-bench-server-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) {
      std::abort();
    }
    config.data_dir = dir_ + "/data";
    std::promise<server::BoundAddrs> started;
    auto bound = started.get_future();
    std::promise<std::optional<std::uint16_t>> panel;
    auto panel_port = panel.get_future();
    thread_ = std::thread([this, config = std::move(config), started = std::move(started),
                           panel = std::move(panel)]() mutable {
      auto begin = [&]() -> boost::asio::awaitable<void> {
        auto running = co_await server::start(std::move(config));
        if (!running) {
          std::abort();
        }
        const server::BoundAddrs at = running->bound;
        panel.set_value(running->panel ? std::optional<std::uint16_t>(running->panel->port()) : std::nullopt);
        server_.emplace(std::move(*running));
        started.set_value(at);
      };
      boost::asio::co_spawn(io_, begin(), boost::asio::detached);
      io_.run();
    });
    bound_ = bound.get();
    panel_port_ = panel_port.get();
  }
  ~ServerThread() {
    boost::asio::co_spawn(io_, stop(std::move(*server_)), boost::asio::detached);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  std::uint16_t control_port() const { return bound_.control.port(); }
  // None without a panel.
  std::optional<std::uint16_t> panel_port() const { return panel_port_; }

 private:
  static boost::asio::awaitable<void> stop(server::RunningServer server) {
    co_await server::RunningServer::shutdown(std::move(server));
  }

  std::string dir_;
  boost::asio::io_context io_;
  std::optional<server::RunningServer> server_;
  server::BoundAddrs bound_;
  std::optional<std::uint16_t> panel_port_;
  std::thread thread_;
};

// VmRSS or VmHWM of this process, in bytes.
inline std::size_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return static_cast<std::size_t>(std::stoull(line.substr(key.size() + 1))) * 1024;
    }
  }
  return 0;
}

// VmHWM starts again from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace harbek::bench
