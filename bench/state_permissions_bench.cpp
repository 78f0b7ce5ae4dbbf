#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace harbek::server;

constexpr std::uint32_t kUsers = 500;
constexpr std::uint64_t kChannels = 50;
constexpr std::uint64_t kCustomRoles = 5;
constexpr int kOverridesPerChannel = 4;

struct Fixture {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  // Stands for the store's one connection: a store answers one caller at a time.
  std::mutex connection;
};

// 500 users holding one or two of five roles, 50 channels with four overrides each (@everyone, two roles,
// one member). User 1, the owner, is left out of the lookups: the superadmin skips the overrides.
Fixture& fixture() {
  static Fixture f;
  static const bool built = [] {
    f.store = Store::in_memory(0).value();
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> roles;
    for (std::uint64_t i = 0; i < kCustomRoles; ++i) {
      roles.push_back(
          f.store->roles().create_role("role " + std::to_string(i), 0, false, false, rng() & 0x1ffff).value_or(0));
    }
    for (std::uint32_t u = 1; u <= kUsers; ++u) {
      std::array<std::uint8_t, 32> key{};
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      (void)f.store->users().register_user(key, key, "user " + std::to_string(u), kUsers, 1);
      std::vector<std::uint64_t> held = {roles[rng() % roles.size()]};
      if (u % 2 == 0) {
        held.push_back(roles[rng() % roles.size()]);
      }
      (void)f.store->roles().set_member_roles(u, held);
    }
    for (std::uint64_t c = 1; c <= kChannels; ++c) {
      (void)f.store->channels().create_channel(c % 5 == 0 ? 1 : 0, "channel " + std::to_string(c), 0, c, 1, kChannels,
                                               1);
      for (int o = 0; o < kOverridesPerChannel; ++o) {
        const std::uint64_t allow = rng() & 0x1ffff;
        const std::uint64_t deny = rng() & 0x1ffff & ~allow;
        if (o == 0) {
          (void)f.store->permissions().set_channel_override(c, 0, 1, allow, deny);
        } else if (o == 3) {
          (void)f.store->permissions().set_channel_override(c, 1, 2 + rng() % (kUsers - 1), allow, deny);
        } else {
          (void)f.store->permissions().set_channel_override(c, 0, roles[rng() % roles.size()], allow, deny);
        }
      }
    }
    f.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, f.store).first;
    return true;
  }();
  (void)built;
  return f;
}

// A cheap per-thread sequence of (channel, user) questions.
struct Questions {
  std::uint64_t x;
  explicit Questions(int thread) : x(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(thread + 1)) {}
  std::pair<std::uint64_t, std::uint32_t> next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return {1 + (x >> 8) % kChannels, static_cast<std::uint32_t>(2 + (x >> 32) % (kUsers - 1))};
  }
};

// The baseline: each resolution is a store call, one caller at a time. `lock_held_ns` is the time the
// connection is held per resolution.
void BM_MemberMaskStore(benchmark::State& st) {
  Fixture& f = fixture();
  Questions q(st.thread_index());
  std::chrono::nanoseconds held{0};
  for (auto _ : st) {
    const auto [channel, user] = q.next();
    std::lock_guard lock(f.connection);
    const auto start = std::chrono::steady_clock::now();
    auto mask = f.store->permissions().member_mask(channel, user);
    held += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(mask);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["lock_held_ns"] = benchmark::Counter(static_cast<double>(held.count()) / static_cast<double>(st.iterations()),
                                                   benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_MemberMaskStore)->Threads(1)->Threads(8)->UseRealTime();

// The same questions answered by the state's in-memory permission view.
void BM_MemberMaskView(benchmark::State& st) {
  Fixture& f = fixture();
  Questions q(st.thread_index());
  for (auto _ : st) {
    const auto [channel, user] = q.next();
    benchmark::DoNotOptimize(f.state->permissions().member_mask(channel, user));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MemberMaskView)->Threads(1)->Threads(8)->UseRealTime();

// What a writer pays after its write: the whole view read again (on the store's thread in the server).
void BM_PermissionViewLoad(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    PermissionView view = PermissionView::load(*f.store);
    if (view.failure()) {
      st.SkipWithError(view.failure()->report().c_str());
      break;
    }
    benchmark::DoNotOptimize(view.generation());
  }
}
BENCHMARK(BM_PermissionViewLoad)->Unit(benchmark::kMillisecond);

}  // namespace
