// What a channel's delete and a user's erasure cost, each of which also ends what the server kept under the id
// (slow-mode marks, the relay's whispers, epochs and copy of the timeouts, the attachments), on a hub whose
// store is a file, with 1,000 users, 500 of them connected and bound for media (each with the epochs of 20
// channels, every other one whispering into one), 3,900 slow-mode marks and 200 text channels of 100 messages
// and 50 attachments each.
// - BM_ChannelDelete: CHAN_DELETE through the handler of a text channel holding 100 messages, 50 attachments,
//   100 members' slow-mode marks and the epochs 100 members reached there. Each round makes the channel anew
//   through CHAN_CREATE (untimed), and it takes the id of the one deleted before.
// - BM_UserErasure: DELETE /api/admin/users/{id} through the panel's routes of a user holding 20 direct
//   messages (10 of which it is the last member of) of 10 messages and 2 attachments each, 100 messages in a
//   channel, a timeout, 20 slow-mode marks and a whisper aimed at it. Each round registers the user anew
//   (untimed), and it takes the id of the one erased before.
// - BM_UserErasureKeyed: the same erasure with the first 60 channels holding keys, each given a new key
//   without the user (the erasure's slowest step), over 10 rounds.
// Reported: the median and the 90th percentile of the wall time, and the process's CPU, per delete or erasure.
// Rerun with `build/bench/bench/id_reuse_bench`.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "frame/frame.h"
#include "handler_bench_support.h"
#include "handlers/channels.h"
#include "panel_route_support.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/attachments.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;
using harbek::bench::must;
using MonoClockB = std::chrono::steady_clock;

constexpr std::uint32_t kUsers = 1000;
constexpr std::uint32_t kConnected = 500;
constexpr int kChannels = 200;
constexpr int kMessagesEach = 100;
constexpr int kAttachmentsEach = 50;
constexpr int kBackgroundMarks = 3900;
constexpr int kRounds = 40;
constexpr int kKeyedChannels = 60;
constexpr int kKeyedRounds = 10;
constexpr std::uint64_t kBudget = 1ull << 40;

double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Id16 numbered(std::uint64_t n, std::uint8_t tag) {
  Id16 id{};
  std::memcpy(id.data(), &n, sizeof n);
  id[15] = tag;
  return id;
}

// A user with keys of its own that seal as real ones do.
std::uint32_t registered(Store& store, const std::string& name) {
  std::array<std::uint8_t, 32> ed{};
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(ed.data(), ed.size());
  crypto_box_keypair(x.data(), secret.data());
  auto user = store.users().register_user(ed, x, name, kUsers + 1000, 1);
  if (!user) {
    std::abort();
  }
  return user->id;
}

// `count` messages from `sender` in `channel`, the first `attached` of them each carrying a linked attachment.
Result<void> fill(Store& store, std::uint64_t channel, std::uint32_t sender, int count, int attached,
                  std::uint64_t& serial) {
  const std::vector<std::uint8_t> ct(200, 0x5a);
  const std::array<std::uint8_t, 64> sig{};
  for (int m = 0; m < count; ++m) {
    const Id16 msg = numbered(++serial, 1);
    HARBEK_TRY(store.messages().append_message(channel, msg, sender, ct, sig, serial, 0, std::nullopt));
    if (m < attached) {
      const Id16 blob = numbered(serial, 2);
      HARBEK_TRY(store.attachments().attachment_create(blob, channel, sender, 300, {}, 1, kBudget));
      HARBEK_TRY(store.attachments().attachment_set_ready(blob));
      const std::vector<Id16> ids = {blob};
      HARBEK_TRY(store.attachments().attachment_link(ids, msg, channel, sender));
    }
  }
  return {};
}

// The hub, its panel over a file store, and the connected members.
struct Hub {
  std::filesystem::path dir;
  bench::Panel panel;
  std::string cookie;
  std::vector<std::uint32_t> users;
  std::vector<std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> owner;
  std::vector<std::uint64_t> channels;
  std::uint64_t serial = 0;

