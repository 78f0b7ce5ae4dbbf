// Moderation, invites and news through a real server over TLS, driven by the protocol test client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::frame_is;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::run_awaitable;
using testing_support::until_closed;
using testing_support::TempDir;
using testing_support::Transport;

core::crypto::Seed seed_of(std::uint8_t tag) {
  core::crypto::Seed seed{};
  seed.fill(tag);
  return seed;
}

// The next frame of type T that `pick` accepts, skipping whatever else arrives first.
template <class T>
asio::awaitable<std::optional<T>> next_of(TestClient& client, std::function<bool(const T&)> pick = {}) {
  auto found = co_await client.wait_for(10s, [&pick](const core::Frame& f) {
    const T* v = f.template get<T>();
    return v != nullptr && (!pick || pick(*v));
  });
  if (!found || !*found) {
    co_return std::nullopt;
  }
  co_return *(*found)->template get<T>();
}

TEST(ModerationEndToEnd, a_kick_and_a_ban_close_every_session_of_the_member_and_move_its_channels_on) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    // The first to join owns the server.
    JoinedPerson owner = co_await join_as(*started, seed_of(1), 1);
    JoinedPerson alice = co_await join_as(*started, seed_of(2), 2);
    JoinedPerson bob = co_await join_as(*started, seed_of(3), 1);
    EXPECT_TRUE(owner.clients.size() == 1 && alice.clients.size() == 2 && bob.clients.size() == 1);
    if (owner.clients.size() == 1 && alice.clients.size() == 2 && bob.clients.size() == 1) {
      TestClient& mod = owner.clients[0];
      const std::uint64_t general = testing_support::first_text_channel(*mod.auth());
      const core::Frame kick = core::UserKick{alice.id, "spam"};
      EXPECT_TRUE(co_await mod.send(kick));
      for (TestClient& client : alice.clients) {
        auto told = co_await next_of<core::Error>(client);
        EXPECT_TRUE(told && told->code == 5 && told->detail == "spam") << "no ERROR 5 before the close";
        auto closed = co_await until_closed(client);
        EXPECT_TRUE(closed && closed->code == 1000 && closed->reason == "kicked") << "not closed as kicked";
      }
      auto event =
          co_await next_of<core::UserEvent>(bob.clients[0], [](const core::UserEvent& e) { return e.op == 4; });
      EXPECT_TRUE(event && event->user_id == alice.id && event->reason == "spam") << "no USER_EVENT 4";
      auto key = co_await next_of<core::KeyBlobMsg>(
          bob.clients[0], [general](const core::KeyBlobMsg& k) { return k.key.channel == general; });
      EXPECT_TRUE(key && key->key.epoch == 2) << "the channel did not move to a new epoch";

      const core::Frame ban = core::UserBan{bob.id, "flood", 3600};
      EXPECT_TRUE(co_await mod.send(ban));
      auto told = co_await next_of<core::Error>(bob.clients[0]);
      EXPECT_TRUE(told && told->code == 5 && told->detail == "flood");
      auto closed = co_await until_closed(bob.clients[0]);
      EXPECT_TRUE(closed && closed->code == 1000 && closed->reason == "banned") << "not closed as banned";
      auto banned = co_await next_of<core::UserEvent>(mod, [](const core::UserEvent& e) { return e.op == 5; });
      EXPECT_TRUE(banned && banned->user_id == bob.id);

      auto again =
          co_await TestClient::connect_tls(started->bound.control, started->cert_pem().value_or(""), "localhost");
      EXPECT_TRUE(again);
      if (again) {
        again->seed = seed_of(3);
        auto refused = co_await again->join("person", std::nullopt);
        EXPECT_FALSE(refused) << "a banned member authenticated";
        if (!refused) {
          EXPECT_NE(refused.error().message().find("banned: flood"), std::string::npos) << refused.error().message();
        }
      }
      auto kicked_back = co_await join_as(*started, seed_of(2), 1);
      EXPECT_EQ(kicked_back.clients.size(), 1u) << "a kick does not keep the member out";

      const core::Frame list = core::AuditList{};
      EXPECT_TRUE(co_await mod.send(list));
      auto audit = co_await next_of<core::Audit>(mod);
      EXPECT_TRUE(audit);
      if (audit) {
        // Newest first; the joins between them are recorded too.
        std::vector<std::pair<std::string, std::optional<std::string>>> removals;
        for (const core::AuditRow& row : audit->entries) {
          if (row.action == "user_kick" || row.action == "user_ban") {
            removals.emplace_back(row.action, row.detail);
          }
        }
        const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
            {"user_ban", "user " + std::to_string(bob.id) + " (flood)"},
            {"user_kick", "user " + std::to_string(alice.id) + " (spam)"}};
        EXPECT_EQ(removals, want);
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

TEST(ModerationEndToEnd, an_invite_token_goes_to_its_creator_only_and_lets_a_second_client_join) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    // A server that asks for its join password, which the invite stands in for.
    Config config = loopback_config(dir, Transport::tls);
    const auto derive = [](std::string_view password, const Salt& salt) -> Result<Verifier> {
      auto derived = core::crypto::PasswordDerivation::from_password(
          std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt);
      if (!derived) {
        return fail("deriving the join verifier");
      }
      return derived->verifier;
    };
    EXPECT_TRUE(config.set_join_password("open sesame", derive));
    auto started = co_await start(config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const std::string cert = started->cert_pem().value_or("");
    auto host_client = co_await TestClient::connect_tls(started->bound.control, cert, "localhost");
    EXPECT_TRUE(host_client);
    bool owned = false;
    if (host_client) {
      auto joined = co_await host_client->join("owner", "open sesame");
      EXPECT_TRUE(joined) << joined.error().report();
      owned = joined.has_value();
    }
    if (owned) {
      TestClient& host = *host_client;
      const core::Frame create = core::InviteCreate{"friends", 2, std::nullopt};
      EXPECT_TRUE(co_await host.send(create));
      auto made = co_await next_of<core::Invite>(host);
      EXPECT_TRUE(made && made->token) << "no token for the creator";
      if (made && made->token) {
        auto guest =
            co_await TestClient::connect_tls(started->bound.control, started->cert_pem().value_or(""), "localhost");
        EXPECT_TRUE(guest);
        if (guest) {
          auto joined = co_await guest->join_with_invite("guest", *made->token);
          EXPECT_TRUE(joined) << joined.error().report();
          EXPECT_TRUE(guest->welcome() && guest->welcome()->needs_join) << "the server asked for no join password";
        }
        const core::Frame list = core::InviteList{};
        EXPECT_TRUE(co_await host.send(list));
        auto listed = co_await next_of<core::Invites>(host);
        EXPECT_TRUE(listed && listed->invites.size() == 1 && listed->invites[0].uses == 1)
            << "the join did not spend the invite: " << (listed ? core::Frame(*listed).debug() : "no INVITES");
        const core::Frame revoke = core::InviteRevoke{made->invite.id};
        EXPECT_TRUE(co_await host.send(revoke));
        auto revoked = co_await next_of<core::Invite>(host);
        EXPECT_TRUE(revoked && revoked->invite.revoked && !revoked->token);
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u);
    co_return true;
  }());
}

