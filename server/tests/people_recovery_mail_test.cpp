/*
 * Checks the account recovery mail at two levels: the text that recovery_mail builds, and the
 * whole path of send_recovery from a looked-up user to a stored token and a mail. The sending
 * tests build a server state from mail_config, register a user through added and run the coroutine
 * to its end. A fake transport records the mails, and mailed_token takes the token back out of a
 * body so that the store can be asked whose account it opens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.h"
#include "fake_mail_transport.h"
#include "people/accounts.h"
#include "people/recovery_mail.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/email.h"
#include "store/erasure.h"
#include "store/users.h"

namespace harbek::server::accounts {
namespace {

using testing_support::add_user;
using testing_support::FakeMailTransport;
using testing_support::run_awaitable;
using testing_support::StateHarness;

// The link base goes in untouched, blanks and slashes included, so that tidying it is left to the
// code under test. The quotes in the name must reach the subject unescaped.
Config mail_config(std::string link_base) {
  Config config = Config::defaults();
  config.name = "Hill \"Top\"";
  config.email.enabled = true;
  config.email.smtp_url = "smtp://relay.example.org";
  config.email.from = "server@example.org";
  config.email.link_base = std::move(link_base);
  config.email.recovery_ttl_s = 900;
  return config;
}

TEST(RecoveryMail, says_whether_the_history_comes_back) {
  const auto [subject, body] = recovery_mail("Hill", "https://h/recover?token=T", true);
  EXPECT_EQ(subject, "Recover your account on Hill");
  EXPECT_EQ(body,
            "Someone asked to recover an account on the Harbek server \"Hill\" that has this address linked to it.\r\n"
            "\r\n"
            "Open this link to set a new device key for that account:\r\n"
            "\r\n"
            "https://h/recover?token=T\r\n"
            "\r\n"
            "This account has an identity backup stored on this server, so after you recover you can decrypt it with "
            "your passphrase and read your history again.\r\n"
            "\r\n"
            "The link works once and expires. If you did not ask for this, ignore this message: nothing changes until "
            "someone opens the link.\r\n");
  const auto without = recovery_mail("Hill", "L", false).second;
  // The blank lines on both sides are part of the search text, so the sentence has to stand as a
  // paragraph of its own.
  EXPECT_NE(without.find("\r\n\r\nThis account has no identity backup stored on this server, so recovery restores "
                         "who you are, not what you said: your message history will stay unreadable.\r\n\r\n"),
            std::string::npos)
      << without;
}

// The record is a copy taken at this moment: a later erasure does not change it, which the last
// test relies on.
UserRecord added(StateHarness& h, std::uint32_t seed) {
  return h.store().users().user_by_id(add_user(h.store(), seed)).value().value();
}

std::optional<Token> mailed_token(const std::string& body, const std::string& prefix) {
  const auto at = body.find(prefix);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // The mail goes on after the token, so exactly 43 characters are cut out; a prefix that is
  // missing gives no token instead of a wrong one.
  return token_from_link_part(body.substr(at + prefix.size(), 43));
}

TEST(SendRecovery, mails_a_fresh_link_that_retires_the_one_before) {
  StateHarness h(mail_config("  https://chat.example.org//  "));
  const auto mail = FakeMailTransport::create();
  h.state().services().set_mail_transport(mail);
  const UserRecord ann = added(h, 1);
  const auto user = ann.id;
  // One fixed time serves both sends and the expiry check, which makes the limit below exact.
  const std::uint64_t now = now_ms();
  for (int i = 0; i < 2; ++i) {
    const auto sent = run_awaitable(send_recovery(h.state(), "ann@x.org", now, ann));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
  }
  const auto sent = mail->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].mail.to, "ann@x.org");
  EXPECT_EQ(sent[0].mail.subject, "Recover your account on Hill \"Top\"");
  const auto first = mailed_token(sent[0].mail.body, "https://chat.example.org/recover?token=");
  const auto second = mailed_token(sent[1].mail.body, "https://chat.example.org/recover?token=");
  ASSERT_TRUE(first && second) << sent[0].mail.body;
  // The store is asked by the SHA-256 of the token, not by the token itself, so the mailed value
  // is hashed first.
  const auto holder = [&](const Token& token, std::uint64_t at) {
    return h.store().email().email_token_holder(core::crypto::sha256({token}), "recovery", at).value();
  };
  EXPECT_EQ(holder(*first, now), std::nullopt) << "only the newest link works";
  EXPECT_EQ(holder(*second, now), user);
  // 900 s are 900,000 ms, and at exactly that distance the token has already lapsed.
  EXPECT_EQ(holder(*second, now + 900 * 1000), std::nullopt) << "the link expires after recovery_ttl_s";
}

TEST(SendRecovery, fails_with_a_text_that_says_which_step) {
  {
    // A base of blanks alone counts as not configured.
    StateHarness h(mail_config(" "));
    const auto sent = run_awaitable(send_recovery(h.state(), "ann@x.org", now_ms(), added(h, 1)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "this server has no [email] link_base, so no recovery link can be built");
  }
  {
    // Unlike blanks, slashes alone are not refused: they are stripped, and the link begins at
    // "/recover".
    StateHarness h(mail_config("///"));
    const auto mail = FakeMailTransport::create(FakeMailTransport::Mode::fail);
    h.state().services().set_mail_transport(mail);
    const auto sent = run_awaitable(send_recovery(h.state(), "ann@x.org", now_ms(), added(h, 1)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::string("the mail could not be sent: ") + FakeMailTransport::kRefusal);
    // The fake records a mail even when it refuses it, so the body can still be examined.
    ASSERT_EQ(mail->sent().size(), 1u);
    EXPECT_TRUE(mailed_token(mail->sent()[0].mail.body, "\r\n/recover?token=")) << "slashes only leave no base";
  }
  {
    StateHarness h(mail_config("https://h"));
    // Registered first: a registration clears the tokens left under its id.
    const UserRecord ann = added(h, 1);
    testing_support::break_table(h, "email_token");
    const auto sent = run_awaitable(send_recovery(h.state(), "ann@x.org", now_ms(), ann));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("could not clear the earlier recovery links: ")) << sent.error();
  }
}

// The user was looked up, then erased, and a newcomer took the id before the link was stored: a link stored
// then would open the newcomer's account.
TEST(SendRecovery, stores_no_link_once_the_user_looked_up_no_longer_holds_the_id) {
  StateHarness h(mail_config("https://h"));
  const auto mail = FakeMailTransport::create();
  h.state().services().set_mail_transport(mail);
  testing_support::add_owner(h);
  const UserRecord gone = added(h, 1);
  ASSERT_TRUE(h.store().erasure().delete_user_data(gone.id));
  const UserRecord newcomer = added(h, 2);
  // The test proves something only if the id really was given out again, so this is asserted
  // first.
  ASSERT_EQ(newcomer.id, gone.id);

  // The stale record is passed on purpose. Its id exists again, so a check of the id alone would
  // let the newcomer through.
  const auto sent = run_awaitable(send_recovery(h.state(), "ann@x.org", now_ms(), gone));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "no user with id " + std::to_string(gone.id));
  EXPECT_EQ(h.store().email().email_token_count(gone.id, "recovery").value(), 0u);
  EXPECT_TRUE(mail->sent().empty());
}

}  // namespace
}  // namespace harbek::server::accounts
