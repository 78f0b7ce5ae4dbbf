// Accounts, profiles, presence and the hub profile pull on real servers over TLS on loopback, spoken to by
// the protocol test client: several clients per user, some that understand "looking" and some not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto.h"
#include "log.h"
#include "net/tls_client.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/roles.h"
#include "store/users.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::loopback_config;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

// Each wait is a hang guard, not a measure.
constexpr auto kAccountsGuard = 10s;

// A client of `server` holding `seed` (fresh keys when null), joined under `name` unless `join` is false.
asio::awaitable<std::optional<TestClient>> account_client(const RunningServer& server,
                                                          const core::crypto::Seed* seed,
                                                          bool understands_looking, const char* name,
                                                          bool join = true) {
  auto client =
      co_await TestClient::connect_tls(server.bound.control, server.cert_pem().value_or(""), "localhost");
  // Failures are recorded with EXPECT and answered as nullopt, because gtest's ASSERT macros
  // contain a plain `return`, which a coroutine cannot have. The streamed `error()` is evaluated
  // only when the expectation fails, so it is not called on a result that holds a client.
  EXPECT_TRUE(client) << client.error().report();
  if (!client) {
    co_return std::nullopt;
  }
  // The seed is the user's identity and has to be set before the join. Two clients given the same
  // seed are two devices of one user, as Ada's are in the presence test.
  if (seed) {
    client->seed = *seed;
  }
  client->understands_looking = understands_looking;
  if (join) {
    auto joined = co_await client->join(name, std::nullopt);
    EXPECT_TRUE(joined) << joined.error().report();
    if (!joined) {
      co_return std::nullopt;
    }
  }
  co_return std::move(*client);
}

// Waits for a T or an ERROR, whichever comes first, so a refused request fails at once with its
// code and detail instead of using up the limit. Frames of other types do not end the wait.
// Running out of time answers nullopt without recording a failure, so callers must check the
// result themselves.
template <class T>
asio::awaitable<std::optional<T>> next_of(TestClient& client, std::chrono::milliseconds limit = kAccountsGuard) {
  auto got = co_await client.wait_for(limit, [](const core::Frame& f) { return f.template is<T>() || f.template is<core::Error>(); });
  if (!got || !*got) {
    co_return std::nullopt;
  }
  // When T is core::Error the ERROR is the awaited answer, as for Bob's refused username, and is
  // returned like any other frame.
  if (const auto* error = (*got)->template get<core::Error>(); error && !std::is_same_v<T, core::Error>) {
    ADD_FAILURE() << "ERROR " << error->code << " " << error->detail.value_or("");
    co_return std::nullopt;
  }
  co_return *(*got)->template get<T>();
}

// Frames are named before the co_await that sends them, and the coroutines here take no class by value
// from a temporary: g++ 12 mishandles both.
#define HARBEK_SEND(client, ...)                   \
  do {                                             \
    const core::Frame sent_frame(__VA_ARGS__);     \
    EXPECT_TRUE(co_await (client).send(sent_frame)); \
  } while (false)

