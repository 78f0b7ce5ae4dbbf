/*
 * Runs the managed media server as a child process and keeps the reachable flag in the server's
 * services current. `start` registers a stop flag and returns `supervise` as a task; `supervise`
 * finds the executable, writes its configuration and then runs two loops side by side.
 * `run_children` starts the child, waits for its exit and starts it again after a growing pause,
 * while `health_loop` probes its HTTP port. A second flag, raised by a stop or by the end of the
 * child loop, ends the probing, so both loops finish before the flag is set false for the last
 * time.
 */
#include "media/livekit_child.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/text.h"
#include "log.h"
#include "net/https_client.h"
#include "runtime/spawn.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/wakeup.h"
#include "utf8.h"

namespace harbek::server::livekit_child {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "harbek_server::livekit_child";
constexpr std::string_view kOutputTarget = "livekit";
constexpr std::uint64_t kMaxBackoffUnits = 60;

// Refuses an empty text and a leading digit because YAML would read them unquoted as null and, for
// a text like 123, as a number.
bool is_plain_scalar(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// True when `stop` was raised before `wait` passed.
asio::awaitable<bool> stopped_within(WatchFlag::Watcher& stop, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Whichever side finishes first cancels the other, and the index tells which it was: 0 is the
  // stop. `as_tuple` turns the timer's error code into a value, so a cancelled wait does not
  // throw.
  auto first = co_await (wait_until_raised(stop) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

// Where an over-long line is cut: at most `kPumpPiece` bytes, and not inside a UTF-8 sequence that would
// otherwise be whole.
std::size_t piece_end(std::string_view bytes) {
  // Needs at least `kPumpPiece` bytes; `pump` calls it only with more than that.
  std::size_t cut = kPumpPiece;
  // Three bytes back are enough: a UTF-8 sequence has at most four bytes, so one that the cut
  // splits has its lead byte among the last three.
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[cut - back]);
    if ((byte & 0xC0) != 0x80) {
      // With the three-byte lead 0xE2 two bytes before the cut, 3 > 2 means the sequence runs past
      // it, and the cut moves from 8192 to 8190. Three bytes before the cut the sequence is whole
      // and the cut stays.
      if ((byte & 0xC0) == 0xC0 && core::utf8::sequence_length(byte) > back) {
        cut -= back;
      }
      break;
    }
  }
  return cut;
}

// `pump` has already taken off the newline, so a line that ended in CRLF still carries the
// carriage return dropped here.
void log_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') {
    bytes.remove_suffix(1);
  }
  log::info(kOutputTarget, core::utf8::lossy(bytes));
}

// The supervisor's loop over child starts; ends on stop or a child that cannot start.
asio::awaitable<void> run_children(const std::filesystem::path& binary, const std::filesystem::path& config,
                                   ServerState& state, WatchFlag::Watcher& stop, const Timing& timing) {
  const auto executor = co_await asio::this_coro::executor;
  // Counted in `timing.unit`. The pauses run 1, 2, 4, 8, 16, 32 and then 60 units, and a child
  // that ran for long does not set them back to 1.
  std::uint64_t backoff = 1;
  std::uint64_t starts = 0;
  while (!stop.value()) {
    auto child = spawn_child(executor, binary, config);
    // A failed start is final and is not tried again; returning lets `supervise` end the probe
    // too.
    if (!child) {
      log::warn(kTarget, "screen share is off: cannot start " + std::string(kExecutableName),
                {{"path", binary.string()}, {"error", child.error().message()}});
      state.services().set_livekit_up(false);
      co_return;
    }
    ++starts;
    log::info(kTarget, "started livekit-server",
              {{"pid", static_cast<std::int64_t>(child->pid())}, {"path", config.string()}});
    // Each pump takes its pipe by value and runs detached, so what the child wrote just before it
    // exited can still be read after this round has moved on.
    spawn_on_strand(executor, pump(*child->take_stdout()), asio::detached);
    spawn_on_strand(executor, pump(*child->take_stderr()), asio::detached);

    // A stop only cancels the wait, not the child, which is still running and has to be stopped
    // below.
    auto first = co_await (child->wait() || wait_until_raised(stop));
    if (first.index() == 1) {
      auto stopped = co_await child->stop(timing.stop_grace);
      if (stopped && stopped->killed) {
        log::warn(kTarget, "livekit-server did not stop in time and was killed");
      }
      co_return;
    }
    const std::string restarting = "livekit-server exited, restarting in " + std::to_string(backoff) + "s";
    const auto& status = std::get<0>(first);
    // Three endings are told apart for the log: the wait itself failed, the child exited with a
    // code, or a signal ended it. All of them lead to the same restart.
    if (!status) {
      log::warn(kTarget, "livekit-server could not be waited on", {{"error", status.error().message()}});
    } else if (status->code) {
      log::warn(kTarget, restarting, {{"code", static_cast<std::int64_t>(*status->code)}});
    } else {
      log::warn(kTarget, restarting, {{"signal", static_cast<std::int64_t>(status->signal.value_or(0))}});
    }
    // Set at once, as the next probe may be a whole `probe_every` away.
    state.services().set_livekit_up(false);
    // Warns after the 1st, 10th, 20th start and so on, so a child that keeps exiting repeats this
    // message only now and then.
    if (starts == 1 || starts % 10 == 0) {
      log::warn(kTarget, "screen share is off until livekit-server stays up", {{"attempts", starts}});
    }
    // The pause listens for the stop as well; otherwise a shutdown could hang for up to 60 units.
    if (co_await stopped_within(stop, timing.unit * static_cast<std::int64_t>(backoff))) {
      co_return;
    }
    backoff = std::min(backoff * 2, kMaxBackoffUnits);
  }
}

}  // namespace

