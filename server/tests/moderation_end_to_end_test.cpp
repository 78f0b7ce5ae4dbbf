// Moderation, invites and news through a real server over TLS, driven by the protocol test client.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto.h"
#include "end_to_end_support.h"
#include "protocol_client_support.h"
#include "running_server_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "state/permissions.h"
#include "store/channels.h"
#include "store/store.h"
#include "temp_dir.h"
#include "turn_credentials_support.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::first_text_channel;
using testing_support::first_voice_channel;
using testing_support::frame_is;
using testing_support::independent_hmac_sha1_base64;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::on_a_running_server;
using testing_support::run_awaitable;
using testing_support::until_closed;
using testing_support::TempDir;
using testing_support::Transport;

// The same tag gives the same seed each time, which is how a test comes back as an earlier member:
// a client carrying seed_of(2) is whoever joined with seed 2.
core::crypto::Seed seed_of(std::uint8_t tag) {
  core::crypto::Seed seed{};
  seed.fill(tag);
  return seed;
}

// The next frame of type T that `pick` accepts, skipping whatever else arrives first.
template <class T>
asio::awaitable<std::optional<T>> next_of(TestClient& client, std::function<bool(const T&)> pick = {}) {
  // The predicate passes over frames of other types and those `pick` turns down, for up to 10
  // seconds. An empty `pick` accepts the first T. The capture by reference holds because `pick`
  // lives in this coroutine's frame until the wait is over.
  auto found = co_await client.wait_for(10s, [&pick](const core::Frame& f) {
    const T* v = f.template get<T>();
    return v != nullptr && (!pick || pick(*v));
  });
  // A failed wait and a wait that ended without a matching frame both become nullopt, so a caller
  // has one thing to check before it looks inside.
  if (!found || !*found) {
    co_return std::nullopt;
  }
  co_return *(*found)->template get<T>();
}

using Errors = std::vector<core::Error>;

// Built outside the coroutine: g++ 12 cannot keep an initializer list across a co_await.
Errors one_error(std::uint64_t code, std::string detail) { return Errors{core::Error{code, std::move(detail)}}; }

// Wall-clock time, not a steady clock: the results are compared with or sent as absolute times,
// such as a message's sent_at, an event's start and a TURN expiry.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The tag fills both the id and the body, so messages made with different tags can be told apart
// by msg_id, and two made with the same tag would share an id. The body and the signature are
// filler bytes, not the product of any key.
core::MsgSend message_in(std::uint64_t channel, std::uint8_t tag) {
  core::MsgSend said;
  said.channel = channel;
  said.msg_id.fill(tag);
  said.ct = core::Bytes(64, tag);
  said.sig.fill(0x33);
  said.sent_at = unix_ms();
  return said;
}

// Sends a PING and takes what arrived before its PONG.
asio::awaitable<std::vector<core::Frame>> settled(TestClient& client) {
  // The PING works as a fence: once its PONG is back, what the server had already sent this client
  // has arrived too. That lets a test show that a frame did not come without sleeping for a
  // guessed time. The drain also empties the client, so the next call starts with a clean slate.
  const core::Frame ping = core::Ping{11};
  EXPECT_TRUE(co_await client.send(ping));
  auto pong = co_await client.wait_for(10s, frame_is<core::Pong>());
  EXPECT_TRUE(pong && *pong) << "no PONG";
  co_return client.drain();
}

// Keeps arrival order and throws away the frames of other types, which are gone for good once
// drained. A test that needs two types from the same batch has to call settled() once and sort
// them itself, as the news test does.
template <class T>
asio::awaitable<std::vector<T>> settled_of(TestClient& client) {
  std::vector<T> out;
  for (const core::Frame& f : co_await settled(client)) {
    if (const T* v = f.get<T>()) {
      out.push_back(*v);
    }
  }
  co_return out;
}

// Lets the permission view and the relay's channel view see channels made behind the server's back; the relay
// would see them at its next look, which a loaded machine may put off past the frames a test sends next.
asio::awaitable<void> see_stored_channels(RunningServer& server) {
  EXPECT_TRUE(co_await server.state->permissions().reload());
  EXPECT_TRUE(co_await server.state->media().reload_channels(true));
}

// Makes channels through the store, as older data or another tool would, and lets the server's views see them.
asio::awaitable<std::uint64_t> stored_voice_channel(RunningServer& server, std::uint64_t voice_limit) {
  // The insert runs as a callback on the server's own database, so the limit is captured by value
  // and the callback owns what it needs.
  auto create = [voice_limit](Store& store) {
    return store.channels().create_channel_with_limit(1, "small", 0, 1, 1, voice_limit, 1000, 1);
  };
  auto made = co_await server.state->db().run(std::move(create));
  EXPECT_TRUE(made);
  co_await see_stored_channels(server);
  // Gives 0 when the insert failed, with that failure already recorded above, so a caller goes on
  // with an id that is no use rather than reading an empty result.
  co_return made.value_or(0);
}

