// A relayed screen share under load against a real connection host: one sharer sends 64 KiB STREAM_CHUNKs
// at 30 a second over a TLS WebSocket to 50 viewers that read everything, in two phases:
//   alone    10 s, the 50 readers only;
//   stalled  20 s, with one more viewer in the channel that never reads.
// Each chunk carries the sharer's monotonic stamp; each reader measures its latency on arrival. Reported
// per phase: chunks sent, the fewest any reader got, p50/p99 latency; for the stalled phase the most the
// stalled viewer's screen-share queue held (bytes) and what it dropped, and the server's resident memory a
// quarter of the way in and at the end.
//
// The server runs in this process on two I/O threads; the clients in a child process. Rerun with
// `build/bench/bench/handlers_streams_load_bench`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/frame.h"
#include "loopback_bench_support.h"
#include "media/streaming.h"
#include "session/stream_queue.h"
#include "state/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
using MonoClock = std::chrono::steady_clock;

// The child's client index, the sorted session index and the user id (index + 1) all follow this
// numbering, so changing the count or the order touches both processes.
constexpr int kReaders = 50;
// Client 0 shares, 1 to 50 read, 51 never reads.
constexpr int kClients = kReaders + 2;
constexpr int kStalled = kClients - 1;
constexpr std::uint64_t kVoice = 3;
constexpr std::size_t kChunk = 64 * 1024;
constexpr double kPerSecond = 30.0;
// Eight bytes that come right before the stamp in the chunk's data, so a reader can find the stamp
// without decoding the frame around it.
constexpr std::array<std::uint8_t, 8> kMark = {'h', 'b', 'k', 's', 'h', 'a', 'r', 'e'};

struct SharePhase {
  const char* name;
  std::chrono::seconds length;
};
// Parent and child each walk this array in step, with one go and one report per entry. The parent
// takes the first entry as the phase without the stalled viewer.
constexpr SharePhase kPhases[] = {{"alone", std::chrono::seconds(10)}, {"stalled", std::chrono::seconds(20)}};

