// A role change on a server with 1,000 users and 200 channels: every user's mask in every channel is
// resolved before the change and again after it. Measured end to end through the handlers, with the
// masks from the in-memory permission view; beside it, in the same run, the same masks resolved through
// the store, one call per mask, as the baseline.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "handler_bench_support.h"
#include "config/identity.h"
#include "handlers/channel_keys.h"
#include "handlers/roles.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;

using harbek::bench::must;
using harbek::bench::run;

constexpr std::uint32_t kUsers = 1000;
constexpr std::uint64_t kChannels = 200;
constexpr std::uint64_t kCustomRoles = 10;
constexpr int kOverridesPerChannel = 4;

// 1,000 users (user 1 the owner) each holding Member and one or two of ten custom roles below it; 200
// channels, every fifth a voice channel, each with four overrides (@everyone, two roles, one member). No
// override touches view channels, so a change moves masks but hands out or rotates no key.
struct World {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  std::vector<std::uint64_t> roles;
  std::vector<std::uint64_t> channels;
  std::shared_ptr<Session> caller;
};

World& world() {
  static World w;
  static const bool built = [] {
    w.store = must(Store::in_memory(0));
    Store& s = *w.store;
    std::mt19937_64 rng(11);
    constexpr std::uint64_t kNoView = Permission::ALL & ~Permission::VIEW_CHANNELS & ~Permission::ADMINISTRATOR;
    for (std::uint64_t i = 0; i < kCustomRoles; ++i) {
      w.roles.push_back(s.roles().create_role("role " + std::to_string(i), 0, false, false, rng() & kNoView).value());
    }
    std::vector<std::uint64_t> order = {kAdminRoleId, kMemberRoleId};
    order.insert(order.end(), w.roles.begin(), w.roles.end());
    must(s.roles().reorder_roles(order));
    for (std::uint32_t u = 1; u <= kUsers; ++u) {
      std::array<std::uint8_t, 32> key{};
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      key[2] = 0x42;
      if (!s.users().register_user(key, key, "user " + std::to_string(u), kUsers, 1)) {
        std::abort();
      }
      if (u == 1) {
        continue;
      }
      std::vector<std::uint64_t> held = {kMemberRoleId, w.roles[rng() % kCustomRoles]};
      if (u % 2 == 0) {
        held.push_back(w.roles[rng() % kCustomRoles]);
      }
      must(s.roles().set_role(u, 2));
      if (!s.roles().set_member_roles(u, held)) {
        std::abort();
      }
    }
    for (std::uint64_t c = 1; c <= kChannels; ++c) {
      const std::uint64_t id =
          s.channels()
              .create_channel(c % 5 == 0 ? 1 : 0, "channel " + std::to_string(c), 0, c, 1, kChannels, 1)
              .value();
      w.channels.push_back(id);
      for (int o = 0; o < kOverridesPerChannel; ++o) {
        const std::uint64_t allow = rng() & kNoView;
        const std::uint64_t deny = rng() & kNoView & ~allow;
        const std::uint64_t kind = o == 3 ? 1 : 0;
        const std::uint64_t target = o == 0   ? kEveryoneRoleId
                                     : o == 3 ? 2 + rng() % (kUsers - 1)
                                              : w.roles[rng() % kCustomRoles];
        if (!s.permissions().set_channel_override(id, kind, target, allow, deny)) {
          std::abort();
        }
      }
    }
    w.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, w.store).first;
    // The owner on one connection: it passes every check and is sent what the change broadcasts.
    w.caller = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
    w.caller->with([](SessionState& st) {
      st.user_id = 1;
      st.phase = Phase::Authenticated;
      st.role = 4;
    });
    w.state->add_session(w.caller);
    return true;
  }();
  (void)built;
  return w;
}

void count_masks(benchmark::State& st) { st.counters["masks_per_change"] = 2.0 * kUsers * kChannels; }

// ROLE_UPDATE of one role's mask: its holders re-published, every mask resolved before and after.
void BM_RoleUpdateThroughTheHandler(benchmark::State& st) {
  World& w = world();
  const std::uint64_t role = w.roles[3];
  const std::uint64_t perms = w.store->roles().role_by_id(role).value()->perms;
  bool flip = false;
  for (auto _ : st) {
    flip = !flip;
    const std::uint64_t next = flip ? perms ^ Permission::ATTACH_FILES : perms;
    must(run(handlers::handle_role_update(*w.state, w.caller,
                                          core::RoleUpdate{.role = role,
                                                           .name = std::nullopt,
                                                           .colour = std::nullopt,
                                                           .hoist = std::nullopt,
                                                           .mentionable = std::nullopt,
                                                           .perms = next},
                                          [](ServerState&, std::uint64_t, std::uint32_t) {})));
    w.caller->take_outgoing();
  }
  count_masks(st);
}
BENCHMARK(BM_RoleUpdateThroughTheHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

// MEMBER_ROLES_SET of one member, alternating between two role sets.
void BM_MemberRolesSetThroughTheHandler(benchmark::State& st) {
  World& w = world();
  const std::vector<std::uint64_t> sets[2] = {{kMemberRoleId, w.roles[1]}, {kMemberRoleId, w.roles[2], w.roles[5]}};
  std::size_t i = 0;
  for (auto _ : st) {
    must(run(handlers::handle_member_roles_set(*w.state, w.caller,
                                               core::MemberRolesSet{.user = 500, .roles = sets[i++ % 2]},
                                               [](ServerState&, std::uint64_t, std::uint32_t) {})));
    w.caller->take_outgoing();
  }
  count_masks(st);
}
BENCHMARK(BM_MemberRolesSetThroughTheHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a change that scale with users × channels, from the view: one snapshot and one reload.
void BM_SnapshotFromTheView(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    auto snapshot = must(run(handlers::mask_snapshot(*w.state, w.channels)));
    benchmark::DoNotOptimize(snapshot.data());
  }
  st.counters["masks"] = 1.0 * kUsers * kChannels;
}
BENCHMARK(BM_SnapshotFromTheView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PermissionViewReload(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    benchmark::DoNotOptimize(run(w.state->permissions().reload()));
  }
}
BENCHMARK(BM_PermissionViewReload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same masks, before and after, each a store call as `Store::member_mask` answers it.
void BM_MasksThroughTheStore(benchmark::State& st) {
  World& w = world();
  const auto users = w.store->users().list_users().value();
  for (auto _ : st) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const UserRecord& user : users) {
        for (std::uint64_t channel : w.channels) {
          benchmark::DoNotOptimize(w.store->permissions().member_mask(channel, user.id));
        }
      }
    }
  }
  count_masks(st);
}
BENCHMARK(BM_MasksThroughTheStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