TEST(ModerationEndToEnd, the_hub_answers_news_before_authentication_and_a_long_turn_username_stops_the_start) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    Config refused = loopback_config(dir, Transport::tls);
    refused.rtc.turn = "turn:turn.example:3478";
    refused.rtc.turn_username = std::string(129, 'u');
    auto not_started = co_await start(refused);
    EXPECT_FALSE(not_started) << "a server started with a TURN user name SETTINGS_STATE cannot carry";
    if (!not_started) {
      EXPECT_NE(not_started.error().report().find("[rtc] turn_username must be at most 128 bytes, got 129"),
                std::string::npos)
          << not_started.error().report();
    } else {
      (void)co_await RunningServer::shutdown(std::move(*not_started));
    }

    Config hub = loopback_config(dir, Transport::tls);
    hub.hub.enabled = true;
    auto started = co_await start(hub);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    auto reader =
        co_await TestClient::connect_tls(started->bound.control, started->cert_pem().value_or(""), "localhost");
    EXPECT_TRUE(reader);
    if (reader) {
      auto welcome = co_await reader->handshake("reader");
      EXPECT_TRUE(welcome);
      const core::Frame get = core::NewsGet{};
      EXPECT_TRUE(co_await reader->send(get));
      auto news = co_await next_of<core::News>(*reader);
      EXPECT_TRUE(news && news->items.empty()) << "no NEWS before authentication";
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