// Crosses from child to parent as raw bytes, so it must stay trivially copyable: no strings,
// vectors or pointers.
struct ShareReport {
  std::uint64_t sent = 0;
  std::uint64_t fewest = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

// The stamp is taken before encoding, masking and the TLS write, so the measured latency includes
// them and any wait in send_all. It stays in native byte order because sharer and readers run in
// the same process.
std::vector<std::uint8_t> chunk_frame() {
  core::StreamChunk f;
  f.channel = kVoice;
  f.data.assign(kChunk, 0x3c);
  std::copy(kMark.begin(), kMark.end(), f.data.begin());
  const std::int64_t stamp = mono_ns();
  std::memcpy(f.data.data() + kMark.size(), &stamp, sizeof stamp);
  auto bytes = core::Frame(std::move(f)).encode();
  if (!bytes) {
    ::_exit(7);
  }
  return bench::ws_client_frame(0x2, *bytes);
}

// Returns once every byte is written. After a would-block result `at` is unchanged, so the retry
// passes the same pointer and length, as OpenSSL expects by default. The client loop has one
// thread, so no reader is served while this waits.
void send_all(const bench::ClientEnd& end, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const long n = end.write(bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(end.ssl, static_cast<int>(n));
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
      ::_exit(8);
    }
    pollfd p{end.fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

// The parser lives across reads and phases because a WebSocket frame may arrive split over several
// reads; the count starts again at zero in each phase.
struct Reader {
  bench::WsReader frames;
  std::uint64_t received = 0;
};

// The child: the sharer posts on schedule while every reader is read; the stalled client is never read.
void run_share_clients(std::uint16_t port, int ready, int go) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kClients, true);
  std::vector<pollfd> polls;
  for (int i = 0; i < kClients; ++i) {
    ::fcntl(ends[static_cast<std::size_t>(i)].fd, F_SETFL,
            ::fcntl(ends[static_cast<std::size_t>(i)].fd, F_GETFL) | O_NONBLOCK);
    // The sharer is read too, for pings; the stalled client never.
    polls.push_back(pollfd{i == kStalled ? -1 : ends[static_cast<std::size_t>(i)].fd, POLLIN, 0});
  }
  bench::say(ready);
  std::vector<Reader> readers(kClients);
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (const SharePhase& phase : kPhases) {
    // Waits until the parent has seated the viewers and claimed the slot for this phase.
    bench::hear(go);
    ShareReport report;
    std::vector<std::int64_t> latencies;
    for (Reader& r : readers) {
      r.received = 0;
    }
    // In nanoseconds this truncates to 33,333,333, so sends fall due at 0, 33.3 ms and so on while
    // before the end: 301 chunks in 10 s, 601 in 20 s.
    const auto interval =
        std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(1.0 / kPerSecond));
    const auto start = MonoClock::now();
    const auto end = start + phase.length;
    // Two more seconds of reading without sending, so that chunks still on their way count for the
    // phase that sent them.
    const auto listen_until = end + std::chrono::seconds(2);
    auto next = start;
    while (MonoClock::now() < listen_until) {
      if (next < end && MonoClock::now() >= next) {
        send_all(ends[0], chunk_frame());
        ++report.sent;
        // Advances from the schedule and not from the current time, so a late pass is made up by
        // the following ones and the number of chunks holds.
        next += interval;
      }
      const auto wake = next < end ? next : listen_until;
      const auto wait = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - MonoClock::now()).count());
      ::poll(polls.data(), polls.size(), static_cast<int>(std::min<std::int64_t>(wait, 50)));
      for (int i = 0; i < kClients; ++i) {
        // poll skips a negative descriptor and leaves its revents at zero; that is how the stalled
        // client stays unread.
        if (polls[static_cast<std::size_t>(i)].fd < 0 || polls[static_cast<std::size_t>(i)].revents == 0) {
          continue;
        }
        const bench::ClientEnd& c = ends[static_cast<std::size_t>(i)];
        // Reads until nothing is left, because TLS may hold bytes already taken off the socket,
        // which poll would not report.
        while (true) {
          const long n = c.read(buffer.data(), buffer.size());
          if (n <= 0) {
            break;
          }
          // Taken once per read, before parsing, so all frames completed by the same read share
          // one arrival time.
          const std::int64_t arrived = mono_ns();
          readers[static_cast<std::size_t>(i)].frames.take(
              buffer.data(), static_cast<std::size_t>(n),
              [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
                // A ping is answered with a pong carrying the same payload, as WebSocket requires.
                if (opcode == 0x9) {
                  send_all(c, bench::ws_client_frame(0xA, payload));
                  return;
                }
                // With no mark found, `at` is the end and the distance is 0, below the 16 bytes
                // needed, so one test rejects both a missing mark and a cut-off stamp.
                const auto at = std::search(payload.begin(), payload.end(), kMark.begin(), kMark.end());
                if (opcode != 0x2 || payload.end() - at < static_cast<std::ptrdiff_t>(kMark.size() + 8)) {
                  return;
                }
                std::int64_t stamp = 0;
                std::memcpy(&stamp, &*(at + kMark.size()), sizeof stamp);
                latencies.push_back(arrived - stamp);
                ++readers[static_cast<std::size_t>(i)].received;
              });
        }
      }
    }
    // Starting from the number sent caps the result there; the loop leaves out the sharer and the
    // stalled client.
    report.fewest = report.sent;
    for (int i = 1; i <= kReaders; ++i) {
      report.fewest = std::min(report.fewest, readers[static_cast<std::size_t>(i)].received);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      // Picks by truncated rank over the latencies of all readers together: with 15,050 samples,
      // p50 is index 7,524 and p99 index 14,898. Nanoseconds become milliseconds.
      const auto at = [&](double p) {
        return static_cast<double>(latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]) /
               1e6;
      };
      report.p50_ms = at(0.5);
      report.p99_ms = at(0.99);
    }
    if (::write(ready, &report, sizeof report) != static_cast<long>(sizeof report)) {
      ::_exit(4);
    }
  }
  // Keeps the connections open until the parent has taken its last counters.
  bench::hear(go);
}

