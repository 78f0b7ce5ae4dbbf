#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error.h"
#include "process/child.h"
#include "state/watch_flag.h"

// The media server the server runs itself when `[livekit] managed` is on: its configuration file, its
// start and restarts, its output in the log, the health probe behind the reachable flag, and its stop.
namespace harbek::server {
class ServerState;
}

namespace harbek::server::livekit_child {

// The executable's file name beside the server's own.
inline constexpr std::string_view kExecutableName = "livekit-server";

// The supervisor's times, parameters so tests run them in milliseconds.
struct Timing {
  // The first restart waits one unit; each later one twice the last, at most 60 units.
  std::chrono::milliseconds unit{1000};
  std::chrono::milliseconds probe_every{5000};
  std::chrono::milliseconds probe_limit{2000};
  // After SIGTERM at a stop, how long the child has before it is killed.
  std::chrono::milliseconds stop_grace{5000};
};

// `[livekit] binary` trimmed, or "livekit-server" in the directory of the running executable; none when
// that cannot be found.
std::optional<std::filesystem::path> binary_path(const LiveKitSection& section);
std::filesystem::path config_path(const std::filesystem::path& data_dir);
// `[livekit] http_port`, 7880 for 0.
std::uint16_t http_port(const LiveKitSection& section);
// Plain when non-empty, not starting with a digit and only letters, digits, '-' and '_'; otherwise a YAML
// double-quoted scalar whose escapes give back exactly the text.
std::string yaml_scalar(std::string_view text);
std::string yaml_text(const LiveKitSection& section, std::uint16_t port);
// Creates the missing directories and writes the whole file.
Result<void> write_config(const std::filesystem::path& path, std::string_view text);
Result<process::Child> spawn_child(const boost::asio::any_io_executor& executor, const std::filesystem::path& binary,
                                   const std::filesystem::path& config);

// Copies one output stream of the child into the log (target "livekit"), one record per line, until its
// end: bytes that are not UTF-8 are replaced, a line longer than `kPumpPiece` goes in pieces.
inline constexpr std::size_t kPumpPiece = 8192;
boost::asio::awaitable<void> pump(process::Pipe stream);

// Probes the child's HTTP port at once and then every `probe_every` until `stop` is raised, keeping the
// reachable flag.
boost::asio::awaitable<void> health_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher stop,
                                         std::uint16_t port, Timing timing);

// The whole supervisor; ends with the flag false.
boost::asio::awaitable<void> supervise(LiveKitSection section, std::shared_ptr<ServerState> state,
                                       WatchFlag::Watcher stop, Timing timing);

// With a managed child: hands the state the supervisor's stop flag and gives the supervisor to run as a
// task. None otherwise.
std::optional<boost::asio::awaitable<void>> start(const std::shared_ptr<ServerState>& state, Timing timing = {});

}  // namespace harbek::server::livekit_child
