/*
 * Runs the SMTP client over real loopback sockets against a scripted sink and checks what the sink
 * recorded or the full error chain the client returned. A test shapes a SinkOptions, starts a
 * RunningSink from it, builds the relay settings from the port the sink was given, and blocks
 * until the send has ended. Where TLS is wanted, RelayPki writes its authority to a file and
 * ScopedEnv points kRootsVariable at it before a sink thread starts. The later tests send through
 * the server's own transport, where an overall limit applies on top of the client's step limit.
 */
#include "mail/smtp_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "config/text.h"
#include "mail/message.h"
#include "mail/trust_roots.h"
#include "mail_relay_support.h"
#include "mail_sink_support.h"
#include "state/services.h"
#include "state_test_support.h"

namespace harbek::server::mail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::MailMessage;
using selftest::SinkOptions;
using selftest::SinkStep;
using testing_support::RelayPki;
using testing_support::run_awaitable;
using testing_support::RunningSink;
using testing_support::ScopedEnv;
using testing_support::StateHarness;
using Tls = SinkOptions::Tls;

// Sender of the mails here and input to render_message, so the bytes expected by
// expect_as_rendered depend on it.
constexpr std::string_view kFrom = "server@example.org";

// A mail whose every line needs care: a non-ASCII subject, a lone dot, a leading dot, and both line ends.
Mail a_mail() { return Mail{"Ada@Example.org", "Grüße from Home", "first line\n.\n.dot first\r\n\r\nlast"}; }

// The relay settings of a URL that names the sink, as the configuration would give them.
SmtpConfig relay_for(const RunningSink& sink, std::string_view scheme = "smtp", std::string_view user_part = "",
                     std::string_view host = "127.0.0.1") {
  const std::string url = std::string(scheme) + "://" + std::string(user_part) + std::string(host) + ":" +
                          std::to_string(sink.sink().address.port());
  auto parsed = SmtpConfig::parse(url, kFrom);
  EXPECT_TRUE(parsed && *parsed) << url;
  // The parser can fail or can succeed with no relay at all, so both layers are tested before the
  // double dereference. In either case the test is already marked failed and goes on with default
  // settings.
  return parsed && *parsed ? **parsed : SmtpConfig{};
}

// Blocks the test thread until the send has ended. The sink answers on a thread of its own, so the
// two cannot wait for each other.
Result<void> send(const SmtpConfig& relay, SmtpOptions options = {}) {
  return run_awaitable(smtp_send(relay, a_mail(), std::move(options)));
}

// "sent", or the whole chain of the failure with " / " between its parts.
std::string outcome(const Result<void>& r) {
  if (r) {
    return "sent";
  }
  std::string out;
  for (const auto& part : r.error().chain()) {
    out += (out.empty() ? "" : " / ") + part;
  }
  return out;
}

// Whether `got` holds, byte for byte, what `render_message` writes for `mail` at some second between
// `first_s` and `last_s`, under the Message-ID the message carries.
void expect_as_rendered(const MailMessage& got, const Mail& mail, std::uint64_t first_s, std::uint64_t last_s) {
  const std::string mark = "Message-ID: <";
  const auto at = got.data.find(mark);
  ASSERT_NE(at, std::string::npos) << got.debug();
  // The id differs from mail to mail, so it is read back from the message: 32 hex digits make the
  // 16 bytes that render_message takes.
  auto digits = config_text::hex_decode(got.data.substr(at + mark.size(), 32));
  ASSERT_TRUE(digits && digits->size() == 16) << got.debug();
  std::array<std::uint8_t, 16> id{};
  std::copy(digits->begin(), digits->end(), id.begin());
  // The rendered text depends on the second of sending, which the caller knows only as a range.
  // Both ends are tried: if the clock went from 100 to 101 during the send, the text for 100 and
  // the text for 101 are both accepted, and nothing else is.
  for (std::uint64_t s = first_s; s <= last_s; ++s) {
    // The sink keeps the data without the final dot line, while render_message writes it, so it is
    // put back before the comparison.
    if (got.data + ".\r\n" == render_message(kFrom, mail, s, id)) {
      return;
    }
  }
  ADD_FAILURE() << "the relay received something else than the rendered message: " << got.debug() << "\nexpected "
                << render_message(kFrom, mail, first_s, id);
}

