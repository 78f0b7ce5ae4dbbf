#pragma once

// A real server with a managed media-server child: the fake child program started through the configured
// binary, the supervisor's and the proxy's times shortened, and raw clients for /rtc on the control port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "loopback_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/services.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

inline constexpr char kChildKey[] = "1st-key";
// A quote, a backslash and a newline: each must reach the child as it is.
inline constexpr char kChildSecret[] = "se\"cr\\et\nline two";

// A loopback port nothing listens on just now.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return ntohs(at.sin_port);
}

// An executable in `dir` that runs the fake child in `mode` (see the program's own comment).
inline std::filesystem::path fake_child_in_mode(const std::filesystem::path& dir, std::string_view mode) {
  const auto path = dir / ("fake-" + std::to_string(std::hash<std::string_view>{}(mode)));
  {
    std::ofstream out(path);
    out << "#!/bin/sh\nHARBEK_FAKE_MEDIA_MODE='" << mode << "' exec '" << HARBEK_FAKE_MEDIA_CHILD << "' \"$@\"\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Every wait in milliseconds.
inline ServerTasks::MediaTimes quick_media_times() {
  ServerTasks::MediaTimes times;
  times.child.unit = std::chrono::milliseconds(20);
  times.child.probe_every = std::chrono::milliseconds(50);
  times.child.probe_limit = std::chrono::milliseconds(1000);
  times.child.stop_grace = std::chrono::milliseconds(300);
  times.proxy.connect = std::chrono::milliseconds(300);
  times.proxy.head_byte = std::chrono::milliseconds(300);
  times.proxy.body = std::chrono::milliseconds(300);
  return times;
}

// A server of its own whose `[livekit]` is managed, on an io thread of its own; the test thread drives it
// with blocking clients.
class ManagedServer {
 public:
  // The configuration before the server starts: the child's mode, and any other change.
  static Config managed_config(const TempDir& dir, Transport transport, std::string_view mode) {
    Config c = loopback_config(dir, transport);
    c.livekit.managed = true;
    c.livekit.api_key = kChildKey;
    c.livekit.api_secret = kChildSecret;
    c.livekit.http_port = free_loopback_port();
    c.livekit.node_ip = "127.0.0.1";
    c.livekit.binary = fake_child_in_mode(dir.path(), mode).string();
    return c;
  }

  // `change` edits the configuration before the server starts.
  ManagedServer(Transport transport, std::string_view mode, const std::function<void(Config&)>& change = {},
                ServerTasks::MediaTimes times = quick_media_times())
      : config_(managed_config(dir_, transport, mode)) {
    if (change) {
      change(config_);
    }
    auto started = io_.run(start(config_, ServerTasks::of_this_build(times)));
    EXPECT_TRUE(started) << started.error().report();
    if (started) {
      server_.emplace(std::move(*started));
    }
  }
  ~ManagedServer() { stop(); }
  ManagedServer(const ManagedServer&) = delete;
  ManagedServer& operator=(const ManagedServer&) = delete;

  bool started() const { return server_.has_value(); }
  RunningServer& server() { return *server_; }
  ServerState& state() { return *server_->state; }
  const Config& config() const { return config_; }
  const TempDir& dir() const { return dir_; }
  IoThread& io() { return io_; }
  bool up() const { return server_->state->services().livekit_up(); }

  // Shuts the server down; answers how many tasks outlived their budget.
  std::size_t stop() {
    if (!server_) {
      return 0;
    }
    RunningServer running = std::move(*server_);
    server_.reset();
    return io_.run(RunningServer::shutdown(std::move(running)));
  }

  // A raw client on the control port, its TLS handshake done when the server speaks TLS.
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(server_->bound.control);
    EXPECT_TRUE(c->connected());
    if (!config_.insecure) {
      EXPECT_TRUE(c->handshake());
    }
    return c;
  }

 private:
  TempDir dir_;
  Config config_;
  IoThread io_;
  std::optional<RunningServer> server_;
};

// Bytes up to and including the end of a head; fewer when the stream ended first.
inline std::string read_head_of(Client& client) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string byte = client.receive(1);
    if (byte.empty()) {
      break;
    }
    head += byte;
  }
  return head;
}

}  // namespace harbek::server::testing_support
