/*
 * Carries a server process from choosing its thread count to its last join. serve wraps
 * run_with_stop in a body and gives it to block_on, which runs it on an io_context shared by
 * several threads and turns an escaped exception into a failure. run_with_stop locks the data
 * directory, starts the server, prints the banner and then waits for the shutdown flag or the
 * service's stop before it shuts the server down. The end has a fixed order: threads are joined,
 * outstanding pool calls settled, the caller's settle run, and only then does the io_context go.
 */
#include "server/run.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "people/invites.h"
#include "runtime/blocking_pool.h"
#include "runtime/spawn.h"
#include "server/data_lock.h"
#include "state/wakeup.h"

namespace harbek::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server";

// Holds `stop` by reference, so the caller's object must outlive the wait; run_with_stop keeps it
// in its own frame.
asio::awaitable<void> wait_for_stop(const winservice::StopReceiver& stop) {
  Wakeup stopped(co_await asio::this_coro::executor);
  stop.on_stop(stopped.waker());
  (void)co_await stopped.wait();
}

// Waits for a signal or the shutdown flag, whichever comes first. The flag's arm lets this
// coroutine end, and the signal set with it, when something other than a signal stops the server.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<ServerState> state) {
  using namespace asio::experimental::awaitable_operators;
  WatchFlag::Watcher shutdown = state->shutdown_receiver();
  auto got = co_await (signals->async_wait(asio::as_tuple(asio::use_awaitable)) || wait_until_raised(shutdown));
  // Index 0 is the signal's arm, a tuple of error code and signal number. Null means the flag won;
  // a set error code means the wait itself failed. Neither is a signal to act on.
  const auto* received = std::get_if<0>(&got);
  if (received == nullptr || std::get<0>(*received)) {
    co_return;
  }
  log::info(kTarget, "stopping", {{"signal", std::get<1>(*received) == SIGINT ? "ctrl_c" : "sigterm"}});
  state->shutdown();
}

#ifdef __GLIBC__
// Gives freed heap back to the system once there is enough of it. glibc keeps the pages that frees leave
// between live blocks, so what a connect storm or a burst of frames allocated for a moment (each AUTH_OK's
// member list, queued frames, gathered writes) would otherwise stay with the process for good.
asio::awaitable<void> return_freed_heap() {
  // 2 MiB; a smaller total of free bytes is left with the allocator.
  constexpr std::size_t kWorthReturning = 2 * 1024 * 1024;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    if (const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec) {
      co_return;
    }
    // fordblks counts the bytes in free blocks. The trim's pad of 0 asks for no spare room to be
    // kept at the top of the heap.
    if (::mallinfo2().fordblks >= kWorthReturning) {
      ::malloc_trim(0);
    }
  }
}
#endif

#ifdef __linux__
// Where the unified (v2) cgroup hierarchy is mounted, when it is.
std::optional<std::filesystem::path> cgroup2_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options ... - fstype source super-options"
    const auto dash = line.find(" - ");
    // The type is matched after the separator because the number of optional fields before it
    // varies. The blank at the end of the pattern makes it match the whole type name, not a prefix
    // of a longer one.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
      continue;
    }
    std::istringstream fields(line.substr(0, dash));
    std::string skip;
    std::string point;
    // Id, parent, major:minor and root are read over; the fifth field is the mount point.
    fields >> skip >> skip >> skip >> skip >> point;
    if (!point.empty()) {
      return std::filesystem::path(point);
    }
  }
  return std::nullopt;
}

// The tightest `cpu.max` from this process's cgroup up to the root: a parent's quota binds its children.
std::optional<std::size_t> cgroup_cpus() {
  const auto mount = cgroup2_mount();
  if (!mount) {
    return std::nullopt;
  }
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::optional<std::filesystem::path> own;
  while (std::getline(groups, line)) {
    // The v2 entry has hierarchy number 0 and an empty controller list. Its path is made relative
    // because joining an absolute path to the mount would discard the mount: 0::/a/b becomes a/b.
    if (line.starts_with("0::")) {
      own = std::filesystem::path(line.substr(3)).relative_path();
    }
  }
  if (!own) {
    return std::nullopt;
  }
  std::optional<std::size_t> tightest;
  // For a/b this tries a/b, then a, then the empty path, which is the mount itself. The test for
  // the empty path stands after the read, so the top level is tried before the loop ends.
  for (std::filesystem::path at = *own;; at = at.parent_path()) {
    std::ifstream file(*mount / at / "cpu.max");
    std::string text;
    // A level with no readable file, or with "max" as its quota, sets no limit and the walk goes
    // on upwards.
    if (file && std::getline(file, text)) {
      if (const auto cpus = cpus_of_quota(text); cpus && (!tightest || *cpus < *tightest)) {
        tightest = cpus;
      }
    }
    if (at.empty()) {
      break;
    }
  }
  return tightest;
}
#endif

}  // namespace

