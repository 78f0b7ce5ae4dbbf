/*
 * Measures the server's fan-out and intake paths inside one process, with no sockets. The fan-out
 * benchmarks share one lazily built fixture of server state, signed-in sessions and channel rows:
 * a broadcast fills the sessions' outgoing queues, and drain_all then plays the writers and
 * empties them. Queue contents outlive a benchmark, so the ones that broadcast must drain as they
 * go. The draining happens inside the timed loops and is part of their figures. Admission uses a
 * session of its own, driven by a stepping clock.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "frame/frame.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace harbek::server;
namespace core = harbek::core;

constexpr std::uint32_t kSessions = 500;
constexpr std::uint64_t kChannels = 50;

// Moves 40 ms on every reading, so the frame bucket (30 a second) never refuses.
class SteppingClock final : public Clock {
 public:
  // 40 ms a reading makes 25 readings per clock second, under the 30 allowed. The first reading is
  // 40 * 1001 = 40040 ms.
  MonoTime now() const override { return MonoTime(std::chrono::milliseconds(40 * ++ticks_)); }

 private:
  mutable std::atomic<std::int64_t> ticks_{1000};
};

struct Fixture {
  std::shared_ptr<ServerState> state;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<ChannelRecord> channels;
};

// 500 registered users, 50 channels, one authenticated session per user, half of them category-aware.
Fixture& fixture() {
  // Built once, on first use; benchmark threads arriving meanwhile wait for the static's
  // initialisation to finish.
  static Fixture f = [] {
    Fixture out;
    auto store = Store::in_memory(0).value();
    for (std::uint32_t u = 0; u < kSessions; ++u) {
      std::array<std::uint8_t, 32> key{};
      // Two bytes keep the keys distinct past 255 users: u = 300 gives 44 and 1.
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      (void)store->users().register_user(key, key, "user " + std::to_string(u), kSessions + 1, 1);
    }
    for (std::uint64_t c = 0; c < kChannels; ++c) {
      const std::uint64_t kind = c % 3 == 1 ? 1 : 0;
      auto id = store->channels().create_channel(kind, "channel " + std::to_string(c), 0, c, 1, kChannels + 10, 1);
      out.channels.push_back(store->channels().channel_by_id(id.value()).value().value());
    }
    out.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store).first;
    for (std::uint32_t u = 1; u <= kSessions; ++u) {
      auto s = std::make_shared<Session>(out.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      // The session is signed in before it is added, so it enters the table already authenticated.
      s->with([&](SessionState& st) {
        st.user_id = u;
        st.phase = Phase::Authenticated;
        st.understands_categories = u % 2 == 0;
      });
      out.state->add_session(s);
      out.sessions.push_back(s);
    }
    return out;
  }();
  return f;
}

// The writers' side, each with a buffer it keeps.
void drain_all(Fixture& f) {
  thread_local std::vector<Outgoing> buffer;
  for (const auto& s : f.sessions) {
    s->take_outgoing(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

core::Frame hundred_byte_msg() {
  core::Msg msg;
  msg.msg.channel = 3;
  msg.msg.sender = 1;
  msg.msg.ct.assign(100, 0x5a);
  msg.msg.sent_at = 1700000000000;
  return msg;
}

// One MSG to every authenticated session but the sender's; items are deliveries.
void BM_BroadcastMsg(benchmark::State& st) {
  Fixture& f = fixture();
  const core::Frame frame = hundred_byte_msg();
  // Clears what an earlier run left in the shared queues.
  drain_all(f);
  std::int64_t delivered = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    delivered += static_cast<std::int64_t>(f.state->sessions().broadcast(frame, 1u));
    // Each queue holds at most 256 fan-out items.
    if (++n % (128 / st.threads()) == 0) {
      drain_all(f);
    }
  }
  st.SetItemsProcessed(delivered);
  // Each thread reports its own ratio, so they are averaged; summed, four threads would show four
  // times the deliveries.
  st.counters["deliveries_per_broadcast"] =
      benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(std::max<std::int64_t>(n, 1)),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_BroadcastMsg)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The only shared lock a broadcast takes: the table's, to copy the shared session list.
void BM_TableLockHold(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    benchmark::DoNotOptimize(f.state->sessions().list());
  }
}
BENCHMARK(BM_TableLockHold);

// One channel row, built per viewer on the store's thread, to 500 viewers; the channel changes each call.
void BM_BroadcastChannel(benchmark::State& st) {
  Fixture& f = fixture();
  boost::asio::io_context io;
  std::int64_t delivered = 0;
  std::size_t i = 0;
  for (auto _ : st) {
    const ChannelRecord& row = f.channels[i++ % f.channels.size()];
    boost::asio::co_spawn(io, f.state->broadcast_channel(2, row, 10), [&](std::exception_ptr, harbek::Result<std::size_t> r) {
      delivered += r ? static_cast<std::int64_t>(*r) : 0;
    });
    // Once run() has returned for lack of work the context stays stopped, and without restart()
    // the next run() would return at once, leaving the coroutine undone.
    io.restart();
    io.run();
    drain_all(f);
  }
  st.SetItemsProcessed(delivered);
}
// Wall time, because the rows are built on the store's thread, whose CPU time the calling thread's
// does not include.
BENCHMARK(BM_BroadcastChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Intake of one control message: size check, decode, admission, a handler that does nothing.
void BM_Admission(benchmark::State& st) {
  static const SteppingClock clock;
  Session session(1, PeerAddress{"127.0.0.1", 1}, clock);
  const std::vector<std::uint8_t> bytes = hundred_byte_msg().encode().value();
  constexpr std::size_t kMaxMessage = 2 * 1024 * 1024;
  std::int64_t admitted = 0;
  for (auto _ : st) {
    if (bytes.size() > kMaxMessage) {
      continue;
    }
    auto frame = core::Frame::decode(bytes);
    // A failed decode stops here, before the frame is read. This MSG fails both chunk tests and
    // goes to admit_frame.
    const bool ok = frame && (frame->is<core::StreamChunk>()   ? session.admit_stream_chunk(bytes.size())
                              : frame->is<core::AttachChunk>() ? session.admit_attach_chunk(bytes.size())
                                                               : session.admit_frame(bytes.size()));
    if (ok) {
      ++admitted;
      benchmark::DoNotOptimize(*frame);
    }
  }
  st.SetItemsProcessed(admitted);
}
BENCHMARK(BM_Admission);

}  // namespace