std::optional<std::filesystem::path> binary_path(const LiveKitSection& section) {
  if (const std::string_view configured = config_text::trim(section.binary); !configured.empty()) {
    return std::filesystem::path(std::string(configured));
  }
  std::error_code ec;
  // Linux keeps this link to the running executable, so the answer depends neither on the working
  // directory nor on how the program was called.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) {
    return std::nullopt;
  }
  return self.parent_path() / kExecutableName;
}

std::filesystem::path config_path(const std::filesystem::path& data_dir) {
  return data_dir / "livekit" / "livekit.yaml";
}

// `supervise` uses this one result for both the configuration and the probe's URL, which keeps the
// two on the same port.
std::uint16_t http_port(const LiveKitSection& section) { return section.http_port == 0 ? 7880 : section.http_port; }

std::string yaml_scalar(std::string_view text) {
  if (is_plain_scalar(text)) {
    return std::string(text);
  }
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped. Bytes from 0x80 up are copied as they are.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Room for the backslash, the x, two hex digits and the closing null: byte 0x1B becomes
          // \x1B.
          std::array<char, 5> hex{};
          std::snprintf(hex.data(), hex.size(), "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string yaml_text(const LiveKitSection& section, std::uint16_t port) {
  std::string out = "# Written by harbek-server on every start. Edits here are overwritten.\n";
  out += "port: " + std::to_string(port) + "\n";
  // Listens on loopback only, the address `health_loop` probes.
  out += "bind_addresses:\n  - 127.0.0.1\n";
  out += "rtc:\n";
  // A port of 0 leaves its line out, and the media server falls back on its own default.
  if (section.udp_port != 0) {
    out += "  udp_port: " + std::to_string(section.udp_port) + "\n";
  }
  if (section.tcp_port != 0) {
    out += "  tcp_port: " + std::to_string(section.tcp_port) + "\n";
  }
  const std::string_view node_ip = config_text::trim(section.node_ip);
  if (!node_ip.empty()) {
    out += "  use_external_ip: false\n  node_ip: " + std::string(node_ip) + "\n";
  } else {
    out += "  use_external_ip: true\n";
  }
  // An empty `node_ip` matches none of these, so the loopback candidate is enabled only for an
  // address that was set to this machine.
  if (node_ip.starts_with("127.") || node_ip == "localhost" || node_ip == "::1") {
    out += "  enable_loopback_candidate: true\n";
  }
  // Both go through `yaml_scalar` because a colon, quote or hash in them could otherwise change
  // how the line is parsed.
  out += "keys:\n  " + yaml_scalar(section.api_key) + ": " + yaml_scalar(section.api_secret) + "\n";
  out += "logging:\n  level: info\n  json: false\n";
  out += "room:\n  empty_timeout: 60\n";
  out += "turn:\n  enabled: false\n";
  return out;
}

Result<void> write_config(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail("creating " + path.parent_path().string() + ": " + ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the check because buffered bytes may reach the file only now. A failed open or
  // write leaves its error on the stream, so the single test below covers all three steps.
  out.close();
  if (!out) {
    return fail("writing " + path.string());
  }
  return {};
}

Result<process::Child> spawn_child(const asio::any_io_executor& executor, const std::filesystem::path& binary,
                                   const std::filesystem::path& config) {
  // A bare name would be looked up in PATH; the supervisor means the file it named.
  std::string program = binary.string();
  // A configured "livekit-server" becomes "./livekit-server", taken from the working directory; a
  // path with a slash in it passes unchanged.
  if (program.find('/') == std::string::npos) {
    program = "./" + program;
  }
  return process::Child::spawn(executor, process::SpawnOptions{std::move(program), {"--config", config.string()}});
}

asio::awaitable<void> pump(process::Pipe stream) {
  // A line waits here until its end or until it fills one piece; the pipe is always drained, so the child
  // never blocks on its output.
  std::string pending;
  std::array<std::uint8_t, kPumpPiece> buffer{};
  while (true) {
    auto n = co_await stream.read_some(buffer);
    // A read error ends the loop just as the end of the stream does, and what is still pending is
    // logged below.
    if (!n || *n == 0) {
      break;
    }
    pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
    std::size_t start = 0;
    while (true) {
      const std::string_view rest = std::string_view(pending).substr(start);
      const std::size_t newline = rest.find('\n');
      // A newline at index 8192 ends a line of exactly one full piece, which goes out whole. One
      // further on belongs to a line that is too long: of 10000 bytes, 8192 go first and the other
      // 1808 as a record of their own.
      if (newline != std::string_view::npos && newline <= kPumpPiece) {
        log_line(rest.substr(0, newline));
        start += newline + 1;
      } else if (rest.size() > kPumpPiece) {
        const std::size_t cut = piece_end(rest);
        log_line(rest.substr(0, cut));
        start += cut;
      } else {
        // Exactly 8192 bytes without a newline also wait here, since the next byte may be that
        // newline.
        break;
      }
    }
    // Removed once per read rather than per line, so the remaining bytes are moved only once.
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    log_line(pending);
  }
}

asio::awaitable<void> health_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher stop, std::uint16_t port,
                                  Timing timing) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Built once: a client loads the system's certificate authorities, about 20 ms on this thread.
  const auto client = net::HttpsClient::create(net::ClientOptions{timing.probe_limit});
  auto probe = [&]() -> asio::awaitable<bool> {
    // Without a client every probe counts as failed; the loop itself runs on until the stop.
    if (!client) {
      co_return false;
    }
    // Built apart: g++ 12 destroys a braced temporary handed to a coroutine twice.
    net::HttpRequest request;
    request.url = url;
    auto reply = co_await client->open(std::move(request));
    co_return reply && reply->head().status >= 200 && reply->head().status <= 299;
  };
  while (!stop.value()) {
    // A stop does not wait for a probe under way.
    auto probed = co_await (probe() || wait_until_raised(stop));
    // The stop is tested again because a probe can finish together with it, and its result is then
    // not written.
    if (probed.index() == 1 || stop.value()) {
      break;
    }
    state->services().set_livekit_up(std::get<0>(probed));
    // The pause counts from the end of a probe, not from its start.
    if (co_await stopped_within(stop, timing.probe_every)) {
      break;
    }
  }
}

