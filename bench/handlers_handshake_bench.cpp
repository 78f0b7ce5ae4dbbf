// Invite joins under the Argon2id cap: eight joins with eight new invites, each needing its derivation,
// against the frame latency another client sees meanwhile (a HELLO every 5 ms, timed from when it was
// due to its WELCOME). The derivations run on the blocking pool, so the network thread keeps answering.
// A full identity claim on a server of 200 channels, 64 roles and 1,000 users: HELLO, IDENT_SET with a
// proof, AUTH_OK with the channel keys, the badge list, the whole role state and the arrival.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "crypto.h"
#include "handlers/handshake.h"
#include "handlers/identity.h"
#include "state/custody.h"
#include "state/permission_view.h"
#include "loopback_bench_support.h"
#include "people/invites.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/invites.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;
using Clock = std::chrono::steady_clock;
constexpr int kJoins = 8;

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::shared_ptr<Session> greeted_session(ServerState& state, std::uint64_t id) {
  auto session = std::make_shared<Session>(id, PeerAddress{"127.0.0.1", 1}, state.clock());
  session->with([](SessionState& s) {
    s.phase = Phase::Greeted;
    randombytes_buf(s.salt.data(), s.salt.size());
    randombytes_buf(s.nonce.data(), s.nonce.size());
  });
  return session;
}

// A wrong proof costs the same derivation as a right one.
asio::awaitable<void> join(std::shared_ptr<ServerState> state, std::uint64_t id, invites::Token token,
                           std::atomic<int>& done, Clock::time_point& finished) {
  auto session = greeted_session(*state, id);
  // Named first: g++ 12 destroys a frame built inside a co_await expression twice.
  const core::JoinAuth frame{.proof = core::Bytes32{}, .invite = token};
  (void)co_await handle_join_auth(*state, session, frame);
  if (++done == kJoins) {
    finished = Clock::now();
  }
}

void BM_InviteJoinsUnderTheArgonCap(benchmark::State& st) {
  Config config = Config::defaults();
  config.join.enabled = true;
  for (auto _ : st) {
    auto store = Store::in_memory(5000);
    if (!store) {
      std::abort();
    }
    auto state = ServerState::create(config, ServerIdentity::generate(), std::nullopt, *store).first;
    std::vector<invites::Token> tokens(kJoins);
    for (auto& token : tokens) {
      randombytes_buf(token.data(), token.size());
      if (!(*store)->invites().create_invite(0, "bench", invites::token_hash(token), unix_ms(), unix_ms() + 3600000,
                                             1)) {
        std::abort();
      }
    }

    asio::io_context io(1);
    std::atomic<int> done{0};
    const auto started = Clock::now();
    Clock::time_point finished;
    for (int i = 0; i < kJoins; ++i) {
      asio::co_spawn(
          io, join(state, static_cast<std::uint64_t>(i + 1), tokens[static_cast<std::size_t>(i)], done, finished),
          asio::detached);
    }
    std::vector<double> latencies_us;
    auto probe = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io);
      std::uint64_t id = 1000;
      while (done < kJoins) {
        timer.expires_after(std::chrono::milliseconds(5));
        const auto due = timer.expiry();
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto session = std::make_shared<Session>(++id, PeerAddress{"127.0.0.1", 2}, state->clock());
        core::Hello hello{.proto = kProtocolVersion,
                          .client_name = "bench",
                          .client_version = "1",
                          .understands_looking = false,
                          .understands_categories = false};
        (void)co_await handle_hello(*state, session, std::move(hello));
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
      }
    };
    asio::co_spawn(io, probe(), asio::detached);
    io.run();

    std::sort(latencies_us.begin(), latencies_us.end());
    const auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
    st.counters["joins_per_s"] = kJoins / std::chrono::duration<double>(finished - started).count();
    st.counters["hello_p50_us"] = at(0.5);
    st.counters["hello_p99_us"] = at(0.99);
    st.counters["hello_max_us"] = latencies_us.back();
  }
}

