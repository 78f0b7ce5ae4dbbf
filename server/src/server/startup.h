#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "error.h"
#include "media/livekit_child.h"
#include "media/rtc_proxy.h"
#include "media/udp_listener.h"
#include "net/session_timings.h"
#include "state/listeners.h"
#include "state/server_state.h"
#include "state/watch_flag.h"

// Bringing a server up from its configuration, and the handle that shuts it down.
namespace harbek::server {

class Store;

namespace http {
struct ConnectionHandlers;
}

// What every control connection is handed: the web endpoints answer its requests, the control plane takes
// its session's messages.
std::shared_ptr<const http::ConnectionHandlers> connection_handlers(rtc_proxy::Limits rtc_limits = {},
                                                                   http::SessionTimings sessions = {});

// How long shutdown waits for each task; one still running then is left to end with the process.
inline constexpr std::chrono::seconds kShutdownWaitPerTask{5};

// The handle of one spawned task. Copies share the task.
class Task {
 public:
  // Starts `body` on `executor`. Its outcome is dropped; an escaped exception is logged.
  static Task spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> body);

  const std::string& name() const;
  bool done() const;
  // True when the task ended within `limit` (or had already).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "a.b.c.d:port", or "[v6]:port" in the compressed form without a scope id.
std::string host_port(const boost::asio::ip::address& address, std::uint16_t port);

struct RunningServer {
  // In spawn order.
  std::vector<Task> tasks;
  BoundAddrs bound;
  std::shared_ptr<ServerState> state;
  // Where the admin panel listens; none when it did not start.
  std::optional<boost::asio::ip::tcp::endpoint> panel;

  std::string control_host_port() const;
  std::string media_host_port() const;
  std::optional<std::string> cert_pem() const;

  // Raises the shutdown flag, then waits for each task in spawn order, at most `per_task` each. Answers how
  // many were still running when their time was up.
  static boost::asio::awaitable<std::size_t> shutdown(RunningServer server,
                                                      std::chrono::steady_clock::duration per_task =
                                                          kShutdownWaitPerTask);
};

// The body of a long-running task: it ends on its own once the shutdown flag is raised.
using TaskBody =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown)>;

using AcceptLoop = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state, tls::ServerConfig tls,
    WatchFlag::Watcher shutdown, std::size_t limit)>;

// The admin panel's accept loop, serving on its bound listener.
using PanelLoop =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor listener, WatchFlag::Watcher shutdown)>;
// Builds the admin panel for the state and a copy of its section. A panel that cannot be built is logged and
// left out; the server runs without it.
using BuildPanel = std::function<boost::asio::awaitable<Result<PanelLoop>>(std::shared_ptr<ServerState> state,
                                                                           AdminWebSection section)>;

// One of the workers start-up spawns after the listeners. An empty body is a task whose code is not part of
// this build yet: start-up passes over it.
struct TaskSlot {
  std::string_view name;
  TaskBody body;
};

// What start-up spawns, in spawn order. Tests replace entries; an empty one is not part of this build.
struct ServerTasks {
  AcceptLoop accept_loop;
  // Empty: the panel is reported as not started and the server runs without it.
  BuildPanel admin_panel;
  // The UDP media listener (which takes the UDP socket from the state), the retention sweeper, the event
  // reminders, presence, call rings, the relay outbox and the attachment fetch worker.
  std::vector<TaskSlot> workers;
  // Supervises a managed LiveKit server; a handle only when one is configured.
  std::function<std::optional<Task>(std::shared_ptr<ServerState> state)> livekit;

  // The media server's and the relay's times; tests shorten them.
  struct MediaTimes {
    livekit_child::Timing child;
    rtc_proxy::Limits proxy;
    AddressExpiry addresses;
  };
  // How long one exchange with another server may take: the outbox's post and the fetch worker's fetch. The build's
  // own when empty; tests of silent servers shorten them.
  struct RelayTimes {
    std::optional<std::chrono::milliseconds> post;
    std::optional<std::chrono::milliseconds> fetch;
  };
  // `sessions`: the control sessions' keep-alive and write limits, which tests shorten too.
  static ServerTasks of_this_build(MediaTimes media = {}, http::SessionTimings sessions = {}, RelayTimes relay = {});
};

// Validates the configuration and creates its data directory when it is missing.
Result<void> prepare_data_dir(const Config& config);

// Validates, prepares the data directory, identity, TLS material and store, seeds the default channels,
// binds the control listener and the media socket and spawns the server's tasks on the calling coroutine's
// executor. `config_path`, when given, is where later changes to the configuration are written back.
boost::asio::awaitable<Result<RunningServer>> start_with_config_path(
    Config config, std::optional<std::filesystem::path> config_path,
    const ServerTasks& tasks = ServerTasks::of_this_build());
boost::asio::awaitable<Result<RunningServer>> start(Config config,
                                                    const ServerTasks& tasks = ServerTasks::of_this_build());

// Creates "general" and "Voice", with their channel keys for epoch 1, in a store without any channel row.
Result<void> seed_missing_channels(Store& store, const Config& config, const ServerIdentity& identity);

}  // namespace harbek::server
