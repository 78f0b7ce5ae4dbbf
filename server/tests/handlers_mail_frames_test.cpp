/*
 * Exercises the handlers that mail a support message, link an email address and report its state,
 * with a fake relay that records mail instead of sending it. MailWorld ties together the server
 * state, the relay, one member and that member's session. A test shapes the config and the relay
 * first, runs a handler to its end, then reads the answer frames from the session, the mail from
 * the relay and, where it matters, the rows in the store or the captured log. Most refusals reach
 * the user as error frames while the handler returns success; a failed Result is kept for errors
 * such as a failing store.
 */
#include "handlers/mail_frames.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_mail_transport.h"
#include "crypto.h"
#include "log.h"
#include "mail/message.h"
#include "people/accounts.h"
#include "state/listeners.h"
#include "state/services.h"
#include "store/accounts.h"
#include "store/email.h"
#include "store_test_support.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::drain;
using testing_support::Drained;
using testing_support::FakeMailTransport;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// The defaults give a server that can mail. Tests break it through the arguments, with enabled set
// to false or a URL that is blank or does not parse.
Config mail_config(std::string smtp_url = "smtp://relay.example.org", bool enabled = true) {
  Config config = Config::defaults();
  config.name = "Home";
  config.email.enabled = enabled;
  config.email.smtp_url = std::move(smtp_url);
  config.email.from = "server@example.org";
  return config;
}

// A server with mail through a scripted relay, an owner, and one member who writes in.
class MailWorld {
 public:
  // Members are initialised in the order they are declared and before this body runs, so relay_
  // exists by the time it is handed to the services. The transport goes in before a handler can
  // run, so no test reaches a real relay.
  explicit MailWorld(Config config = mail_config()) : h_(std::move(config)) {
    h_.state().services().set_mail_transport(relay_);
    add_owner(h_);
    user_ = add_user(h_.store(), 1);
    session_ = h_.connect(SessionSetup{.user = user_});
  }

  // The limit is how long the handler waits for the relay. Tests with a relay that hangs pass a
  // short one, or they would sit out the full ten seconds.
  Result<void> support(std::string message, std::chrono::milliseconds limit = 10s) {
    return run_awaitable(
        handlers::handle_support_send(h_.state(), session_, core::SupportSend{.message = std::move(message)}, limit));
  }
  // Expects the handler to succeed even when it refuses the message, because the refusal is a
  // frame. Reading the errors empties the session's queue, so calls in a row each see their own.
  SentErrors support_errors(std::string message, std::chrono::milliseconds limit = 10s) {
    auto r = support(std::move(message), limit);
    // The streamed text is evaluated when the expectation fails and not otherwise, so error() is
    // not called on a successful result.
    EXPECT_TRUE(r) << r.error().report();
    return sent_errors(*session_);
  }

  Result<void> email(std::string address, const std::shared_ptr<Session>& who) {
    return run_awaitable(handlers::handle_email_set(h_.state(), who, core::EmailSet{.address = std::move(address)}));
  }
  Result<void> email(std::string address) { return email(std::move(address), session_); }