template <class Body>
void with_server(Config config, Body body) {
  // The closure is a temporary that holds `config` and `body` by reference, so this relies on
  // run_awaitable returning only once the coroutine has ended.
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto server = co_await start(std::move(config));
    EXPECT_TRUE(server) << server.error().report();
    if (!server) {
      co_return false;
    }
    co_await body(*server);
    // A body that gives up early with co_return still gets here, so the server is shut down
    // whatever the body found. The body's own clients are gone by then, and 0 means no task was
    // left running.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*server)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

TEST(AccountsEndToEnd, the_first_owner_renames_and_the_old_name_is_held_for_it_alone) {
  TempDir dir;
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = true;
  with_server(config, [](RunningServer& hub) -> asio::awaitable<void> {
    auto ada = co_await account_client(hub, nullptr, true, "Ada");
    auto bob = co_await account_client(hub, nullptr, false, "Bob");
    if (!ada || !bob) {
      co_return;
    }
    const std::uint32_t ada_id = ada->auth()->user_id;
    // The first member to join is the superadmin; without one the first account makes its owner one.
    auto demote = [ada_id](Store& store) { return store.roles().set_role(ada_id, 1); };
    // Ada joined first, so writing role 1 straight into the store leaves the hub without a
    // superadmin. The account she puts next must then raise her to role 4, which is checked below.
    EXPECT_TRUE(co_await hub.state->db().run(std::move(demote)));

    HARBEK_SEND(*ada, core::AccountPut{"Ada", core::Bytes(16, 1), core::Bytes(64, 2)});
    auto first = co_await next_of<core::AccountInfo>(*ada);
    // The name was sent as "Ada" and comes back as "ada": usernames are folded to lower case, and
    // the lookup of "ADA" further down leans on the same rule.
    EXPECT_TRUE(first && first->username == std::optional<std::string>("ada"));
    auto audit = [](Store& store) { return store.moderation().audit_tail(2); };
    auto rows = co_await hub.state->db().run(std::move(audit));
    EXPECT_TRUE(rows && rows->size() == 2u);
    if (rows && rows->size() == 2u) {
      // The tail is newest first, so index 1 is the earlier row. The role was granted before the
      // account was recorded, which is why the account row already names the superadmin role.
      EXPECT_EQ((*rows)[1].action, "role_set");
      EXPECT_EQ((*rows)[1].detail, "user " + std::to_string(ada_id) + " is now superadmin");
      EXPECT_EQ((*rows)[0].action, "account");
      EXPECT_EQ((*rows)[0].detail, std::optional<std::string>("username ada, role superadmin"));
    }
    auto tier = [ada_id](Store& store) { return store.users().user_by_id(ada_id); };
    auto row = co_await hub.state->db().run(std::move(tier));
    EXPECT_TRUE(row && *row && (*row)->role == 4u) << "the first owner is not a superadmin";

    HARBEK_SEND(*ada, core::AccountPut{"ada_l", core::Bytes(16, 1), core::Bytes(64, 2)});
    auto renamed = co_await next_of<core::AccountInfo>(*ada);
    EXPECT_TRUE(renamed);
    if (renamed) {
      EXPECT_EQ(renamed->username, std::optional<std::string>("ada_l"));
      EXPECT_EQ(renamed->held_username, std::optional<std::string>("ada"));
      // The hold has only just begun, so the whole of it is reported: 14 days of 86400000 ms each
      // make 1209600000.
      EXPECT_EQ(renamed->hold_remaining_ms, std::optional<std::uint64_t>(1209600000));
    }
    // Ada no longer uses "ada", yet Bob gets the answer for a taken name: while the hold lasts,
    // the name counts as taken for everyone but her.
    HARBEK_SEND(*bob, core::AccountPut{"ada", core::Bytes(16, 1), core::Bytes(64, 2)});
    auto taken = co_await next_of<core::Error>(*bob);
    EXPECT_TRUE(taken && taken->code == 20u && taken->detail == "that username is already taken on this server");
    const std::vector<TestClient*> asking_clients = {&*ada, &*bob};
    for (TestClient* asking : asking_clients) {
      HARBEK_SEND(*asking, core::AccountAvailable{"ADA"});
      auto answer = co_await next_of<core::AccountAvailability>(*asking);
      // Comparing addresses gives the expected answer for each client: true when Ada asks, false
      // when Bob does.
      EXPECT_TRUE(answer && answer->available == (asking == &*ada)) << "only the holder may take the name back";
    }
  });
}

TEST(AccountsEndToEnd, a_name_looked_up_before_joining_passes_the_join_gate) {
  TempDir dir;
  Config config = loopback_config(dir, Transport::tls);
  config.join.enabled = true;
  // Both settings are hex text, so 32 characters stand for 16 bytes and the 64 below for 32. The
  // test gives its client no join secret to match them, which leaves the account lookup as the way
  // through the gate.
  config.join.salt_hex = std::string(32, 'a');
  config.join.verifier_hex = std::string(64, 'b');
  with_server(config, [](RunningServer& server) -> asio::awaitable<void> {
    // An account stored for an earlier device of the same user.
    const core::crypto::Seed seed = core::crypto::random_32();
    // The user is registered under the public key of `seed`, the one the device connects with
    // below, so the account belongs to that identity before the device has joined. The bytes of 3
    // and 4 let the reply be recognised as this stored account.
    auto store_account = [key = core::crypto::ed25519_public(seed)](Store& store) -> Result<void> {
      auto user = store.users().register_user(key, key, "Ada", 1000, 1);
      if (!user) {
        return fail("could not register");
      }
      if (!store.accounts().put_account(user->id, "ada", std::vector<std::uint8_t>(16, 3),
                                        std::vector<std::uint8_t>(64, 4), 1)) {
        return fail("could not store the account");
      }
      return {};
    };
    EXPECT_TRUE(co_await server.state->db().run(std::move(store_account)));

    // Created unjoined, so that the handshake, the account lookup and the identify can be sent as
    // separate steps, with the lookup falling between the other two.
    auto device = co_await account_client(server, &seed, false, "Ada", false);
    if (!device) {
      co_return;
    }
    auto welcome = co_await device->handshake("Ada");
    // Without `needs_join` the gate would not be in force, and the identify at the end would prove
    // nothing.
    EXPECT_TRUE(welcome && welcome->needs_join);
    HARBEK_SEND(*device, core::AccountGet{"Ada"});
    auto info = co_await next_of<core::AccountInfo>(*device);
    EXPECT_TRUE(info && info->salt == std::optional<core::Bytes>(core::Bytes(16, 3)) &&
                info->wrapped == std::optional<core::Bytes>(core::Bytes(64, 4)));
    auto joined = co_await device->identify("Ada");
    EXPECT_TRUE(joined) << "the join gate stayed shut: " << (joined ? "" : joined.error().report());
  });
}

TEST(AccountsEndToEnd, a_display_name_reaches_other_users_and_presence_follows_the_last_connection) {
  TempDir dir;
  Config config = loopback_config(dir, Transport::tls);
  config.hub.enabled = true;
  with_server(config, [](RunningServer& hub) -> asio::awaitable<void> {
    const core::crypto::Seed ada_seed = core::crypto::random_32();
    // The two Ada clients share a seed and so are one user on two connections. They differ in
    // whether they understand "looking", as do the watchers Bob and Cy, who are users of their
    // own.
    auto ada = co_await account_client(hub, &ada_seed, true, "Ada");
    auto ada_phone = co_await account_client(hub, &ada_seed, false, "Ada");
    auto bob = co_await account_client(hub, nullptr, false, "Bob");
    auto cy = co_await account_client(hub, nullptr, true, "Cy");
    if (!ada || !ada_phone || !bob || !cy) {
      co_return;
    }
    const std::uint32_t ada_id = ada->auth()->user_id;
    HARBEK_SEND(*ada, core::AccountPut{"ada", core::Bytes(16, 1), core::Bytes(64, 2)});
    EXPECT_TRUE(co_await next_of<core::AccountInfo>(*ada));
    core::PresenceWatch watch_ada;
    // Presence is watched by signing key, while profiles are asked for by user id, so the two
    // requests name Ada differently.
    watch_ada.keys.push_back(ada->signing_public());
    core::ProfileGet get_ada;
    get_ada.user_ids.push_back(ada_id);
    const std::vector<TestClient*> watchers = {&*bob, &*cy};
    for (TestClient* watcher : watchers) {
      HARBEK_SEND(*watcher, core::PresenceWatch{watch_ada});
      // An answered request behind it: the watch is in place before Ada changes anything.
      HARBEK_SEND(*watcher, core::ProfileGet{get_ada});
      EXPECT_TRUE(co_await next_of<core::Profile>(*watcher));
    }

    // One request changes two things that travel apart: the new name reaches the watchers as a
    // UserEvent, the status as a Presence frame. The loop below waits for both on each watcher.
    core::ProfileSet set;
    set.display_name = "Countess";
    set.status_id = "looking";
    set.status_text = "a game";
    HARBEK_SEND(*ada, set);
    auto own = co_await next_of<core::Profile>(*ada);
    EXPECT_TRUE(own && own->profiles.size() == 1u && own->profiles[0].findable);
    for (TestClient* other : watchers) {
      // Other user events may arrive in between, so the match needs both op 7 and Ada's id;
      // next_of would accept the first UserEvent of whatever kind.
      auto event = co_await other->wait_for(kAccountsGuard, [&](const core::Frame& f) {
        const auto* e = f.get<core::UserEvent>();
        return e && e->op == 7 && e->user_id == std::optional<std::uint64_t>(ada_id);
      });
      EXPECT_TRUE(event && *event && (*event)->get<core::UserEvent>()->user->display_name == "Countess");
      auto presence = co_await next_of<core::Presence>(*other);
      EXPECT_TRUE(presence && presence->entries.size() == 1u);
      if (presence && presence->entries.size() == 1u) {
        // Cy was created as understanding "looking" and sees it as set; Bob did not and is shown
        // "online". The status text reaches both unchanged.
        const std::string shown = other == &*cy ? "looking" : "online";
        EXPECT_EQ(presence->entries[0].status_id, shown);
        EXPECT_EQ(presence->entries[0].status_text, std::string("a game"));
      }
    }
    // The other device of the same user hears of neither the name nor the status of others.
    EXPECT_TRUE(co_await ada_phone->pump(300ms));
    // Nothing arrives to mark that an event was not sent, so the phone collects frames for a fixed
    // 300 ms and they are searched afterwards. Both watchers have had their event by now, so a
    // stray one for the phone would have been due as well.
    for (const core::Frame& f : ada_phone->drain()) {
      const auto* event = f.get<core::UserEvent>();
      EXPECT_FALSE(event && event->op == 7) << "the same user's other device was told of its own name";
    }

    // The views of a profile: "looking" as "online" to a client that does not understand it.
    HARBEK_SEND(*bob, core::ProfileGet{get_ada});
    // `findable` was true in the answer Ada got about herself and is false here: the same profile
    // gives another user a narrower view.
    auto seen = co_await next_of<core::Profile>(*bob);
    EXPECT_TRUE(seen && seen->profiles.size() == 1u && seen->profiles[0].status_id == "online" &&
                !seen->profiles[0].findable);

    // Both of Ada's connections close; "offline" follows once the grace has run out.
    ada.reset();
    ada_phone.reset();
    // The limit is longer than the usual guard because the departure grace has to run out before a
    // sweep can announce anything. next_of takes the first Presence that comes, so one sent for
    // the closing of a single connection would fail the check.
    auto offline = co_await next_of<core::Presence>(*bob, 15s);
    EXPECT_TRUE(offline && offline->entries.size() == 1u && offline->entries[0].status_id == "offline" &&
                offline->entries[0].status_text.empty());
  });
}

TEST(AccountsEndToEnd, the_hub_profile_reaches_a_bound_server_within_its_rules) {
  TempDir hub_dir;
  TempDir home_dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto both = co_await testing_support::start_hub_and_home(hub_dir, home_dir);
    if (!both) {
      co_return false;
    }
    // Both pointers lead into `both`, which lives as long as this coroutine; the servers are moved
    // out of it only by the shutdowns at the end.
    RunningServer* hub = &both->hub;
    RunningServer* home = &both->home;

    // Binds Ada's hub membership on the home server and answers the member record the pull announced,
    // if any came within `limit`.
    auto bind_and_pull = [&](const char* hub_name, const char* hub_voice,
                             std::chrono::milliseconds limit) -> asio::awaitable<std::optional<core::Member>> {
      auto on_hub = co_await account_client(*hub, nullptr, true, "Ada");
      if (!on_hub) {
        co_return std::nullopt;
      }
      // Each call makes a new Ada with fresh keys, and the first call's username is still taken
      // during the second. The user id keeps them apart: id 3 would give "ada3".
      const std::string login = "ada" + std::to_string(on_hub->auth()->user_id);
      HARBEK_SEND(*on_hub, core::AccountPut{login, core::Bytes(16, 1), core::Bytes(64, 2)});
      EXPECT_TRUE(co_await next_of<core::AccountInfo>(*on_hub));
      // The names are written to the hub's store directly, not with a ProfileSet, so the hub can
      // hold the overlong one the second call needs. They must be there before the bind, which
      // sets off the pull. The job owns string copies because it runs on the database's side.
      auto names = [user = on_hub->auth()->user_id, hub_name = std::string(hub_name),
                    hub_voice = std::string(hub_voice)](Store& store) -> Result<void> {
        HARBEK_TRY(store.users().set_display_name(user, hub_name));
        return store.users().set_voice_name(user, hub_voice, 1);
      };
      EXPECT_TRUE(co_await hub->state->db().run(std::move(names)));
      HARBEK_SEND(*on_hub, core::GlobalTokenGet{});
      auto minted = co_await next_of<core::GlobalToken>(*on_hub);
      if (!minted) {
        co_return std::nullopt;
      }
      auto at_home = co_await account_client(*home, &on_hub->seed, false, "Ada", false);
      // The watcher is a separate user and must have joined the home server before the bind, or it
      // could miss the announcement it is there to catch.
      auto watcher = co_await account_client(*home, nullptr, false, "Watcher");
      if (!at_home || !watcher) {
        co_return std::nullopt;
      }
      // The home server has to meet the same identity as the hub. The seed was passed in above,
      // and this second secret is copied before the join, which is why the client was created
      // unjoined.
      at_home->x25519_secret = on_hub->x25519_secret;
      auto member = co_await at_home->join("Ada", std::nullopt);
      EXPECT_TRUE(member) << member.error().report();
      if (!member) {
        co_return std::nullopt;
      }
      HARBEK_SEND(*at_home, core::GlobalBind{minted->token});
      auto pulled = co_await watcher->wait_for(limit, [&](const core::Frame& f) {
        const auto* event = f.get<core::UserEvent>();
        return event && event->op == 7 && event->user && event->user->id == member->user_id;
      });
      if (!pulled || !*pulled) {
        co_return std::nullopt;
      }
      // The record is copied out, since the frame that holds it goes away with this coroutine.
      co_return *(*pulled)->get<core::UserEvent>()->user;
    };

    const auto kept = co_await bind_and_pull("Ada of the hub", "Ay da", kAccountsGuard);
    EXPECT_TRUE(kept) << "the hub profile was not pulled";
    if (kept) {
      EXPECT_EQ(kept->display_name, "Ada of the hub");
      EXPECT_EQ(kept->voice_name, std::optional<std::string>("Ay da"));
    }

    // Capturing starts after the first call, so the count below covers the second one alone.
    log::Capture capture;
    const std::string long_name(33, 'n');
    // The helper takes plain pointers, in keeping with the note on g++ 12 above, so `long_name`
    // has to be a named variable that outlives the call.
    const auto partly = co_await bind_and_pull(long_name.c_str(), "Ay da", kAccountsGuard);
    EXPECT_TRUE(partly) << "the spoken name within the rules did not apply";
    if (partly) {
      // Each pulled value is judged alone: the long name is refused and the one given at the join
      // stays, while the voice name still applies. That makes one refusal, and so one log line.
      EXPECT_EQ(partly->display_name, "Ada") << "a 33-character hub name was taken";
      EXPECT_EQ(partly->voice_name, std::optional<std::string>("Ay da"));
    }
    EXPECT_EQ(capture.count("ignored a hub profile value this server's rules refuse"), 1u);

    // The home server is stopped first, since it is the one that pulls from the hub and would
    // otherwise be left running without it.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*home)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return true;
  }());
}

#undef HARBEK_SEND

}  // namespace
}  // namespace harbek::server