BENCHMARK(BM_InviteJoinsUnderTheArgonCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kUsers = 1000;
constexpr std::size_t kChannels = 200;
constexpr std::size_t kRoles = 64;
constexpr std::size_t kWatchers = 50;

struct Member {
  core::crypto::Seed seed{};
  Key32 ed25519{};
  Key32 x25519{};
};

// The server of the claim: every user holds two roles, a quarter of the channels carry a role override, and
// each channel has a key epoch the server holds. Some members are connected to see the arrival.
struct Populated {
  std::shared_ptr<ServerState> state;
  std::vector<Member> members;
  std::vector<std::shared_ptr<Session>> watchers;
};

Populated populate() {
  auto store = Store::in_memory(5000);
  if (!store) {
    std::abort();
  }
  Store& s = **store;
  Populated out;
  std::vector<std::uint64_t> roles;
  // Three roles are built in.
  for (std::size_t i = 3; i < kRoles; ++i) {
    auto role = s.roles().create_role("role " + std::to_string(i), i % 9, false, false, 31);
    if (!role) {
      std::abort();
    }
    roles.push_back(*role);
  }
  for (std::size_t i = 0; i < kUsers; ++i) {
    Member m;
    randombytes_buf(m.seed.data(), m.seed.size());
    m.ed25519 = core::crypto::ed25519_public(m.seed);
    m.x25519 = core::crypto::ed25519_to_x25519_public(m.seed);
    auto user = s.users().register_user(m.ed25519, m.x25519, "member " + std::to_string(i), kUsers, unix_ms());
    if (!user) {
      std::abort();
    }
    const std::vector<std::uint64_t> held = {roles[i % roles.size()], roles[(i * 7) % roles.size()]};
    if (!s.roles().set_member_roles(user->id, held)) {
      std::abort();
    }
    out.members.push_back(m);
  }
  auto state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *store).first;
  const Custodian custodian = Custodian::from_identity(state->identity());
  for (std::size_t i = 0; i < kChannels; ++i) {
    auto channel = s.channels().create_channel(0, "channel " + std::to_string(i), 0, i, 1, kChannels, unix_ms());
    if (!channel || !custodian.mint_if_absent(s, *channel, 1)) {
      std::abort();
    }
    if (i % 4 == 0 && !s.permissions().set_channel_override(*channel, 0, roles[i % roles.size()], 4, 2)) {
      std::abort();
    }
  }
  state->permissions().install(PermissionView::load(s));
  for (std::size_t i = 0; i < kWatchers; ++i) {
    auto session = std::make_shared<Session>(state->sessions().take_id(), PeerAddress{"127.0.0.1", 3}, state->clock());
    session->with([&](SessionState& st) {
      st.phase = Phase::Authenticated;
      st.user_id = static_cast<std::uint32_t>(i + 2);
      st.ed25519_key = out.members[i + 1].ed25519;
      st.x25519_key = out.members[i + 1].x25519;
    });
    state->add_session(session);
    out.watchers.push_back(session);
  }
  out.state = std::move(state);
  return out;
}

// HELLO and IDENT_SET on one new connection of a returning member; the frames its session was sent.
std::size_t claim(Populated& p, const Member& m) {
  ServerState& state = *p.state;
  auto session = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 4}, state.clock());
  state.add_session(session);
  asio::io_context io(1);
  auto run = [&]() -> asio::awaitable<void> {
    // Frames named first: g++ 12 destroys a frame built inside a co_await expression twice.
    core::Hello hello{.proto = kProtocolVersion,
                      .client_name = "bench",
                      .client_version = "1",
                      .understands_looking = true,
                      .understands_categories = true};
    (void)co_await handle_hello(state, session, std::move(hello));
    const Key32 nonce = session->with([](SessionState& s) { return s.nonce; });
    const auto proof = core::crypto::sign_ident_proof(m.seed, state.identity().server_id, nonce, m.x25519);
    core::IdentSet claim{.display_name = "returning", .pubkey = m.x25519, .sign_pub = m.ed25519, .proof = proof};
    auto done = co_await handlers::handle_ident_set(state, session, std::move(claim));
    if (!done) {
      std::abort();
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  const std::size_t frames = session->take_outgoing().size();
  state.take_session(session->id());
  for (auto& watcher : p.watchers) {
    (void)watcher->take_outgoing();
  }
  return frames;
}

void BM_FullClaim(benchmark::State& st) {
  Populated p = populate();
  const Member& m = p.members[kUsers / 2];
  // The first claim seals every channel key to the member; later ones find the copies cached.
  std::size_t frames = claim(p, m);
  st.counters["first_claim_frames"] = static_cast<double>(frames);
  for (auto _ : st) {
    frames = claim(p, m);
  }
  st.counters["frames"] = static_cast<double>(frames);
}

BENCHMARK(BM_FullClaim)->Unit(benchmark::kMillisecond)->UseRealTime();

// A member's first claim: every channel key is sealed to its X25519 key on the store's thread.
void BM_FirstClaim(benchmark::State& st) {
  Populated p = populate();
  std::size_t next = 1;
  for (auto _ : st) {
    if (next >= kUsers) {
      st.SkipWithError("ran out of members that never claimed");
      break;
    }
    claim(p, p.members[next++]);
  }
}

BENCHMARK(BM_FirstClaim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
