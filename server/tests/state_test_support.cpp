/*
 * Arranges and removes store rows for tests. Helpers that take a Store call it directly on the
 * caller's thread, while those that take a ServerState run on the store's thread and block until
 * done, which is why their lambdas can capture arguments by reference. Failed creations come back
 * as id 0 and the test runs on, so a later step may act on that 0.
 */
#include "state_test_support.h"

#include "admin_web/users.h"
#include "channel_end_support.h"
#include "handlers/voice_frames.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::testing_support {

std::uint32_t erase_user_then_register(
    ServerState& state, std::uint32_t user,
    const std::optional<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>>& newcomer) {
  return run_awaitable(state.db().run([&](Store& store) -> std::uint32_t {
    auto erased = store.erasure().delete_user_data(user);
    EXPECT_TRUE(erased) << "erasing user " << user;
    // Comes before the registration, so it acts on the id while no newcomer can hold it. A failed
    // erasure still gets here, with empty counts.
    admin_web::forget_erased(state, user, erased.value_or(ErasureCounts{}));
    if (!newcomer) {
      return 0;
    }
    auto registered = store.users().register_user(newcomer->first, newcomer->second, "newcomer", 2000, 1);
    EXPECT_TRUE(registered) << "registering the newcomer";
    return registered ? registered->id : 0;
  }));
}

std::uint32_t add_user(Store& store, std::uint32_t seed) {
  std::array<std::uint8_t, 32> key{};
  // Only the low 16 bits of the seed reach the key: 9999 (0x270F) gives bytes 0x0F, 0x27, and
  // seeds 65536 apart give equal keys.
  key[0] = static_cast<std::uint8_t>(seed);
  key[1] = static_cast<std::uint8_t>(seed >> 8);
  key[2] = 0x77;
  auto user = store.users().register_user(key, key, "user " + std::to_string(seed), 100000, 1);
  EXPECT_TRUE(user.has_value()) << "registering user " << seed;
  return user ? user->id : 0;
}

std::uint64_t add_channel(Store& store, ChannelKind kind, const std::string& name, std::uint64_t parent) {
  auto id = store.channels().create_channel(static_cast<std::uint64_t>(kind), name, parent, 0, 1, 1000, 1);
  EXPECT_TRUE(id.has_value()) << name;
  return id.value_or(0);
}

void end_channel(ServerState& state, std::uint64_t channel) {
  run_awaitable(state.db().run([&](Store& store) {
    // A failed read counts as no direct message and falls through to the channel deletion.
    if (store.dm().dm_members(channel).value_or(std::nullopt)) {
      EXPECT_TRUE(store.dm().delete_dm(channel));
    } else {
      EXPECT_TRUE(store.channels().delete_channel(channel));
    }
    // In the same store step as the deletion, so no other store call runs between them.
    handlers::close_voice(state, channel);
    return true;
  }));
}

std::uint64_t give_the_id(ServerState& state, ChannelKind kind, std::span<const std::uint32_t> dm_members) {
  return run_awaitable(state.db().run([&](Store& store) -> std::uint64_t {
    // With members given, `kind` is ignored. Failure is reported only by the 0 returned.
    if (!dm_members.empty()) {
      return store.dm().create_dm(dm_members.front(), dm_members, 1).value_or(0);
    }
    return store.channels().create_channel(static_cast<std::uint64_t>(kind), "next", 0, 0, 1, 1000, 1).value_or(0);
  }));
}

std::uint64_t end_and_give_the_id(ServerState& state, std::uint64_t channel, ChannelKind kind) {
  // Two separate store steps: a call queued between them could take the id first.
  end_channel(state, channel);
  return give_the_id(state, kind);
}

std::uint64_t add_role(Store& store, const std::string& name, std::uint64_t perms) {
  auto id = store.roles().create_role(name, 0, false, false, perms);
  EXPECT_TRUE(id.has_value()) << name;
  return id.value_or(0);
}

void set_override(Store& store, std::uint64_t channel, OverrideKind kind, std::uint64_t target, std::uint64_t allow,
                  std::uint64_t deny) {
  EXPECT_TRUE(store.permissions()
                  .set_channel_override(channel, static_cast<std::uint64_t>(kind), target, allow, deny)
                  .has_value())
      << "override on channel " << channel << " for " << target;
}

}  // namespace harbek::server::testing_support