  Hub() {
    dir = std::filesystem::temp_directory_path() / ("harbek-id-reuse-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = must(Store::open(dir / "harbek.db", 5000));
    must(store->transaction([&](Store& s) -> Result<void> {
      for (std::uint32_t u = 0; u < kUsers; ++u) {
        users.push_back(registered(s, "user " + std::to_string(u)));
      }
      for (int c = 0; c < kChannels; ++c) {
        auto made = s.channels().create_channel(0, "room " + std::to_string(c), 0, 0, 1, 100000, 1);
        if (!made) {
          std::abort();
        }
        channels.push_back(*made);
        HARBEK_TRY(fill(s, channels.back(), users[static_cast<std::size_t>(c) % kUsers], kMessagesEach,
                        kAttachmentsEach, serial));
      }
      return {};
    }));
    panel = bench::make_panel([](Config& config) { config.max_channels = 100000; }, store);
    cookie = bench::signed_in(panel);
    ServerState& state = *panel.state;
    if (!bench::run(state.permissions().reload()) || !bench::run(state.media().reload_channels(true))) {
      std::abort();
    }
    for (std::uint32_t i = 0; i < kConnected; ++i) {
      const std::uint32_t user = users[i];
      auto session = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 2}, state.clock());
      session->with([&](SessionState& s) {
        s.phase = Phase::Authenticated;
        s.user_id = user;
        s.role = user == users.front() ? 4 : 2;
      });
      state.add_session(session);
      sessions.push_back(session);
      MediaState::Locked media(state.media());
      Key32 token{};
      std::memcpy(token.data(), &user, sizeof user);
      media.registry().register_session(user, session->id(), token);
      for (int c = 0; c < 20; ++c) {
        media.registry().note_progress(
            user, static_cast<std::uint16_t>(channels[(i + static_cast<std::uint32_t>(c)) % kChannels]), 1);
      }
      if (i % 2 == 1) {
        media.registry().set_whisper(user, static_cast<std::uint16_t>(channels[i % kChannels]), 0);
      }
    }
    owner = sessions.front();
    for (int m = 0; m < kBackgroundMarks; ++m) {
      state.abuse().note_slowmode_send(channels[static_cast<std::size_t>(m) % kChannels],
                                       users[static_cast<std::size_t>(m) % kUsers], wall_ms());
    }
  }
  ~Hub() {
    panel = {};
    std::filesystem::remove_all(dir);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  ServerState& state() { return *panel.state; }
  void drain() {
    for (const auto& session : sessions) {
      (void)session->take_outgoing();
    }
  }
};

struct Timings {
  std::vector<double> wall_ms;
  double cpu_s = 0;

  double at(double p) {
    std::sort(wall_ms.begin(), wall_ms.end());
    return wall_ms[static_cast<std::size_t>(p * static_cast<double>(wall_ms.size() - 1))];
  }
};

template <class Body>
void timed(Timings& into, Body&& body) {
  const double cpu = process_cpu_s();
  const auto start = MonoClockB::now();
  body();
  into.wall_ms.push_back(std::chrono::duration<double, std::milli>(MonoClockB::now() - start).count());
  into.cpu_s += process_cpu_s() - cpu;
}

void report(benchmark::State& st, Timings& t) {
  st.counters["p50_ms"] = t.at(0.5);
  st.counters["p90_ms"] = t.at(0.9);
  st.counters["cpu_ms_each"] = 1000.0 * t.cpu_s / static_cast<double>(t.wall_ms.size());
}

// Runs `round(hub, state, timings)` kRounds times on one fresh server, each round asserting the id it fills is
// the one the first round had: every round reuses the id the one before freed.
template <class Id, class Round>
void reusing_rounds(benchmark::State& st, Round round, int rounds = kRounds) {
  for (auto _ : st) {
    Hub hub;
    Timings timings;
    Id first_id = 0;
    for (int r = 0; r < rounds; ++r) {
      const Id id = round(hub, hub.state(), timings, r);
      first_id = first_id == 0 ? id : first_id;
      if (id != first_id) {
        std::abort();
      }
    }
    report(st, timings);
  }
}

