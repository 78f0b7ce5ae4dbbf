// A real server started on loopback over TLS, spoken to by the protocol test client.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "crypto.h"
#include "end_to_end_support.h"
#include "net/tls_client.h"
#include "selftest/test_client.h"
#include "state/server_state.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/roles.h"
#include "store/users.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::loopback_config;
using testing_support::Members;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::with_joined_members;

// Runs one connection through its whole life: start, TLS connect, a bad message, shutdown, end of
// stream. The client outlives the server on purpose, so that the close can be seen from the peer's
// side.
TEST(EndToEnd, a_websocket_client_is_served_over_tls_until_shutdown) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    // EXPECT only records a failure and runs on, so each result is tested again before it is used.
    // ASSERT would not compile here: it expands to a plain `return`, which a coroutine may not
    // contain.
    if (!started) {
      co_return false;
    }
    const auto cert = started->cert_pem();
    EXPECT_TRUE(cert.has_value()) << "a TLS server has a certificate";
    // The client is handed the certificate that this server reports for itself. If there is none,
    // the check above has already failed the test, and value_or keeps the call well defined.
    auto client = co_await selftest::TestClient::connect_tls(started->bound.control, cert.value_or(""), "localhost");
    EXPECT_TRUE(client) << client.error().report();
    if (client) {
      // The session loop reads the socket: a message that does not decode is answered with ERROR 1.
      const std::vector<std::uint8_t> malformed = {0xff, 0x00};
      EXPECT_TRUE(co_await client->send_raw(malformed));
      // The result has two levels: the outer one says whether the wait itself worked, the inner
      // one whether the ERROR came within the 5 seconds. Both must hold.
      auto answered = co_await client->wait_for_error(5s, 1);
      EXPECT_TRUE(answered && *answered) << "no ERROR 1 for a malformed frame";
    }
    // The server is moved into shutdown, so `started` must not be used after this line.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    if (client) {
      // Shutdown closes the session: the client reads the end of the connection.
      auto more = co_await client->pump(5s);
      // Only a pump that succeeds and yields false passes; an error or a true value fails the
      // test.
      EXPECT_TRUE(more && !*more) << "the session outlived the server";
    }
    co_return true;
  }());
}

TEST(EndToEnd, clients_join_over_tls_and_each_sees_the_next_one_arrive) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* first = &clients[0];
    selftest::TestClient* second = &clients[1];
    const auto& ada = first->auth();
    const auto& grace = second->auth();
    EXPECT_NE(ada->user_id, grace->user_id);
    // Grace's roster is the one checked because she joins second: she learns of Ada from her own
    // join answer, while Ada learns of Grace from an event.
    EXPECT_EQ(grace->members.size(), 2u) << "the roster holds both members";
    EXPECT_FALSE(ada->channels.empty()) << "a new server's channels were not listed";
    auto arrival = co_await first->wait_for(5s, [&](const core::Frame& f) {
      const auto* event = f.get<core::UserEvent>();
      // Matching the id as well as the op keeps an arrival of anybody else, Ada included, from
      // ending the wait.
      return event && event->op == 1 && event->user && event->user->id == grace->user_id;
    });
    EXPECT_TRUE(arrival && *arrival) << "the first client did not see the second arrive";
    if (arrival && *arrival) {
      // The dereferences need no further checks: the predicate accepted this frame only after
      // finding a UserEvent with a user in it.
      const core::Member& member = *(*arrival)->get<core::UserEvent>()->user;
      EXPECT_EQ(member.display_name, "Grace");
      // The event must carry the very key the second client signs with, not just her name.
      EXPECT_EQ(member.ed25519, second->signing_public());
    }
  });
}

TEST(EndToEnd, a_role_change_by_the_owner_reaches_the_member_it_changes) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    // The first account of a server is its superadmin; the next is a guest.
    selftest::TestClient* owner = &clients[0];
    selftest::TestClient* member = &clients[1];
    const auto& grace = member->auth();
    // The starting tier matters: were she already at 2, the waits below would prove no change.
    EXPECT_EQ(grace->role, 1u);
    const std::uint32_t id = grace->user_id;
    // Both clients send this same frame, so the sender's rank is all that differs between the
    // refusal and the success.
    const core::Frame promote(core::RoleSet{id, 2});
    EXPECT_TRUE(co_await member->send(promote));
    auto refused = co_await member->wait_for_error(5s, 5);
    EXPECT_TRUE(refused && *refused) << "a guest may not change tiers";

    // The owner's first frame after its claim: the claim must have made its rank known to the checks.
    EXPECT_TRUE(co_await owner->send(promote));
    // AUTH_OK's role state told each client of the member as a guest first.
    auto roles = co_await member->wait_for(5s, [&](const core::Frame& f) {
      const auto* m = f.get<core::MemberRoles>();
      return m && m->user == id && m->tier == 2;
    });
    EXPECT_TRUE(roles && *roles) << "no MEMBER_ROLES reached the member";
    if (roles && *roles) {
      // Compares the whole record: a guest role left in the list beside kMemberRoleId would fail
      // even with the tier at 2.
      EXPECT_EQ(*(*roles)->get<core::MemberRoles>(), (core::MemberRoles{id, {kMemberRoleId}, 2}));
    }
    auto event = co_await member->wait_for(5s, [&](const core::Frame& f) {
      const auto* e = f.get<core::UserEvent>();
      // The 32-bit id is widened to the field's type, and an event without a user_id compares
      // unequal.
      return e && e->op == 6 && e->user_id == std::optional<std::uint64_t>(id);
    });
    EXPECT_TRUE(event && *event) << "no USER_EVENT op 6 reached the member";
    if (event && *event) {
      const auto& user = (*event)->get<core::UserEvent>()->user;
      // The wait matched on the event's user_id, so the nested member record may still be absent
      // and is tested first.
      EXPECT_TRUE(user && user->role == 2u) << "the member record carries the new tier";
    }
    auto seen_by_owner = co_await owner->wait_for(5s, [&](const core::Frame& f) {
      const auto* m = f.get<core::MemberRoles>();
      return m && m->user == id && m->tier == 2;
    });
    EXPECT_TRUE(seen_by_owner && *seen_by_owner) << "the owner was not told either";
  });
}

