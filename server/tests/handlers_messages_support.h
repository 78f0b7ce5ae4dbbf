#pragma once

// A small server for the message, DM, relay, attachment and route-grant handler tests: an owner (the
// superadmin), three members with real key pairs, and one channel of each kind:
//   general  text; everyone may view it
//   hidden   text; carol may not view it
//   voice    voice
//   cat      a category
//   dm       the DM of alice and bob

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "handlers/messages.h"
#include "person_support.h"
#include "state/permissions.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::testing_support {

// Runs a handler to its end; it must not fail.
inline void run_ok(boost::asio::awaitable<Result<void>> handler) {
  auto result = run_awaitable(std::move(handler));
  ASSERT_TRUE(result) << result.error().report();
}

// Whatever `Frame::debug` shows of each frame, for failure messages.
inline std::string describe(const Drained& drained) {
  std::string out;
  for (const auto& f : drained.frames) {
    out += f.debug() + "; ";
  }
  return out.empty() ? "nothing" : out;
}

class MessageWorld {
 public:
  explicit MessageWorld(Config config = Config::defaults(), std::uint64_t messages_per_channel = 5000)
      : h(std::move(config), messages_per_channel) {
    owner = add_person(0x10);
    alice = add_person(0x11);
    bob = add_person(0x12);
    carol = add_person(0x13);
    general = add_channel(store(), ChannelKind::text, "general");
    hidden = add_channel(store(), ChannelKind::text, "hidden");
    voice = add_channel(store(), ChannelKind::voice, "voice");
    cat = add_channel(store(), ChannelKind::category, "cat");
    const std::vector<std::uint32_t> pair = {alice.id, bob.id};
    auto created = store().dm().create_dm(alice.id, pair, 1);
    EXPECT_TRUE(created) << created.error().report();
    dm = created.value_or(0);
    deny(hidden, carol, Permission::VIEW_CHANNELS);
  }

  Store& store() { return h.store(); }
  ServerState& state() { return h.state(); }

  Person add_person(std::uint8_t tag) {
    Person p;
    p.seed.fill(tag);
    auto user = store().users().register_user(p.ed25519(), p.x25519(), "person " + std::to_string(tag), 1000, 1);
    EXPECT_TRUE(user.has_value()) << "registering person " << int(tag);
    p.id = user ? user->id : 0;
    return p;
  }

  // A member override on the channel, then the permission view again.
  void set_member_override(std::uint64_t channel, const Person& p, std::uint64_t allow, std::uint64_t deny_bits) {
    set_override(store(), channel, OverrideKind::member, p.id, allow, deny_bits);
    reload();
  }
  void deny(std::uint64_t channel, const Person& p, std::uint64_t bits) { set_member_override(channel, p, 0, bits); }
  void allow(std::uint64_t channel, const Person& p, std::uint64_t bits) { set_member_override(channel, p, bits, 0); }
  void reload() { ASSERT_TRUE(run_awaitable(state().permissions().reload())) << "the permission view did not load"; }

  std::shared_ptr<Session> connect(const Person& p, Phase phase = Phase::Authenticated) {
    auto session = h.connect(SessionSetup{.user = p.id, .phase = phase});
    session->with([&](SessionState& s) { s.ed25519_key = p.ed25519(); });
    return session;
  }

  // A message of `kind` whose id and body carry `tag`.
  static core::MsgSend message(std::uint64_t channel, std::uint8_t tag, std::uint64_t kind = 0) {
    core::MsgSend f;
    f.channel = channel;
    f.msg_id.fill(tag);
    f.ct = core::Bytes(64, tag);
    f.sig.fill(static_cast<std::uint8_t>(tag + 1));
    f.sent_at = now_ms();
    f.kind = kind;
    return f;
  }

  std::uint64_t stored(std::uint64_t channel) {
    auto n = store().messages().message_count(channel);
    EXPECT_TRUE(n) << n.error().report();
    return n.value_or(0);
  }

  StateHarness h;
  Person owner;
  Person alice;
  Person bob;
  Person carol;
  std::uint64_t general = 0;
  std::uint64_t hidden = 0;
  std::uint64_t voice = 0;
  std::uint64_t cat = 0;
  std::uint64_t dm = 0;
};

// MSG_SEND from the session; the handler must not fail.
inline void send(MessageWorld& w, const std::shared_ptr<Session>& session, core::MsgSend f) {
  run_ok(handlers::handle_msg_send(w.state(), session, std::move(f)));
}

}  // namespace harbek::server::testing_support