void BM_ChannelDelete(benchmark::State& st) {
  reusing_rounds<std::uint64_t>(st, [](Hub& hub, ServerState& state, Timings& deletes, int) {
    auto next = [](Store& s) { return s.channels().next_channel_id(); };
    const std::uint64_t id = must(bench::run(state.db().run(next)));
    const core::ChanCreate create{0, "doomed", std::nullopt, std::nullopt, {}, std::nullopt};
    must(bench::run(handlers::handle_chan_create(state, hub.owner, create)));
    auto filled = [&hub, id](Store& s) {
      return s.transaction(
          [&](Store& t) { return fill(t, id, hub.users[1], kMessagesEach, kAttachmentsEach, hub.serial); });
    };
    must(bench::run(state.db().run(filled)));
    {
      MediaState::Locked media(state.media());
      for (std::uint32_t i = 0; i < 100; ++i) {
        media.registry().note_progress(hub.users[i], static_cast<std::uint16_t>(id), 1);
      }
    }
    for (std::uint32_t i = 0; i < 100; ++i) {
      state.abuse().note_slowmode_send(id, hub.users[i], wall_ms());
    }
    hub.drain();
    timed(deletes, [&] { must(bench::run(handlers::handle_chan_delete(state, hub.owner, core::ChanDelete{id}))); });
    hub.drain();
    return id;
  });
}
BENCHMARK(BM_ChannelDelete)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint32_t erasure_round(Hub& hub, ServerState& state, Timings& erasures, int round) {
  const auto base = static_cast<std::size_t>(round) * 20;
  auto make = [&hub, base](Store& s) -> Result<std::uint32_t> {
    return s.transaction([&](Store& t) -> Result<std::uint32_t> {
      const std::uint32_t victim = registered(t, "victim");
      for (std::size_t d = 0; d < 20; ++d) {
        const std::uint32_t other = hub.users[kConnected + (base + d) % (kUsers - kConnected)];
        const std::vector<std::uint32_t> pair = {victim, other};
        const std::uint64_t dm = HARBEK_TRY(t.dm().create_dm(victim, pair, 1));
        HARBEK_TRY(fill(t, dm, victim, 10, 2, hub.serial));
        if (d % 2 == 0) {
          HARBEK_TRY(t.dm().remove_dm_member(dm, other));
        }
      }
      HARBEK_TRY(fill(t, 1, victim, 100, 0, hub.serial));
      return victim;
    });
  };
  const std::uint32_t victim = must(bench::run(state.db().run(make)));
  state.abuse().note_timeout(victim, wall_ms() + 600'000);
  for (std::uint64_t c = 1; c <= 20; ++c) {
    state.abuse().note_slowmode_send(c, victim, wall_ms());
  }
  {
    MediaState::Locked media(state.media());
    media.registry().set_whisper(hub.users[1], 1, victim);
  }
  hub.drain();
  timed(erasures, [&] {
    auto answer = bench::run(
        bench::ask(*hub.panel.web,
                   "DELETE /api/admin/users/" + std::to_string(victim) + " HTTP/1.1\r\nCookie: " + hub.cookie + "\r\n",
                   "", "127.0.0.1"));
    if (answer.status != "200 OK") {
      std::abort();
    }
  });
  hub.drain();
  return victim;
}

void BM_UserErasure(benchmark::State& st) { reusing_rounds<std::uint32_t>(st, erasure_round); }
BENCHMARK(BM_UserErasure)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UserErasureKeyed(benchmark::State& st) {
  auto keyed_round = [](Hub& hub, ServerState& state, Timings& erasures, int round) {
    if (round == 0) {
      auto mint = [&hub, custodian = Custodian::from_identity(state.identity())](Store& s) -> Result<void> {
        for (int c = 0; c < kKeyedChannels; ++c) {
          HARBEK_TRY(custodian.mint_if_absent(s, hub.channels[static_cast<std::size_t>(c)], 1));
          HARBEK_TRY(s.channels().set_channel_epoch(hub.channels[static_cast<std::size_t>(c)], 1));
        }
        return {};
      };
      must(bench::run(state.db().run(mint)));
    }
    return erasure_round(hub, state, erasures, round);
  };
  reusing_rounds<std::uint32_t>(st, keyed_round, kKeyedRounds);
}
BENCHMARK(BM_UserErasureKeyed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
