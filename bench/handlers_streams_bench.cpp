// One 512 KiB STREAM_CHUNK from a sharer to the watching viewers of its voice channel, among 500
// authenticated sessions, through the real STREAM_CHUNK handler: the chunk is encoded once and every
// viewer's screen-share queue holds the same bytes. The baseline, in the same run, is the design it
// replaced: the same handler with a copy of the encoded bytes handed to each viewer's queue.
//
// Measured: handler CPU time per chunk, and bytes allocated per chunk (every operator new the handler makes),
// with 10 and 50 viewers; the viewers' queues are emptied between chunks, outside the timing.
//
// Beside it, the claims that rest on a seat in voice, by one of 500 members who sits in the channel with 49
// others, on a server with an outside media server configured: STREAM_START (the channel's row read, then the
// slot claimed and the 500 sessions told) and STREAM_TICKET_REQUEST to watch or to publish (the row and the
// ban read, then the ticket signed and handed). Measured: wall time per request, store trips included; queues
// are emptied outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "frame/frame.h"
#include "handler_bench_support.h"
#include "handlers/streams.h"
#include "media/streaming.h"
#include "session/session.h"
#include "session/stream_queue.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/store.h"
#include "store/users.h"

namespace {

std::atomic<std::uint64_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace harbek::server;
namespace core = harbek::core;

constexpr std::uint32_t kSessions = 500;
constexpr std::uint64_t kChannel = 7;
constexpr std::uint32_t kSharer = 1;
constexpr std::size_t kChunk = 512 * 1024;

struct Room {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<Session> sharer;
  std::vector<StreamQueue::Receiver> viewers;
};

// 500 authenticated sessions; the sharer and `viewers` others sit in the channel, the rest elsewhere.
Room make_room(std::size_t viewers) {
  Room room;
  auto store = Store::in_memory(0).value();
  room.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store).first;
  for (std::uint32_t u = 1; u <= kSessions; ++u) {
    auto s = std::make_shared<Session>(room.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
    const bool inside = u == kSharer || u <= viewers + 1;
    s->with([&](SessionState& st) {
      st.user_id = u;
      st.phase = Phase::Authenticated;
      st.voice_channel = static_cast<std::uint16_t>(inside ? kChannel : kChannel + 1 + u % 10);
    });
    if (u != kSharer && inside) {
      auto [queue, receiver] = StreamQueue::create();
      s->set_stream_queue(queue);
      room.viewers.push_back(std::move(receiver));
    }
    room.state->add_session(s);
    if (u == kSharer) {
      room.sharer = s;
    }
  }
  return room;
}

// The replaced design: the same steps, each viewer handed a copy of its own.
boost::asio::awaitable<harbek::Result<void>> per_viewer_copy_chunk(ServerState& state,
                                                                    const std::shared_ptr<Session>& session,
                                                                    core::StreamChunk frame) {
  const std::uint64_t channel = frame.channel;
  const auto user = session->user_id();
  if (!user || !streaming::refresh_share(state, channel, *user, now_ms())) {
    co_return harbek::Result<void>{};
  }
  const core::Frame out(core::StreamFrame{channel, *user, std::move(frame.data)});
  auto encoded = out.encode();
  if (!encoded) {
    co_return harbek::Result<void>{};
  }
  const auto sessions = state.sessions().list();
  for (const auto& viewer : *sessions) {
    const bool takes = viewer->with([&](const SessionState& s) {
      return s.phase == Phase::Authenticated && s.user_id != *user && s.voice_channel != 0 &&
             s.voice_channel == channel && s.watches_stream(channel, *user);
    });
    if (takes) {
      viewer->send_stream_bytes(std::make_shared<const std::vector<std::uint8_t>>(*encoded));
    }
  }
  co_return harbek::Result<void>{};
}

template <class Handler>
void run_fan_out(benchmark::State& st, Handler handler) {
  Room room = make_room(static_cast<std::size_t>(st.range(0)));
  boost::asio::io_context io;
  const core::Bytes payload(kChunk, 0x5a);
  std::uint64_t allocated = 0;
  std::int64_t delivered = 0;
  for (auto _ : st) {
    st.PauseTiming();
    streaming::claim_slot(*room.state, kChannel, kSharer, streaming::Backing::chunks);
    core::StreamChunk chunk{kChannel, payload};
    const std::uint64_t before = g_allocated.load(std::memory_order_relaxed);
    st.ResumeTiming();
    boost::asio::co_spawn(io, handler(*room.state, room.sharer, std::move(chunk)), boost::asio::detached);
    io.restart();
    io.run();
    st.PauseTiming();
    allocated += g_allocated.load(std::memory_order_relaxed) - before;
    for (auto& viewer : room.viewers) {
      while (viewer.pop()) {
        ++delivered;
      }
    }
    st.ResumeTiming();
  }
  const double chunks = static_cast<double>(st.iterations());
  st.counters["bytes_allocated_per_chunk"] = static_cast<double>(allocated) / chunks;
  st.counters["deliveries_per_chunk"] = static_cast<double>(delivered) / chunks;
}

void BM_StreamChunkShared(benchmark::State& st) { run_fan_out(st, handlers::handle_stream_chunk); }
void BM_StreamChunkPerViewerCopy(benchmark::State& st) { run_fan_out(st, per_viewer_copy_chunk); }

BENCHMARK(BM_StreamChunkShared)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamChunkPerViewerCopy)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// ---- claims resting on a seat in voice

