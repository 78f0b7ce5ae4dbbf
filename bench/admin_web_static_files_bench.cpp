// The admin panel's static files under load: a real hub in this process serves one file of 20 or 200 MiB
// to 1, 4 or 16 connections at once over loopback, each client reading as fast as it can. Reported: the
// peak resident memory the round adds to the process (server and clients), and the rate the answers
// arrive at together.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "admin_web/admin_web.h"
#include "config/config.h"
#include "log.h"
#include "panel_bench_support.h"
#include "server/startup.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harbek::bench::reset_peak;
using harbek::bench::status_bytes;
using namespace harbek::server;

// Each run builds a hub of its own, puts the file in the directory it serves, fetches it once
// unmeasured and then starts all clients together. The server runs on the hub's network threads
// and every client on a thread of its own, while the benchmark thread waits for their byte counts.
// The hub outlives the clients, and its destructor ends the server before the directory goes.
constexpr std::size_t kMiB = 1024 * 1024;

// A hub with its panel on loopback, serving the files of a temporary directory, on two network threads.
class Hub {
 public:
  Hub() {
    std::string made = (fs::temp_directory_path() / "harbek-static-bench-XXXXXX").string();
    // mkdtemp writes the unique suffix over the X's in place, so the string holds the real path
    // only after this call.
    if (::mkdtemp(made.data()) == nullptr) {
      std::abort();
    }
    dir_ = made;
    fs::create_directories(dir_ / "admin");
    Config config = Config::defaults();
    config.data_dir = (dir_ / "data").string();
    config.bind = "127.0.0.1";
    // Port 0 lets the system pick a free port; the panel's is read back once it has started.
    config.control_port = 0;
    config.media_port = 0;
    config.insecure = true;
    config.hub.enabled = true;
    config.admin_web.enabled = true;
    config.admin_web.port = 0;
    config.admin_web.client_dir = (dir_ / "admin").string();
    // The threads must be running before the start is awaited: the constructor's own thread never
    // runs io_, so get() would otherwise block for good.
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    auto started = asio::co_spawn(io_, start(config), asio::use_future).get();
    if (!started || !started->panel) {
      std::abort();
    }
    port_ = started->panel->port();
    running_.emplace(std::move(*started));
  }
  // The shutdown needs the network threads, so it is awaited before io_ stops; the threads are
  // joined before their vector is destroyed, which would otherwise end the process.
  ~Hub() {
    asio::co_spawn(io_, RunningServer::shutdown(std::move(*running_)), asio::use_future).get();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
  }

  void write_file(const std::string& name, std::size_t bytes) const {
    std::ofstream out(dir_ / "admin" / name, std::ios::binary);
    const std::string block(kMiB, 'x');
    for (std::size_t written = 0; written < bytes; written += block.size()) {
      // The last block is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  asio::io_context io_;
  // Keeps run() from returning while io_ has no work, as before the start is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::optional<RunningServer> running_;
  std::uint16_t port_ = 0;
};

// GET of `name` on a blocking socket, read to the end: the bytes that came.
std::size_t fetch(std::uint16_t port, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET /" + name + " HTTP/1.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  std::array<char, 64 * 1024> buffer{};
  std::size_t got = 0;
  // Ends when the server closes the connection or a read fails. The count includes the response
  // headers; the content is overwritten in the buffer, so a client holds 64 KiB however large the
  // file.
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void BM_PanelStaticFile(benchmark::State& st) {
  harbek::log::install(harbek::log::Filter::single(harbek::log::Level::warn));
  const auto size = static_cast<std::size_t>(st.range(0)) * kMiB;
  const auto connections = static_cast<std::size_t>(st.range(1));
  Hub hub;
  hub.write_file("big.bin", size);
  fetch(hub.port(), "big.bin");  // warms the page cache and the pools
  double added_mib = 0;
  double rate = 0;
  for (auto _ : st) {
    // Taken after the warm-up fetch, so memory kept from it belongs to the baseline. The peak is
    // then reset, or the mark left by start-up or an earlier run in this process would count.
    const std::size_t before = status_bytes("VmRSS:");
    reset_peak();
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<std::size_t>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
      clients.push_back(std::async(std::launch::async, [&] { return fetch(hub.port(), "big.bin"); }));
    }
    std::size_t got = 0;
    for (auto& c : clients) {
      got += c.get();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Headers push a full total above the file bytes, hence less-than. Four clients of 20 MiB need
    // at least 83886080 bytes; one failed connection adds 0 and falls short.
    if (got < connections * size) {
      st.SkipWithError("an answer came short");
      return;
    }
    added_mib = static_cast<double>(status_bytes("VmHWM:") - before) / static_cast<double>(kMiB);
    // The rate is for all clients together: 4 answers of 200 MiB in half a second give about 1600.
    rate = static_cast<double>(got) / static_cast<double>(kMiB) / seconds;
  }
  st.counters["peak_rss_added_mib"] = added_mib;
  st.counters["mib_per_s"] = rate;
}
// Six runs, one for each pair of size and connection count. Wall time is used because the transfer
// happens on other threads while this one waits.
BENCHMARK(BM_PanelStaticFile)
    ->ArgsProduct({{20, 200}, {1, 4, 16}})
    ->ArgNames({"file_mib", "connections"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