  // As if the control port were bound there.
  void listen_at(const std::string& address, std::uint16_t port) {
    // The address must be an IP literal, since this form of make_address throws on a name.
    h_.state().listeners().set_bound_control(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
  }

  StateHarness h_;
  std::shared_ptr<FakeMailTransport> relay_ = FakeMailTransport::create();
  std::uint32_t user_ = 0;
  std::shared_ptr<Session> session_;
};

// Long enough to be accepted, and without white space at either end, so it equals its own trimmed
// form when a test compares the mailed body.
const std::string kSentence = "My voice keeps cutting out in the evening.";

TEST(SupportSend, refuses_a_short_message_a_server_without_mail_and_a_fourth_in_an_hour) {
  {
    MailWorld w;
    // The third message is 12 characters as typed but 8 once trimmed, and the last is 9 letters in
    // 18 bytes. Counting bytes or untrimmed text could let them pass.
    const SentErrors too_short = {{8, "a support message needs a sentence"}};
    // Characters are counted, not bytes, and the white space around the message is not.
    const std::vector<std::string> short_ones = {"help", std::string(10, ' '), "  nine ch.  ",
                                                 "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
    for (const std::string& message : short_ones) {
      EXPECT_EQ(w.support_errors(message), too_short) << "\"" << message << "\"";
    }
    EXPECT_TRUE(w.relay_->sent().empty());
    // The refusals above used up nothing of the hourly allowance: three messages still go through
    // on this same session, and the one after them is refused.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.support(kSentence));
      EXPECT_EQ(frames_of<core::SupportSent>(drain(*w.session_)).size(), 1u) << "mail " << i + 1;
    }
    EXPECT_EQ(w.support_errors(kSentence),
              (SentErrors{{7, "3 messages an hour is the limit; this one was not sent"}}));
    EXPECT_EQ(w.relay_->sent().size(), 3u);
  }
  // A URL of nothing but spaces counts as no URL, so it gets the same answer as mail being
  // switched off.
  for (const Config& config : {mail_config("smtp://relay.example.org", false), mail_config("   ")}) {
    MailWorld w(config);
    EXPECT_EQ(w.support_errors(kSentence),
              (SentErrors{{11, "this server cannot send mail, so there is nowhere for this to go"}}));
    EXPECT_TRUE(w.relay_->sent().empty());
  }
  // This URL has no scheme and does not parse. The sender gets a general answer, and the cause
  // goes to the log for the operator.
  MailWorld unparsable(mail_config("mail.example.org:25"));
  log::Capture capture;
  EXPECT_EQ(unparsable.support_errors(kSentence), (SentErrors{{11, "this server's mail settings are not usable"}}));
  EXPECT_EQ(capture.count("the mail settings do not parse"), 1u);
}

TEST(SupportSend, tells_a_relay_that_refused_from_one_that_never_answered) {
  struct Case {
    FakeMailTransport::Mode mode;
    std::string warning;
    SentErrors answer;
  };
  // Both failures reach the sender with code 21, so the detail text and the logged warning are
  // what tell them apart.
  const Case cases[] = {
      {FakeMailTransport::Mode::fail, "a support message could not be mailed",
       {{21, "the message could not be sent; please try again later"}}},
      {FakeMailTransport::Mode::hang, "a support message timed out in the mail server",
       {{21, "the mail server did not answer; please try again later"}}},
  };
  for (const Case& c : cases) {
    MailWorld w;
    w.relay_->set_mode(c.mode);
    log::Capture capture;
    // The 30 ms limit is there for the hanging relay; the failing one answers by itself.
    EXPECT_EQ(w.support_errors(kSentence, 30ms), c.answer);
    EXPECT_EQ(capture.count(c.warning), 1u) << c.warning;
  }
}

TEST(SupportSend, mails_the_message_with_its_sender_to_the_maintainers) {
  MailWorld w;
  // The display name comes from the session, while the username and the address are read from the
  // store, so the test has to fill in all three places.
  w.session_->with([](SessionState& s) { s.display_name = "Ann"; });
  ASSERT_TRUE(w.h_.store().accounts().put_account(w.user_, "annie", std::vector<std::uint8_t>(16, 1),
                                                  std::vector<std::uint8_t>(32, 2), 1));
  ASSERT_TRUE(w.h_.store().email().put_user_email(w.user_, std::string("ann@example.org"), {}, "a*n@example.org", 1));
  // The spaces and the line break around the sentence must be gone from the mail: the expected
  // body below is built from the bare sentence.
  ASSERT_TRUE(w.support("  " + kSentence + "\n"));
  const auto answers = frames_of<core::SupportSent>(drain(*w.session_));
  ASSERT_EQ(answers.size(), 1u);
  const std::uint64_t reference = answers[0].reference;
  // The reference has at most six digits. It is picked by the handler, so the test takes it from
  // the answer and looks for the same number in the subject and the body.
  EXPECT_LT(reference, 1000000u);

  const auto sent = w.relay_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].relay.host, "relay.example.org");
  EXPECT_EQ(sent[0].relay.from, "server@example.org");
  EXPECT_EQ(sent[0].mail.to, handlers::kSupportAddress);
  EXPECT_EQ(sent[0].mail.subject, "[Harbek support] Ann (annie) #" + std::to_string(reference));
  // Building the expected body with support_body checks which values the handler passes in, here
  // role tier 2 for a member. The layout itself is checked in a test further down.
  EXPECT_EQ(sent[0].mail.body,
            handlers::support_body(kSentence, "Ann", "annie", w.user_, 2, std::string("ann@example.org"), "Home",
                                   w.h_.state().identity().server_id_hex(), reference));
}

