// Profiles with 500 authenticated sessions, one user each, half of whose clients understand "looking".
// PROFILE_GET with an empty list (every connected user's profile) and PLAYING_SET (the user's profile to
// every signed-in session), through the handlers, beside the designs they replaced, measured in the same
// run: a `build_profile` per id, each a trip to the store's thread, and an encoding per viewer. Counted
// per frame: trips to the store's thread and distinct encodings sent. Last, the presence guard: one
// status change of an account 500 sessions watch, and the trips it costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "handler_bench_support.h"
#include "config/identity.h"
#include "handlers/profiles.h"
#include "people/profiles.h"
#include "session/session.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/profiles.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;

constexpr std::uint32_t kProfileUsers = 500;

using harbek::bench::must;
using harbek::bench::run;

Key32 key_of(std::uint32_t u) {
  Key32 key{};
  key[0] = static_cast<std::uint8_t>(u);
  key[1] = static_cast<std::uint8_t>(u >> 8);
  key[2] = 0x51;
  return key;
}

// 500 users with login names and profiles (statuses and texts of every kind, some badges), each on one
// authenticated session; every other one watches user 2's account, so the others are checked for a friend
// row. Built on a hub, where the presence registry runs.
struct ProfileWorld {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  std::vector<std::shared_ptr<Session>> sessions;
};

ProfileWorld& profile_world() {
  static ProfileWorld w;
  static const bool built = [] {
    w.store = must(Store::in_memory(0));
    Store& s = *w.store;
    const std::array<std::string, 5> statuses = {"online", "idle", "dnd", "looking", "invisible"};
    for (std::uint32_t u = 1; u <= kProfileUsers; ++u) {
      if (!s.users().register_user(key_of(u), key_of(u), "user " + std::to_string(u), kProfileUsers, 1)) {
        std::abort();
      }
      if (!s.accounts().put_account(u, "user" + std::to_string(u), std::vector<std::uint8_t>(16, 1),
                                    std::vector<std::uint8_t>(64, 2), 1)) {
        std::abort();
      }
      must(s.profiles().upsert_profile(u, statuses[u % statuses.size()], "status of " + std::to_string(u),
                                            "about " + std::to_string(u), {}, "#102030", "", std::nullopt, 1));
      if (u % 7 == 0) {
        must(s.profiles().issue_badge(u, "og", 1));
      }
    }
    Config config = Config::defaults();
    config.hub.enabled = true;
    w.state = ServerState::create(config, ServerIdentity::generate(), std::nullopt, w.store).first;
    for (std::uint32_t u = 1; u <= kProfileUsers; ++u) {
      auto session = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      session->with([u](SessionState& st) {
        st.user_id = u;
        st.phase = Phase::Authenticated;
        st.role = 2;
        st.display_name = "user " + std::to_string(u);
        st.ed25519_key = key_of(u);
        st.x25519_key = key_of(u);
        st.understands_looking = u % 2 == 0;
        if (u % 2 == 0) {
          st.presence_watch.insert(key_of(2));
        }
      });
      w.state->add_session(session);
      w.sessions.push_back(session);
    }
    return true;
  }();
  (void)built;
  return w;
}

// Empties every queue; counts the frames and the distinct encodings among them.
struct Drained {
  std::size_t frames = 0;
  std::size_t encodings = 0;
};

Drained drain_all(ProfileWorld& w) {
  Drained out;
  std::unordered_set<const void*> seen;
  for (const auto& session : w.sessions) {
    for (const Outgoing& item : session->take_outgoing()) {
      ++out.frames;
      seen.insert(item.bytes.get());
    }
  }
  out.encodings = seen.size();
  return out;
}

void per_frame(benchmark::State& st, std::uint64_t trips, std::size_t encodings) {
  const auto frames = static_cast<double>(st.iterations());
  st.counters["store_trips_per_frame"] = static_cast<double>(trips) / frames;
  st.counters["encodings_per_frame"] = static_cast<double>(encodings) / frames;
}