// An address no one listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, which
  // leaves a number that was valid a moment ago and has no listener now.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(SmtpClient, the_relay_receives_the_rendered_message_in_every_mode) {
  RelayPki pki;
  // Declared after `pki` and before the sinks, so on the way out the sink threads are joined
  // first, then the variable is restored, and only then does the directory with the roots file go.
  ScopedEnv roots(std::string(kRootsVariable), pki.roots_file.string());
  struct Case {
    const char* name;
    SinkOptions sink;
    std::string scheme;
    std::string user_part;
    std::string host;
    bool tls;
    // No value means the sink saw no login at all, which differs from a login with an empty
    // password.
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  // The capability stands on the first and only line of the reply, so a client that takes the
  // first line for a mere greeting would miss it and send in plain text.
  SinkOptions only_line = pki.sink(Tls::starttls);
  only_line.script.replies[SinkStep::ehlo] = "250 selftest STARTTLS\r\n";
  // The sink could do STARTTLS, but a refused EHLO leaves the client with HELO, whose answer lists
  // no extensions. The mail is therefore expected without TLS.
  SinkOptions helo = pki.sink(Tls::starttls);
  helo.script.replies[SinkStep::ehlo] = "502 what is EHLO\r\n";
  // The connection goes away once the message has been answered. The mail is accepted by then, so
  // a QUIT that fails must not turn the result into an error.
  SinkOptions leaves_early;
  leaves_early.script.close_after = SinkStep::message;
  const Case cases[] = {
      {"plain", {}, "smtp", "", "127.0.0.1", false, std::nullopt, std::nullopt},
      {"STARTTLS to an address", pki.sink(Tls::starttls), "smtp", "", "127.0.0.1", true, std::nullopt, std::nullopt},
      {"STARTTLS to a name", pki.sink(Tls::starttls, false), "smtp", "", "localhost", true, std::nullopt,
       std::nullopt},
      {"implicit TLS", pki.sink(Tls::implicit), "smtps", "", "127.0.0.1", true, std::nullopt, std::nullopt},
      {"AUTH PLAIN over STARTTLS", pki.sink(Tls::starttls), "smtp", "me%40x.org:p%3Aw%40d@", "127.0.0.1", true,
       "me@x.org", "p:w@d"},
      {"AUTH PLAIN over implicit TLS, no password", pki.sink(Tls::implicit), "smtps", "Ren%C3%A9@", "127.0.0.1", true,
       "Ren\u00e9", ""},
      {"AUTH PLAIN in plain text to this machine", {}, "smtp", "u:p@", "127.0.0.1", false, "u", "p"},
      {"STARTTLS offered on the reply's only line", only_line, "smtp", "", "127.0.0.1", true, std::nullopt,
       std::nullopt},
      {"EHLO refused, HELO accepted: no STARTTLS", helo, "smtp", "", "127.0.0.1", false, std::nullopt, std::nullopt},
      {"a relay that leaves before QUIT", leaves_early, "smtp", "", "127.0.0.1", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case keeps the count below at exactly one and gives the relay settings
    // a new port.
    RunningSink sink(c.sink);
    const SmtpConfig relay = relay_for(sink, c.scheme, c.user_part, c.host);
    // The clock is read on both sides of the send, so the second the client wrote into the message
    // lies between the two values.
    const std::uint64_t before = now_unix_secs();
    EXPECT_EQ(outcome(send(relay)), "sent");
    const std::uint64_t after = now_unix_secs();
    const auto mails = sink.sink().mails->messages();
    // Ends the test here when nothing arrived, since the lines below index the first mail.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, kFrom);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"Ada@Example.org"});
    EXPECT_EQ(mails[0].tls, c.tls);
    EXPECT_EQ(mails[0].user, c.user);
    EXPECT_EQ(mails[0].password, c.password);
    EXPECT_EQ(mails[0].user, relay.user) << "the relay was not given the user of the URL";
    expect_as_rendered(mails[0], a_mail(), before, after);
  }
}

TEST(SmtpClient, each_failure_says_where_the_dialogue_stopped) {
  RelayPki pki;
  ScopedEnv roots(std::string(kRootsVariable), pki.roots_file.string());
  // Takes the options by value and returns the changed copy, so a refusal can be laid over a TLS
  // sink from `pki` without touching another case.
  const auto refusing = [](SinkStep step, std::string reply, SinkOptions options = {}) {
    options.script.replies[step] = std::move(reply);
    return options;
  };
  // The sink never answers the given step. Such cases are paired with `quick` below, or each would
  // last as long as the default step limit.
  const auto stalling = [](SinkStep step, SinkOptions options = {}) {
    options.script.stall_at = step;
    return options;
  };
  // Both greetings are refused with different codes, which shows that the error quotes the last
  // answer, 501, and not the 500 before it.
  SinkOptions ehlo_and_helo = refusing(SinkStep::ehlo, "500 no EHLO\r\n");
  ehlo_and_helo.script.replies[SinkStep::helo] = "501 nor HELO\r\n";
  // The hyphen after 250 promises another line, and the connection closes before it comes.
  SinkOptions cut_mid_reply = refusing(SinkStep::ehlo, "250-first of two\r\n");
  cut_mid_reply.script.close_after = SinkStep::ehlo;
  // An empty greeting followed by a close: the client reads no byte at all and still reports the
  // same error as for a reply cut in the middle.
  SinkOptions gone_before_greeting = refusing(SinkStep::greeting, "");
  gone_before_greeting.script.close_after = SinkStep::greeting;
  SinkOptions plain_after_starttls = pki.sink(Tls::starttls);
  plain_after_starttls.script.plain_after_starttls = true;
  // 100 continuation lines and a final one make 101, one more than a reply may have.
  std::string hundred_and_one;
  for (int i = 0; i < 100; ++i) {
    hundred_and_one += "250-line\r\n";
  }
  hundred_and_one += "250 last\r\n";
  // The sink is on loopback, where a password in plain text is accepted, as the "u:p@" case of the
  // test above shows. Answering false for every address makes the client treat the sink like a
  // relay elsewhere.
  SmtpOptions remote;
  remote.plain_password_peer = [](const asio::ip::address&) { return false; };
  SmtpOptions quick;
  quick.step_limit = 200ms;

  struct Case {
    const char* name;
    SinkOptions sink;
    std::string scheme = "smtp";
    std::string user_part = "";
    SmtpOptions options = {};
    // Parts of the chain; "*" stands for a text of the platform's.
    std::vector<std::string> chain;
  };
  // The refusals quote code and text as the reply reader gives them: "550" alone leaves "550 "
  // with nothing behind the space, and "550-a", "550 b" become "550 -a b" because a continuation
  // line keeps its hyphen. The over-long line has 4 + 9000 + 2 = 9006 bytes against a limit of
  // 8192. In the case of the other name the sink shows the leaf for "localhost" while the URL says
  // 127.0.0.1.
  const Case cases[] = {
      {"greeting refused", refusing(SinkStep::greeting, "554 go away\r\n"), "smtp", "", {},
       {"the mail relay refused the greeting: 554 go away"}},
      {"EHLO and HELO refused", ehlo_and_helo, "smtp", "", {}, {"the mail relay refused EHLO and HELO: 501 nor HELO"}},
      {"STARTTLS refused", refusing(SinkStep::starttls, "454 not now\r\n", pki.sink(Tls::starttls)), "smtp", "", {},
       {"the mail relay refused STARTTLS: 454 not now"}},
      {"AUTH refused", refusing(SinkStep::auth, "535 5.7.8 no\r\n", pki.sink(Tls::starttls)), "smtp", "u:p@", {},
       {"the mail relay refused AUTH PLAIN: 535 5.7.8 no"}},
      {"MAIL FROM refused, no text", refusing(SinkStep::mail_from, "550\r\n"), "smtp", "", {},
       {"the mail relay refused MAIL FROM: 550 "}},
      {"RCPT TO refused over two lines", refusing(SinkStep::rcpt_to, "550-a\r\n550 b\r\n"), "smtp", "", {},
       {"the mail relay refused RCPT TO: 550 -a b"}},
      {"DATA refused", refusing(SinkStep::data, "554 no data\r\n"), "smtp", "", {},
       {"the mail relay refused DATA: 554 no data"}},
      {"message refused", refusing(SinkStep::message, "552 too big\r\n"), "smtp", "", {},
       {"the mail relay refused the message body: 552 too big"}},
      {"a reply too short", refusing(SinkStep::greeting, "22\r\n"), "smtp", "", {},
       {"the mail relay sent a reply that is not a reply: \"22\""}},
      {"a code that is no number", refusing(SinkStep::greeting, "2x0 hello\r\n"), "smtp", "", {},
       {"the mail relay sent \"2x0 hello\"", "invalid digit found in string"}},
      {"a line that is not UTF-8", refusing(SinkStep::greeting, "220 \xff\r\n"), "smtp", "", {},
       {"stream did not contain valid UTF-8"}},
      {"a line over 8 KiB", refusing(SinkStep::greeting, "220 " + std::string(9000, 'a') + "\r\n"), "smtp", "", {},
       {"the mail relay sent a reply line longer than 8192 bytes"}},
      {"a reply of 101 lines", refusing(SinkStep::ehlo, hundred_and_one), "smtp", "", {},
       {"the mail relay sent a reply of more than 100 lines"}},
      {"closed mid reply", cut_mid_reply, "smtp", "", {}, {"the mail relay closed the connection mid reply"}},
      {"closed before the greeting", gone_before_greeting, "smtp", "", {},
       {"the mail relay closed the connection mid reply"}},
      {"silent past the step limit", stalling(SinkStep::greeting), "smtp", "", quick,
       {"reading a reply from the mail relay timed out"}},
      {"implicit TLS never answered", stalling(SinkStep::handshake, pki.sink(Tls::implicit)), "smtps", "", quick,
       {"the TLS handshake with the mail relay timed out"}},
      {"STARTTLS handshake never answered", stalling(SinkStep::handshake, pki.sink(Tls::starttls)), "smtp", "", quick,
       {"the STARTTLS handshake timed out"}},
      {"implicit TLS to a certificate for another name", pki.sink(Tls::implicit, false), "smtps", "", {},
       {"the TLS handshake with the mail relay failed", "TLS handshake", "*"}},
      {"plain text after STARTTLS", plain_after_starttls, "smtp", "", {},
       {"the STARTTLS handshake failed", "TLS handshake", "*"}},
      {"a password with nothing to protect it", {}, "smtp", "u:p@", remote,
       {"the mail relay did not offer STARTTLS, so the password is not sent over a plain connection"}},
      {"a password after HELO", refusing(SinkStep::ehlo, "502 no\r\n", pki.sink(Tls::starttls)), "smtp", "u:p@",
       remote, {"the mail relay did not offer STARTTLS, so the password is not sent over a plain connection"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSink sink(c.sink);
    const Result<void> sent = send(relay_for(sink, c.scheme, c.user_part), c.options);
    ASSERT_FALSE(sent);
    const auto& chain = sent.error().chain();
    // The lengths must agree before the loop indexes both lists, and a cause too many or too few
    // is a failure of its own.
    ASSERT_EQ(chain.size(), c.chain.size()) << outcome(sent);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (c.chain[i] != "*") {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
    // An error must mean that no mail was taken, or a caller that tries again would deliver it
    // twice.
    EXPECT_EQ(sink.sink().mails->size(), 0u) << "a failed send still delivered";
  }
}

TEST(SmtpClient, a_relay_that_stops_reading_ends_the_write_at_the_step_limit) {
  SinkOptions stops;
  // The sink stops at the message and leaves the data unread, so the client's write blocks once
  // the socket buffers are full.
  stops.script.stall_at = SinkStep::message;
  RunningSink sink(stops);
  Mail big = a_mail();
  // Far more than the sockets of both ends buffer between them.
  const std::string line(1000, 'x');
  big.body.clear();
  // 24 * 1024 lines of 1001 bytes come to 24,600,576 bytes.
  for (int i = 0; i < 24 * 1024; ++i) {
    big.body += line + "\n";
  }
  SmtpOptions quick;
  quick.step_limit = 300ms;
  // Calls smtp_send directly because send() always uses the small mail, which would fit into the
  // buffers and never block the write.
  const auto sent = run_awaitable(smtp_send(relay_for(sink), std::move(big), quick));
  EXPECT_EQ(outcome(sent), "writing \"the message body\" to the mail relay timed out");
}

TEST(SmtpClient, connecting_fails_with_the_address_and_the_cause) {
  SmtpConfig refused;
  refused.host = "127.0.0.1";
  refused.port = closed_port();
  refused.from = std::string(kFrom);
  const auto sent = send(refused);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "connecting to 127.0.0.1:" + std::to_string(refused.port));
  // The second part is the system's own text for the refusal, so only its presence is checked.
  EXPECT_EQ(sent.error().chain().size(), 2u) << "no cause";

  // A listener whose queue is full drops further connection attempts, so they neither succeed nor fail.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  // On Linux a backlog of 0 still has room for one connection. `queued` takes that place and is
  // never accepted, so it has to stay open until the send below is over.
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  SmtpConfig silent = refused;
  silent.port = full.local_endpoint().port();
  SmtpOptions quick;
  quick.step_limit = 300ms;
  // Unlike a refused connection, a timeout has no cause behind it, so the chain is this one text.
  EXPECT_EQ(outcome(send(silent, quick)), "connecting to 127.0.0.1:" + std::to_string(silent.port) + " timed out");
}

TEST(SmtpClient, without_trust_roots_tls_is_refused_before_any_handshake) {
  RelayPki pki;
  // The system bundle exists here; a variable that names a missing file still wins.
  ScopedEnv roots(std::string(kRootsVariable), (pki.dir.path() / "missing.pem").string());
  // The expected text lists the bundle paths in the order the error names them, so a change to
  // that list has to be made here as well.
  const std::string none =
      "no system certificate bundle found in [\"/etc/ssl/certs/ca-certificates.crt\", "
      "\"/etc/pki/tls/certs/ca-bundle.crt\", \"/etc/ssl/cert.pem\"], so TLS to the mail relay cannot be verified";
  {
    // Each sink lives in a block of its own, so its thread is joined before the next one starts.
    RunningSink sink(pki.sink(Tls::implicit));
    EXPECT_EQ(outcome(send(relay_for(sink, "smtps"))), none);
  }
  {
    RunningSink sink(pki.sink(Tls::starttls));
    // With STARTTLS the client is already talking to the relay when it finds no roots. It must
    // stop there and not fall back to plain text, and it puts its own sentence in front of the
    // cause.
    EXPECT_EQ(outcome(send(relay_for(sink))),
              "the mail relay offers STARTTLS but this host has no certificate bundle to check it with / " + none);
  }
  {
    // The default sink offers no STARTTLS, so the roots are never needed and the unusable path
    // does no harm.
    RunningSink sink;
    EXPECT_EQ(outcome(send(relay_for(sink))), "sent") << "plain text needs no roots";
  }
}

// Carries the sink's port into a whole server configuration, for the tests that let send_mail read
// the relay from there.
Config relay_config(const RunningSink& sink) {
  Config config = Config::defaults();
  config.email.enabled = true;
  config.email.smtp_url = "smtp://127.0.0.1:" + std::to_string(sink.sink().address.port());
  config.email.from = std::string(kFrom);
  return config;
}

TEST(SmtpClient, the_servers_transport_sends_off_the_network_threads_within_the_overall_limit) {
  RelayPki pki;
  ScopedEnv roots(std::string(kRootsVariable), pki.roots_file.string());
  {
    RunningSink sink(pki.sink(Tls::starttls));
    // The configuration needs the sink's port, so the sink has to be running before the harness is
    // built.
    StateHarness h(relay_config(sink));
    h.state().services().set_mail_transport(smtp_transport(h.state()));
    const auto sent = run_awaitable(send_mail(h.state(), a_mail()));
    EXPECT_TRUE(sent) << sent.error().error.report();
    const auto mails = sink.sink().mails->messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
  }
  // A relay that answers nothing is given up at the overall limit, well inside the step limit.
  SinkOptions silent;
  // The client waits for a greeting that never comes, and its step limit is left at the default
  // here.
  silent.script.stall_at = SinkStep::greeting;
  RunningSink sink(silent);
  StateHarness h(relay_config(sink));
  h.state().services().set_mail_transport(smtp_transport(h.state()));
  // The 200 ms bound the whole send. The error checked below is therefore the transport's own text
  // and not the client's "reading a reply from the mail relay timed out".
  const auto sent = run_awaitable(send_mail(h.state(), a_mail(), 200ms));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendFailure::Kind::TimedOut);
  EXPECT_EQ(sent.error().error.message(), "the mail relay did not answer in time");
}

TEST(SmtpClient, loopback_is_127_0_0_0_slash_8_and_the_v6_loopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"127.255.3.4", true},  {"::1", true},          {"128.0.0.1", false},
                        {"10.0.0.1", false},  {"::ffff:127.0.0.1", false}, {"::", false}, {"0.0.0.0", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
  }
}

}  // namespace
}  // namespace harbek::server::mail