void BM_StreamShareLoad(benchmark::State& bench_state) {
  for (auto _ : bench_state) {
    asio::io_context io(2);
    // Keeps io.run() from returning while no handler is pending.
    auto guard = asio::make_work_guard(io);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    auto store = Store::in_memory(0).value();
    auto state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store).first;
    bench::serve_sessions(io, std::move(listener), state, bench::tls_config(), flag->watch());
    // Started before the I/O threads exist, since a forked child carries over just the thread that
    // forked. The listener is already open, so early connections wait in its backlog.
    const auto child = bench::Child::start([&](int ready, int go) { run_share_clients(port, ready, go); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] { io.run(); });
    }
    bench::hear(child.ready);
    // The child's ready tells of its own end; the server registers sessions on its own threads,
    // and the indexing below needs all 52.
    while (state->sessions().all().size() < static_cast<std::size_t>(kClients)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Connected in order: the session ids follow the clients. Authenticated as the handshake would leave
    // them, the sharer and the readers in the voice channel.
    auto sessions = state->sessions().all();
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
    for (int i = 0; i < kClients; ++i) {
      sessions[static_cast<std::size_t>(i)]->with([&](SessionState& s) {
        s.phase = Phase::Authenticated;
        s.user_id = static_cast<std::uint32_t>(i + 1);
        s.voice_channel = i == kStalled ? 0 : static_cast<std::uint16_t>(kVoice);
      });
    }
    const auto& stalled = sessions[kStalled];
    for (const SharePhase& phase : kPhases) {
      // Compares addresses, so the loop must go by reference; a copied phase would never equal the
      // first entry.
      const bool with_stalled = &phase != &kPhases[0];
      stalled->with([&](SessionState& s) { s.voice_channel = with_stalled ? static_cast<std::uint16_t>(kVoice) : 0; });
      // Claimed for user 1, the sharer, before the child is told to go, so that the first chunk
      // finds the slot taken.
      streaming::claim_slot(*state, kVoice, 1, streaming::Backing::chunks);
      child.tell();
      const auto started = MonoClock::now();
      std::size_t most_queued = 0;
      double rss_quarter = 0;
      ShareReport r;
      while (true) {
        pollfd p{child.ready, POLLIN, 0};
        // The 20 ms timeout also paces the queue sampling, so a peak between two samples can be
        // missed. If the child dies, the descriptor turns ready too and the short read leads to
        // the exit status.
        if (::poll(&p, 1, 20) == 1) {
          if (::read(child.ready, &r, sizeof r) != static_cast<long>(sizeof r)) {
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            std::fprintf(stderr, "the client process ended with status %d, signal %d\n", WEXITSTATUS(status),
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            std::abort();
          }
          break;
        }
        most_queued = std::max(most_queued, stalled->stream_queue() ? stalled->stream_queue()->queued() : 0);
        // Zero means not sampled yet; in the stalled phase this falls just after 5 s.
        if (rss_quarter == 0 && MonoClock::now() - started > phase.length / 4) {
          rss_quarter = static_cast<double>(bench::rss_bytes()) / (1024.0 * 1024.0);
        }
      }
      const std::string p(phase.name);
      bench_state.counters[p + "_sent"] = static_cast<double>(r.sent);
      bench_state.counters[p + "_fewest_pct"] = 100.0 * static_cast<double>(r.fewest) / static_cast<double>(r.sent);
      bench_state.counters[p + "_p50_ms"] = r.p50_ms;
      bench_state.counters[p + "_p99_ms"] = r.p99_ms;
      if (with_stalled) {
        bench_state.counters["stalled_most_queued_kib"] = static_cast<double>(most_queued) / 1024.0;
        bench_state.counters["stalled_dropped"] = static_cast<double>(stalled->stream_queue()->dropped());
        bench_state.counters["rss_quarter_mib"] = rss_quarter;
        bench_state.counters["rss_end_mib"] = static_cast<double>(bench::rss_bytes()) / (1024.0 * 1024.0);
      }
    }
    child.tell();
    // The order matters: the child is released, the server is told to stop, and sessions get 300
    // ms to wind down before stop() cuts off what remains. The threads are joined before `io` goes
    // out of scope.
    flag->set(true);
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    io.stop();
    for (auto& t : threads) {
      t.join();
    }
    child.finish();
  }
}

// One iteration takes at least 34 s, the two phases with their listening tails, and a further one
// would overwrite the counters.
BENCHMARK(BM_StreamShareLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