std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  // The cgroup walk passes a line without its break; text that still has one reads the same.
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  // The number must fill the whole text: "max" and an empty field fail in from_chars, and "100x"
  // fails because the parse stops before the end.
  const auto read = [](std::string_view text, std::uint64_t& into) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!read(quota_text, quota) || !read(period_text, period) || period == 0) {
    return std::nullopt;
  }
  // Adding period - 1 rounds the division up: "150000 100000" gives 249999 / 100000 = 2, and
  // "50000 100000" gives 1. The maximum turns a quota of 0 into one CPU.
  return std::max<std::uint64_t>(1, (quota + period - 1) / period);
}

std::size_t io_threads() {
  // hardware_concurrency may answer 0 when the count is unknown.
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // The call fails when the kernel's mask is larger than cpu_set_t; the hardware count then
  // stands.
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    cpus = std::min<std::size_t>(cpus, std::max(1, CPU_COUNT(&mask)));
  }
  // Each limit can only lower the count: 16 CPUs, 8 of them in the mask and a quota of 2 give 2
  // threads.
  if (const auto quota = cgroup_cpus()) {
    cpus = std::min(cpus, *quota);
  }
#endif
  return cpus;
}

RunOutput RunOutput::process() { return RunOutput{std::cout, {}}; }

std::string banner_text(const ServerState& state, const asio::ip::tcp::endpoint& control,
                        const asio::ip::udp::endpoint& media) {
  const Config& config = state.config();
  const std::string scheme = state.tls() ? "https" : "http";
  // Built from the endpoint passed in, which run_with_stop takes from the bound socket, so the
  // banner shows the real address and port and not the configured text.
  const std::string control_at = host_port(control.address(), control.port());
  std::string out = "Harbek \"" + config.name + "\" is listening\n";
  out += "  control  " + scheme + "://" + control_at + "/ws\n";
  out += "  media    udp://" + host_port(media.address(), media.port()) + "\n";
  out += "  info     " + scheme + "://" + control_at + "/api/info\n";
  if (config.admin_web.enabled) {
    out += "  admin    " + scheme + "://" + config.admin_web.bind + "/ on its own listener, private by design\n";
  }
  out += "  server id   " + state.identity().server_id_hex() + "\n";
  out += "  fingerprint " + state.identity().fingerprint_short() + "\n";
  if (state.tls()) {
    out += "  certificate " + state.tls()->cert_fingerprint + "\n";
  }
  return out;
}

std::string owner_invite_text(std::string_view link) {
  return "\nThis server has no owner yet. The first person to open this link becomes the owner:\n" + std::string(link) +
         "\nThe link is single use and expires in seven days. A new one: harbek-server admin-invite\n\n";
}

void print_banner(const ServerState& state, const asio::ip::tcp::endpoint& control,
                  const asio::ip::udp::endpoint& media, std::ostream& out) {
  const ServerIdentity& identity = state.identity();
  log::info(kTarget, "harbek-server starting",
            {{"name", state.config().name},
             {"server_id", [&] { return identity.server_id_hex(); }},
             {"fingerprint", [&] { return identity.fingerprint_short(); }}});
  if (state.tls()) {
    log::info(kTarget, "TLS ready",
              {{"cert_fingerprint", state.tls()->cert_fingerprint}, {"generated", state.tls()->generated}});
  } else {
    log::warn(kTarget, "TLS is disabled (--insecure); use this only for local testing");
  }
  log::info(kTarget, "listening",
            {{"control", [&] { return host_port(control.address(), control.port()); }},
             {"media", [&] { return host_port(media.address(), media.port()); }}});
  // Flushed because the process goes on running: text left in the buffer could stay unseen for as
  // long as the server is up.
  out << banner_text(state, control, media) << std::flush;
}

void watch_for_signals(const asio::any_io_executor& executor, std::shared_ptr<ServerState> state) {
  // Shared because the watcher coroutine goes on using the set after this function has returned.
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  // Registered here and not in the coroutine: a signal that arrives before the coroutine first
  // runs is queued by the set and delivered to its wait.
  for (const int number : {SIGINT, SIGTERM}) {
    signals->add(number, ec);
    if (ec) {
      // The server still stops through the service or its own flag.
      log::warn(kTarget, "could not watch for a stop signal", {{"signal", number}, {"error", ec.message()}});
    }
  }
  spawn_on_strand(executor, watch_signals(std::move(signals), std::move(state)), asio::detached);
}