// The display name goes into the subject: a line break in it must not start a header of its own.
TEST(SupportSend, a_display_name_cannot_add_headers_to_the_support_mail) {
  MailWorld w;
  w.session_->with([](SessionState& s) { s.display_name = "Eve\r\nBcc: everyone@example.org"; });
  ASSERT_TRUE(w.support(kSentence));
  const auto sent = w.relay_->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The headers end at the first empty line, so the text before it is the header block without its
  // last line break.
  const std::string text = mail::render_message(sent[0].relay.from, sent[0].mail);
  const std::string headers = text.substr(0, text.find("\r\n\r\n"));
  // Seven breaks separate eight header lines. A break let through from the display name would make
  // it more.
  EXPECT_EQ(std::count(headers.begin(), headers.end(), '\n'), 7) << headers;
  // The letters "Bcc:" may still stand inside the subject; they make a header when they begin a
  // line.
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
}

TEST(SupportSend, the_body_names_the_sender_and_the_server) {
  const std::string id(64, 'a');
  EXPECT_EQ(handlers::support_body("It broke.", "Ann", "annie", 7, 3, std::string("ann@example.org"), "Home", id, 42),
            "A message from the support form in the app.\n"
            "\n"
            "It broke.\n"
            "\n"
            "---\n"
            "Name:      Ann\n"
            "Username:  annie\n"
            "User id:   7\n"
            "Role:      admin\n"
            "Email:     ann@example.org\n"
            "Server:    Home\n"
            "Server id: " + id + "\n"
            "Version:   0.1.0\n"
            "Reference: #42\n");
  // Tiers 2 to 4 have words of their own. The rest read as guest, including 5, which lies past the
  // highest role.
  const std::pair<std::uint64_t, std::string> roles[] = {
      {0, "guest"}, {1, "guest"}, {2, "member"}, {3, "admin"}, {4, "superadmin"}, {5, "guest"}};
  for (const auto& [tier, word] : roles) {
    const std::string body = handlers::support_body("m", "n", "u", 1, tier, std::nullopt, "s", id, 1);
    EXPECT_NE(body.find("\nRole:      " + word + "\n"), std::string::npos) << "tier " << tier;
    EXPECT_EQ(body.find("Email:"), std::string::npos) << "an Email line without an address";
  }
}

TEST(EmailState, says_where_the_address_stands_and_why_mail_is_off) {
  struct Case {
    Config config;
    std::optional<bool> verified;  // none: no address on record
    core::EmailState expected;
  };
  // With no address on record, mail being off turns the state into "disabled". A verified address
  // keeps its state and carries the reason beside it, as the last case shows.
  const Case cases[] = {
      {mail_config(), std::nullopt, {"unset", "", std::nullopt}},
      {mail_config("smtp://relay.example.org", false),
       std::nullopt,
       {"disabled", "", "this server does not send email: the host has not enabled it"}},
      {mail_config(), false, {"pending", "a*n@example.org", std::nullopt}},
      {mail_config(""), true,
       {"verified", "a*n@example.org", "this server has email enabled but no smtp_url, so it cannot send mail"}},
  };
  for (const Case& c : cases) {
    MailWorld w(c.config);
    if (c.verified) {
      // The row holds a hint and no address, which is enough for the state frame, since that shows
      // the hint alone. Verifying is a separate step after it because a row starts out unverified.
      ASSERT_TRUE(w.h_.store().email().put_user_email(w.user_, std::nullopt, {}, "a*n@example.org", 1));
      if (*c.verified) {
        ASSERT_TRUE(w.h_.store().email().set_email_verified(w.user_, 2));
      }
    }
    auto r = run_awaitable(handlers::send_email_state(w.h_.state(), *w.session_, w.user_));
    ASSERT_TRUE(r) << r.error().report();
    const auto states = frames_of<core::EmailState>(drain(*w.session_));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], c.expected) << c.expected.state;
  }
}