// Users joined in turn with the keys of seeds 1, 2, ..., each with its number of connections: the first owns
// the server. None, with the failure recorded, when one could not join them all.
asio::awaitable<std::optional<std::vector<JoinedPerson>>> people_joined(RunningServer& server,
                                                                        std::vector<std::size_t> connections) {
  // The joins run one after another because the order decides who owns the server. Person i,
  // counted from 0, gets seed i + 1, so people[1] can be met again through seed_of(2). The tag is
  // one byte, so the seeds are distinct for up to 255 people.
  std::vector<JoinedPerson> people;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    people.push_back(co_await join_as(server, seed_of(static_cast<std::uint8_t>(i + 1)), connections[i]));
    // A join that failed shows as fewer clients than asked for. Stopping here means that callers
    // may index clients[0] up to the number they requested without checking again.
    if (people.back().clients.size() != connections[i]) {
      ADD_FAILURE() << "person " << i + 1 << " did not join";
      co_return std::nullopt;
    }
  }
  co_return people;
}

// The owner, Ada with `ada_connections` connections, Bob, and `more` others of one connection each.
struct Cast {
  JoinedPerson owner, ada, bob;
  std::vector<JoinedPerson> more;
};

// Builds the connection counts in seed order. With ada_connections 2 and more 1 the shape is {1,
// 2, 1, 1}: the owner has seed 1, Ada seed 2 with two connections, Bob seed 3 and the extra member
// seed 4.
asio::awaitable<std::optional<Cast>> cast_joined(RunningServer& server, std::size_t ada_connections,
                                                 std::size_t more = 0) {
  std::vector<std::size_t> shape(3 + more, 1);
  shape[1] = ada_connections;
  auto people = co_await people_joined(server, std::move(shape));
  if (!people) {
    co_return std::nullopt;
  }
  // people_joined gave back exactly 3 + more people, so begin() + 3 is valid even when `more` is 0
  // and the range is empty. The first three elements are left untouched here and moved out on the
  // next line.
  std::vector<JoinedPerson> rest(std::make_move_iterator(people->begin() + 3), std::make_move_iterator(people->end()));
  co_return Cast{std::move((*people)[0]), std::move((*people)[1]), std::move((*people)[2]), std::move(rest)};
}

