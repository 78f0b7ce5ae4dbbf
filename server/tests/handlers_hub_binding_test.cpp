/*
 * Runs the hub membership handlers against an in-process server and checks both the frames they
 * send and what they leave in the store. The tests share one path: StateHarness builds a server
 * from a Config, an identity is registered and connected as a session, a handler coroutine is run
 * to its end, and the session's queued frames are drained. Minting is tested with the server as
 * the hub. Binding is tested with a Hub fixture that holds its own keys and signs tokens for a
 * server configured to trust it. The profile pull talks to a fake TLS server that gives canned
 * answers.
 */
#include "handlers/hub_binding.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "crypto.h"
#include "global.h"
#include "identity_test_support.h"
#include "log.h"
#include "selftest_fake_peer.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/backups.h"
#include "store/erasure.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
namespace global = core::global;
using testing_support::drain;
using testing_support::Drained;
using testing_support::error_of;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TestIdentity;
using testing_support::connect_holder;
using testing_support::register_identity;

// A refusal reaches the client as an Error frame while the handler itself still succeeds, so the
// expectation on done holds in the refusal tests as well. Draining empties the session, so the
// returned value is the one place to look for these frames.
Drained token_get(StateHarness& h, const std::shared_ptr<Session>& session) {
  auto done = run_awaitable(handlers::handle_global_token_get(h.state(), session, core::GlobalTokenGet{}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// The token is taken by value and moved into the request, so a caller that passes an lvalue keeps
// its own copy to compare with the stored one afterwards.
Drained bind_token(StateHarness& h, const std::shared_ptr<Session>& session, core::Bytes token) {
  auto done =
      run_awaitable(handlers::handle_global_bind(h.state(), session, core::GlobalBind{.token = std::move(token)}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

Config hub_config() {
  Config config = Config::defaults();
  config.hub.enabled = true;
  return config;
}

// ---- minting on the hub

TEST(GlobalTokenGet, mints_a_seven_day_token_the_hub_key_verifies) {
  StateHarness h(hub_config());
  Store& store = h.store();
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(store, id, "Ada Lovelace");
  // The login name "ada" comes from this account row, while the display name comes from
  // registration; the token must carry both.
  ASSERT_TRUE(
      store.accounts().put_account(user, "ada", std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>(48, 2), 1));
  // Issued with staff first, but expected back as og 10, then staff 20. The made_up badge has a
  // number between the two and must be dropped, since it is not built in.
  ASSERT_TRUE(store.profiles().issue_badge(user, "staff", 20));
  ASSERT_TRUE(store.profiles().issue_badge(user, "og", 10));
  ASSERT_TRUE(store.profiles().issue_badge(user, "made_up", 15));
  // The set {"og"} is the member's hidden badges. Hiding does not strip a badge from the token: og
  // is expected in both badges and hidden_badges.
  ASSERT_TRUE(store.profiles().upsert_profile(user, "online", "", "", {"og"}, "", "", std::nullopt, 1));
  auto session = connect_holder(h, user, id.ed25519, true);

  // The two clock readings bracket the call, so issued_at can be checked as a range without a
  // fixed clock.
  const std::uint64_t before = now_ms();
  const auto answer = frames_of<core::GlobalToken>(token_get(h, session));
  const std::uint64_t after = now_ms();
  ASSERT_EQ(answer.size(), 1u);
  const std::string hub_id = crypto::to_hex(h.state().identity().fingerprint);
  // Verification uses this server's own public id and fingerprint, the same two values that a
  // trusting server holds as hub_pub and hub_id.
  auto token = global::GlobalToken::verify(answer[0].token, after, h.state().identity().server_id, hub_id);
  ASSERT_TRUE(token) << token.error().name();
  EXPECT_EQ(token->user_id, user);
  EXPECT_EQ(token->username, "ada");
  EXPECT_EQ(token->display_name, "Ada Lovelace");
  EXPECT_EQ(token->ed25519, id.ed25519);
  EXPECT_EQ(token->x25519, id.x25519);
  EXPECT_GE(token->issued_at, before);
  EXPECT_LE(token->issued_at, after);
  // Seven days in milliseconds: 7 * 86400000 = 604800000. The frame repeats the expiry outside the
  // signed token, and the two must agree.
  EXPECT_EQ(token->expires_at, token->issued_at + 604800000);
  EXPECT_EQ(answer[0].expires_at, token->expires_at);
  EXPECT_EQ(token->badges, (std::vector<global::GlobalBadge>{{"og", 10}, {"staff", 20}})) << "built-in badges only";
  EXPECT_EQ(token->hidden_badges, std::vector<std::string>{"og"});
}

TEST(GlobalTokenGet, refuses_off_the_hub_without_a_proof_and_without_a_login_name) {
  struct Case {
    std::string label;
    bool hub;
    bool proven;
    bool account;
    std::string error;
  };
  // Each row breaks one condition and keeps the other two, so an error can be traced to a single
  // check. A new row should do the same, or the order of the handler's checks decides which text
  // comes back.
  const Case cases[] = {
      {"not the hub", false, true, true, "5: only the hub can mint a membership token"},
      {"key not proven", true, false, true,
       "4: prove this identity key in IDENT_SET before asking for a membership token"},
      {"no login name", true, true, false, "5: this user has no username on the hub"},
  };
  for (const Case& c : cases) {
    StateHarness h(c.hub ? hub_config() : Config::defaults());
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    // Without this row the user still has the display name "Ada" but no login name, which is what
    // the third case needs.
    if (c.account) {
      ASSERT_TRUE(h.store().accounts().put_account(user, "ada", std::vector<std::uint8_t>(16, 1),
                                                   std::vector<std::uint8_t>(48, 2), 1));
    }
    auto session = connect_holder(h, user, id.ed25519, c.proven);
    EXPECT_EQ(error_of(token_get(h, session)), c.error) << c.label;
  }
}

// ---- binding elsewhere

// A hub this server trusts, and tokens as it would mint them.
struct Hub {
  // Generated afresh for each Hub, so two instances have different keys and ids and can stand for
  // a trusted hub and a stranger.
  ServerIdentity identity = ServerIdentity::generate();

  std::string id() const { return crypto::to_hex(identity.fingerprint); }

  // Sets both halves of the trust, the public key and the id derived from the fingerprint. With
  // the default empty url a bind makes no profile pull, so the bind tests need no network.
  Config trusting(std::string url = "") const {
    Config config = Config::defaults();
    config.global.hub_pub = crypto::to_hex(identity.server_id);
    config.global.hub_id = id();
    config.global.hub_url = std::move(url);
    return config;
  }

  // Returned unsigned so that a test can change a field before calling sign; a change made after
  // signing would not be covered by the signature. The user_id 77 is the member's number on the
  // hub, separate from the id the local store hands out.
  global::GlobalToken token_for(const TestIdentity& holder) const {
    global::GlobalToken token;
    token.user_id = 77;
    token.username = "ada";
    token.display_name = "Ada";
    token.ed25519 = holder.ed25519;
    token.x25519 = holder.x25519;
    token.issued_at = now_ms() - 1000;
    token.expires_at = token.issued_at + 604800000;
    token.hub_id = id();
    token.badges = {{"og", 5}};
    token.hidden_badges = {};
    return token;
  }

  // ASSERT macros need a function returning void, so a signing failure is recorded with EXPECT and
  // empty bytes are returned to let the test go on.
  core::Bytes sign(const global::GlobalToken& token) const {
    auto bytes = token.sign(identity.seed);
    EXPECT_TRUE(bytes) << bytes.error().name();
    return bytes.value_or(core::Bytes{});
  }
};

TEST(GlobalBind, binds_a_good_token_and_shows_everyone_the_hub_badges) {
  const Hub hub;
  StateHarness h(hub.trusting());
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(h.store(), id, "Ada");
  auto session = connect_holder(h, user, id.ed25519, true);
  const TestIdentity other = TestIdentity::make();
  // The observer has not proven its key, yet it must still be shown the binder's new badges.
  auto observer = connect_holder(h, register_identity(h.store(), other, "Other"), other.ed25519, false);
  const global::GlobalToken minted = hub.token_for(id);
  const core::Bytes token = hub.sign(minted);

  // Must exist before the bind, because the counts below are taken from the lines it collects.
  log::Capture capture;
  const Drained out = bind_token(h, session, token);
  EXPECT_TRUE(frames_of<core::Error>(out).empty()) << error_of(out);
  for (const char* pulled : {"no client for the hub profile pull", "the hub did not answer a profile pull"}) {
    EXPECT_EQ(capture.count(pulled), 0u) << "a pull was made without a hub URL";
  }
  auto bound = h.store().backups().global_account_for(user);
  // Two layers are checked: the outer one says the store read succeeded, the inner one that a
  // binding exists.
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->account_id, 77u);
  EXPECT_EQ((*bound)->hub_id, hub.id());
  EXPECT_EQ((*bound)->token, token);
  EXPECT_EQ((*bound)->expires_at, minted.expires_at);
  auto audit = h.store().moderation().audit_tail(1);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].action, "global_bound");
  // The audit line shortens the hub id to its first eight hex digits.
  EXPECT_EQ((*audit)[0].detail, std::optional<std::string>("account 77 on hub " + hub.id().substr(0, 8)));

  // Expects exactly one Profile frame with one entry. The badge's user_id must be the local id,
  // not the hub's 77. An ASSERT in here leaves the lambda only, so the second call still runs if
  // the first fails.
  auto shows_badges = [&](const Drained& sent, const std::string& label) {
    const auto profiles = frames_of<core::Profile>(sent);
    ASSERT_EQ(profiles.size(), 1u) << label;
    ASSERT_EQ(profiles[0].profiles.size(), 1u) << label;
    const core::ProfileEntry& entry = profiles[0].profiles[0];
    EXPECT_EQ(entry.id, user) << label;
    EXPECT_TRUE(entry.global) << label;
    ASSERT_EQ(entry.badges.size(), 1u) << label;
    EXPECT_EQ(entry.badges[0].id, "og") << label;
    EXPECT_EQ(entry.badges[0].user_id, user) << label;
  };
  shows_badges(out, "the binder");
  shows_badges(drain(*observer), "another member");
}

// The member is erased while its GLOBAL_BIND waits on the store, and a newcomer takes the id at once:
// wherever the erasure lands, no hub binding is left under the id for the newcomer.
TEST(GlobalBind, a_bind_racing_the_erasure_of_its_member_leaves_no_binding_for_the_newcomer) {
  const Hub hub;
  // The read, the bind, and the profile shown after it.
  for (std::size_t calls = 1; calls <= 3; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    StateHarness h(hub.trusting());
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    auto session = connect_holder(h, user, id.ed25519, true);
    const TestIdentity newcomer = TestIdentity::make();
    std::optional<std::uint32_t> newcomer_id;
    auto erase_and_register = [&] {
      // Erasure and registration share one store job, so the id is freed and taken again in the
      // same step. The newcomer has different keys from the erased member.
      run_awaitable(h.state().db().run([&](Store& store) {
        EXPECT_TRUE(store.erasure().delete_user_data(user));
        auto registered = store.users().register_user(newcomer.ed25519, newcomer.x25519, "newcomer", 2000, 1);
        EXPECT_TRUE(registered);
        newcomer_id = registered ? std::optional<std::uint32_t>(registered->id) : std::nullopt;
        return true;
      }));
    };
    // The token is valid and the key proven, so nothing but the erasure stands in the way of the
    // binding.
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        h.state(), handlers::handle_global_bind(h.state(), session, core::GlobalBind{.token = hub.sign(hub.token_for(id))}),
        erase_and_register, calls));
    // Guards the check below: if the rival never ran, newcomer_id is empty, and if the id was not
    // reused, finding no binding under it would prove nothing about the newcomer.
    ASSERT_EQ(newcomer_id, user) << "the newcomer did not take the erased id";
    EXPECT_FALSE(h.store().backups().global_account_for(user).value()) << "the newcomer inherits a hub binding";
  }
}

TEST(GlobalBind, refuses_a_token_the_hub_did_not_make_for_this_member) {
  const Hub hub;
  const Hub stranger_hub;
  const TestIdentity id = TestIdentity::make();
  const TestIdentity someone_else = TestIdentity::make();
  struct Case {
    std::string label;
    core::Bytes token;
    std::string error;
  };
  auto expired = hub.token_for(id);
  // The product is computed as int: 2 * 604800000 = 1209600000 fits in 32 bits, but a factor of 4
  // would overflow.
  expired.issued_at = now_ms() - 2 * 604800000;
  expired.expires_at = now_ms() - 1;
  auto other_hub_id = hub.token_for(id);
  // Signed by the trusted hub but naming another one. The row after it does the reverse, with the
  // right id under a stranger's signature, so key and id are each tested alone.
  other_hub_id.hub_id = stranger_hub.id();
  const Case cases[] = {
      {"another hub's id", hub.sign(other_hub_id), "4: the hub membership token was refused"},
      {"another hub's signature", stranger_hub.sign(hub.token_for(id)), "4: the hub membership token was refused"},
      {"expired", hub.sign(expired), "4: the hub membership token was refused"},
      {"garbage", core::Bytes(100, 0x11), "4: the hub membership token was refused"},
      {"another member's key, same names", hub.sign(hub.token_for(someone_else)),
       "4: this membership token belongs to another account"},
  };
  for (const Case& c : cases) {
    StateHarness h(hub.trusting());
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    // Both members share the display name "Ada", and both tokens carry the same names and user_id,
    // so the last case can be refused on the keys alone.
    register_identity(h.store(), someone_else, "Ada");
    auto session = connect_holder(h, user, id.ed25519, true);
    EXPECT_EQ(error_of(bind_token(h, session, c.token)), c.error) << c.label;
    // An error frame alone would not show that the store was left untouched, so the absence of a
    // binding is checked separately.
    auto bound = h.store().backups().global_account_for(user);
    ASSERT_TRUE(bound) << c.label;
    EXPECT_FALSE(*bound) << c.label << ": bound";
  }
}

TEST(GlobalBind, answers_nothing_without_trust_or_on_the_hub_and_asks_for_a_proven_key) {
  const Hub hub;
  struct Case {
    std::string label;
    Config config;
    bool proven;
    std::string error;  // empty: no answer at all
  };
  // Trust stays configured here, so the silence in this case comes from the server being a hub and
  // not from missing trust.
  Config trusting_hub = hub.trusting();
  trusting_hub.hub.enabled = true;
  const Case cases[] = {
      {"no trust configured", Config::defaults(), true, ""},
      {"this server is a hub", trusting_hub, true, ""},
      {"key not proven", hub.trusting(), false,
       "4: prove this identity key in IDENT_SET before binding a hub membership"},
  };
  for (const Case& c : cases) {
    StateHarness h(c.config);
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    auto session = connect_holder(h, user, id.ed25519, c.proven);
    // The token is good in all three cases, so the outcome depends on the configuration and the
    // key proof.
    const Drained out = bind_token(h, session, hub.sign(hub.token_for(id)));
    if (c.error.empty()) {
      EXPECT_TRUE(out.frames.empty()) << c.label;
    } else {
      EXPECT_EQ(error_of(out), c.error) << c.label;
    }
    auto bound = h.store().backups().global_account_for(user);
    ASSERT_TRUE(bound) << c.label;
    EXPECT_FALSE(*bound) << c.label << ": bound";
  }
}

// ---- the profile pull

void run(boost::asio::awaitable<void> task) {
  // Wraps a task without a result so that run_awaitable has a value to return. The task is passed
  // as a parameter because parameters live in the coroutine frame, while a capture would live only
  // as long as the lambda object.
  run_awaitable([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// Content-Length counts the bytes of the body, so "<html>" gives 6 and an empty body gives 0.
std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(HubProfilePull, applies_a_good_answer_and_only_logs_a_bad_one) {
  using testing_support::FakeTlsServer;
  using testing_support::PeerConnection;
  struct Case {
    std::string label;
    std::function<void(PeerConnection&)> answer;
    std::string logged;  // empty: applied
  };
  const Case cases[] = {
      {"a good answer",
       [](PeerConnection& c) { c.write(reply("200 OK", R"({"display_name":"Ada Hub","voice_name":""})")); }, ""},
      {"a bad status", [](PeerConnection& c) { c.write(reply("404 Not Found", "")); },
       "the hub refused a profile pull"},
      {"a body that is not JSON", [](PeerConnection& c) { c.write(reply("200 OK", "<html>")); },
       "the hub profile pull was not JSON"},
      // The client gives up at its limit and goes away, which ends the wait.
      {"a stall", [](PeerConnection& c) { c.idle(); }, "the hub did not answer a profile pull"},
  };
  for (const Case& c : cases) {
    std::string head;
    // Started before the Config is built, because the URL needs the port it listens on. The
    // callback reads the request head first, then lets the case decide the answer.
    FakeTlsServer hub(testing_support::server_pair().server_config, [&](PeerConnection& connection) {
      head = connection.read_head();
      c.answer(connection);
    });
    // The URL ends in a slash, and the request is still expected to ask for /api/profile/ with a
    // single leading slash.
    Config config = Hub{}.trusting("https://127.0.0.1:" + std::to_string(hub.address().port()) + "/");
    StateHarness h(config);
    // Pins the certificate from the same pair the fake server presents; it has to be set before
    // the pull opens its connection.
    h.state().services().set_hub_trust(net::Trust::pinned(testing_support::server_pair().cert_pem));
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    // Gives both outcomes something to show: the good answer carries an empty voice_name and must
    // clear this value, while a failed pull must leave it as it is.
    ASSERT_TRUE(h.store().users().set_voice_name(user, "Old voice", 1));
    auto session = connect_holder(h, user, id.ed25519);

    log::Capture capture;
    run(handlers::pull_hub_profile(h.shared(), user, id.ed25519));
    // The callback writes head, so the server is finished before head is read.
    hub.finish();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test on the whole request line.
    EXPECT_EQ(head.rfind("GET /api/profile/" + crypto::to_hex(id.ed25519) + " HTTP/1.1\r\n", 0), 0u)
        << c.label << ": asked " << head;
    const UserRecord row = **h.store().users().user_by_id(user);
    // An applied profile is announced to the session as one UserEvent; a failed pull must announce
    // nothing.
    const auto announced = frames_of<core::UserEvent>(drain(*session));
    if (c.logged.empty()) {
      EXPECT_EQ(row.display_name, "Ada Hub") << c.label;
      EXPECT_FALSE(row.voice_name) << c.label << ": an empty spoken name did not clear it";
      EXPECT_EQ(announced.size(), 1u) << c.label;
    } else {
      EXPECT_EQ(capture.count(c.logged), 1u) << c.label;
      EXPECT_EQ(row.display_name, "Ada") << c.label;
      EXPECT_EQ(row.voice_name, std::optional<std::string>("Old voice")) << c.label;
      EXPECT_TRUE(announced.empty()) << c.label;
    }
  }
}

}  // namespace
}  // namespace harbek::server
