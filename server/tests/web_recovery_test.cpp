/*
 * Drives the email verification and account recovery endpoints and checks both the JSON answer and
 * what is left behind in the store, the audit log, the fake mail transport and the connected
 * sessions. Most tests build a harness with its own store, put tokens into it by hash, and post a
 * body straight through the route table with no socket. The recovery path is followed in order:
 * request a link, read the backup with it, redeem it onto new keys. Two tests let an erasure cut
 * in between a route's store calls, and the last one runs a live TLS server with a real client.
 * Expected texts are compared exactly in most places, so a reworded answer or audit row fails
 * here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto.h"
#include "fake_mail_transport.h"
#include "http_test_support.h"
#include "live_server.h"
#include "log.h"
#include "net/request.h"
#include "people/accounts.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server_test_support.h"
#include "state/listeners.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/email.h"
#include "store/erasure.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"
#include "web/recovery.h"
#include "web/routes.h"

namespace harbek::server::http {
namespace {

namespace crypto = core::crypto;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::FakeMailTransport;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::StateHarness;
using testing::text_of;

// Compared byte for byte with the answer, so spacing counts as much as content.
constexpr std::string_view kOk = "{\"ok\":true}";
// In milliseconds, the unit of now_ms(): 60 * 60 * 1000.
constexpr std::uint64_t kHour = 3600000;

// Builds the expected text with the server's own function, so a change to the JSON shape would
// move both sides of a comparison together. The tests that spell out a literal prefix are the ones
// that pin the shape itself.
std::string refusal(std::uint64_t code, std::string_view detail) { return json_error_body(code, detail); }

// The defaults describe a server that can mail recovery links. Passing false, or the mode
// "verify-only", gives the two setups in which the recovery request and redeem routes decline. The
// link base ends in a slash, and the mailed link is expected to continue directly with the recover
// path, without a second slash.
Config mail_setup(bool enabled = true, std::string_view mode = "recovery") {
  Config config = Config::defaults();
  config.email.enabled = enabled;
  config.email.mode = std::string(mode);
  config.email.smtp_url = "smtp://relay.example.org";
  config.email.from = "server@example.org";
  config.email.link_base = "https://chat.example.org/";
  return config;
}

// Gives a repeatable token: the first byte is 0x5a and the rest repeat the seed, so token_of(1) is
// 5a 01 01 and so on. Different seeds give different tokens, which lets a test name a token by its
// number alone.
accounts::Token token_of(std::uint8_t seed) {
  accounts::Token token{};
  token.fill(seed);
  token[0] = 0x5a;
  return token;
}

// A token of that kind for the user, stored as the mail sender stores it.
void issue(StateHarness& h, const accounts::Token& token, std::uint32_t user, std::string_view kind,
           std::uint64_t expires = now_ms() + kHour) {
  // The store receives the SHA-256 of the token and never the token itself, so lookups in these
  // tests hash first as well. ASSERT_TRUE leaves just this helper when it fails: the test is
  // marked failed but carries on.
  ASSERT_TRUE(h.store().email().create_email_token(crypto::sha256({token}), user, kind, expires, now_ms()));
}

// The text goes through the JSON quoting function, so the caller passes the bare hex or base64
// form.
std::string token_body(std::string_view text) { return "{\"token\":" + json_string(text) + "}"; }

// Filters the last 100 audit rows by action and keeps the order the store returns, newest first,
// so index 0 is the latest event. A test that wrote more than 100 rows would lose its oldest ones
// here. A failed read is recorded as a test failure and yields an empty list.
std::vector<AuditLogRow> audits(StateHarness& h, std::string_view action) {
  std::vector<AuditLogRow> out;
  auto rows = h.store().moderation().audit_tail(100);
  EXPECT_TRUE(rows) << "reading the audit log";
  for (auto& row : rows.value_or(std::vector<AuditLogRow>{})) {
    if (row.action == action) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

// One POST through the route table, as the connection host hands it over.
Answer post(StateHarness& h, std::string_view path, const std::string& body, std::string ip = "198.51.100.7") {
  // The head carries no headers, not even a length, because the body is handed to the route
  // separately as bytes. The peer address is made up here too, which is how a test can appear to
  // come from several clients.
  auto request = parse_request_head("POST " + std::string(path) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(request);
  return run_awaitable(route(h.shared(), request.value(), as_bytes(body), PeerAddress{std::move(ip), 40000}));
}

// Separates two kinds of refusal: a body that is empty or not JSON gets status 400 with code 8,
// while JSON without a usable token gets status 200 with code 12. The array and the numeric token
// are valid JSON, so they fall in the second group. The two short tokens hold 31 bytes instead of
// 32, one in hex and one in base64.
TEST(EmailVerify, refuses_bodies_and_tokens_it_cannot_read) {
  StateHarness h(mail_setup());
  const auto user = add_user(h.store(), 1);
  // This token is live throughout, and the truncated hex case is cut from it, so the check further
  // down can show that none of the bad bodies spent it.
  issue(h, token_of(1), user, "verify");
  struct Case {
    std::string body;
    std::string status;
    std::string answer;
  };
  const std::string no_token = refusal(12, "that link does not carry a token this server issued");
  const std::vector<Case> cases = {
      {"", "400 Bad Request", refusal(8, "the request body is empty; send one JSON object")},
      {"[1,2]", "200 OK", no_token},
      {"{\"token\":5}", "200 OK", no_token},
      {token_body(crypto::to_hex(token_of(1)).substr(2)), "200 OK", no_token},
      {token_body(accounts::base64_url(std::vector<std::uint8_t>(31, 1))), "200 OK", no_token},
  };
  for (const auto& c : cases) {
    const Answer answer = post(h, "/api/email/verify", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.content_type, "application/json") << c.body;
    EXPECT_EQ(text_of(answer), c.answer) << c.body;
  }
  // The parser's own message follows the prefix, so only the start is compared. The literal also
  // fixes the order of the fields and the pairing of code 8 with "invalid".
  const Answer not_json = post(h, "/api/email/verify", "{oops");
  EXPECT_EQ(not_json.status, "400 Bad Request");
  EXPECT_TRUE(text_of(not_json).starts_with(
      "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"the request body is not JSON: "))
      << text_of(not_json);
  // The reader's message quotes what it read; the answer stays JSON even when that was not UTF-8.
  const Answer not_utf8 = post(h, "/api/email/verify", "{\"\x88\x90ken\":1}");
  EXPECT_EQ(not_utf8.status, "400 Bad Request");
  // With exceptions switched off, the parser returns a discarded value for bad input, so this asks
  // whether the answer is well-formed JSON without the test having to catch anything.
  EXPECT_FALSE(nlohmann::json::parse(not_utf8.body.begin(), not_utf8.body.end(), nullptr, false).is_discarded())
      << text_of(not_utf8);
  EXPECT_EQ(h.store().email().email_token_holder(crypto::sha256({token_of(1)}), "verify", now_ms()).value(), user)
      << "nothing was spent";

  // This second server was never given the token. Code 11 rather than the code 12 of an unknown
  // token therefore shows that the switch is checked before the token is looked up.
  StateHarness off(mail_setup(false));
  EXPECT_EQ(text_of(post(off, "/api/email/verify", token_body(crypto::to_hex(token_of(1))))),
            refusal(11, "email features are turned off on this server"));
}

// The cases share one store and run in order. Token 1 is spent as hex first and refused later as
// base64, which shows that spending follows the token's bytes and not the spelling of the link.
TEST(EmailVerify, spends_a_token_once_in_either_link_form) {
  StateHarness h(mail_setup());
  add_owner(h);
  const auto ann = add_user(h.store(), 1);
  const auto bob = add_user(h.store(), 2);
  // The hash argument is filler, since nothing in this test looks the address up by it. The row is
  // needed for the verified_at check below. Bob has no such row, and his verification succeeds all
  // the same.
  ASSERT_TRUE(h.store().email().put_user_email(ann, std::string("ann@x.org"), token_of(40), "a*n@x.org", 1));
  issue(h, token_of(1), ann, "verify");
  issue(h, token_of(2), bob, "verify");
  // An expiry of 1 is one millisecond after the epoch, long past, so the token exists but has run
  // out.
  issue(h, token_of(3), bob, "verify", 1);
  // A recovery token presented to the verify endpoint gets the same answer as token 9, which was
  // never issued: the kind is part of the lookup.
  issue(h, token_of(4), bob, "recovery");
  log::Capture capture;

  struct Case {
    std::string token_text;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {crypto::to_hex(token_of(1)), std::string(kOk)},
      {accounts::base64_url(token_of(2)), std::string(kOk)},
      {accounts::base64_url(token_of(1)), refusal(12, "this link has already been used; ask for a new one")},
      {crypto::to_hex(token_of(3)), refusal(12, "this link has expired; ask for a new one")},
      {crypto::to_hex(token_of(4)),
       refusal(12, "this link is not one this server issued, or it has been retired by a newer one")},
      {crypto::to_hex(token_of(9)),
       refusal(12, "this link is not one this server issued, or it has been retired by a newer one")},
  };
  for (const auto& c : cases) {
    const Answer answer = post(h, "/api/email/verify", token_body(c.token_text));
    EXPECT_EQ(answer.status, "200 OK") << c.token_text;
    EXPECT_EQ(text_of(answer), c.answer) << c.token_text;
  }
  EXPECT_TRUE(h.store().email().user_email(ann).value().value().verified_at.has_value());
  const auto verified = audits(h, "email_verified");
  // Six posts, two successes: the four refusals add no row under this action.
  ASSERT_EQ(verified.size(), 2u);
  for (const auto& row : verified) {
    EXPECT_EQ(row.detail, "address verified; both badges were already held") << "no badges off a hub";
  }
  EXPECT_EQ(capture.count("an address was verified"), 2u);
}

// Follows the limit through three posts. Ann comes first and gets both badges, which uses up the
// single og place. Bob gets email_verified alone. Ann's second token is still accepted, but there
// is nothing left to issue to her.
TEST(EmailVerify, a_hub_issues_the_badges_within_the_og_limit) {
  Config config = mail_setup();
  config.hub.enabled = true;
  config.badges.og_limit = 1;
  StateHarness h(config);
  const auto ann = add_user(h.store(), 1);
  const auto bob = add_user(h.store(), 2);
  issue(h, token_of(1), ann, "verify");
  issue(h, token_of(2), bob, "verify");
  issue(h, token_of(3), ann, "verify");
  // The order of the posts decides who gets the og badge, and the expected list below is this
  // order reversed.
  for (const std::uint8_t token : {1, 2, 3}) {
    EXPECT_EQ(text_of(post(h, "/api/email/verify", token_body(crypto::to_hex(token_of(token))))), kOk);
  }
  std::vector<std::optional<std::string>> details;
  for (const auto& row : audits(h, "email_verified")) {
    details.push_back(row.detail);
  }
  // Newest first.
  EXPECT_EQ(details, (std::vector<std::optional<std::string>>{"address verified; both badges were already held",
                                                              "address verified; badges issued: email_verified",
                                                              "address verified; badges issued: email_verified, og"}));
}

// With the token table broken, the answer must be a server error with code 8. Code 12 would tell
// the user that the link is bad when the server simply could not look.
TEST(EmailVerify, a_store_that_cannot_claim_is_reported) {
  StateHarness h(mail_setup());
  testing_support::break_table(h, "email_token");
  const std::string answer = text_of(post(h, "/api/email/verify", token_body(crypto::to_hex(token_of(1)))));
  EXPECT_TRUE(answer.starts_with(
      "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"the server could not complete that: "))
      << answer;
}

// A route's answer kept aside, so the race harness can run the route as its step.
boost::asio::awaitable<Result<void>> answer_into(std::optional<Answer>& out, StateHarness& h, std::string path,
                                                 std::string body) {
  // The path and body are taken by value so that they live in the coroutine's frame: the callers
  // pass temporaries, and the route reads the body through a view after it has been suspended. The
  // harness and the output slot are references and must outlive the run. The slot stays empty
  // until the route has finished, so a caller can tell an answer from none.
  auto request = parse_request_head("POST " + path + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(request);
  // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
  const PeerAddress peer{"198.51.100.7", 40000};
  out = co_await route(h.shared(), request.value(), as_bytes(body), peer);
  co_return Result<void>{};
}

// What the panel's erasure does to `user` in its step, and a registration with another key right after it;
// answers the newcomer's id.
std::uint32_t erase_and_register(StateHarness& h, std::uint32_t user, const Key32& key) {
  // Both changes happen in one store step, so no other store work can come between them. The
  // newcomer gets the freed id only if the erased user held the highest one, which the callers
  // arrange and then assert. A failed registration returns 0, which makes that assertion fail.
  return run_awaitable(h.state().db().run([&](Store& store) {
    EXPECT_TRUE(store.erasure().delete_user_data(user));
    auto registered = store.users().register_user(key, key, "newcomer", 2000, 1);
    EXPECT_TRUE(registered);
    return registered ? registered->id : 0u;
  }));
}

// Sets up two accounts that differ in what the server kept. Ann's row has the full address and can
// be mailed; bob's has just a hash and a hint, as in verify-only mode.
struct RequestHarness {
  explicit RequestHarness(Config config = mail_setup()) : h(config) {
    // Installed in the constructor body because the mail member is declared after the harness and
    // does not exist yet while the harness is being built.
    h.state().services().set_mail_transport(mail);
    add_owner(h);
    ann = add_user(h.store(), 1);
    bob = add_user(h.store(), 2);
    // The hash is made with this server's id, as the request route must be able to find ann from
    // the address alone. Made-up bytes, good enough for the verify test, would leave her
    // unreachable here.
    EXPECT_TRUE(h.store().email().put_user_email(ann, std::string("ann@x.org"),
                                                 accounts::address_hash("ann@x.org", h.state().identity().server_id),
                                                 "a*n@x.org", 1));
    EXPECT_TRUE(h.store().email().put_user_email(
        bob, std::nullopt, accounts::address_hash("bob@x.org", h.state().identity().server_id), "x.org", 1));
  }

  Answer ask(std::string_view body, std::string ip = "198.51.100.7") {
    return post(h, "/api/recovery/request", std::string(body), std::move(ip));
  }

  StateHarness h;
  std::shared_ptr<FakeMailTransport> mail = FakeMailTransport::create();
  std::uint32_t ann = 0;
  std::uint32_t bob = 0;
};

// A caller must not learn from the answer whether an address has an account, so all six cases
// expect the same status, type and text. What really happened is then read from the sent mail and
// the audit log.
TEST(RecoveryRequest, answers_alike_whatever_became_of_the_address) {
  RequestHarness r;
  struct Case {
    const char* what;
    std::string body;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {"an address no account has", "{\"address\":\"nobody@x.org\"}", "198.51.100.1"},
      {"a known address, written loosely", "{\"address\":\"  ANN@X.org \"}", "198.51.100.2"},
      {"a malformed address", "{\"address\":\"ann@\"}", "198.51.100.3"},
      {"a body that is not JSON", "{", "198.51.100.3"},
      {"a verify-only row keeps no address", "{\"address\":\"bob@x.org\"}", "198.51.100.4"},
      {"the same address again within the minute", "{\"address\":\"ann@x.org\"}", "198.51.100.5"},
  };
  // The order matters: the loosely written address in the second case sends ann's mail, and the
  // last case then runs into the limit for the same address. It comes from a different IP, so the
  // limit follows the normalised address and not the client.
  for (const auto& c : cases) {
    const Answer answer = r.ask(c.body, c.ip);
    EXPECT_EQ(answer.status, "200 OK") << c.what;
    EXPECT_EQ(answer.content_type, "application/json") << c.what;
    EXPECT_EQ(text_of(answer), kOk) << c.what;
  }
  const auto sent = r.mail->sent();
  ASSERT_EQ(sent.size(), 1u) << "one mail, to the one recoverable address";
  EXPECT_EQ(sent[0].mail.to, "ann@x.org");
  EXPECT_EQ(sent[0].mail.subject, "Recover your account on " + r.h.state().config().name);
  const std::string& body = sent[0].mail.body;
  const std::string prefix = "https://chat.example.org/recover?token=";
  const auto at = body.find(prefix);
  ASSERT_NE(at, std::string::npos) << body;
  // Unpadded base64 of 32 bytes takes 43 characters, since 256 bits at 6 per character round up
  // from 42.67. The mail is the one place to read this token from, because the store has only its
  // hash.
  const auto token = accounts::token_from_link_part(body.substr(at + prefix.size(), 43));
  ASSERT_TRUE(token) << body;
  EXPECT_EQ(r.h.store().email().email_token_holder(crypto::sha256({*token}), "recovery", now_ms()).value(), r.ann)
      << "the mailed link is live";

  const auto requested = audits(r.h, "recovery_request");
  // Newest first, these are bob, ann and the unknown address. The malformed address and the broken
  // JSON leave no row under this action, and the repeated request is logged as rate limited
  // instead.
  ASSERT_EQ(requested.size(), 3u);
  EXPECT_EQ(requested[0].actor, 0u);
  EXPECT_EQ(requested[0].detail, "no recoverable account for that address");
  EXPECT_EQ(requested[1].actor, r.ann);
  EXPECT_EQ(requested[1].detail, "link sent, identity backup absent");
  EXPECT_EQ(requested[2].detail, "no recoverable account for that address");
  const auto limited = audits(r.h, "recovery_rate_limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_TRUE(limited[0].detail.value_or("").starts_with("only one mail per address per minute: try again in "))
      << limited[0].detail.value_or("");
}

TEST(RecoveryRequest, asks_nothing_of_a_server_that_cannot_mail_recovery_links) {
  // Ann has a recoverable address in both setups, so the missing mail and the missing audit row
  // come from the configuration and not from the lookup.
  for (const auto& config : {mail_setup(false), mail_setup(true, "verify-only")}) {
    RequestHarness r(config);
    EXPECT_EQ(text_of(r.ask("{\"address\":\"ann@x.org\"}")), kOk);
    EXPECT_TRUE(r.mail->sent().empty());
    EXPECT_TRUE(audits(r.h, "recovery_request").empty()) << "the body is not even read";
  }
}

// The failure shows up in the audit log and the server log, while the caller gets the usual
// answer. A different answer would reveal that the address belongs to an account.
TEST(RecoveryRequest, a_failed_send_is_audited_and_still_answered_alike) {
  RequestHarness r;
  r.mail->set_mode(FakeMailTransport::Mode::fail);
  // Stored before the request so that the mail text mentions a backup; without it the audit in the
  // earlier test reads "identity backup absent".
  ASSERT_TRUE(r.h.store().backups().put_identity_backup(r.ann, std::vector<std::uint8_t>{1, 2, 3}, 5));
  log::Capture capture;
  EXPECT_EQ(text_of(r.ask("{\"address\":\"ann@x.org\"}")), kOk);
  const auto failed = audits(r.h, "recovery_send_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].actor, r.ann);
  EXPECT_EQ(failed[0].detail, std::string("the mail could not be sent: ") + FakeMailTransport::kRefusal);
  EXPECT_EQ(capture.count(std::string("the recovery mail could not be sent: the mail could not be sent: ") +
                          FakeMailTransport::kRefusal),
            1u);
  // The fake transport records a mail even when told to fail, so its text can still be examined.
  ASSERT_EQ(r.mail->sent().size(), 1u);
  EXPECT_NE(r.mail->sent()[0].mail.body.find("This account has an identity backup stored on this server"),
            std::string::npos);
}

// The panel erases the account while a recovery request for its address waits on the store, and a newcomer
// takes the id at once. Wherever the erasure lands, no link is left under the id to open the newcomer's account.
TEST(RecoveryRequest, a_request_racing_the_erasure_of_its_account_leaves_no_link_for_the_newcomer) {
  Key32 newcomer_key{};
  newcomer_key.fill(77);
  // The lookup, the link's step and the audit.
  for (std::size_t calls = 1; calls <= 3; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    RequestHarness r;
    // So that ann holds the highest id.
    ASSERT_TRUE(r.h.store().erasure().delete_user_data(r.bob));
    std::optional<Answer> answer;
    std::uint32_t newcomer = 0;
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        r.h.state(), answer_into(answer, r.h, "/api/recovery/request", "{\"address\":\"ann@x.org\"}"),
        [&] { newcomer = erase_and_register(r.h, r.ann, newcomer_key); }, calls));
    // Guards the point of the test: if the newcomer had another id, finding no link under ann's
    // would prove nothing.
    ASSERT_EQ(newcomer, r.ann) << "the newcomer did not take the erased id";
    ASSERT_TRUE(answer);
    EXPECT_EQ(text_of(*answer), kOk);
    EXPECT_EQ(r.h.store().email().email_token_count(r.ann, "recovery").value(), 0u)
        << "a link under the id redeems on the newcomer";
  }
}

// A user whose keys are those of `seed`, with a recovery token, and the proof a client would make.
struct RedeemHarness {
  // The token is stored directly and not requested by mail, so the harness also works with mail
  // switched off. The token and seed members have their values before this body runs, which is why
  // it can use them.
  explicit RedeemHarness(Config config = mail_setup()) : h(config) {
    add_owner(h);
    user = add_user(h.store(), 1);
    // The first value() unwraps the store's result, the second the optional row: a failed read and
    // a missing user are different outcomes.
    old_key = h.store().users().user_by_id(user).value().value().ed25519;
    issue(h, token, user, "recovery");
  }

  // Writes the token and X25519 key in base64 and the Ed25519 key and proof in hex, so a
  // successful redeem shows that both spellings are read within one body. The signature covers the
  // server id, the challenge and both public keys.
  std::string body(const crypto::Seed& seed, const crypto::Hash32& challenge) {
    const auto ed = crypto::ed25519_public(seed);
    const auto x = crypto::ed25519_to_x25519_public(seed);
    const auto proof = crypto::sign_ident_proof(seed, h.state().identity().server_id, challenge, x);
    return "{\"token\":\"" + accounts::base64_url(token) + "\",\"ed25519_pub\":\"" + crypto::to_hex(ed) +
           "\",\"x25519_pub\":\"" + accounts::base64_url(x) + "\",\"proof\":\"" + crypto::to_hex(proof) + "\"}";
  }
  // The challenge is derived from the server id and the token's hash, so a client holding the link
  // can compute it without asking. It also ties the proof to this one token.
  std::string body(const crypto::Seed& seed) {
    return body(seed, crypto::recovery_challenge(h.state().identity().server_id, crypto::sha256({token})));
  }
  Answer redeem(const std::string& text) { return post(h, "/api/recovery/redeem", text); }
  // Looks the token up without claiming it, so a test may call it as often as it likes.
  bool token_live() {
    return h.store().email().email_token_holder(crypto::sha256({token}), "recovery", now_ms()).value().has_value();
  }

  StateHarness h;
  accounts::Token token = token_of(7);
  std::uint32_t user = 0;
  Key32 old_key{};
  crypto::Seed new_seed = [] {
    crypto::Seed s{};
    s.fill(0x42);
    return s;
  }();
};

// Four sessions show who is closed: the one on the old key and the one with no key recorded are,
// while the one already on the new key and the one of another user are not. The account keeps its
// id, name, role and badges.
TEST(RecoveryRedeem, moves_the_account_onto_new_keys_and_closes_its_old_sessions) {
  RedeemHarness r;
  ASSERT_TRUE(r.h.store().profiles().issue_badge(r.user, "email_verified", 3));
  ASSERT_TRUE(r.h.store().profiles().issue_badge(r.user, "og", 4));
  // Quotes, a backslash and a newline in the name show that the audit row escapes them, so a name
  // cannot appear to end early and forge the text after it.
  ASSERT_TRUE(r.h.store().users().set_display_name(r.user, "Ann \"the\" \\ Lee\n"));
  ASSERT_TRUE(r.h.store().roles().set_role(r.user, 3));
  const Key32 new_key = crypto::ed25519_public(r.new_seed);
  const auto old_session = r.h.connect(SessionSetup{.user = r.user});
  old_session->with([&](SessionState& s) { s.ed25519_key = r.old_key; });
  const auto new_session = r.h.connect(SessionSetup{.user = r.user});
  new_session->with([&](SessionState& s) { s.ed25519_key = new_key; });
  const auto keyless = r.h.connect(SessionSetup{.user = r.user});
  // An id with no account behind it is enough here, as the session just has to belong to someone
  // else.
  const auto other = r.h.connect(SessionSetup{.user = r.user + 100});

  const Answer answer = r.redeem(r.body(r.new_seed));
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(text_of(answer), "{\"ok\":true,\"user_id\":" + std::to_string(r.user) + "}");
  const UserRecord row = r.h.store().users().user_by_id(r.user).value().value();
  EXPECT_EQ(row.ed25519, new_key);
  EXPECT_EQ(row.x25519, crypto::ed25519_to_x25519_public(r.new_seed));

  for (const auto& session : {old_session, keyless}) {
    // The error frame must come along with the close, so that the client learns why it was dropped
    // and that it needs the new identity to reconnect.
    const auto drained = testing_support::drain(*session);
    const auto errors = testing_support::frames_of<core::Error>(drained);
    ASSERT_EQ(errors.size(), 1u) << "session " << session->id();
    EXPECT_EQ(errors[0].code, 4u);
    EXPECT_EQ(errors[0].detail, "this account was recovered onto new keys; reconnect with the new identity");
    EXPECT_EQ(drained.close, std::make_pair(std::uint16_t{1000}, std::string("account recovered onto new keys")));
  }
  for (const auto& session : {new_session, other}) {
    const auto drained = testing_support::drain(*session);
    EXPECT_TRUE(drained.frames.empty() && !drained.close) << "session " << session->id() << " stays as it was";
  }
  const auto redeemed = audits(r.h, "recovery_redeem");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].actor, r.user);
  EXPECT_EQ(redeemed[0].detail,
            "keys rebound, kept name \"Ann \\\"the\\\" \\\\ Lee\\n\", role admin and badges [email_verified,og]");

  // The same body again is refused because the token is spent, though the proof is still valid.
  // The backup endpoint refuses it too, so a client has to fetch the backup before it redeems.
  EXPECT_EQ(text_of(r.redeem(r.body(r.new_seed))), refusal(12, "this recovery link has already been used"));
  EXPECT_EQ(text_of(post(r.h, "/api/recovery/backup", token_body(crypto::to_hex(r.token)))),
            refusal(12, "this recovery link is unknown, already used or expired"));
}

// The audit log is read on terminals and in the admin panel: a name cannot carry an escape sequence into either.
TEST(RecoveryRedeem, the_audit_row_shows_the_control_characters_of_the_kept_name_escaped) {
  RedeemHarness r;
  ASSERT_TRUE(r.h.store().users().set_display_name(r.user, "a\x1b[2J\xc2\x9b" "b\t\x7f\r"));
  ASSERT_TRUE(r.h.store().roles().set_role(r.user, 2));
  EXPECT_EQ(r.redeem(r.body(r.new_seed)).status, "200 OK");
  const auto redeemed = audits(r.h, "recovery_redeem");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].detail,
            "keys rebound, kept name \"a\\u{1b}[2J\\u{9b}b\\t\\u{7f}\\r\", role member and badges []");
}

// The signature here is genuine but covers other bytes, as a proof made for a different purpose
// would. It must fail before the token is claimed, or a client's mistake would cost the user the
// link.
TEST(RecoveryRedeem, a_proof_over_another_challenge_keeps_the_token) {
  RedeemHarness r;
  const std::string proof_text =
      "the proof did not verify: it must be an Ed25519 signature by ed25519_pub over \"harbek-ident-v1\" || "
      "server_id || challenge || x25519_pub || ed25519_pub, where the challenge is "
      "BLAKE2b-256(\"harbek-recovery-challenge-v1\" || server_id || sha256(token))";
  ASSERT_EQ(proof_text.size(), 248u);
  crypto::Hash32 session_challenge{};
  session_challenge.fill(0x33);
  EXPECT_EQ(text_of(r.redeem(r.body(r.new_seed, session_challenge))), refusal(4, proof_text));
  EXPECT_TRUE(r.token_live());
  const auto rejected = audits(r.h, "recovery_proof_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  // The row names no user, although the token belongs to one: the sender has not proved anything
  // yet.
  EXPECT_EQ(rejected[0].actor, 0u);
  EXPECT_EQ(rejected[0].detail, "the proof did not verify over this token's challenge and these keys");
  EXPECT_EQ(r.h.store().users().user_by_id(r.user).value().value().ed25519, r.old_key);

  // The strongest sign that the token survived: the same one now works with the right challenge.
  EXPECT_EQ(text_of(r.redeem(r.body(r.new_seed))), "{\"ok\":true,\"user_id\":" + std::to_string(r.user) + "}");
}

TEST(RecoveryRedeem, refuses_before_spending_what_it_cannot_use) {
  const std::string verify_only =
      "recovery is not available on this server: email is off, or this server is in verify-only mode, which keeps "
      "no address to send to";
  const std::string fields = "ed25519_pub, x25519_pub and proof must be hex or base64 of 32, 32 and 64 bytes";
  struct Case {
    const char* what;
    Config config;
    // A function and not a string, because a valid body depends on the server id and token of a
    // harness that is created later, once per case.
    std::function<std::string(RedeemHarness&)> body;
    std::string status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an empty body", mail_setup(), [](RedeemHarness&) { return std::string(); }, "400 Bad Request",
       refusal(8, "the request body is empty; send one JSON object")},
      {"verify-only mode", mail_setup(true, "verify-only"), [](RedeemHarness& r) { return r.body(r.new_seed); },
       "200 OK", refusal(13, verify_only)},
      {"mail off", mail_setup(false), [](RedeemHarness& r) { return r.body(r.new_seed); }, "200 OK",
       refusal(13, "this server does not send email: the host has not enabled it")},
      {"no token", mail_setup(), [](RedeemHarness&) { return std::string("{\"ed25519_pub\":\"00\"}"); }, "200 OK",
       refusal(12, "that is not a recovery token this server issued")},
      {"a short key", mail_setup(),
       [](RedeemHarness& r) {
         std::string body = r.body(r.new_seed);
         // The search text is 14 characters long, so this is the first character of the key.
         // Erasing 4 base64 characters removes 3 bytes and leaves 29 of 32. The lambda returns a
         // copy, not the reference erase() gives to its local string.
         const auto at = body.find("\"x25519_pub\":\"") + 14;
         return body.erase(at, 4);
       },
       "200 OK", refusal(8, fields)},
  };
  for (const auto& c : cases) {
    RedeemHarness r(c.config);
    const Answer answer = r.redeem(c.body(r));
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(text_of(answer), c.answer) << c.what;
    // Every refusal in the table must leave the link usable. The "no token" case also has a
    // malformed key, and its answer shows that the token is judged before the key fields.
    EXPECT_TRUE(r.token_live()) << c.what;
  }
}

// Unlike a bad proof, this conflict comes to light after the token has been claimed. The link is
// gone, the account stays on its old keys, and a second try is told that the link was used.
TEST(RecoveryRedeem, a_key_of_another_account_spends_the_token_and_moves_nothing) {
  RedeemHarness r;
  const auto other = add_user(r.h.store(), 2);
  crypto::Seed taken{};
  taken.fill(0x43);
  // Puts the contested key on the other account first. The same bytes serve as its X25519 key,
  // which plays no part in this test.
  ASSERT_TRUE(
      r.h.store().users().rebind_user_keys(other, crypto::ed25519_public(taken), crypto::ed25519_public(taken)));
  EXPECT_EQ(text_of(r.redeem(r.body(taken))),
            refusal(8, "that Ed25519 key already belongs to another account on this server"));
  EXPECT_FALSE(r.token_live());
  EXPECT_EQ(r.h.store().users().user_by_id(r.user).value().value().ed25519, r.old_key);
  EXPECT_EQ(text_of(r.redeem(r.body(taken))), refusal(12, "this recovery link has already been used"));
}

TEST(RecoveryRedeem, an_account_row_that_cannot_be_read_keeps_its_keys) {
  RedeemHarness r;
  const auto session = r.h.connect(SessionSetup{.user = r.user});
  session->with([&](SessionState& s) { s.ed25519_key = r.old_key; });
  // A damaged row: its name is no longer text, so reading the account fails while writing its keys would not.
  ASSERT_TRUE(StoreTestAccess::conn(r.h.store())
                  .exec("UPDATE users SET display_name = X'00FF' WHERE id = " + std::to_string(r.user)));
  // Confirms that the damage works as intended; if the row were still readable, the rest would
  // test an ordinary redeem.
  ASSERT_FALSE(r.h.store().users().user_by_id(r.user).has_value());

  EXPECT_EQ(text_of(r.redeem(r.body(r.new_seed))), refusal(8, "the server could not complete that"));
  // The name has to be readable again before the test can look at the keys through the normal
  // call.
  ASSERT_TRUE(StoreTestAccess::conn(r.h.store())
                  .exec("UPDATE users SET display_name = 'mended' WHERE id = " + std::to_string(r.user)));
  EXPECT_EQ(r.h.store().users().user_by_id(r.user).value().value().ed25519, r.old_key)
      << "the client was told the recovery failed, so the account must still answer to its old keys";
  const auto drained = testing_support::drain(*session);
  EXPECT_TRUE(drained.frames.empty() && !drained.close) << "no session is closed for a recovery that failed";
  EXPECT_TRUE(audits(r.h, "recovery_redeem").empty());
}

// The panel erases the account while its link is being redeemed, and a newcomer takes the id at once: wherever
// the erasure lands, the newcomer keeps its own keys.
TEST(RecoveryRedeem, a_redeem_racing_the_erasure_of_its_account_never_moves_the_newcomers_keys) {
  Key32 newcomer_key{};
  newcomer_key.fill(77);
  // The answer's text is left open, since it may differ with the moment of the erasure. What must
  // hold in both rounds is that the newcomer's row still has the newcomer's key.
  for (std::size_t calls = 1; calls <= 2; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    RedeemHarness r;
    std::optional<Answer> answer;
    std::uint32_t newcomer = 0;
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        r.h.state(), answer_into(answer, r.h, "/api/recovery/redeem", r.body(r.new_seed)),
        [&] { newcomer = erase_and_register(r.h, r.user, newcomer_key); }, calls));
    ASSERT_EQ(newcomer, r.user) << "the newcomer did not take the erased id";
    ASSERT_TRUE(answer);
    const auto row = r.h.store().users().user_by_id(newcomer).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ed25519, newcomer_key) << "the redeemer took the newcomer's account: " << text_of(*answer);
  }
}

// Asks twice with the same token and expects the same blob, then checks that the token is still
// live. Mail is off here, which blocks a redeem but not this read.
TEST(RecoveryBackup, shows_the_backup_of_a_live_token_without_spending_it) {
  RedeemHarness r(mail_setup(false));
  // The first bytes are chosen to tell the two base64 alphabets apart: fb ff 00 begins "-_8A" in
  // the URL form and "+/8A" in the standard one.
  const std::vector<std::uint8_t> blob = {0xfb, 0xff, 0x00, 0x10, 0x20};
  ASSERT_TRUE(r.h.store().backups().put_identity_backup(r.user, blob, 9));
  const std::string expected = "{\"ok\":true,\"blob\":\"" + accounts::base64_url(blob) + "\"}";
  for (int i = 0; i < 2; ++i) {
    const Answer answer = post(r.h, "/api/recovery/backup", token_body(accounts::base64_url(r.token)));
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(text_of(answer), expected) << "mail off changes nothing here";
  }
  EXPECT_TRUE(r.token_live());

  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {token_body(crypto::to_hex(token_of(99))), refusal(12, "this recovery link is unknown, already used or expired")},
      {"{\"token\":null}", refusal(12, "that is not a recovery token this server issued")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(post(r.h, "/api/recovery/backup", c.body)), c.answer) << c.body;
  }
  EXPECT_EQ(post(r.h, "/api/recovery/backup", "").status, "400 Bad Request");
}

// An account without a backup gets code 14, a final answer, while a failed read gets code 8, so a
// user is not told that the history is lost when the store merely failed. One token serves both
// calls because reading does not spend it.
TEST(RecoveryBackup, tells_a_missing_backup_from_an_unreadable_one) {
  RedeemHarness r;
  EXPECT_EQ(text_of(post(r.h, "/api/recovery/backup", token_body(crypto::to_hex(r.token)))),
            refusal(14,
                    "no identity backup is stored for that account, so recovery restores who you are and not what "
                    "you said: message history stays unreadable"));
  testing_support::break_table(r.h, "identity_backup");
  const std::string broken = text_of(post(r.h, "/api/recovery/backup", token_body(crypto::to_hex(r.token))));
  EXPECT_TRUE(broken.starts_with(
      "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"the server could not complete that: "))
      << broken;
}

// A client joined over TLS is told and dropped when its account is recovered onto other keys through the
// endpoint, posted by a real HTTP client.
TEST(RecoveryOverHttps, a_redeem_ends_the_session_that_holds_the_old_keys) {
  testing_support::TempDir dir;
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  // Takes over just the mail settings, so the ports, paths and TLS setup of the loopback
  // configuration stay as they are.
  config.email = mail_setup().email;
  testing_support::LiveServer server(config);
  ASSERT_TRUE(server.up());
  ServerState& state = server.state();
  const auto bound = state.listeners().bound();
  ASSERT_TRUE(bound);
  run_awaitable([&]() -> boost::asio::awaitable<bool> {
    auto client = co_await testing_support::connect_and_join(bound->control, state.tls()->cert_pem, "ann");
    EXPECT_TRUE(client) << client.error().report();
    // A plain return is not allowed in a coroutine, which rules out the ASSERT macros here;
    // failures are recorded with EXPECT and the early exit is written out.
    if (!client) {
      co_return false;
    }
    const auto& joined = client->auth();
    const std::string bearer = "Authorization: Bearer " + crypto::to_hex(joined->session_media_token);
    EXPECT_EQ(testing_support::curl_answer(server.base() + "/api/email/state", {"--header", bearer}).body,
              "{\"state\":\"unset\",\"hint\":\"\"}");

    const accounts::Token token = token_of(8);
    // Named before it is awaited, for the same reason as the peer address in answer_into. The
    // token is captured by reference, which holds because it lives in this coroutine's frame until
    // the step is done.
    auto store_token = [&token, user = joined->user_id](Store& store) {
      return store.email().create_email_token(crypto::sha256({token}), user, "recovery", now_ms() + kHour, now_ms());
    };
    EXPECT_TRUE(co_await state.db().run(std::move(store_token)));
    crypto::Seed seed{};
    seed.fill(0x61);
    const auto x = crypto::ed25519_to_x25519_public(seed);
    const auto challenge = crypto::recovery_challenge(state.identity().server_id, crypto::sha256({token}));
    const std::string body =
        "{\"token\":\"" + crypto::to_hex(token) + "\",\"ed25519_pub\":\"" +
        crypto::to_hex(crypto::ed25519_public(seed)) + "\",\"x25519_pub\":\"" + crypto::to_hex(x) + "\",\"proof\":\"" +
        crypto::to_hex(crypto::sign_ident_proof(seed, state.identity().server_id, challenge, x)) + "\"}";
    const auto answer = testing_support::curl_answer(server.base() + "/api/recovery/redeem",
                                                     {"--header", "Content-Type: application/json", "--data", body});
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "{\"ok\":true,\"user_id\":" + std::to_string(joined->user_id) + "}");

    // Waits up to 10 seconds for code 4, the same code the harness test finds in the drained
    // frames. The outer check covers a failed wait, the inner one a wait that ended without the
    // error.
    auto told = co_await client->wait_for_error(std::chrono::seconds(10), 4);
    EXPECT_TRUE(told && *told) << "no ERROR 4 before the close";
    bool open = true;
    // The close may arrive a little after the error, so the client is pumped for up to 20 rounds
    // of one second. A failed pump and one that reports false both count as closed.
    for (int i = 0; i < 20 && open; ++i) {
      auto more = co_await client->pump(std::chrono::seconds(1));
      open = more && *more;
    }
    EXPECT_FALSE(open) << "the session on the old keys was closed";
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server::http