// Alice joins with two connections so that the kick has to reach both, while Bob looks on as the
// remaining member. Bob is then banned in turn, and the two removals are compared: the banned
// member is refused when coming back, the kicked one is let in. The audit list must show both at
// the end.
TEST(ModerationEndToEnd, a_kick_and_a_ban_close_every_session_of_the_member_and_move_its_channels_on) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so the test
    // uses EXPECT and then leaves by co_return where going on would touch a server that did not
    // start.
    if (!started) {
      co_return false;
    }
    // The first to join owns the server.
    JoinedPerson owner = co_await join_as(*started, seed_of(1), 1);
    JoinedPerson alice = co_await join_as(*started, seed_of(2), 2);
    JoinedPerson bob = co_await join_as(*started, seed_of(3), 1);
    EXPECT_TRUE(owner.clients.size() == 1 && alice.clients.size() == 2 && bob.clients.size() == 1);
    // The same condition again, because EXPECT does not stop the test and clients[0] of a failed
    // join would be out of range. Skipping the block still leads to the shutdown below.
    if (owner.clients.size() == 1 && alice.clients.size() == 2 && bob.clients.size() == 1) {
      TestClient& mod = owner.clients[0];
      const std::uint64_t general = testing_support::first_text_channel(*mod.auth());
      const core::Frame kick = core::UserKick{alice.id, "spam"};
      EXPECT_TRUE(co_await mod.send(kick));
      // Each connection must first get the ERROR with the moderator's words and then the close,
      // whose reason is the fixed word "kicked". The ERROR is awaited first to pin that order.
      for (TestClient& client : alice.clients) {
        auto told = co_await next_of<core::Error>(client);
        EXPECT_TRUE(told && told->code == 5 && told->detail == "spam") << "no ERROR 5 before the close";
        auto closed = co_await until_closed(client);
        EXPECT_TRUE(closed && closed->code == 1000 && closed->reason == "kicked") << "not closed as kicked";
      }
      // Op 4 announces a kick and op 5, further down, a ban. The filter is there because
      // USER_EVENTs with other ops may be waiting ahead of it.
      auto event =
          co_await next_of<core::UserEvent>(bob.clients[0], [](const core::UserEvent& e) { return e.op == 4; });
      EXPECT_TRUE(event && event->user_id == alice.id && event->reason == "spam") << "no USER_EVENT 4";
      // With Alice gone the text channel needs a key she does not hold, so Bob must be handed one
      // for epoch 2. Key blobs for other channels are passed over.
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

      // The connection itself succeeds even for a banned member: the server learns who is there
      // from the identity, so the refusal is expected from join() and not from connect_tls().
      auto again =
          co_await TestClient::connect_tls(started->bound.control, started->cert_pem().value_or(""), "localhost");
      EXPECT_TRUE(again);
      if (again) {
        // The seed has to be set before join(), since it is what makes this client Bob rather than
        // a newcomer.
        again->seed = seed_of(3);
        auto refused = co_await again->join("person", std::nullopt);
        EXPECT_FALSE(refused) << "a banned member authenticated";
        if (!refused) {
          EXPECT_NE(refused.error().message().find("banned: flood"), std::string::npos) << refused.error().message();
        }
      }
      // The counterpart of the refused ban: Alice, by the same seed, gets a connection again
      // straight after her kick.
      auto kicked_back = co_await join_as(*started, seed_of(2), 1);
      EXPECT_EQ(kicked_back.clients.size(), 1u) << "a kick does not keep the member out";

      const core::Frame list = core::AuditList{};
      EXPECT_TRUE(co_await mod.send(list));
      auto audit = co_await next_of<core::Audit>(mod);
      EXPECT_TRUE(audit);
      if (audit) {
        // Newest first; the joins between them are recorded too.
        std::vector<std::pair<std::string, std::optional<std::string>>> removals;
        // Other actions are left out, so the test depends on the order of the two removals and not
        // on what else the server records. The ban came second and is therefore expected first.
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
    // Stands outside the checks above, so the server is shut down whether or not they ran.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

// The kicked client reads nothing more: its close waits unread while it goes on sending.
TEST(ModerationEndToEnd, what_a_kicked_client_sends_after_the_kick_is_stored_nowhere_and_reaches_nobody) {
  // The proof has three parts: the history shows that the late message was not stored, the owner's
  // frames that it was not delivered, and the kicked client's own frames that it was not answered.
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    auto cast = co_await cast_joined(server, 1);
    if (!cast) {
      co_return;
    }
    auto& [owner, ada, bob, more] = *cast;
    const std::uint64_t text = first_text_channel(*owner.clients[0].auth());
    const core::Frame kick = core::UserKick{ada.id, "spam"};
    EXPECT_TRUE(co_await owner.clients[0].send(kick));
    // Bob's event is the sign that the kick has been carried out. Sending the late message before
    // it would leave open which of the two the server handled first.
    auto gone = co_await next_of<core::UserEvent>(bob.clients[0], [](const core::UserEvent& e) { return e.op == 4; });
    EXPECT_TRUE(gone && gone->user_id == ada.id) << "the kick was not announced";

    const core::MsgSend late = message_in(text, 0x51);
    const core::Frame sent_late = late;
    EXPECT_TRUE(co_await ada.clients[0].send(sent_late));
    // The control goes to the same channel after the late message. Its presence in the history
    // shows that the channel does store messages, so the absence of the late one means something.
    const core::MsgSend control = message_in(text, 0x52);
    const core::Frame sent_control = control;
    EXPECT_TRUE((co_await errors_after(bob.clients[0], sent_control)).empty());
    const core::Frame history = core::HistoryReq{text, 0, 50};
    EXPECT_TRUE(co_await owner.clients[0].send(history));
    auto stored = co_await next_of<core::History>(owner.clients[0]);
    EXPECT_TRUE(stored);
    std::vector<core::Bytes16> ids;
    // A missing answer counts as an empty list. The comparison below then fails, and nothing reads
    // through an empty optional.
    for (const core::MsgFields& m : stored ? stored->messages : std::vector<core::MsgFields>{}) {
      ids.push_back(m.msg_id);
    }
    EXPECT_EQ(ids, std::vector<core::Bytes16>{control.msg_id}) << "only the member still here was stored";
    // Bob's control message may rightly turn up among these, so the check is on the late id and
    // not on there being no message at all.
    for (const core::Msg& m : co_await settled_of<core::Msg>(owner.clients[0])) {
      EXPECT_NE(m.msg.msg_id, late.msg_id) << "the kicked client's message was delivered";
    }
    // Read at last, the kicked client finds its refusal and the close, and nothing answering its message.
    auto closed = co_await until_closed(ada.clients[0]);
    EXPECT_TRUE(closed && closed->code == 1000 && closed->reason == "kicked");
    // The close was awaited first, so these are the frames the client still held at the end. An
    // ERROR is allowed if it is the kick's own "spam"; any other would be an answer to the late
    // message.
    for (const core::Frame& f : ada.clients[0].drain()) {
      const auto* e = f.get<core::Error>();
      EXPECT_TRUE(e == nullptr || e->detail == "spam") << "the late message was answered: " << f.debug();
      EXPECT_FALSE(f.get<core::Msg>()) << "the late message came back";
    }
  });
}