TEST(EndToEnd, a_token_minted_on_the_hub_binds_elsewhere_and_the_hub_profile_follows) {
  TempDir hub_dir;
  TempDir home_dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto both = co_await testing_support::start_hub_and_home(hub_dir, home_dir);
    if (!both) {
      co_return false;
    }
    RunningServer* hub = &both->hub;
    RunningServer* home = &both->home;

    // A coroutine of its own, so that each early co_return still leads to the two shutdowns below.
    // Its clients are destroyed before those begin.
    auto conversation = [&]() -> asio::awaitable<void> {
      auto on_hub = co_await testing_support::connect_and_join(hub->bound.control, hub->cert_pem().value_or(""),
                                                               "Ada of the hub");
      EXPECT_TRUE(on_hub) << on_hub.error().report();
      if (!on_hub) {
        co_return;
      }
      const auto& hub_member = on_hub->auth();
      // Login names come from frames another part serves; the hub's store is given one directly.
      auto name = [user = hub_member->user_id](Store& store) -> Result<void> {
        if (!store.accounts().put_account(user, "ada", std::vector<std::uint8_t>(16, 1),
                                          std::vector<std::uint8_t>(48, 2), 1)) {
          return fail("could not store a login name");
        }
        return store.users().set_voice_name(user, "Ay-da", 1);
      };
      EXPECT_TRUE(co_await hub->state->db().run(std::move(name)));
      const core::Frame token_get{core::GlobalTokenGet{}};
      EXPECT_TRUE(co_await on_hub->send(token_get));
      auto minted = co_await on_hub->wait_for(5s, [](const core::Frame& f) { return f.is<core::GlobalToken>(); });
      EXPECT_TRUE(minted && *minted) << "the hub minted no token";
      if (!minted || !*minted) {
        co_return;
      }
      const core::Bytes token = (*minted)->get<core::GlobalToken>()->token;

      auto at_home = co_await selftest::TestClient::connect_tls(home->bound.control, home->cert_pem().value_or(""),
                                                                "localhost");
      EXPECT_TRUE(at_home) << at_home.error().report();
      if (!at_home) {
        co_return;
      }
      // The keys are copied before the join, so this client enters the home server with the same
      // identity it has on the hub.
      at_home->seed = on_hub->seed;
      at_home->x25519_secret = on_hub->x25519_secret;
      auto member = co_await at_home->join("Ada", std::nullopt);
      EXPECT_TRUE(member) << member.error().report();
      if (!member) {
        co_return;
      }
      const core::Frame bind{core::GlobalBind{token}};
      EXPECT_TRUE(co_await at_home->send(bind));
      auto profile = co_await at_home->wait_for(5s, [](const core::Frame& f) { return f.is<core::Profile>(); });
      EXPECT_TRUE(profile && *profile) << "the binding was not shown";
      if (profile && *profile) {
        const auto& entries = (*profile)->get<core::Profile>()->profiles;
        EXPECT_EQ(entries.size(), 1u);
        // The size check above does not stop the test, so emptiness is tested before entries[0] is
        // read. The id expected is the one the home server gave, not the hub's.
        EXPECT_TRUE(!entries.empty() && entries[0].id == member->user_id && entries[0].global)
            << "the profile does not show the hub membership";
      }
      auto pulled = co_await at_home->wait_for(10s, [&](const core::Frame& f) {
        const auto* event = f.get<core::UserEvent>();
        return event && event->op == 7 && event->user && event->user->id == member->user_id;
      });
      EXPECT_TRUE(pulled && *pulled) << "the hub profile was not pulled";
      if (pulled && *pulled) {
        const core::Member& changed = *(*pulled)->get<core::UserEvent>()->user;
        // She joined here as "Ada", so this name shows that the hub's profile replaced the local
        // one.
        EXPECT_EQ(changed.display_name, "Ada of the hub");
        // This client never sent the voice name to the home server; it was written only to the
        // hub's store.
        EXPECT_EQ(changed.voice_name, std::optional<std::string>("Ay-da"));
      }
    };
    co_await conversation();

    // The home server stops first, so the hub is still up while the home's tasks end.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*home)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
