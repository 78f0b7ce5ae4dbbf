// FRIEND_LIST for a user holding 200 accepted friends, 20 outgoing requests and 20 blocks, every friend
// connected: the rows, their peers and last-seen times in one store trip, presence from the session
// table. Beside it, in the same run, the baseline that asks the store per row (the peer's user for its
// presence, the peer's user again for its last-seen time). And the arrival of that user with 50 requests
// queued: its store trips must not grow with the friends or the queue.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "handler_bench_support.h"
#include "handlers/friends.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;
using harbek::bench::must;
using harbek::bench::run;

constexpr std::uint32_t kFriends = 200;
constexpr std::uint32_t kPendingOut = 20;
constexpr std::uint32_t kBlocked = 20;
constexpr std::uint32_t kQueued = 50;
constexpr std::uint64_t kDayMs = 86'400'000;

Key32 key_of(std::uint32_t n) {
  Key32 key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = 0x5f;
  return key;
}

std::shared_ptr<Session> connected(ServerState& state, std::uint32_t user, const Key32& key) {
  auto session = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 1});
  session->with([&](SessionState& s) {
    s.user_id = user;
    s.phase = Phase::Authenticated;
    s.ed25519_key = key;
    s.proven_ed25519 = key;
  });
  state.add_session(session);
  return session;
}

// User 1 and its rows; every friend connected on one session.
struct FriendsWorld {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  Key32 me = key_of(1);
  std::uint32_t my_user = 0;
  std::shared_ptr<Session> caller;
  std::vector<std::shared_ptr<Session>> friends;
};

FriendsWorld& world() {
  static FriendsWorld w;
  static const bool built = [] {
    w.store = must(Store::in_memory(0));
    Store& s = *w.store;
    const std::uint32_t people = 1 + kFriends + kPendingOut + kBlocked;
    std::vector<std::uint32_t> users;
    for (std::uint32_t n = 1; n <= people; ++n) {
      auto user = s.users().register_user(key_of(n), key_of(n), "user " + std::to_string(n), people, 1000 + n);
      if (!user) {
        std::abort();
      }
      users.push_back(user->id);
    }
    w.my_user = users[0];
    std::uint32_t n = 2;
    for (std::uint32_t i = 0; i < kFriends; ++i, ++n) {
      must(s.friends().put_friend_request(key_of(n), w.me, std::vector<std::uint8_t>(64, 1), n));
      must(s.friends().accept_friend(key_of(n), w.me, 100000 + n));
    }
    for (std::uint32_t i = 0; i < kPendingOut; ++i, ++n) {
      must(s.friends().put_friend_request(w.me, key_of(n), std::vector<std::uint8_t>(64, 2), n));
    }
    for (std::uint32_t i = 0; i < kBlocked; ++i, ++n) {
      must(s.friends().block_friend(w.me, key_of(n), std::nullopt, n));
    }
    w.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, w.store).first;
    w.caller = connected(*w.state, w.my_user, w.me);
    for (std::uint32_t i = 0; i < kFriends; ++i) {
      w.friends.push_back(connected(*w.state, users[1 + i], key_of(2 + i)));
    }
    return true;
  }();
  (void)built;
  return w;
}

void drain_everyone(FriendsWorld& w) {
  w.caller->take_outgoing();
  for (const auto& session : w.friends) {
    session->take_outgoing();
  }
}

// The list as the handler builds it.
void BM_FriendListThroughTheHandler(benchmark::State& st) {
  FriendsWorld& w = world();
  std::uint64_t trips = 0;
  std::uint64_t frames = 0;
  for (auto _ : st) {
    const std::uint64_t before = w.state->db().trips();
    must(run(handlers::handle_friend_list(*w.state, w.caller, core::FriendList{})));
    trips += w.state->db().trips() - before;
    frames += w.caller->take_outgoing().size();
  }
  st.counters["store_trips"] = static_cast<double>(trips) / static_cast<double>(st.iterations());
  st.counters["frames"] = static_cast<double>(frames) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FriendListThroughTheHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: the rows in one trip, then for each row the peer's user read for its presence and read
// again for its last-seen time, each a trip of its own.
asio::awaitable<Result<void>> friend_list_per_row(ServerState& state, Session& session, const Key32& me) {
  auto list = [me](Store& store) { return store.friends().list_friends(me); };
  auto rows = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(rows);
  for (const FriendRow& row : *rows) {
    auto here = co_await handlers::here_id(state, row.peer_fp);
    HARBEK_CO_CHECK(here);
    auto read = [peer = row.peer_fp](Store& store) { return store.users().user_by_ed25519(peer); };
    auto peer = co_await state.db().run(std::move(read));
    HARBEK_CO_CHECK(peer);
    const FriendView view{row, *peer ? std::optional((*peer)->id) : std::nullopt, *peer ? (*peer)->last_seen : 0};
    session.reply(handlers::friend_state_frame(view, *here));
  }
  co_return Result<void>{};
}

void BM_FriendListOneTripPerRow(benchmark::State& st) {
  FriendsWorld& w = world();
  std::uint64_t trips = 0;
  std::uint64_t frames = 0;
  for (auto _ : st) {
    const std::uint64_t before = w.state->db().trips();
    must(run(friend_list_per_row(*w.state, *w.caller, w.me)));
    trips += w.state->db().trips() - before;
    frames += w.caller->take_outgoing().size();
  }
  st.counters["store_trips"] = static_cast<double>(trips) / static_cast<double>(st.iterations());
  st.counters["frames"] = static_cast<double>(frames) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FriendListOneTripPerRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The arrival: 50 queued requests handed over and confirmed, then FRIEND_HERE to 200 friends here.
void BM_ArrivalWithQueueAndFriends(benchmark::State& st) {
  FriendsWorld& w = world();
  std::uint64_t trips = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::uint64_t now = now_ms();
    for (std::uint32_t i = 0; i < kQueued; ++i) {
      must(w.store->friends().queue_friend_delivery(w.me, key_of(1000 + i), std::vector<std::uint8_t>(64, 3), now,
                                                    now + kDayMs));
    }
    st.ResumeTiming();
    const std::uint64_t before = w.state->db().trips();
    must(run(handlers::friend_on_connect(*w.state, w.caller)));
    trips += w.state->db().trips() - before;
    st.PauseTiming();
    drain_everyone(w);
    st.ResumeTiming();
  }
  st.counters["store_trips"] = static_cast<double>(trips) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_ArrivalWithQueueAndFriends)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
