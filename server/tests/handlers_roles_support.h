#pragma once

// A small server for the role and tier handlers: people with real keys at chosen tiers, sessions that
// carry those keys, channels with custodian epochs, and a recorder for ended screen shares.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "handlers/checks.h"
#include "limits/limits.h"
#include "person_support.h"
#include "state/custody.h"
#include "state/permissions.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::testing_support {

inline std::string describe(const std::vector<core::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += f.debug() + "\n";
  }
  return out.empty() ? "nothing" : out;
}

// The ERROR frames among those drained, as (code, text).
inline SentErrors refusals(const Drained& drained) {
  SentErrors out;
  for (const auto& e : frames_of<core::Error>(drained)) {
    out.emplace_back(e.code, e.detail.value_or(""));
  }
  return out;
}

// An audit row without its time.
struct Audited {
  std::uint32_t actor = 0;
  std::string action;
  std::optional<std::string> detail;

  bool operator==(const Audited&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Audited& a) {
  return out << "{" << a.actor << " " << a.action << " " << a.detail.value_or("(none)") << "}";
}

// The epochs of the channel's KEY_BLOB frames among those drained, in order.
inline std::vector<std::uint64_t> key_epochs(const Drained& got, std::uint64_t channel) {
  std::vector<std::uint64_t> out;
  for (const auto& blob : frames_of<core::KeyBlobMsg>(got)) {
    if (blob.key.channel == channel) {
      out.push_back(blob.key.epoch);
    }
  }
  return out;
}

class RoleWorld : public ::testing::Test {
 protected:
  RoleWorld() = default;
  explicit RoleWorld(Config config) : h_(std::move(config)) {}

  Store& store() { return h_.store(); }
  ServerState& state() { return h_.state(); }

  // The first person added is the superadmin whatever `tier` says.
  Person add_person(std::uint8_t tag, std::uint64_t tier) {
    Person p;
    p.seed.fill(tag);
    auto user = store().users().register_user(p.ed25519(), p.x25519(), "person " + std::to_string(tag), 1000, 1);
    EXPECT_TRUE(user.has_value()) << "registering person " << int(tag);
    p.id = user ? user->id : 0;
    if (user && user->role != core::limits::role::superadmin) {
      EXPECT_TRUE(store().roles().assign_tier(p.id, tier).has_value()) << "tier " << tier << " for " << p.id;
    }
    return p;
  }

  // Roles beside @everyone, replacing those held.
  void hold(const Person& p, std::vector<std::uint64_t> roles) {
    ASSERT_TRUE(store().roles().set_member_roles(p.id, roles).has_value()) << "roles of " << p.id;
  }

  std::uint64_t add_channel(ChannelKind kind, const std::string& name) {
    return testing_support::add_channel(store(), kind, name);
  }

  void set_role_perms(std::uint64_t role, std::uint64_t perms) {
    ASSERT_TRUE(
        store().roles().update_role(role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, perms).has_value())
        << "perms of role " << role;
  }

  void mint(std::uint64_t channel, std::uint64_t epoch) {
    auto key = Custodian::from_identity(state().identity()).mint_if_absent(store(), channel, epoch);
    ASSERT_TRUE(key && *key) << "minting " << channel << "/" << epoch;
    ASSERT_TRUE(store().channels().set_channel_epoch(channel, epoch));
  }

  std::uint64_t channel_epoch(std::uint64_t channel) {
    auto row = store().channels().channel_by_id(channel);
    EXPECT_TRUE(row && *row) << "channel " << channel;
    return row && *row ? (*row)->epoch : 0;
  }

  // The permission view, and the relay's channel view the server reads at start: rows written straight
  // into the store reach neither otherwise.
  void reload() {
    ASSERT_TRUE(run_awaitable(state().permissions().reload())) << "the permission view did not load";
    ASSERT_TRUE(run_awaitable(state().media().reload_channels(true))) << "the channel view did not load";
  }

  // An authenticated session of the person, with its keys and stored tier, in the table.
  std::shared_ptr<Session> connect(const Person& p, SessionSetup setup = {}) {
    setup.user = p.id;
    auto record = store().users().user_by_id(p.id);
    EXPECT_TRUE(record && *record) << "user " << p.id;
    setup.role = record && *record ? (*record)->role : 0;
    auto session = h_.connect(setup);
    session->with([&](SessionState& s) {
      s.ed25519_key = p.ed25519();
      s.x25519_key = p.x25519();
    });
    return session;
  }

  std::uint64_t tier_of(const Person& p) {
    auto record = store().users().user_by_id(p.id);
    EXPECT_TRUE(record && *record) << "user " << p.id;
    return record && *record ? (*record)->role : 0;
  }

  std::vector<std::uint64_t> roles_of(const Person& p) { return store().roles().member_roles(p.id).value(); }

  // Oldest first.
  std::vector<Audited> audited() {
    std::vector<Audited> out;
    const std::vector<AuditLogRow> rows = store().moderation().audit_tail(1000).value();
    for (const AuditLogRow& row : rows) {
      out.insert(out.begin(), Audited{row.actor, row.action, row.detail});
    }
    return out;
  }
  std::vector<OverrideRecord> overrides_of(std::uint64_t channel) {
    return store().permissions().channel_overrides(channel).value();
  }
  std::vector<RoleRecord> roles() { return store().roles().list_roles().value(); }
  std::uint64_t position_of(std::uint64_t role) {
    auto row = store().roles().role_by_id(role);
    EXPECT_TRUE(row && *row) << "role " << role;
    return row && *row ? (*row)->position : 0;
  }

  // `gone` erased and a newcomer with `tag`'s keys registered at once, on `gone`'s id when it was the last
  // registered; the permission view read again.
  Person erase_and_register(const Person& gone, std::uint8_t tag) {
    Person newcomer;
    newcomer.seed.fill(tag);
    newcomer.id = erase_user_then_register(state(), gone.id, std::make_pair(newcomer.ed25519(), newcomer.x25519()));
    reload();
    return newcomer;
  }

  // A member registered last (so the next to register takes its id) and erased while `step` of it runs,
  // after `calls` of the step's store calls, with a newcomer with `tag`'s keys registered on the id at once;
  // then `rival_too(newcomer)` in the same place. The caller's answer must be that of one of the two orders:
  // nothing (the step first) or "no user with id N" (the erasure first). The newcomer.
  Person race_member_erasure(std::size_t calls, std::uint8_t tag, Session& caller,
                             const std::function<boost::asio::awaitable<Result<void>>(const Person&)>& step,
                             const std::function<void(const Person&)>& rival_too = {}) {
    const Person target = add_person(tag, core::limits::role::member);
    reload();
    Person newcomer;
    auto done = run_with_rival_after_first_store_call(
        state(), step(target),
        [&] {
          newcomer = erase_and_register(target, static_cast<std::uint8_t>(tag + 1));
          if (rival_too) {
            rival_too(newcomer);
          }
        },
        calls);
    EXPECT_TRUE(done) << (done ? "" : done.error().report());
    const SentErrors sent = refusals(drain(caller));
    EXPECT_EQ(newcomer.id, target.id) << "the newcomer did not take the erased id";
    EXPECT_TRUE(sent.empty() || sent == (SentErrors{{6, "no user with id " + std::to_string(target.id)}}))
        << "an answer of neither order";
    return newcomer;
  }

  // Records each ended share as (channel, user).
  handlers::EndShare share_recorder() {
    return [this](ServerState&, std::uint64_t channel, std::uint32_t user) { ended_.emplace_back(channel, user); };
  }

  StateHarness h_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ended_;
};

}  // namespace harbek::server::testing_support
