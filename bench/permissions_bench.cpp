#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "state/permissions.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using harbek::server::Store;

constexpr std::uint32_t kUsers = 500;
constexpr std::uint64_t kChannels = 200;
constexpr std::uint64_t kCustomRoles = 27;  // with the three built-in roles, 30
constexpr int kOverridesPerChannel = 10;
constexpr int kRolesPerUser = 3;

// One populated store shared by every run and thread; built on first use.
std::shared_ptr<Store> populated_store() {
  static const std::shared_ptr<Store> store = [] {
    auto opened = Store::in_memory(0);
    if (!opened) {
      return std::shared_ptr<Store>();
    }
    std::shared_ptr<Store> s = *opened;
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> roles;
    for (std::uint64_t i = 0; i < kCustomRoles; ++i) {
      roles.push_back(
          s->roles().create_role("role " + std::to_string(i), 0, false, false, rng() & 0x1ffff).value_or(0));
    }
    for (std::uint32_t u = 1; u <= kUsers; ++u) {
      std::array<std::uint8_t, 32> key{};
      for (std::size_t i = 0; i < 4; ++i) {
        key[i] = static_cast<std::uint8_t>(u >> (8 * i));
      }
      (void)s->users().register_user(key, key, "user " + std::to_string(u), kUsers, 1);
      std::vector<std::uint64_t> held;
      for (int r = 0; r < kRolesPerUser; ++r) {
        held.push_back(roles[rng() % roles.size()]);
      }
      (void)s->roles().set_member_roles(u, held);
    }
    for (std::uint64_t c = 1; c <= kChannels; ++c) {
      (void)s->channels().create_channel(0, "channel " + std::to_string(c), 0, c, 1, kChannels, 1);
      for (int o = 0; o < kOverridesPerChannel; ++o) {
        const std::uint64_t allow = rng() & 0x1ffff;
        const std::uint64_t deny = rng() & 0x1ffff & ~allow;
        if (o % 3 == 0) {
          (void)s->permissions().set_channel_override(c, 1, 1 + rng() % kUsers, allow, deny);
        } else {
          (void)s->permissions().set_channel_override(c, 0, o == 1 ? 1 : roles[rng() % roles.size()], allow, deny);
        }
      }
    }
    return s;
  }();
  return store;
}

// The store takes one caller at a time: the server's network threads hand their calls to its one thread.
boost::asio::thread_pool& store_thread() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// The check nearly every control-plane request makes: one user's mask in one channel. From one thread the
// call is made directly; from several, each call is handed to the store's thread and waited for, as the
// server's network threads do.
void member_mask(benchmark::State& state) {
  const std::shared_ptr<Store> store = populated_store();
  if (!store) {
    state.SkipWithError("could not build the store");
    return;
  }
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const std::uint64_t channel = 1 + rng() % kChannels;
    // User 1 is the owner and skips the overrides; the others resolve them.
    const std::uint32_t user = 2 + rng() % (kUsers - 1);
    auto mask = state.threads() == 1
                    ? store->permissions().member_mask(channel, user)
                    : boost::asio::post(store_thread(), boost::asio::use_future([&] {
                        return store->permissions().member_mask(channel, user);
                      })).get();
    if (!mask) {
      state.SkipWithError(mask.error().report().c_str());
      break;
    }
    benchmark::DoNotOptimize(*mask);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(member_mask)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