constexpr std::uint32_t kSeatedInChannel = 50;

struct ClaimRoom {
  std::shared_ptr<ServerState> state;
  std::vector<std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> claimant;
  std::uint64_t channel = 0;
};

ClaimRoom& claim_room() {
  static ClaimRoom room = [] {
    ClaimRoom out;
    auto store = Store::in_memory(0).value();
    std::vector<std::uint32_t> users;
    for (std::uint32_t u = 0; u < kSessions; ++u) {
      std::array<std::uint8_t, 32> key{};
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      key[2] = 0x6b;
      users.push_back(store->users().register_user(key, key, "user " + std::to_string(u), kSessions, 1).value().id);
    }
    out.channel = store->channels().create_channel(1, "voice", 0, 0, users[0], 1000, 1).value();
    Config config = Config::defaults();
    config.livekit.url = "wss://media.example:7880";
    config.livekit.api_key = "bench-key";
    config.livekit.api_secret = "bench secret";
    out.state = ServerState::create(std::move(config), ServerIdentity::generate(), std::nullopt, store).first;
    out.state->permissions().install(PermissionView::load(*store));
    if (!harbek::bench::run(out.state->media().reload_channels(true))) {
      std::abort();
    }
    for (std::uint32_t u = 0; u < kSessions; ++u) {
      auto s = std::make_shared<Session>(out.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      s->with([&](SessionState& st) {
        st.user_id = users[u];
        st.phase = Phase::Authenticated;
        st.voice_channel = static_cast<std::uint16_t>(u < kSeatedInChannel ? out.channel : 0);
      });
      out.state->add_session(s);
      out.sessions.push_back(s);
    }
    // The first user owns the server; the claimant is a member.
    out.claimant = out.sessions[1];
    return out;
  }();
  return room;
}

void drain_claim_room(ClaimRoom& room) {
  thread_local std::vector<Outgoing> buffer;
  for (const auto& session : room.sessions) {
    session->take_outgoing(buffer);
    buffer.clear();
  }
}

// STREAM_START again and again: the claimant's slot refreshed, and its start told each time.
void BM_StreamStart(benchmark::State& st) {
  ClaimRoom& room = claim_room();
  for (auto _ : st) {
    harbek::bench::must(
        harbek::bench::run(handlers::handle_stream_start(*room.state, room.claimant, core::StreamStart{room.channel})));
    st.PauseTiming();
    drain_claim_room(room);
    st.ResumeTiming();
  }
  (void)streaming::retire_share(*room.state, room.channel, room.claimant->user_id().value_or(0));
  drain_claim_room(room);
}
BENCHMARK(BM_StreamStart)->Unit(benchmark::kMicrosecond);

// STREAM_TICKET_REQUEST to watch (arg 0) or to publish (arg 1).
void BM_StreamTicketRequest(benchmark::State& st) {
  ClaimRoom& room = claim_room();
  const core::StreamTicketRequest request{room.channel, st.range(0) == 1};
  for (auto _ : st) {
    harbek::bench::must(
        harbek::bench::run(handlers::handle_stream_ticket_request(*room.state, room.claimant, request)));
    st.PauseTiming();
    drain_claim_room(room);
    st.ResumeTiming();
  }
  (void)streaming::retire_share(*room.state, room.channel, room.claimant->user_id().value_or(0));
  drain_claim_room(room);
}
BENCHMARK(BM_StreamTicketRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
