#pragma once

// A client identity as tests hold it (an Ed25519 seed and an X25519 pair) and the claim it makes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::testing_support {

struct TestIdentity {
  core::crypto::Seed seed{};
  Key32 ed25519{};
  Key32 x25519_secret{};
  Key32 x25519{};

  static TestIdentity make() {
    namespace crypto = core::crypto;
    TestIdentity id;
    id.seed = crypto::random_32();
    id.ed25519 = crypto::ed25519_public(id.seed);
    id.x25519_secret = crypto::random_32();
    id.x25519 = crypto::x25519_public(id.x25519_secret);
    return id;
  }

  // The same identity with a fresh X25519 pair, as a reinstalled client has.
  TestIdentity with_new_x25519() const {
    TestIdentity id = *this;
    id.x25519_secret = core::crypto::random_32();
    id.x25519 = core::crypto::x25519_public(id.x25519_secret);
    return id;
  }

  // A proof of possession over this session's nonce.
  core::Bytes64 proof(const ServerState& state, Session& session) const {
    const Key32 nonce = session.with([](SessionState& s) { return s.nonce; });
    return core::crypto::sign_ident_proof(seed, state.identity().server_id, nonce, x25519);
  }
};

inline std::uint32_t register_identity(Store& store, const TestIdentity& id, const std::string& name) {
  auto user = store.users().register_user(id.ed25519, id.x25519, name, 100000, 1);
  EXPECT_TRUE(user.has_value()) << "registering " << name;
  return user ? user->id : 0;
}

// An authenticated session of `user` in the table, holding `key`, which it proved in this session or not.
inline std::shared_ptr<Session> connect_holder(StateHarness& h, std::uint32_t user, const Key32& key,
                                               bool proven = true) {
  auto session = h.connect({.user = user});
  session->with([&](SessionState& s) {
    s.ed25519_key = key;
    s.x25519_key = key;
    if (proven) {
      s.proven_ed25519 = key;
    }
  });
  return session;
}

// The one ERROR among what was drained, as "code: detail".
inline std::string error_of(const Drained& drained) {
  const auto errors = frames_of<core::Error>(drained);
  if (errors.size() != 1) {
    return "(" + std::to_string(errors.size()) + " errors)";
  }
  return std::to_string(errors[0].code) + ": " + errors[0].detail.value_or("(no detail)");
}

// A copy of the session's state.
inline SessionState state_of(Session& session) {
  return session.with([](SessionState& s) { return s; });
}

// The role state a session is sent, as the store answers it one question at a time.
inline std::vector<core::Frame> role_state_frames(Store& store) {
  std::vector<core::Frame> out;
  core::Roles roles;
  const auto role_rows = store.roles().list_roles();
  const auto users = store.users().list_users();
  const auto channels = store.channels().list_channels();
  EXPECT_TRUE(role_rows && users && channels);
  if (!role_rows || !users || !channels) {
    return out;
  }
  for (const RoleRecord& r : *role_rows) {
    roles.roles.push_back(core::Role{r.id, r.name, r.colour, r.position, r.hoist, r.mentionable, r.perms});
  }
  out.emplace_back(std::move(roles));
  for (const UserRecord& user : *users) {
    out.emplace_back(core::MemberRoles{
        user.id, store.roles().member_roles(user.id).value_or(std::vector<std::uint64_t>{}), user.role});
  }
  for (const ChannelRecord& channel : *channels) {
    if (channel.kind == static_cast<std::uint64_t>(ChannelKind::dm)) {
      continue;
    }
    core::ChanOverrides frame{channel.id, {}};
    const auto overrides = store.permissions().channel_overrides(channel.id);
    for (const OverrideRecord& o : overrides.value_or(std::vector<OverrideRecord>{})) {
      frame.overrides.push_back(core::ChannelOverride{o.kind, o.target, o.allow, o.deny});
    }
    out.emplace_back(std::move(frame));
  }
  return out;
}

}  // namespace harbek::server::testing_support