// The host joins with the password, makes an invite and reads its token from the answer. A guest
// then joins with that token in place of the password. Listing the invite afterwards shows that
// the join was counted, and revoking it gives an answer without the token.
TEST(ModerationEndToEnd, an_invite_token_goes_to_its_creator_only_and_lets_a_second_client_join) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    // A server that asks for its join password, which the invite stands in for.
    Config config = loopback_config(dir, Transport::tls);
    // Config is given the derivation as a function: it gets the password and a salt and returns
    // the verifier. The span covers the characters of the password as bytes, without a terminator,
    // and a failed derivation is passed on as an error.
    const auto derive = [](std::string_view password, const Salt& salt) -> Result<Verifier> {
      auto derived = core::crypto::PasswordDerivation::from_password(
          std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt);
      if (!derived) {
        return fail("deriving the join verifier");
      }
      return derived->verifier;
    };
    // Must come before start(), which is given the finished configuration.
    EXPECT_TRUE(config.set_join_password("open sesame", derive));
    auto started = co_await start(config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const std::string cert = started->cert_pem().value_or("");
    auto host_client = co_await TestClient::connect_tls(started->bound.control, cert, "localhost");
    EXPECT_TRUE(host_client);
    // Carries the outcome of the join out of the block, so that the invite steps are skipped when
    // the join failed but the server is still shut down.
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
      // The token is optional in the INVITE frame. It is present in the answer to the creation and
      // must be absent from the answer to the revocation further down.
      auto made = co_await next_of<core::Invite>(host);
      EXPECT_TRUE(made && made->token) << "no token for the creator";
      if (made && made->token) {
        auto guest =
            co_await TestClient::connect_tls(started->bound.control, started->cert_pem().value_or(""), "localhost");
        EXPECT_TRUE(guest);
        if (guest) {
          auto joined = co_await guest->join_with_invite("guest", *made->token);
          EXPECT_TRUE(joined) << joined.error().report();
          // needs_join proves that this server did ask for a password. On an open server the
          // guest's join would succeed whatever became of the token.
          EXPECT_TRUE(guest->welcome() && guest->welcome()->needs_join) << "the server asked for no join password";
        }
        const core::Frame list = core::InviteList{};
        EXPECT_TRUE(co_await host.send(list));
        auto listed = co_await next_of<core::Invites>(host);
        EXPECT_TRUE(listed && listed->invites.size() == 1 && listed->invites[0].uses == 1)
            << "the join did not spend the invite: " << (listed ? core::Frame(*listed).debug() : "no INVITES");
        // Revoking goes by the invite's id, not by its token.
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

// The first half expects the start itself to fail on a bad setting. The second starts a hub and
// reads news from a client that has only shaken hands, then sends enough reads at once to run into
// the rate limit.
TEST(ModerationEndToEnd, the_hub_answers_news_before_authentication_and_a_long_turn_username_stops_the_start) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    Config refused = loopback_config(dir, Transport::tls);
    refused.rtc.turn = "turn:turn.example:3478";
    // One byte more than the 128 the error message names, so this is the shortest name that must
    // be turned away.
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
      // A handshake without a join: the client has given no identity when it asks for the news.
      auto welcome = co_await reader->handshake("reader");
      EXPECT_TRUE(welcome);
      const core::Frame get = core::NewsGet{};
      EXPECT_TRUE(co_await reader->send(get));
      auto news = co_await next_of<core::News>(*reader);
      EXPECT_TRUE(news && news->items.empty()) << "no NEWS before authentication";
      // A burst of 20 reads, then refusals until a token comes back (one a second).
      for (int i = 1; i < 30; ++i) {
        EXPECT_TRUE(co_await reader->send(get));
      }
      std::vector<bool> answered_news;
      std::optional<core::Error> refusal;
      // NEWS and ERROR are taken from one batch to keep their order relative to each other, which
      // a call of settled_of for each type would lose.
      for (const core::Frame& f : co_await settled(*reader)) {
        if (f.get<core::News>()) {
          answered_news.push_back(true);
        } else if (const auto* e = f.get<core::Error>()) {
          answered_news.push_back(false);
          refusal = *e;
        }
      }
      EXPECT_EQ(answered_news.size(), 29u);
      // The first read took one of the burst of 20, so the next 19 must all be news. Nothing is
      // asked of each later answer, since a token may come back meanwhile. The size is tested
      // first because begin() + 19 is only valid with at least 19 answers.
      EXPECT_TRUE(answered_news.size() >= 20 && std::all_of(answered_news.begin(), answered_news.begin() + 19,
                                                            [](bool news) { return news; }))
          << "a read within the burst of 20 was refused";
      // Somewhere among the 30 there must have been a refusal; the last one seen is checked for
      // its code and text.
      EXPECT_TRUE(refusal && refusal->code == 7 && refusal->detail == "news reads are limited to 60 per minute")
          << "30 reads at once were all answered";
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u);
    co_return true;
  }());
}