TEST(EmailLinkBase, takes_the_configured_base_else_a_host_that_names_this_server) {
  struct Case {
    std::string link_base;
    std::string bound;
    std::string host;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"https://chat.example.org//", "127.0.0.1", "ignored.example:1", "https://chat.example.org"},
      {" https://chat.example.org/a/ ", "127.0.0.1", "", "https://chat.example.org/a"},
      {"", "127.0.0.1", "127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"", "0.0.0.0", "127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"", "::1", "[::1]:8443", "http://[::1]:8443"},
      // A name nobody configured for this server, whatever its port.
      {"", "127.0.0.1", "evil.example", std::nullopt},
      {"", "127.0.0.1", "evil.example:8443", std::nullopt},
      {"", "0.0.0.0", "localhost:8443", std::nullopt},
      // An address of this machine, but not one the control port listens on.
      {"", "127.0.0.1", "127.0.0.2:8443", std::nullopt},
      {"", "127.0.0.1", "[::1]:8443", std::nullopt},
      {"", "0.0.0.0", "[::1]:8443", std::nullopt},
      {"", "0.0.0.0", "192.0.2.1:8443", std::nullopt},
      // Another port, or the scheme's own when none is given.
      {"", "127.0.0.1", "127.0.0.1:8444", std::nullopt},
      {"", "127.0.0.1", "127.0.0.1", std::nullopt},
      {"", "127.0.0.1", "127.0.0.1:8443/evil", std::nullopt},
      {"", "127.0.0.1", "evil.example@127.0.0.1:8443", std::nullopt},
      {"", "127.0.0.1", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Config config = mail_config();
    config.email.link_base = c.link_base;
    MailWorld w(config);
    // The port is 8443 in every case, so a host with another port, or with none, fails on the port
    // even when its address is right.
    w.listen_at(c.bound, 8443);
    w.session_->with([&](SessionState& s) { s.host = c.host; });
    EXPECT_EQ(handlers::email_link_base(w.h_.state(), *w.session_), c.base)
        << c.link_base << " / " << c.bound << " / " << c.host;
  }
}