// PROFILE_GET with an empty list: all 500 entries from one trip to the store.
void BM_ProfileGetEveryone(benchmark::State& st) {
  ProfileWorld& w = profile_world();
  const auto& caller = w.sessions[10];
  const std::uint64_t trips = w.state->db().trips();
  std::size_t entries = 0;
  for (auto _ : st) {
    must(run(handlers::handle_profile_get(*w.state, caller, core::ProfileGet{})));
    st.PauseTiming();
    for (const Outgoing& item : caller->take_outgoing()) {
      entries += core::Frame::decode(*item.bytes)->get<core::Profile>()->profiles.size();
    }
    st.ResumeTiming();
  }
  per_frame(st, w.state->db().trips() - trips, 1 * static_cast<std::size_t>(st.iterations()));
  st.counters["entries"] = static_cast<double>(entries) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_ProfileGetEveryone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one `build_profile` per connected user, each its own trips to the store's thread.
void BM_ProfileGetEveryoneBaseline(benchmark::State& st) {
  ProfileWorld& w = profile_world();
  const auto& caller = w.sessions[10];
  const std::uint64_t trips = w.state->db().trips();
  auto per_id = [&]() -> asio::awaitable<Result<void>> {
    const auto connected = accounts::connected_users(*w.state);
    std::vector<std::uint32_t> ids(connected.begin(), connected.end());
    std::sort(ids.begin(), ids.end());
    core::Profile answer;
    for (const std::uint32_t id : ids) {
      auto entry = co_await accounts::build_profile(*w.state, id, 11, connected, true);
      HARBEK_CO_CHECK(entry);
      if (*entry) {
        answer.profiles.push_back(std::move(**entry));
      }
    }
    caller->reply(answer);
    co_return Result<void>{};
  };
  for (auto _ : st) {
    must(run(per_id()));
    st.PauseTiming();
    caller->take_outgoing();
    st.ResumeTiming();
  }
  per_frame(st, w.state->db().trips() - trips, 1 * static_cast<std::size_t>(st.iterations()));
}
BENCHMARK(BM_ProfileGetEveryoneBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// PLAYING_SET of a user whose status is "looking": its profile to all 500 sessions.
void BM_PlayingSet(benchmark::State& st) {
  ProfileWorld& w = profile_world();
  const auto& player = w.sessions[3 - 1];
  const std::uint64_t trips = w.state->db().trips();
  std::size_t encodings = 0;
  std::size_t frames = 0;
  bool flip = false;
  for (auto _ : st) {
    flip = !flip;
    must(
        run(handlers::handle_playing_set(*w.state, player, core::PlayingSet{flip ? "Chess" : "Go"})));
    st.PauseTiming();
    const Drained sent = drain_all(w);
    encodings += sent.encodings;
    frames += sent.frames;
    st.ResumeTiming();
  }
  per_frame(st, w.state->db().trips() - trips, encodings);
  st.counters["deliveries_per_frame"] = static_cast<double>(frames) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_PlayingSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline fan-out: the profile read once, then shaped and encoded again for every viewer.
void BM_PlayingSetBaseline(benchmark::State& st) {
  ProfileWorld& w = profile_world();
  const std::uint32_t user = 3;
  const std::uint64_t trips = w.state->db().trips();
  std::size_t encodings = 0;
  auto per_viewer = [&]() -> asio::awaitable<Result<void>> {
    auto source = co_await accounts::load_profile_source(*w.state, user);
    HARBEK_CO_CHECK(source);
    const auto connected = accounts::connected_users(*w.state);
    const std::optional<std::string> playing = std::string("Chess");
    for (const auto& session : w.state->sessions().all()) {
      const SessionSnapshot viewer = session->snapshot();
      if (!viewer.user_id) {
        continue;
      }
      core::Profile frame;
      frame.profiles.push_back(accounts::profile_for_viewer(**source, *viewer.user_id, connected.count(user) != 0,
                                                            viewer.understands_looking, playing));
      session->send(frame);
    }
    co_return Result<void>{};
  };
  for (auto _ : st) {
    must(run(per_viewer()));
    st.PauseTiming();
    encodings += drain_all(w).encodings;
    st.ResumeTiming();
  }
  per_frame(st, w.state->db().trips() - trips, encodings);
}
BENCHMARK(BM_PlayingSetBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The presence guard: user 2 changes status while every session watches it; each change is announced
// to the watchers. The trips per announcement must not grow with the sessions.
void BM_PresenceStatusChange(benchmark::State& st) {
  ProfileWorld& w = profile_world();
  const std::uint64_t trips_before = w.state->db().trips();
  std::uint64_t setup_trips = 0;
  std::size_t frames = 0;
  bool flip = false;
  for (auto _ : st) {
    st.PauseTiming();
    flip = !flip;
    const std::uint64_t before_write = w.state->db().trips();
    auto write = [flip](Store& s) {
      return s.profiles().upsert_profile(2, flip ? "dnd" : "idle", flip ? "busy" : "", "about 2", {}, "", "",
                                         std::nullopt, 1);
    };
    must(run(w.state->db().run(std::move(write))));
    setup_trips += w.state->db().trips() - before_write;
    st.ResumeTiming();
    run(presence::status_changed(*w.state, 2));
    st.PauseTiming();
    frames += drain_all(w).frames;
    st.ResumeTiming();
  }
  const auto changes = static_cast<double>(st.iterations());
  st.counters["store_trips_per_announcement"] =
      static_cast<double>(w.state->db().trips() - trips_before - setup_trips) / changes;
  st.counters["presence_frames_per_announcement"] = static_cast<double>(frames) / changes;
}
BENCHMARK(BM_PresenceStatusChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