// Ada has two connections: one joins voice and shares, the other writes messages. The timeout must
// end the share of the first and silence the second, and lifting it must let the second write
// again.
TEST(ModerationEndToEnd, a_timeout_ends_the_share_of_the_member_in_voice_and_refuses_its_messages_until_lifted) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    auto cast = co_await cast_joined(server, 2);
    if (!cast) {
      co_return;
    }
    auto& [owner, ada, bob, more] = *cast;
    TestClient& mod = owner.clients[0];
    TestClient& sharing = ada.clients[0];
    TestClient& typing = ada.clients[1];
    const std::uint64_t voice = first_voice_channel(*mod.auth());
    const std::uint64_t text = first_text_channel(*mod.auth());
    const core::Frame join = core::VoiceState{voice, false, false, false};
    // errors_after gives back the errors that followed the frame, so an empty list means the
    // server took it. The share below relies on this join having gone through.
    EXPECT_TRUE((co_await errors_after(sharing, join)).empty());
    EXPECT_TRUE((co_await errors_after(bob.clients[0], join)).empty());
    const core::Frame share = core::StreamStart{voice};
    EXPECT_TRUE((co_await errors_after(sharing, share)).empty());
    auto live = co_await next_of<core::StreamState>(bob.clients[0], [](const core::StreamState& s) { return s.live; });
    EXPECT_TRUE(live && live->user == ada.id) << "the share did not start";

    // 120 lies between the allowed 60 and 600, so it shows that the server takes listed values and
    // not a range. It comes before the real timeout, so the share is still running when it is
    // refused.
    const core::Frame odd = core::UserTimeout{ada.id, 120};
    EXPECT_EQ(co_await errors_after(mod, odd),
              one_error(8, "timeout must be 0, 60, 600, 3600, 86400 or 604800 seconds"));
    const core::Frame minute = core::UserTimeout{ada.id, 60};
    EXPECT_TRUE((co_await errors_after(mod, minute)).empty());
    auto ended =
        co_await next_of<core::StreamState>(bob.clients[0], [](const core::StreamState& s) { return !s.live; });
    EXPECT_TRUE(ended && *ended == (core::StreamState{voice, ada.id, false})) << "the timeout left the share running";
    // Op 8 announces a timeout. The end time in it must not be 0, which would mean no timeout is
    // running.
    auto told = co_await next_of<core::UserEvent>(bob.clients[0], [](const core::UserEvent& e) { return e.op == 8; });
    EXPECT_TRUE(told && told->user_id == ada.id && told->user && told->user->timeout_until != 0);

    // From the connection that is not in voice too: the timeout is the member's.
    const core::Frame muted = message_in(text, 0x41);
    // The refusal counts down in whole seconds. With a timeout of 60, the message gets 60 or 59
    // depending on whether a second went by between the two frames, so both texts are accepted.
    const Errors refused = co_await errors_after(typing, muted);
    EXPECT_TRUE(refused.size() == 1 && refused[0].code == 5 &&
                (refused[0].detail == "timed out: 60 s left" || refused[0].detail == "timed out: 59 s left"))
        << (refused.empty() ? std::string("no refusal") : refused[0].detail.value_or(""));

    // Zero seconds lifts the timeout. Different tags for the refused message, 0x41, and the
    // allowed one, 0x42, let the last check tell them apart.
    const core::Frame lift = core::UserTimeout{ada.id, 0};
    EXPECT_TRUE((co_await errors_after(mod, lift)).empty());
    const core::MsgSend allowed = message_in(text, 0x42);
    const core::Frame again = allowed;
    EXPECT_TRUE((co_await errors_after(typing, again)).empty()) << "the lift left the member timed out";
    // No filter here on purpose: if the refused message had been passed on, it would reach Bob
    // first and its id would not match.
    auto heard = co_await next_of<core::Msg>(bob.clients[0]);
    EXPECT_TRUE(heard && heard->msg.msg_id == allowed.msg_id)
        << "the message after the lift did not arrive, or the refused one did";
  });
}

// Pumps until the server closes the client; a hang guard of a few seconds, not a measure.
asio::awaitable<std::optional<selftest::ServerClose>> closed_soon(TestClient& client) {
  for (int i = 0; i < 5; ++i) {
    auto open = co_await client.pump(1s);
    if (!open || !*open) {
      break;
    }
  }
  co_return client.server_close();
}

// A moderator's ban or timeout and a new connection's identity claim for the same member, sent together
// round after round, the two frames in either order: whichever way they interleave, the banned member's
// connection is closed and the timed-out member's message is refused.
constexpr int kModerationRaceRounds = 24;
// Round r uses connection r % 4, so in 24 rounds each connection moderates 6 times for bans and 6
// times for timeouts. As 4 is even, connections 0 and 2 get the rounds where the moderator sends
// first, 1 and 3 those where the claim goes first.
constexpr std::size_t kModeratorConnections = 4;

