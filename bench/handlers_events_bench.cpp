// EVENT_INTEREST and EVENT_CREATE on a server with 500 authenticated sessions, every one a viewer of the
// event's channel. Measured through the handlers, whose fan-out builds every viewer's EVENT_STATE from one
// store read; beside them, in the same run, the fan-out as the per-viewer rule reads literally (two store
// calls per viewer, each a trip to the store's thread), as the baseline. Both report their store round
// trips per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "handler_bench_support.h"
#include "config/identity.h"
#include "handlers/events.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/events.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;

using harbek::bench::must;
using harbek::bench::run;

constexpr std::uint32_t kSessions = 500;
constexpr std::uint64_t kDayMs = 86'400'000;

// 500 users (user 1 the owner), each on one authenticated connection; one voice channel everyone views,
// with one event in it.
struct World {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  std::vector<std::shared_ptr<Session>> sessions;
  std::uint64_t channel = 0;
  std::uint64_t event = 0;
};

World& world() {
  static World w;
  static const bool built = [] {
    w.store = must(Store::in_memory(0));
    Store& s = *w.store;
    for (std::uint32_t u = 1; u <= kSessions; ++u) {
      std::array<std::uint8_t, 32> key{};
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      key[2] = 0x17;
      if (!s.users().register_user(key, key, "user " + std::to_string(u), kSessions, 1)) {
        std::abort();
      }
    }
    w.channel = s.channels().create_channel(1, "stage", 0, 1, 1, 100, 1).value();
    w.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, w.store).first;
    if (!run(w.state->permissions().reload())) {
      std::abort();
    }
    for (std::uint32_t u = 1; u <= kSessions; ++u) {
      auto session = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      session->with([u](SessionState& st) {
        st.user_id = u;
        st.phase = Phase::Authenticated;
        st.role = u == 1 ? 4 : 2;
      });
      w.state->add_session(session);
      w.sessions.push_back(session);
    }
    w.event = s.events().event_create("launch", now_ms() + kDayMs, w.channel, 1, 1).value().id;
    return true;
  }();
  (void)built;
  return w;
}

// Queues are emptied outside the timing, so that no frame is dropped for a full queue.
void drain_all(World& w) {
  for (const auto& session : w.sessions) {
    session->take_outgoing();
  }
}

// Runs `frame()` (one frame's handling) per iteration and reports its store round trips. Queues are
// emptied outside the timing every 200 frames, so that no frame is dropped for a full queue.
template <class Frame>
void measure(benchmark::State& st, World& w, Frame frame) {
  const std::uint64_t trips_before = w.state->db().trips();
  std::size_t sent = 0;
  for (auto _ : st) {
    must(run(frame()));
    if (++sent % 200 == 0) {
      st.PauseTiming();
      drain_all(w);
      st.ResumeTiming();
    }
  }
  st.counters["store_trips_per_frame"] = benchmark::Counter(static_cast<double>(w.state->db().trips() - trips_before) /
                                                            static_cast<double>(st.iterations()));
  st.counters["viewers"] = kSessions;
  drain_all(w);
}

// EVENT_INTEREST through the handler, its sender alternating its mark.
void BM_EventInterestThroughTheHandler(benchmark::State& st) {
  World& w = world();
  // The handler keeps a reference to its frame until it ends: the frame outlives each run.
  core::EventInterest frame{w.event, false};
  measure(st, w, [&] {
    frame.interested = !frame.interested;
    return handlers::handle_event_interest(*w.state, w.sessions[7], frame);
  });
}
BENCHMARK(BM_EventInterestThroughTheHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline fan-out: every viewer's state read as the per-viewer rule reads it, two store calls for each
// viewer, each frame encoded apart.
asio::awaitable<Result<void>> fan_out_per_viewer(World& w, const EventRecord& event) {
  Database& db = w.state->db();
  const core::Event shown{event.id, event.title, event.starts_at, event.channel_id, event.created_by};
  const auto list = w.state->sessions().list();
  for (const auto& viewer : *list) {
    const std::optional<std::uint32_t> id = viewer->user_id();
    if (!id || !w.state->permissions().user_may_view(shown.channel, *id)) {
      continue;
    }
    auto interested =
        co_await db.run([ev = event.id, id = *id](Store& s) { return s.events().event_is_interested(ev, id); });
    HARBEK_CO_CHECK(interested);
    auto count = co_await db.run([ev = event.id](Store& s) { return s.events().event_interest_count(ev); });
    HARBEK_CO_CHECK(count);
    viewer->send(core::Frame(core::EventState{shown, *interested, *count}));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> interest_per_viewer(World& w, std::uint32_t user, bool mark) {
  Database& db = w.state->db();
  auto event = co_await db.run([id = w.event](Store& s) { return s.events().event_by_id(id); });
  HARBEK_CO_CHECK(event);
  auto set = co_await db.run(
      [id = w.event, user, mark](Store& s) { return s.events().event_set_interest(id, user, mark, now_ms()); });
  HARBEK_CO_CHECK(set);
  co_return co_await fan_out_per_viewer(w, **event);
}

asio::awaitable<Result<void>> create_per_viewer(World& w) {
  auto event = co_await w.state->db().run([channel = w.channel](Store& s) {
    return s.events().event_create("town hall", now_ms() + kDayMs, channel, 1, now_ms());
  });
  HARBEK_CO_CHECK(event);
  co_return co_await fan_out_per_viewer(w, *event);
}

void BM_EventInterestPerViewerReads(benchmark::State& st) {
  World& w = world();
  bool mark = false;
  measure(st, w, [&] {
    mark = !mark;
    return interest_per_viewer(w, 8, mark);
  });
}
BENCHMARK(BM_EventInterestPerViewerReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

// EVENT_CREATE through the handler: the new event's state to every viewer, then its audit row.
void BM_EventCreateThroughTheHandler(benchmark::State& st) {
  World& w = world();
  core::EventCreate frame{"town hall", 0, w.channel};
  measure(st, w, [&] {
    frame.starts_at = now_ms() + kDayMs;
    return handlers::handle_event_create(*w.state, w.sessions[0], frame);
  });
}
BENCHMARK(BM_EventCreateThroughTheHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline for EVENT_CREATE: the stored event, then the per-viewer fan-out (no audit row).
void BM_EventCreatePerViewerReads(benchmark::State& st) {
  World& w = world();
  measure(st, w, [&] { return create_per_viewer(w); });
}
BENCHMARK(BM_EventCreatePerViewerReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