asio::awaitable<Result<void>> run_with_stop(Config config, std::filesystem::path config_path,
                                            std::optional<winservice::StopReceiver> stop, RunOutput output,
                                            ServerTasks tasks) {
  using namespace asio::experimental::awaitable_operators;
  // The directory must exist before the lock file can be created in it. Start-up makes the same
  // call again, which then finds the directory in place.
  if (auto prepared = prepare_data_dir(config); !prepared) {
    co_return tl::unexpected(std::move(prepared.error()));
  }
  // Held until this returns, from before the identity and TLS material are read or written.
  auto lock = DataDirLock::take(config.data_path());
  if (!lock) {
    co_return tl::unexpected(std::move(lock.error()));
  }
  auto started = co_await start_with_config_path(std::move(config), std::move(config_path), tasks);
  HARBEK_CO_CHECK(started);
  RunningServer server = std::move(*started);
  const std::shared_ptr<ServerState> state = server.state;
  print_banner(*state, server.bound.control, server.bound.media, output.out);

  const std::string address = invites::share_address(state->config(), server.bound.control.port());
  auto invite = co_await invites::first_start_admin_invite(*state, address);
  // The result has three outcomes: an error, which is logged and does not stop the server; success
  // with nothing inside, when there is no invite to show; and an invite to print.
  if (!invite) {
    log::warn(kTarget, "could not mint the first-start admin invite", {{"error", invite.error().message()}});
  } else if (*invite) {
    output.out << owner_invite_text((*invite)->link) << std::flush;
  }

  const auto executor = co_await asio::this_coro::executor;
  // The signal handlers and the flag's watcher are in place before `started` is called, so whoever
  // it tells may order a stop at once.
  watch_for_signals(executor, state);
  WatchFlag::Watcher shutdown = state->shutdown_receiver();
  if (output.started) {
    output.started(server);
  }
  if (stop) {
    // Index 1 is the service's order. It does not raise the shutdown flag by itself; the shutdown
    // call below does that for the tasks.
    const auto first = co_await (wait_until_raised(shutdown) || wait_for_stop(*stop));
    if (first.index() == 1) {
      log::info(kTarget, "the service controller asked the server to stop");
    }
  } else {
    co_await wait_until_raised(shutdown);
  }
  log::info(kTarget, "shutting down");
  co_await RunningServer::shutdown(std::move(server));
  co_return Result<void>{};
}

// With no service to listen to, the shutdown flag alone ends the run, raised by a signal or from
// within the server.
asio::awaitable<Result<void>> run(Config config, std::filesystem::path config_path) {
  return run_with_stop(std::move(config), std::move(config_path), std::nullopt);
}

Result<void> block_on(const std::function<asio::awaitable<Result<void>>()>& body, std::string_view what,
                      std::size_t threads, const std::function<void()>& settle) {
  if (threads == 0) {
    threads = io_threads();
  }
  asio::io_context io(static_cast<int>(threads));
  if (threads == 1) {
    // Only this thread runs `io` below: it needs no strands.
    mark_run_by_one_thread(io);
  }
  // Written by the completion handler on whichever thread runs it and read only after the joins,
  // so it needs no lock.
  std::optional<Result<void>> outcome;
  // The coroutine may use the captures of `body`, so the callable has to live until it ends; the
  // caller's object does, as this call blocks.
  spawn_on_strand(io.get_executor(), body(), [&](std::exception_ptr failure, Result<void> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result = fail(std::string(what) + " failed: " + e.what());
      } catch (...) {
        result = fail(std::string(what) + " failed");
      }
    }
    outcome = std::move(result);
    // Tasks left running past their shutdown time end with the runtime.
    io.stop();
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs `io` too: 4 threads means three in the pool.
  for (std::size_t i = 1; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }
  io.run();
  // The stop makes every `run` return once its current handler is done, which lets these joins
  // finish.
  for (auto& thread : pool) {
    thread.join();
  }
  // A session's last store call may still be out; its answer must find `io` alive.
  settle_pool_calls();
  if (settle) {
    settle();
  }
  return std::move(*outcome);
}

Result<void> serve(Config config, std::filesystem::path config_path, std::optional<winservice::StopReceiver> stop,
                   RunOutput output, ServerTasks tasks, std::size_t threads) {
  // Kept to settle with before the runtime goes: the stopping thread's wake-up may still be inside it.
  const std::optional<winservice::StopReceiver> stopping = stop;
  // Captures the parameters by reference and moves them out once. That holds because serve stays
  // inside block_on until the coroutine has ended.
  auto body = [&]() -> asio::awaitable<Result<void>> {
#ifdef __GLIBC__
    const auto executor = co_await asio::this_coro::executor;
    // Runs beside the server and does not watch the shutdown flag. It is normally suspended on its
    // timer when `io` stops, and goes with the io_context.
    spawn_on_strand(executor, return_freed_heap(), asio::detached);
#endif
    co_return co_await run_with_stop(std::move(config), std::move(config_path), std::move(stop), std::move(output),
                                     std::move(tasks));
  };
  return block_on(body, "the server", threads, [&] {
    if (stopping) {
      stopping->settle();
    }
  });
}

}  // namespace harbek::server