TEST(ModerationEndToEnd, a_ban_or_a_timeout_sent_with_a_new_connections_claim_always_reaches_that_connection) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    // The owner's frames go round its connections, each within its own rate limit.
    std::vector<std::size_t> shape(2, 1);
    shape[0] = kModeratorConnections;
    auto people = co_await people_joined(server, std::move(shape));
    if (!people) {
      co_return;
    }
    JoinedPerson& owner = (*people)[0];
    // From here on only Ada's id matters. Each round brings a new connection for her, made from
    // her seed.
    const JoinedPerson& ada = (*people)[1];
    const std::uint64_t text = first_text_channel(*owner.clients[0].auth());
    const std::string cert = server.cert_pem().value_or("");
    for (const bool ban : {true, false}) {
      int missed = 0;
      for (int round = 0; round < kModerationRaceRounds; ++round) {
        TestClient& mod = owner.clients[static_cast<std::size_t>(round) % kModeratorConnections];
        auto client = co_await TestClient::connect_tls(server.bound.control, cert, "localhost");
        EXPECT_TRUE(client);
        if (!client) {
          co_return;
        }
        // Ada's seed, as she was the second to join. It has to be in place before the identity
        // frame below is made and signed with its keys.
        client->seed = seed_of(2);
        EXPECT_TRUE(co_await client->handshake("person"));
        // The claim is built and signed before either frame goes out, so that the two sends follow
        // each other closely and the server gets them at nearly the same time.
        auto ident = client->ident_set_frame("person", client->signing_public(), client->x25519_public(),
                                             selftest::IdentProof::sign);
        EXPECT_TRUE(ident);
        const core::Frame moderation =
            ban ? core::Frame(core::UserBan{ada.id, "raid", 3600}) : core::Frame(core::UserTimeout{ada.id, 600});
        // Even rounds send the moderation first, odd rounds the claim: 12 of each per kind. The
        // frames travel on different connections, so the sending order favours one interleaving
        // without forcing it.
        if (round % 2 == 0) {
          EXPECT_TRUE(co_await mod.send(moderation));
          EXPECT_TRUE(co_await client->send(*ident));
        } else {
          EXPECT_TRUE(co_await client->send(*ident));
          EXPECT_TRUE(co_await mod.send(moderation));
        }
        if (ban) {
          // The outcome must be the same both ways: a ban that comes first meets the claim, one
          // that comes second finds the connection already claimed. Either way the close has to
          // say "banned".
          auto closed = co_await closed_soon(*client);
          if (!closed || closed->reason != "banned") {
            ++missed;
          }
          // The ban must be gone before the next round, or the next claim would be refused by the
          // old ban and there would be no race. Waiting for the BANS answer makes sure that the
          // lift has been handled.
          const core::Frame lift = core::BanLift{ada.id};
          EXPECT_TRUE(co_await mod.send(lift));
          EXPECT_TRUE(co_await next_of<core::Bans>(mod));
        } else {
          // A timeout does not keep a member from connecting, so AUTH_OK is expected here and the
          // effect is looked for in the message sent after it.
          auto auth = co_await client->wait_for(10s, frame_is<core::AuthOk>());
          EXPECT_TRUE(auth && *auth) << "a timed-out member could not connect";
          const core::Frame said = message_in(text, static_cast<std::uint8_t>(round));
          const Errors refused = co_await errors_after(*client, said);
          // Only the start of the text is compared, since the seconds left out of 600 vary from
          // run to run.
          if (refused.size() != 1 || refused[0].code != 5 || !refused[0].detail ||
              !refused[0].detail->starts_with("timed out: ")) {
            ++missed;
          }
          const core::Frame lift = core::UserTimeout{ada.id, 0};
          for (const core::Error& e : co_await errors_after(mod, lift)) {
            ADD_FAILURE() << "the lift was answered " << e.code << " " << e.detail.value_or("");
          }
        }
      }
      // Misses are counted over all rounds instead of failing at each one, so the report says how
      // often the race was lost.
      EXPECT_EQ(missed, 0) << (ban ? "banned" : "timed-out") << " connections that went on being served, of "
                           << kModerationRaceRounds;
    }
  });
}

// Six members join: the first five, moderator included, fill a channel with five places, and the
// sixth is the one to be moved. Each case sends one USER_MOVE and checks both the moderator's
// answer and what the sixth member is told.
TEST(ModerationEndToEnd, a_move_keeps_the_limit_places_a_member_in_no_voice_and_never_cuts_a_wide_channel_id) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    const std::vector<std::size_t> shape(6, 1);
    auto cast = co_await people_joined(server, shape);
    if (!cast) {
      co_return;
    }
    std::vector<JoinedPerson>& people = *cast;
    TestClient& mod = people[0].clients[0];
    JoinedPerson& target = people[5];
    const std::uint64_t lobby = first_voice_channel(*mod.auth());
    const std::uint64_t small = co_await stored_voice_channel(server, 5);
    // 70000 - 65536 is 4464, which is what the id 70000 would turn into if it were cut to 16 bits.
    // A move that cut the id would therefore aim at channel 4464 instead of being refused.
    auto widen = [](Store& store) { return testing_support::add_wide_voice_channel(store, 70000 - 65536); };
    const std::uint64_t wide = co_await server.state->db().run(std::move(widen));
    EXPECT_EQ(wide, 70000u);
    // Needed a second time: the wide channel was made after stored_voice_channel had refreshed the
    // views.
    co_await see_stored_channels(server);
    const core::Frame fill = core::VoiceState{small, false, false, false};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE((co_await errors_after(people[i].clients[0], fill)).empty()) << "member " << i;
    }

    struct Case {
      const char* what;
      std::uint64_t user;
      std::uint64_t channel;
      Errors want;
      std::uint64_t lands_in;  // where the target's next USER_EVENT 3 puts it; 0 for none
    };
    // Built in a plain function: g++ 12 cannot keep an initializer list in a coroutine.
    const std::vector<Case> cases = [&] {
      return std::vector<Case>{
        {"a member in no voice is placed", target.id, lobby, {}, lobby},
        {"a full channel is refused", target.id, small, {{9, "cannot move them: the voice channel is full, 5 of 5"}}, 0},
        {"a member already there takes no new place", people[1].id, small, {}, small},
        {"a channel past 16 bits is refused, not cut", target.id, wide,
         {{8, "voice reaches channels with ids up to 65535 only"}}, 0},
      };
    }();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const core::Frame move = core::UserMove{c.user, c.channel};
      EXPECT_EQ(co_await errors_after(mod, move), c.want);
      // The events are read from the target's client in all cases, also in the third, where the
      // member moved is someone else and the target is merely told.
      const auto events = co_await settled_of<core::UserEvent>(target.clients[0]);
      std::vector<std::uint64_t> moved_to;
      for (const core::UserEvent& e : events) {
        // Op 3 announces a move. One without a channel is kept as 0, so it fails the comparison
        // instead of going unnoticed.
        if (e.op == 3 && e.user_id == c.user) {
          moved_to.push_back(e.channel.value_or(0));
        }
      }
      // The lists are compared whole: a refused move must announce nothing, and an accepted one
      // must be announced exactly once.
      EXPECT_EQ(moved_to, c.lands_in == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{c.lands_in});
    }
  });
}