// A verification link carries a token, so it may only point at this server. When no base is
// configured and the host does not name the server, the handler sends no mail at all.
TEST(EmailSet, without_a_link_base_only_a_host_that_names_this_server_gets_a_mail) {
  struct Case {
    std::string host;
    bool mailed;
  };
  const Case cases[] = {{"127.0.0.1:8080", true}, {"evil.example", false}, {"evil.example:8080", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Config config = mail_config();
    config.email.link_base = "";
    MailWorld w(config);
    w.listen_at("127.0.0.1", 8080);
    w.session_->with([&](SessionState& s) { s.host = c.host; });
    log::Capture capture;
    // The two calls use different addresses because a second mail to one address within a minute
    // is refused, which would hide what is tested here.
    for (int twice = 0; twice < 2; ++twice) {
      auto r = w.email(twice == 0 ? "alice@example.org" : "bob@example.org");
      ASSERT_TRUE(r) << r.error().report();
    }
    const auto sent = w.relay_->sent();
    ASSERT_EQ(sent.size(), c.mailed ? 2u : 0u);
    if (c.mailed) {
      // The line break in front pins the link to the start of a line, so nothing can stand before
      // it.
      EXPECT_NE(sent[0].mail.body.find("\r\nhttp://127.0.0.1:8080/verify?token="), std::string::npos)
          << sent[0].mail.body;
      continue;
    }
    SentErrors errors;
    for (const auto& e : frames_of<core::Error>(drain(*w.session_))) {
      errors.emplace_back(e.code, e.detail.value_or(""));
    }
    EXPECT_EQ(errors, (SentErrors{{11, "the server could not send that mail"}, {11, "the server could not send that mail"}}));
    // Both refused calls have run by now, yet a single log record may name the missing setting.
    // The user, in contrast, gets an error for each call.
    std::size_t told = 0;
    for (const auto& record : capture.records()) {
      if (record.message.find("set [email] link_base") != std::string::npos) {
        ++told;
      }
    }
    EXPECT_EQ(told, 1u) << "the operator is told once";
  }
}

// A fixed link base makes the links independent of the session's host. Its trailing slash must not
// show up doubled in the mailed link.
Config linking_config(std::string mode = "recovery") {
  Config config = mail_config();
  config.email.mode = std::move(mode);
  config.email.link_base = "https://chat.example.org/";
  return config;
}

TEST(EmailSet, links_the_address_unverified_and_mails_a_link_that_proves_it) {
  for (const std::string mode : {"recovery", "verify-only"}) {
    SCOPED_TRACE(mode);
    MailWorld w(linking_config(mode));
    const bool recovery = mode == "recovery";
    // Starts from an address that is already verified, so the test can show that linking a new one
    // clears the verification instead of inheriting it.
    ASSERT_TRUE(w.h_.store().email().put_user_email(w.user_, std::nullopt, {}, "x", 1));
    ASSERT_TRUE(w.h_.store().email().set_email_verified(w.user_, 2));

    auto r = w.email("  Alice@Example.ORG ");
    ASSERT_TRUE(r) << r.error().report();

    // In recovery mode the row keeps the address and the hint shows a masked local part. In
    // verify-only mode the address is not stored, just its hash, and the hint gives away no more
    // than the domain.
    const std::string hint = accounts::address_hint("alice@example.org", recovery
                                                                             ? accounts::HintForm::masked_local_part
                                                                             : accounts::HintForm::domain_only);
    const Drained out = drain(*w.session_);
    EXPECT_TRUE(frames_of<core::Error>(out).empty());
    EXPECT_EQ(frames_of<core::EmailState>(out), (std::vector<core::EmailState>{{"pending", hint, std::nullopt}}));

    auto row = w.h_.store().email().user_email(w.user_);
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->verified_at) << "a new address starts unverified";
    EXPECT_EQ((*row)->hint, hint);
    EXPECT_EQ((*row)->address, recovery ? std::optional<std::string>("alice@example.org") : std::nullopt);
    EXPECT_EQ((*row)->address_hash, accounts::address_hash("alice@example.org", w.h_.state().identity().server_id));

    const auto sent = w.relay_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mail.to, "alice@example.org");
    const std::string& body = sent[0].mail.body;
    const std::string prefix = "https://chat.example.org/verify?token=";
    const auto at = body.find(prefix);
    ASSERT_NE(at, std::string::npos) << body;
    // Cuts exactly 43 characters after the prefix as the token, so a token of another length would
    // need a change here.
    const auto token = accounts::token_from_link_part(body.substr(at + prefix.size(), 43));
    ASSERT_TRUE(token) << body;
    // The store is asked for the token's SHA-256, not the token, and for the purpose "verify", the
    // way a visited link has to be matched to its user.
    auto holder = w.h_.store().email().email_token_holder(core::crypto::sha256({*token}), "verify", now_ms());
    ASSERT_TRUE(holder);
    EXPECT_EQ(*holder, std::optional<std::uint32_t>(w.user_)) << "the mailed link must verify this user";
  }
}

