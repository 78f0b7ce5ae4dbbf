#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/config.h"
#include "error.h"
#include "server/startup.h"
#include "winservice/service.h"

// The life of a server process: start, announce, wait for the order to stop, shut down.
namespace harbek::server {

// Where the server entry writes its banner and owner invite, and who is told the server is up.
struct RunOutput {
  std::ostream& out;
  // Called once the server is announced and listens for its stop; tests read the bound addresses here.
  std::function<void(const RunningServer& server)> started;

  // Standard output, nobody told.
  static RunOutput process();
};

// The banner's lines, each ending with a line break.
std::string banner_text(const ServerState& state, const boost::asio::ip::tcp::endpoint& control,
                        const boost::asio::ip::udp::endpoint& media);
// The block printed after the banner when a first-start owner invite was minted.
std::string owner_invite_text(std::string_view link);

// Logs the start-up milestones, then writes the banner.
void print_banner(const ServerState& state, const boost::asio::ip::tcp::endpoint& control,
                  const boost::asio::ip::udp::endpoint& media, std::ostream& out);

// On the first Ctrl-C (SIGINT) or SIGTERM, logs "stopping" and raises the shutdown flag. The handlers are
// registered before this returns; the watcher ends with the server.
void watch_for_signals(const boost::asio::any_io_executor& executor, std::shared_ptr<ServerState> state);

// Runs the server until the shutdown flag is raised or, when given, `stop` completes; then shuts it down.
// The data directory's lock is held throughout; a directory another server holds is refused. A start-up
// failure is returned unchanged.
boost::asio::awaitable<Result<void>> run_with_stop(Config config, std::filesystem::path config_path,
                                                   std::optional<winservice::StopReceiver> stop,
                                                   RunOutput output = RunOutput::process(),
                                                   ServerTasks tasks = ServerTasks::of_this_build());
boost::asio::awaitable<Result<void>> run(Config config, std::filesystem::path config_path);

// The whole CPUs a cgroup v2 `cpu.max` line ("quota period") grants, rounded up and at least one; none for
// "max" or a line that does not read.
std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max);

// The runtime's I/O threads: the CPUs this process may run on (its affinity mask), fewer when a cgroup v2
// CPU quota grants less, never more than the machine has, at least one.
std::size_t io_threads();

// Blocks on `body` on a multi-threaded runtime of its own, `threads` threads (0: `io_threads`), until it ends;
// what it leaves running ends with the runtime. An escaped exception is the failure "{what} failed: ...".
// `settle`, when given, runs once the threads have joined and before the runtime goes.
Result<void> block_on(const std::function<boost::asio::awaitable<Result<void>>()>& body, std::string_view what,
                      std::size_t threads = 0, const std::function<void()>& settle = {});

// Blocks on `run_with_stop` on one multi-threaded runtime of its own, `threads` threads (0: `io_threads`);
// what the command line and the Windows service call.
Result<void> serve(Config config, std::filesystem::path config_path, std::optional<winservice::StopReceiver> stop,
                   RunOutput output = RunOutput::process(), ServerTasks tasks = ServerTasks::of_this_build(),
                   std::size_t threads = 0);

}  // namespace harbek::server
