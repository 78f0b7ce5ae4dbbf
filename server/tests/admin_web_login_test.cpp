/*
 * Posts logins to a panel harness and checks the status, text, cookie, audit rows and stored
 * session that come back. Nearly all requests go through `login_from`, whose peer address is what
 * the limiter counts against. Tests that must show a refusal costs no derivation hand the panel a
 * `CountingDerive`. Refills happen when a test advances the harness clock, so the limits are
 * checked to the second, while session expiry is compared with `now_ms()`. The last test drives
 * the limiter alone with times of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/login.h"
#include "admin_web/readers.h"
#include "admin_web_support.h"
#include "crypto.h"
#include "log.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/moderation.h"

namespace harbek::server {
namespace {

using testing_support::answer_header;
using testing_support::answer_text;
using testing_support::PanelHarness;

constexpr std::string_view kWrong = R"({"password":"wrong"})";
constexpr std::string_view kRight = R"({"password":"correct horse"})";

// Counts the derivations the panel asks for.
struct CountingDerive {
  // Held by pointer because the function from `derive()` is handed to the panel: the copy that
  // runs there and the test must see one count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  DeriveVerifier derive() const {
    return [calls = calls](std::string_view password, const Salt& salt) {
      ++*calls;
      return testing_support::fake_derive(password, salt);
    };
  }
};

// Calls that leave out `ip` all spend from one address's attempts, so a test passes an address
// exactly when it wants another bucket.
admin_web::Response login_from(PanelHarness& panel, std::string_view body, std::string ip = "10.0.0.1") {
  return panel.ask("POST", "/api/admin/login", body, {}, PeerAddress{std::move(ip), 1});
}

// The bucket holds five attempts and gains one every twelve seconds. The harness clock stands
// still during the loop, so nothing refills between the failures.
TEST(AdminWebLogin, FiveAttemptsThenOneEveryTwelveSecondsWithoutADerivationWhenRefused) {
  CountingDerive counting;
  PanelHarness panel(testing_support::panel_config(), {{}, counting.derive()});
  log::Capture capture;
  for (int i = 0; i < 5; ++i) {
    const auto answer = login_from(panel, kWrong);
    EXPECT_EQ(answer.status, "401 Unauthorized");
    EXPECT_EQ(answer_text(answer), "that password is not right");
  }
  EXPECT_EQ(capture.count("admin panel login failed"), 5u);
  // The right password is sent here on purpose: a 429 shows that the limiter answers before the
  // password is looked at.
  const auto sixth = login_from(panel, kRight);
  EXPECT_EQ(sixth.status, "429 Too Many Requests");
  EXPECT_EQ(answer_text(sixth), "too many attempts; wait and try again");
  // Read before the login from the second address, which derives once more and would make it six.
  EXPECT_EQ(counting.calls->load(), 5);
  EXPECT_EQ(login_from(panel, kRight, "10.0.0.2").status, "200 OK") << "another address has its own attempts";

  // Eleven seconds are not yet a whole attempt; one more makes twelve and buys exactly one, which
  // the next wrong password spends. The refusal at eleven seconds neither costs anything nor
  // restarts the wait, or the attempt at twelve would fail as well.
  panel.harness().clock().advance(std::chrono::seconds(11));
  EXPECT_EQ(login_from(panel, kWrong).status, "429 Too Many Requests");
  panel.harness().clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(login_from(panel, kWrong).status, "401 Unauthorized");
  EXPECT_EQ(login_from(panel, kWrong).status, "429 Too Many Requests");
}

// Four failures leave one attempt, which the right password uses. The five 401 answers that follow
// need a full bucket, and the clock has not moved, so only clearing on success explains them.
TEST(AdminWebLogin, ASuccessClearsTheAddress) {
  PanelHarness panel;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login_from(panel, kWrong).status, "401 Unauthorized");
  }
  EXPECT_EQ(login_from(panel, kRight).status, "200 OK");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login_from(panel, kWrong).status, "401 Unauthorized") << "attempt " << i;
  }
  EXPECT_EQ(login_from(panel, kWrong).status, "429 Too Many Requests");
}

TEST(AdminWebLogin, BadBodiesAreRefusedAndStillSpendAnAttempt) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{}", "a password is required"},
      {"", "a password is required"},
      {R"({"password":null})", "a password is required"},
      {"[1,2]", "a password is required"},
      {"{", "the body is not JSON"},
      {R"({"password":5})", "password must be a string"},
      {R"({"password":")" + std::string(513, 'p') + "\"}", "a password is required"},
  };
  // Each case gets its own panel, since the attempts spent by one body would otherwise refuse the
  // next.
  for (const auto& c : cases) {
    CountingDerive counting;
    PanelHarness panel(testing_support::panel_config(), {{}, counting.derive()});
    const auto answer = login_from(panel, c.body);
    // Zero derivations show that the body is checked before the password is derived.
    EXPECT_EQ(answer.status, "400 Bad Request") << c.body;
    EXPECT_EQ(answer_text(answer), c.text) << c.body;
    EXPECT_EQ(counting.calls->load(), 0) << c.body;
    // With the request above this makes five bad bodies, the whole allowance, so the correct login
    // after them is the sixth attempt and is refused.
    for (int i = 0; i < 4; ++i) {
      login_from(panel, c.body);
    }
    EXPECT_EQ(login_from(panel, kRight).status, "429 Too Many Requests") << c.body;
  }
  // The upper bound from the accepted side: 513 bytes above were answered as no password at all,
  // while 512 go on to be compared and are merely wrong.
  PanelHarness panel;
  const auto longest = login_from(panel, R"({"password":")" + std::string(512, 'p') + "\"}");
  EXPECT_EQ(answer_text(longest), "that password is not right") << "512 bytes is still a password";
  EXPECT_EQ(answer_text(login_from(panel, R"({"password":""})")), "that password is not right");
}

// Seven requests are more than the five an address may make, so a limiter consulted first would
// turn the later ones into 429. Its size of zero shows that not even a bucket was created.
TEST(AdminWebLogin, AServerWithoutAnAdminPasswordAnswersConflictBeforeTheLimiter) {
  Config config = testing_support::panel_config();
  config.admin = PasswordSection{};
  PanelHarness panel(config);
  for (int i = 0; i < 7; ++i) {
    const auto answer = login_from(panel, kRight);
    EXPECT_EQ(answer.status, "409 Conflict");
    EXPECT_EQ(answer_text(answer), "this server has no admin password; set one with harbek-server admin-passwd");
  }
  EXPECT_EQ(panel.web().login_limiter().size(), 0u);
}

// Runs once over a configured password and once over none. In both cases the old password must
// give 401, which in the second case also shows that the 409 for a server without a password is
// gone as soon as a verifier is set.
TEST(AdminWebLogin, TheVerifierSetAtRunTimeIsTheOneCompared) {
  for (const bool configured : {true, false}) {
    Config config = testing_support::panel_config();
    if (!configured) {
      config.admin = PasswordSection{};
    }
    PanelHarness panel(config);
    // The verifier has to be derived with the salt the panel itself uses, which comes from the
    // server salt in its config; with another salt the new password would not match.
    const Salt salt = Config::admin_salt_for(*panel.state().config().server_salt());
    panel.state().set_admin_verifier(*testing_support::fake_derive("new password", salt));
    EXPECT_EQ(login_from(panel, kRight).status, "401 Unauthorized") << "configured " << configured;
    EXPECT_EQ(login_from(panel, R"({"password":"new password"})").status, "200 OK") << "configured " << configured;
  }
}

TEST(AdminWebLogin, ASessionIsStoredAsTheHashOfItsTokenWithItsAuditRow) {
  PanelHarness panel;
  // The two readings bracket the login, so the expiry can be checked as a range: twelve hours,
  // 43,200,000 ms, after some moment between them.
  const std::uint64_t before = now_ms();
  const auto answer = login_from(panel, kRight, "192.168.4.5");
  const std::uint64_t after = now_ms();
  ASSERT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  const auto body = nlohmann::json::parse(answer_text(answer));
  // Exactly two members, so the token cannot have slipped into the body; it travels in the cookie
  // alone.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["ok"], true);
  const auto expires_at = body["expires_at"].get<std::uint64_t>();
  EXPECT_GE(expires_at, before + 12 * 3'600'000);
  EXPECT_LE(expires_at, after + 12 * 3'600'000);

  const std::string cookie = *answer_header(answer, "Set-Cookie");
  const std::string prefix = "harbek_admin=";
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u);
  const std::string token_hex = cookie.substr(prefix.size(), 64);
  EXPECT_EQ(cookie.substr(prefix.size() + 64), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
  std::array<std::uint8_t, 32> token{};
  // Two hex digits make one byte, so the 64 characters give 32 bytes. `stoi` takes either case,
  // which is why the text is then compared with a fresh encoding to pin lower case.
  for (std::size_t i = 0; i < 32; ++i) {
    token[i] = static_cast<std::uint8_t>(std::stoi(token_hex.substr(2 * i, 2), nullptr, 16));
  }
  EXPECT_EQ(admin_web::hex(token), token_hex) << "the token is written in lower-case hex";
  // The store is asked twice, under the hash and under the token itself. Only the hash may find
  // the session, so someone who reads the table does not hold a usable cookie.
  const auto hash = core::crypto::sha256({token});
  auto live = panel.harness().on_store_thread(
      [hash](Store& s) { return s.admin().admin_session_live(hash, now_ms()); });
  // Two levels: the outer value says the store call worked, the inner one that a live session was
  // found, and inside it lies the expiry.
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(**live, expires_at);
  auto raw = panel.harness().on_store_thread(
      [token](Store& s) { return s.admin().admin_session_live(token, now_ms()); });
  ASSERT_TRUE(raw);
  EXPECT_FALSE(*raw) << "the raw token is never the key";

  auto audit = panel.harness().on_store_thread([](Store& s) { return s.moderation().audit_tail(5); });
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  // Actor 0 stands here for the panel; the address appears only in the detail text.
  EXPECT_EQ(audit->front().actor, 0u);
  EXPECT_EQ(audit->front().action, "admin_login");
  EXPECT_EQ(audit->front().detail, "panel login from 192.168.4.5");

  const auto out = panel.ask_signed("POST", "/api/admin/logout", prefix + token_hex);
  EXPECT_EQ(out.status, "200 OK");
  // The tail starts with the newest row, so asking for one row returns the logout and not the
  // login before it.
  audit = panel.harness().on_store_thread([](Store& s) { return s.moderation().audit_tail(1); });
  ASSERT_TRUE(audit && audit->size() == 1);
  EXPECT_EQ(audit->front().action, "admin_logout");
  EXPECT_EQ(audit->front().detail, "panel logout from 127.0.0.1");
}

// The configured hours are clamped: 0 becomes one hour (3600 s), 12 stays (43200 s) and 100
// becomes 72 hours (259200 s). The cookie's age and the session's expiry must agree on the clamped
// value, the first in seconds and the second in milliseconds.
TEST(AdminWebLogin, TheCookieLivesAsLongAsTheConfiguredSession) {
  struct Case {
    std::uint64_t hours;
    std::uint64_t max_age;
  };
  for (const Case c : {Case{0, 3600}, Case{12, 43200}, Case{100, 259200}}) {
    Config config = testing_support::panel_config();
    config.admin_web.session_hours = c.hours;
    PanelHarness panel(config);
    const std::uint64_t before = now_ms();
    const auto answer = login_from(panel, kRight);
    const std::uint64_t after = now_ms();
    const auto cookie = answer_header(answer, "Set-Cookie").value_or("");
    EXPECT_TRUE(cookie.ends_with("; Max-Age=" + std::to_string(c.max_age))) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain TCP: " << cookie;
    const auto expires_at = nlohmann::json::parse(answer_text(answer))["expires_at"].get<std::uint64_t>();
    EXPECT_GE(expires_at, before + c.max_age * 1000) << c.hours;
    EXPECT_LE(expires_at, after + c.max_age * 1000) << c.hours;
  }
}

TEST(AdminWebLogin, CookieTextsCarrySecureOnlyWithTheFlag) {
  EXPECT_EQ(admin_web::session_cookie("ab", 60, false), "harbek_admin=ab; Path=/; HttpOnly; SameSite=Strict; Max-Age=60");
  EXPECT_EQ(admin_web::session_cookie("ab", 60, true),
            "harbek_admin=ab; Path=/; HttpOnly; SameSite=Strict; Max-Age=60; Secure");
  // A Max-Age of 0 makes the browser drop the cookie at once; the path must match the one it was
  // set with, or the stored cookie would stay.
  EXPECT_EQ(admin_web::clear_cookie(true), "harbek_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

TEST(AdminWebLogin, TheFirstSessionPieceOfTheFirstCookieHeaderDecides) {
  const std::string token(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::vector<std::string> cookies;
    bool accepted;
  };
  // Accepted is a value of exactly 64 hex digits in either case, with blanks around name and value
  // ignored; 63 or 65 digits or a `z` fail. The name is case-sensitive. A malformed first piece is
  // not skipped in favour of a good second one, and a second Cookie header is not looked at.
  const std::vector<Case> cases = {
      {{"theme=dark;  harbek_admin = " + token + " ; lang=en"}, true},
      {{"harbek_admin=" + upper}, true},
      {{"harbek_admin=" + token.substr(1)}, false},
      {{"harbek_admin=" + token + "a"}, false},
      {{"harbek_admin=zz" + token.substr(2)}, false},
      {{"harbek_admin=bad; harbek_admin=" + token}, false},
      {{"HARBEK_ADMIN=" + token}, false},
      {{"harbek_admin"}, false},
      {{"other=1", "harbek_admin=" + token}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (const auto& cookie : c.cookies) {
      head += "Cookie: " + cookie + "\r\n";
    }
    auto request = http::parse_request_head(head + "\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(admin_web::cookie_token(*request).has_value(), c.accepted) << head;
  }
}

TEST(AdminWebLogin, MeAnswersTheSessionAndTheServer) {
  PanelHarness panel;
  const std::string cookie = panel.sign_in();
  const auto answer = panel.ask_signed("GET", "/api/admin/me", cookie);
  ASSERT_EQ(answer.status, "200 OK");
  const auto body = nlohmann::json::parse(answer_text(answer));
  EXPECT_EQ(body["ok"], true);
  EXPECT_TRUE(body["expires_at"].is_number_unsigned());
  // Compared with the identity in the panel's own state, since no fixed text is known for it in
  // advance.
  EXPECT_EQ(body["server"]["id"], panel.state().identity().server_id_hex());
  EXPECT_EQ(body["server"]["fingerprint"], panel.state().identity().fingerprint_short());
  EXPECT_EQ(body["server"]["version"], "0.1.0");
  EXPECT_EQ(body["server"]["hub"], true);
}

// Beside the five attempts per address there is a budget of twenty failures shared by all. Twenty
// addresses failing once each use it up while each still has four attempts of its own, so the 429
// answers that follow can only come from the shared budget.
TEST(AdminWebLogin, FailuresAcrossAddressesBackOffTheAddressesThatFailedButNotAFreshOne) {
  CountingDerive counting;
  PanelHarness panel(testing_support::panel_config(), {{}, counting.derive()});
  const auto flooder = [](int i) { return "10.0.1." + std::to_string(i); };
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(login_from(panel, kWrong, flooder(i)).status, "401 Unauthorized") << "a first attempt " << i;
  }
  for (int i = 0; i < 20; ++i) {
    const auto again = login_from(panel, kWrong, flooder(i));
    EXPECT_EQ(again.status, "429 Too Many Requests") << "the budget of all addresses is spent: " << i;
    EXPECT_EQ(answer_text(again), "too many attempts; wait and try again");
  }
  EXPECT_EQ(counting.calls->load(), 20) << "a refusal derives nothing";
  EXPECT_EQ(login_from(panel, kRight, "10.0.2.1").status, "200 OK") << "an address without failures gets through";
  // Even the right password has to wait here, because this address has a failure on record; the
  // address above had none.
  EXPECT_EQ(login_from(panel, kRight, flooder(0)).status, "429 Too Many Requests") << "one that failed waits";

  // Three seconds return one failure to the shared budget. The first wrong password takes it, and
  // the next address is refused again.
  panel.harness().clock().advance(std::chrono::seconds(3));
  EXPECT_EQ(login_from(panel, kWrong, flooder(1)).status, "401 Unauthorized") << "the budget grows back";
  EXPECT_EQ(login_from(panel, kWrong, flooder(2)).status, "429 Too Many Requests");
  panel.harness().clock().advance(std::chrono::seconds(3));
  EXPECT_EQ(login_from(panel, kRight, flooder(3)).status, "200 OK");
  // Twenty first attempts, the fresh address, and one for each of the two refills: 20 + 1 + 2 =
  // 23.
  EXPECT_EQ(counting.calls->load(), 23);
}

TEST(AdminWebLogin, TheFewAddressesSignedInFromLastAreNotStoppedByTheBudgetOfAllAddresses) {
  PanelHarness panel;
  const auto known = [](int i) { return "10.0.9." + std::to_string(i); };
  // The loop runs up to and including `kRemembered`, one address more than is kept, so `known(0)`,
  // the oldest, is pushed out.
  for (int i = 0; i <= static_cast<int>(admin_web::LoginLimiter::kRemembered); ++i) {
    EXPECT_EQ(login_from(panel, kRight, known(i)).status, "200 OK");
  }
  for (int i = 0; i < 20; ++i) {
    login_from(panel, kWrong, "10.0.1." + std::to_string(i));
  }
  // This address has failed only once and has attempts of its own left, so the refusal shows that
  // the shared budget is empty before the remembered addresses are tried.
  EXPECT_EQ(login_from(panel, kWrong, "10.0.1.0").status, "429 Too Many Requests") << "the budget is spent";
  // The latest ones, each with a typo first: still their own five attempts.
  for (int i = 1; i <= static_cast<int>(admin_web::LoginLimiter::kRemembered); ++i) {
    EXPECT_EQ(login_from(panel, kWrong, known(i)).status, "401 Unauthorized") << known(i);
    EXPECT_EQ(login_from(panel, kRight, known(i)).status, "200 OK") << known(i);
  }
  // The forgotten address gets its first attempt like any stranger. That failure puts it among
  // those that failed, so its next login is refused even with the right password.
  EXPECT_EQ(login_from(panel, kWrong, known(0)).status, "401 Unauthorized") << "a fresh address";
  EXPECT_EQ(login_from(panel, kRight, known(0)).status, "429 Too Many Requests") << "forgotten: one too many ago";
}

// The keys themselves are tested with session/address.
TEST(AdminWebLogin, AnIpv6PeerIsCountedByItsSlash64) {
  PanelHarness panel;
  // Five different hosts in one /64 use up a single bucket between them.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(login_from(panel, kWrong, "fd00:1:2:3::" + std::to_string(i)).status, "401 Unauthorized");
  }
  // The first four groups, fd00:1:2:3, are the same as above; whatever follows them does not
  // matter to the count.
  EXPECT_EQ(login_from(panel, kWrong, "fd00:1:2:3:ffff::6").status, "429 Too Many Requests") << "the same /64";
  EXPECT_EQ(login_from(panel, kWrong, "fd00:1:2:4::1").status, "401 Unauthorized") << "the next /64";
  EXPECT_EQ(login_from(panel, kRight, "fd00:1:2:3::7").status, "429 Too Many Requests");
}

// Pruning runs when a take finds more than 256 buckets, and drops those that have refilled to
// five. A full bucket holds nothing worth keeping: the address gets the same five attempts when it
// comes back.
TEST(AdminWebLogin, TheLimiterPrunesIdleFullBucketsPastItsBound) {
  admin_web::LoginLimiter limiter;
  MonoTime now{std::chrono::hours(1)};
  for (int i = 0; i < 256; ++i) {
    EXPECT_TRUE(limiter.try_take("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), now));
  }
  EXPECT_EQ(limiter.size(), 256u);
  EXPECT_TRUE(limiter.try_take("10.1.0.0", now));
  EXPECT_EQ(limiter.size(), 257u) << "no bucket is full yet";
  // Six seconds give back half an attempt, so the 257 older buckets stand at 4.5 and must stay.
  now += std::chrono::seconds(6);
  EXPECT_TRUE(limiter.try_take("10.1.0.1", now));
  EXPECT_EQ(limiter.size(), 258u) << "half a token back is not full";
  now += std::chrono::seconds(6);
  EXPECT_TRUE(limiter.try_take("10.1.0.2", now));
  EXPECT_EQ(limiter.size(), 2u) << "the buckets refilled to full go; the two still short stay";
  EXPECT_TRUE(limiter.try_take("10.1.0.1", now));
  // This address was pruned above and comes back as a new bucket, which makes three.
  EXPECT_TRUE(limiter.try_take("10.1.0.0", now));
  EXPECT_EQ(limiter.size(), 3u) << "no pruning at or below the bound";
}

}  // namespace
}  // namespace harbek::server