// Takes its arguments by value because the coroutine runs after `start` has returned. Every early
// return sets the flag false first.
asio::awaitable<void> supervise(LiveKitSection section, std::shared_ptr<ServerState> state, WatchFlag::Watcher stop,
                                Timing timing) {
  const std::string name(kExecutableName);
  const auto binary = binary_path(section);
  if (!binary) {
    log::warn(kTarget, "screen share is off: cannot work out where " + name + " is next to this executable");
    state->services().set_livekit_up(false);
    co_return;
  }
  std::error_code ec;
  const auto found = std::filesystem::status(*binary, ec);
  // Tests existence alone; whether the file can be run is left to the start in `run_children`.
  if (ec || !std::filesystem::exists(found)) {
    log::warn(kTarget, "screen share is off: " + name + " is not installed beside harbek-server",
              {{"path", binary->string()}});
    state->services().set_livekit_up(false);
    co_return;
  }
  const std::uint16_t port = http_port(section);
  const std::filesystem::path config = config_path(state->config().data_path());
  // Written before the first child starts, as the child is given this path on its command line.
  if (auto written = write_config(config, yaml_text(section, port)); !written) {
    log::warn(kTarget, "screen share is off: cannot write the livekit config",
              {{"path", config.string()}, {"error", written.error().message()}});
    state->services().set_livekit_up(false);
    co_return;
  }
  // The probe runs beside the children and ends with them: a child that cannot start ends it as a stop does.
  const auto ended = WatchFlag::create(false);
  auto children = [&]() -> asio::awaitable<void> {
    co_await run_children(*binary, config, *state, stop, timing);
    // Reached both after a stop and after a failed start; without it the probe would run on and
    // the wait for both loops would not end.
    ended->set(true);
  };
  auto probe_stop = ended->watch();
  const auto forward = stop.subscribe([ended] { ended->set(true); });
  // Covers a stop raised before the subscription was in place, without relying on the callback for
  // it.
  if (stop.value()) {
    ended->set(true);
  }
  co_await (health_loop(state, std::move(probe_stop), port, timing) && children());
  // Comes after both loops have ended, so no late probe can turn the flag true again.
  state->services().set_livekit_up(false);
  log::info(kTarget, "livekit-server supervisor stopped");
}

std::optional<asio::awaitable<void>> start(const std::shared_ptr<ServerState>& state, Timing timing) {
  const LiveKitSection& section = state->config().livekit;
  if (!section.managed) {
    return std::nullopt;
  }
  auto stop = WatchFlag::create(false);
  state->services().set_livekit_stop(stop);
  // The coroutine does nothing until the caller runs it, but the state already holds its stop
  // flag, so a stop raised before then is still seen.
  return supervise(section, state, stop->watch(), timing);
}

}  // namespace harbek::server::livekit_child