// The people are placed so that each way of being outside is covered: Ada's first connection and
// Bob share a voice channel, Ada's second connection and the owner are in none, and Cy sits in
// another channel.
TEST(ModerationEndToEnd, a_clip_plays_only_in_the_players_voice_channel_and_only_its_uploader_or_a_moderator_removes_it) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    auto cast = co_await cast_joined(server, 2, 1);
    if (!cast) {
      co_return;
    }
    auto& [owner, ada, bob, more] = *cast;
    JoinedPerson& cy = more[0];
    const std::uint64_t text = first_text_channel(*owner.clients[0].auth());
    const std::uint64_t voice = first_voice_channel(*owner.clients[0].auth());
    const std::uint64_t other = co_await stored_voice_channel(server, 0);
    const core::Frame here = core::VoiceState{voice, false, false, false};
    const core::Frame there = core::VoiceState{other, false, false, false};
    EXPECT_TRUE((co_await errors_after(ada.clients[0], here)).empty());
    EXPECT_TRUE((co_await errors_after(bob.clients[0], here)).empty());
    EXPECT_TRUE((co_await errors_after(cy.clients[0], there)).empty());

    const core::Bytes audio(3000, 0x6d);
    const std::optional<core::Bytes16> upload = co_await testing_support::upload(ada.clients[0], text, audio);
    if (!upload) {
      co_return;
    }
    core::SoundboardAdd add;
    add.channel = text;
    add.attachment = *upload;
    add.name = "honk";
    add.duration_ms = 900;
    // The hash covers the same 3000 bytes that were uploaded. The request carries no size, so the
    // clip's size checked below has to come from the upload.
    add.sha256 = core::crypto::sha256({audio});
    const core::Frame adding = add;
    EXPECT_TRUE(co_await ada.clients[0].send(adding));
    auto board = co_await next_of<core::SoundboardState>(ada.clients[0]);
    EXPECT_TRUE(board && board->clips.size() == 1);
    if (!board || board->clips.size() != 1) {
      co_return;
    }
    const core::SoundboardClip clip = board->clips[0];
    EXPECT_EQ(clip.size, audio.size());

    const core::Frame play = core::SoundboardPlay{clip.id};
    EXPECT_TRUE(co_await ada.clients[0].send(play));
    // The player is on the list as well: the connection that sent the play gets the announcement
    // like everyone else in the channel.
    for (TestClient* hears : {&ada.clients[0], &bob.clients[0]}) {
      auto playing = co_await next_of<core::SoundboardPlaying>(*hears);
      EXPECT_TRUE(playing && *playing == (core::SoundboardPlaying{ada.id, clip})) << "someone in the channel missed it";
    }
    // Looked at after both listeners have the clip, so the play has been handled by then and an
    // empty batch is not merely an early one.
    for (TestClient* deaf : {&ada.clients[1], &cy.clients[0], &owner.clients[0]}) {
      EXPECT_TRUE((co_await settled_of<core::SoundboardPlaying>(*deaf)).empty())
          << "the clip reached a session outside the player's voice channel";
    }
    // Being in voice belongs to the connection and not to the member, so the same person is
    // refused when playing from the second connection.
    EXPECT_EQ(co_await errors_after(ada.clients[1], play), one_error(8, "join a voice channel before playing a clip"))
        << "the member's other connection is in no voice";

    // Bob's attempt comes first, while the clip is still there, so that the refusal is about who
    // he is. The owner's removal of the same clip then succeeds.
    const core::Frame remove = core::SoundboardRemove{clip.id};
    EXPECT_EQ(co_await errors_after(bob.clients[0], remove),
              one_error(5, "only the person who added this clip or a moderator may remove it"));
    EXPECT_TRUE(co_await owner.clients[0].send(remove));
    auto emptied = co_await next_of<core::SoundboardState>(owner.clients[0]);
    EXPECT_TRUE(emptied && emptied->clips.empty()) << "a moderator could not remove the clip";
  });
}

