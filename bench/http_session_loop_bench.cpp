// Frames per second through one control session's loop: a client writes a long run of small masked
// frames, each a frame a client should not send (dispatch drops it, so dispatch costs next to nothing),
// then a close; the run ends when the server has echoed the close. The session's rate limits are lifted
// (full buckets that never refill, so what they lose counts the frames admitted): what is measured is the
// reading, unmasking, admission, decoding and dispatch of each frame.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "frame/frame.h"
#include "loopback_bench_support.h"
#include "state/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
constexpr int kFrames = 200000;

std::vector<std::uint8_t> masked(const std::vector<std::uint8_t>& payload, std::uint8_t opcode) {
  const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  std::vector<std::uint8_t> out;
  out.reserve(6 + payload.size());
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  for (const std::uint8_t m : mask) {
    out.push_back(m);
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(payload[i] ^ mask[i % 4]);
  }
  return out;
}

void run_client(std::uint16_t port, int ready, int go, std::size_t* frame_size) {
  const bench::ClientEnd end = bench::connect_client(port, nullptr);
  if (!bench::upgrade(end)) {
    ::_exit(5);
  }
  const auto frame = core::Frame(core::Error{.code = 7, .detail = std::string("dropped")}).encode();
  const std::vector<std::uint8_t> one = masked(*frame, 0x2);
  *frame_size = one.size();
  std::vector<std::uint8_t> all;
  all.reserve(one.size() * kFrames + 8);
  for (int i = 0; i < kFrames; ++i) {
    all.insert(all.end(), one.begin(), one.end());
  }
  const std::vector<std::uint8_t> close = masked({0x03, 0xe8}, 0x8);
  all.insert(all.end(), close.begin(), close.end());
  bench::say(ready);
  bench::hear(go);
  std::size_t sent = 0;
  while (sent < all.size()) {
    const long n = end.write(all.data() + sent, all.size() - sent);
    if (n <= 0) {
      ::_exit(6);
    }
    sent += static_cast<std::size_t>(n);
  }
  // Until the server's close echo and the end of the stream.
  std::array<char, 4096> buffer;
  while (end.read(buffer.data(), buffer.size()) > 0) {
  }
}

void BM_SessionLoopFrames(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io(1);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    auto server_state = bench::bench_state();
    bench::serve_sessions(io, std::move(listener), server_state, nullptr, flag->watch());
    std::size_t frame_size = 0;
    const auto child = bench::Child::start([&](int ready, int go) { run_client(port, ready, go, &frame_size); });
    child.await_word(io);
    bench::run_until(io, [&] { return server_state->sessions().all().size() == 1; });
    const auto session = server_state->sessions().all().front();
    {
      session->with([&](SessionState& s) {
        const MonoTime now = session->clock().now();
        s.buckets.frame_bucket = TokenBucket(0, 1e12, now);
        s.buckets.frame_byte_bucket = TokenBucket(0, 1e15, now);
      });
    }

    const double cpu_before = bench::cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    child.tell();
    bench::run_until(io, [&] { return server_state->sessions().all().empty(); });
    const double cpu = bench::cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    flag->set(true);
    io.run_for(std::chrono::milliseconds(50));
    child.finish();

    // Every frame must have passed admission, or the figure would count frames never handled.
    const double admitted = 1e12 - session->with([](SessionState& s) { return s.buckets.frame_bucket.tokens(); });
    if (admitted < kFrames - 0.5) {
      state.SkipWithError("not every frame reached admission");
    }
    state.counters["frames_per_s"] = kFrames / wall;
    state.counters["frames_per_cpu_s"] = kFrames / cpu;
  }
}

BENCHMARK(BM_SessionLoopFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
