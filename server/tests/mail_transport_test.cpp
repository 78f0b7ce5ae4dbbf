/*
 * Checks the layer between the server and a relay client, with a fake transport that records the
 * mails handed to it and then succeeds, fails or hangs. The first tests call send() on the
 * transport itself and cover its time limit and its check of the envelope addresses. The others go
 * through send_mail, which reads the relay from the configuration and passes the mail to the
 * transport installed in the state's services. Failures are compared as text through describe(),
 * and the fake's record shows whether a mail got as far as the client.
 */
#include "mail/transport.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_mail_transport.h"
#include "log.h"
#include "state/services.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeMailTransport;
using testing_support::run_awaitable;
using testing_support::StateHarness;

// Only host and sender are set. The remaining fields keep their defaults, so two calls with the
// same sender compare equal.
SmtpConfig relay(std::string from = "server@example.org") {
  SmtpConfig c;
  c.host = "relay.example.org";
  c.from = std::move(from);
  return c;
}

mail::Mail a_mail(std::string to = "someone@example.org") { return mail::Mail{std::move(to), "Hello", "Body\n"}; }

// Puts the kind of failure in front of the message, so a timeout reported as a plain failure does
// not pass even when the text is right.
std::string describe(const mail::SendResult& r) {
  if (r) {
    return "sent";
  }
  return std::string(r.error().kind == mail::SendFailure::Kind::TimedOut ? "timed out: " : "failed: ") +
         r.error().error.message();
}

TEST(MailTransport, answers_what_the_relay_did_and_cuts_a_silent_relay_at_the_limit) {
  struct Case {
    FakeMailTransport::Mode mode;
    std::optional<std::chrono::milliseconds> limit;
    std::string expected;
  };
  // A limit of 10 s must not change the answer of a relay that replies at once. The hanging mode
  // comes with a limit because the limit is what ends the wait.
  const Case cases[] = {
      {FakeMailTransport::Mode::succeed, std::nullopt, "sent"},
      {FakeMailTransport::Mode::succeed, 10s, "sent"},
      {FakeMailTransport::Mode::fail, std::nullopt, std::string("failed: ") + FakeMailTransport::kRefusal},
      {FakeMailTransport::Mode::fail, 10s, std::string("failed: ") + FakeMailTransport::kRefusal},
      {FakeMailTransport::Mode::hang, 20ms, "timed out: the mail relay did not answer in time"},
  };
  for (const Case& c : cases) {
    auto transport = FakeMailTransport::create(c.mode);
    const auto result = run_awaitable(transport->send(relay(), a_mail(), c.limit));
    EXPECT_EQ(describe(result), c.expected) << "mode " << static_cast<int>(c.mode);
    const auto sent = transport->sent();
    // The fake notes the mail before it acts, so one entry is expected in every mode, the failing
    // and hanging ones included.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mail, a_mail());
    EXPECT_EQ(sent[0].relay, relay());
  }
}

TEST(MailTransport, refuses_envelope_addresses_that_could_inject_a_command) {
  struct Case {
    std::string from;
    std::string to;
  };
  // SMTP commands end at CR LF and addresses stand between angle brackets, so these characters
  // would let an address end its command or add parameters to it. The length of 15 is 13
  // characters of address, the NUL and the "b"; without it the string would stop at the NUL.
  const Case cases[] = {
      {"server@example.org", "a@example.org\r\nRCPT TO:<victim@example.org>"},
      {"server@example.org", "a@example.org>\tNOTIFY=NEVER"},
      {"server@example.org\r\nRSET", "a@example.org"},
      {"server@example.org", std::string("a@example.org\0b", 15)},
      {"<server@example.org", "a@example.org"},
  };
  for (const Case& c : cases) {
    auto transport = FakeMailTransport::create();
    // The fake is left in its default mode here, so the failure has to come from the address check
    // and not from the relay.
    const auto result = run_awaitable(transport->send(relay(c.from), a_mail(c.to), std::nullopt));
    EXPECT_EQ(describe(result), "failed: a mail address holds a character a mail envelope cannot carry")
        << "from " << c.from << " to " << c.to;
    // The refusal must come before the client is called, for the sender as well as for the
    // recipient.
    EXPECT_TRUE(transport->sent().empty()) << "the mail reached the relay: to " << c.to;
  }
}

// Passes URL and sender on untouched, blanks included, so that a test sees how send_mail itself
// reads them.
Config mail_config(std::string smtp_url, std::string from) {
  Config config = Config::defaults();
  config.email.enabled = true;
  config.email.smtp_url = std::move(smtp_url);
  config.email.from = std::move(from);
  return config;
}

TEST(MailTransport, a_state_without_a_relay_client_fails_every_send) {
  // The configuration is valid, which leaves the transport that was never installed as the only
  // cause of the failure.
  StateHarness h(mail_config("smtp://relay.example.org:2525", "server@example.org"));
  const auto result = run_awaitable(mail::send_mail(h.state(), a_mail()));
  EXPECT_EQ(describe(result), "failed: no mail relay client is installed");
}

TEST(MailTransport, send_mail_takes_the_relay_from_the_configuration_of_every_mail) {
  struct Case {
    std::string smtp_url;
    std::string from;
    std::string expected;
  };
  // Blanks around the sender are trimmed before it reaches the relay settings. A URL made only of
  // blanks counts as no URL, which gives a different error from one with the wrong scheme.
  const Case cases[] = {
      {"smtp://relay.example.org:2525", "  server@example.org ", "sent"},
      {"   ", "server@example.org", "failed: this server has no smtp_url, so it cannot send mail"},
      {"http://relay.example.org", "server@example.org", "failed: smtp_url must start with smtp:// or smtps://"},
  };
  for (const Case& c : cases) {
    StateHarness h(mail_config(c.smtp_url, c.from));
    auto transport = FakeMailTransport::create();
    // The test keeps its own handle on the transport, so it can read the record after the state
    // has used it.
    h.state().services().set_mail_transport(transport);
    const auto result = run_awaitable(mail::send_mail(h.state(), a_mail()));
    EXPECT_EQ(describe(result), c.expected) << c.smtp_url;
    const auto sent = transport->sent();
    // A configuration error has to stop the mail before the transport sees it. The checks after
    // this block index the first entry, so these cases leave here.
    if (c.expected != "sent") {
      EXPECT_TRUE(sent.empty()) << c.smtp_url << ": a mail was handed over";
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].relay.host, "relay.example.org");
    EXPECT_EQ(sent[0].relay.port, 2525);
    EXPECT_EQ(sent[0].relay.from, "server@example.org");
    EXPECT_EQ(sent[0].mail, a_mail());
  }
}

}  // namespace
}  // namespace harbek::server