TEST(ModerationEndToEnd, events_reach_only_those_who_may_view_the_channel_with_their_own_mark_and_the_shared_count) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    auto cast = co_await cast_joined(server, 2);
    if (!cast) {
      co_return;
    }
    auto& [owner, ada, bob, more] = *cast;
    TestClient& host = owner.clients[0];
    const std::uint64_t voice = first_voice_channel(*host.auth());
    // Takes the view permission from Bob alone, on this one channel. It is set before any event
    // exists, so he must miss the events from their creation on.
    const core::Frame hide = core::ChanOverrideSet{voice, static_cast<std::uint64_t>(OverrideKind::member), bob.id, 0,
                                                   core::limits::Permission::VIEW_CHANNELS};
    EXPECT_TRUE((co_await errors_after(host, hide)).empty());
    // The event that starts in two hours is created before the one that starts in one, so that
    // start order and creation order differ and the listing at the end can tell them apart.
    const std::uint64_t later = unix_ms() + 7200000;
    const std::uint64_t sooner = unix_ms() + 3600000;
    // Sent plainly: the creator is a viewer too, and its answers are read below.
    const core::Frame create_later = core::EventCreate{"launch", later, voice};
    EXPECT_TRUE(co_await host.send(create_later));
    const core::Frame create_sooner = core::EventCreate{"rehearsal", sooner, voice};
    EXPECT_TRUE(co_await host.send(create_sooner));
    std::uint64_t launch = 0;
    // The host comes first because it sent the creations: its PONG follows both of them, so the
    // events exist by the time the other clients are settled.
    for (TestClient* viewer : {&host, &ada.clients[0], &ada.clients[1]}) {
      const auto seen = co_await settled_of<core::EventState>(*viewer);
      EXPECT_EQ(seen.size(), 2u) << "a viewer missed an event";
      for (const core::EventState& e : seen) {
        EXPECT_FALSE(e.interested);
        EXPECT_EQ(e.interested_count, 0u);
        if (e.event.title == "launch") {
          launch = e.event.id;
        }
      }
    }
    // Bob is checked last, when the viewers already have both events.
    EXPECT_TRUE((co_await settled_of<core::EventState>(bob.clients[0])).empty())
        << "an event reached a member who may not view its channel";

    // One of Ada's connections marks the interest. The mark is the member's, so her other
    // connection must show it too, while the host sees it as not set; the count of 1 is the same
    // for all three.
    const core::Frame interest = core::EventInterest{launch, true};
    EXPECT_TRUE(co_await ada.clients[0].send(interest));
    struct Seen {
      TestClient* client;
      bool interested;
    };
    // The connection that sent the interest is settled first, so the change has been handled
    // before the others are asked.
    const std::array<Seen, 3> viewers = {Seen{&ada.clients[0], true}, Seen{&ada.clients[1], true}, Seen{&host, false}};
    for (const Seen& s : viewers) {
      const auto states = co_await settled_of<core::EventState>(*s.client);
      EXPECT_TRUE(states.size() == 1 && states[0].event.id == launch && states[0].interested == s.interested &&
                  states[0].interested_count == 1)
          << "a viewer's mark or the count is wrong";
    }
    EXPECT_TRUE((co_await settled_of<core::EventState>(bob.clients[0])).empty());

    const core::Frame list = core::EventList{};
    EXPECT_TRUE(co_await host.send(list));
    const auto listed = co_await settled_of<core::EventState>(host);
    std::vector<std::string> order;
    for (const core::EventState& e : listed) {
      order.push_back(e.event.title);
    }
    // The rehearsal starts an hour earlier and so is listed first, although it was created second.
    EXPECT_EQ(order, (std::vector<std::string>{"rehearsal", "launch"})) << "not in start order";
  });
}

// A TURN user name is made of its expiry in Unix seconds, a colon and the member's id; the
// password is an HMAC of that name under the shared secret. The test takes the name apart and
// recomputes the password.
TEST(ModerationEndToEnd, settings_carry_a_turn_credential_of_a_day_for_the_member_signed_with_the_secret) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    Config config = loopback_config(dir, Transport::tls);
    config.rtc.stun = {"stun:127.0.0.1:3478"};
    config.rtc.turn = "turn:127.0.0.1:3478";
    config.rtc.turn_secret = "a shared turn secret";
    config.rtc.turn_ttl_s = 86400;
    auto started = co_await start(config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    JoinedPerson owner = co_await join_as(*started, seed_of(1), 1);
    JoinedPerson ada = co_await join_as(*started, seed_of(2), 1);
    if (!ada.clients.empty()) {
      // The times before and after the request bracket the moment the credential was made. If both
      // are second 1000, the expiry must be 87400; if the request crossed into 1001, 87401 is
      // right as well.
      const std::uint64_t before_s = unix_ms() / 1000;
      const core::Frame get = core::SettingsGet{};
      EXPECT_TRUE(co_await ada.clients[0].send(get));
      auto settings = co_await next_of<core::SettingsState>(ada.clients[0]);
      const std::uint64_t after_s = unix_ms() / 1000;
      EXPECT_TRUE(settings);
      if (settings) {
        EXPECT_EQ(settings->turn_url, "turn:127.0.0.1:3478");
        EXPECT_EQ(settings->turn_ttl_s, 86400u);
        // For a member with id 7 the suffix is ":7", and a name such as "87400:7" leaves "87400"
        // as the expiry.
        const std::string suffix = ":" + std::to_string(ada.id);
        const std::string& name = settings->turn_username;
        EXPECT_TRUE(name.size() > suffix.size() && name.ends_with(suffix)) << name;
        const std::uint64_t expiry = std::stoull(name.substr(0, name.size() - suffix.size()));
        EXPECT_GE(expiry, before_s + 86400);
        EXPECT_LE(expiry, after_s + 86400);
        // The HMAC is computed over the name exactly as received, so a server that signed anything
        // else, such as the expiry alone, would not match.
        EXPECT_EQ(settings->turn_credential, independent_hmac_sha1_base64("a shared turn secret", name));
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