TEST(EmailSet, refuses_what_it_cannot_mail_and_says_where_the_address_stands) {
  struct Case {
    const char* name;
    Config config;
    std::string address;
    FakeMailTransport::Mode relay;
    SentErrors errors;
    std::vector<core::EmailState> states;
  };
  const std::string off = "this server does not send email: the host has not enabled it";
  Config no_link = linking_config();
  // A blank base counts as none, and this test binds no control port that the session's host could
  // match instead.
  no_link.email.link_base = " ";
  Config disabled = linking_config();
  disabled.email.enabled = false;
  // When mail is off or the relay refuses, the user also gets a state frame saying so. A malformed
  // address or a missing link base brings just the error, hence the empty state lists.
  const Case cases[] = {
      {"mail off", disabled, "alice@example.org", FakeMailTransport::Mode::succeed, {{11, off}},
       {{"disabled", "", off}}},
      {"no address", linking_config(), "alice at example.org", FakeMailTransport::Mode::succeed,
       {{8, "that is not an address this server can send to"}}, {}},
      {"no link base", no_link, "alice@example.org", FakeMailTransport::Mode::succeed,
       {{11, "the server could not send that mail"}}, {}},
      {"relay refuses", linking_config(), "alice@example.org", FakeMailTransport::Mode::fail,
       {{11, "the server could not send that mail"}},
       {{"disabled", "", "the server could not send that mail"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailWorld w(c.config);
    w.relay_->set_mode(c.relay);
    auto r = w.email(c.address);
    ASSERT_TRUE(r) << r.error().report();
    const Drained out = drain(*w.session_);
    SentErrors errors;
    for (const auto& e : frames_of<core::Error>(out)) {
      errors.emplace_back(e.code, e.detail.value_or(""));
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(frames_of<core::EmailState>(out), c.states);
  }
}

TEST(EmailSet, a_second_mail_to_one_address_within_a_minute_is_refused_with_the_current_state) {
  MailWorld w(linking_config());
  ASSERT_TRUE(w.email("alice@example.org"));
  // Throws away the first call's frames, so that the counts below belong to the second call alone.
  drain(*w.session_);
  ASSERT_TRUE(w.email("alice@example.org"));
  const Drained out = drain(*w.session_);
  const auto errors = frames_of<core::Error>(out);
  ASSERT_EQ(errors.size(), 1u);
  // Code 7 is also what the hourly limit on support messages answers with.
  EXPECT_EQ(errors[0].code, 7u) << errors[0].detail.value_or("");
  const auto states = frames_of<core::EmailState>(out);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "pending");
  EXPECT_EQ(w.relay_->sent().size(), 1u) << "the refused attempt must not mail";
}

TEST(EmailSet, an_address_another_user_holds_is_refused_and_left_with_its_owner) {
  MailWorld w(linking_config());
  const std::uint32_t other = add_user(w.h_.store(), 2);
  // The row needs the real hash here, made with this server's id, because that is how the handler
  // finds out that an address is taken. The capitals in the request below must lead to the same
  // hash.
  ASSERT_TRUE(w.h_.store().email().put_user_email(
      other, "alice@example.org", accounts::address_hash("alice@example.org", w.h_.state().identity().server_id),
      "a***e@example.org", 1));

  ASSERT_TRUE(w.email("ALICE@example.org"));
  EXPECT_EQ(sent_errors(*w.session_),
            (SentErrors{{8, "that address is already linked to another account on this server, so it cannot be "
                            "linked to this one"}}));
  EXPECT_TRUE(w.relay_->sent().empty()) << "no mail for a refused address";
  auto mine = w.h_.store().email().user_email(w.user_);
  // The outer check says the lookup worked, the inner one that it found no row.
  ASSERT_TRUE(mine);
  EXPECT_FALSE(*mine) << "the refused address must not be written";
  auto theirs = w.h_.store().email().user_email(other);
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->address, "alice@example.org");
}

TEST(EmailSet, a_failing_write_is_an_internal_error_not_an_address_already_linked) {
  MailWorld w(linking_config());
  // The owner lookup still works; only the write fails.
  ASSERT_TRUE(StoreTestAccess::conn(w.h_.store())
                  .exec("CREATE TRIGGER no_writes BEFORE INSERT ON user_email "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The trigger aborts inserts into user_email and leaves reads alone, so the handler gets past
  // the check for another holder and fails at the write.
  auto r = w.email("alice@example.org");
  EXPECT_FALSE(r) << "a store failure must reach the dispatcher as an error";
  EXPECT_TRUE(sent_errors(*w.session_).empty()) << "nothing may claim the address is taken";
  EXPECT_TRUE(w.relay_->sent().empty());
  // A token left behind would belong to an address that was never stored, so the failed write must
  // leave none.
  auto tokens = w.h_.store().email().email_token_count(w.user_, "verify");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, 0u) << "nothing half-written";
}

}  // namespace
}  // namespace harbek::server
