/*
 * Checks the SMTP conversation of the self-test's mail sink and the messages it keeps, over real
 * loopback connections. Each test that talks to a sink starts its own and first reads the
 * greeting, so that every later say() returns the reply to its own line. Finished messages land in
 * one store shared by all connections of that sink, which the tests read through mails once the
 * final reply has arrived. The last test builds messages directly to check how links are found in
 * them.
 */
#include "selftest/mail_sink.h"

#include <algorithm>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "mail_relay_support.h"
#include "mail_sink_support.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing_support::RelayPki;
using testing_support::RunningSink;
using testing_support::SmtpClient;

// The whole table runs in one session, so it also shows that a 502 does not end the conversation.
// QUIT has to stay the last row because it closes the connection.
TEST(SelftestMailSink, answers_each_command_from_its_table) {
  RunningSink running;
  SmtpClient smtp(running.sink().address);
  EXPECT_EQ(smtp.reply(), "220 selftest ESMTP\r\n");
  struct Case {
    std::string line;
    std::string reply;
  };
  // Commands match in either case, but NOOP, DATA and QUIT must fill the whole line: one extra
  // word gives 502. MAIL needs the colon after FROM. The RCPT row ends in a bare LF, which also
  // counts as a line end.
  const Case cases[] = {
      {"EHLO client.example\r\n", "250-selftest\r\n250 SIZE 10485760\r\n"},
      {"ehlo client.example\r\n", "250-selftest\r\n250 SIZE 10485760\r\n"},
      {"helo client\r\n", "250-selftest\r\n250 SIZE 10485760\r\n"},
      {"NOOP\r\n", "250 OK\r\n"},
      {"rset\r\n", "250 OK\r\n"},
      {"HI\r\n", "502 not implemented\r\n"},
      {"\r\n", "502 not implemented\r\n"},
      {"QUIT now\r\n", "502 not implemented\r\n"},
      {"NOOP please\r\n", "502 not implemented\r\n"},
      {"DATA now\r\n", "502 not implemented\r\n"},
      {"STARTTLS\r\n", "502 not implemented\r\n"},
      {"MAIL FROM <no@colon>\r\n", "502 not implemented\r\n"},
      {"mail from:<Sender@Example.com>\r\n", "250 OK\r\n"},
      {"RCPT TO: <First@Example.com> \n", "250 OK\r\n"},
      {"QUIT\r\n", "221 bye\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smtp.say(c.line), c.reply) << c.line;
  }
  EXPECT_EQ(smtp.reply(), "<closed>") << "QUIT did not end the session";
  // Addresses alone store nothing; a message is kept only when its DATA part ends.
  EXPECT_EQ(running.sink().mails->size(), 0u);
}

// Pins down how little the sink interprets. Address case is kept, and angle brackets are stripped
// only at the ends, so a trailing SIZE parameter stays in the sender. A new MAIL FROM replaces the
// sender, while recipients pile up over the session: neither a finished message nor RSET clears
// them, so the second mail lists both.
TEST(SelftestMailSink, collects_messages_as_sent_with_the_session_addresses) {
  RunningSink running;
  SmtpClient smtp(running.sink().address);
  smtp.reply();
  EXPECT_EQ(smtp.say("MAIL FROM: <Sender@Example.com> SIZE=100\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.say("rcpt to:<One@Example.com>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.say("DATA\r\n"), "354 go ahead\r\n");
  // Sent without waiting for a reply, because the sink is silent until the closing dot. A doubled
  // dot is stored doubled, and a line that merely begins with a dot does not end the message.
  smtp.write("Subject: hi\r\n\r\n..stays doubled\r\nbare lf line\n. not the end\r\n");
  EXPECT_EQ(smtp.say(".\r\n"), "250 accepted\r\n");
  EXPECT_EQ(smtp.say("mail from:<other@example.com>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.say("RCPT TO:<two@example.com>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.say("RSET\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.say("data\r\n"), "354 go ahead\r\n");
  // A dot followed by a bare LF ends the message too.
  EXPECT_EQ(smtp.say("second\r\n.\n"), "250 accepted\r\n");
  const auto mails = running.sink().mails->messages();
  const std::vector<MailMessage> expected{
      {"Sender@Example.com> SIZE=100", {"One@Example.com"}, "Subject: hi\r\n\r\n..stays doubled\r\nbare lf line\n. not the end\r\n"},
      {"other@example.com", {"One@Example.com", "two@example.com"}, "second\r\n"},
  };
  // The loop indexes both lists by the expected size, so a mismatch has to stop the test here.
  ASSERT_EQ(mails.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(mails[i], expected[i]) << "mail " << i << ": " << mails[i].debug();
  }
}

// When the stream ends inside DATA, what has arrived is stored, including a last line without a
// line end.
TEST(SelftestMailSink, keeps_a_message_cut_off_by_the_end_of_the_stream) {
  RunningSink running;
  SmtpClient smtp(running.sink().address);
  smtp.reply();
  smtp.say("MAIL FROM:<a@x>\r\n");
  EXPECT_EQ(smtp.say("DATA\r\n"), "354 go ahead\r\n");
  smtp.write("cut off\r\nhalf a line");
  smtp.hang_up();
  // The sink still answers after the hang-up, so hang_up() must leave the reading side of the
  // connection open.
  EXPECT_EQ(smtp.reply(), "250 accepted\r\n");
  const auto mails = running.sink().mails->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].data, "cut off\r\nhalf a line");
}

// Both sessions are inside DATA at the same time, so a sink that served one client after the other
// would never greet the second. Messages are stored in the order they finish: b ends first and
// comes first. No recipient is needed.
TEST(SelftestMailSink, serves_connections_side_by_side) {
  RunningSink running;
  SmtpClient first(running.sink().address);
  SmtpClient second(running.sink().address);
  EXPECT_EQ(first.reply(), "220 selftest ESMTP\r\n");
  EXPECT_EQ(second.reply(), "220 selftest ESMTP\r\n");
  first.say("MAIL FROM:<a@x>\r\n");
  second.say("MAIL FROM:<b@x>\r\n");
  first.say("DATA\r\n");
  second.say("DATA\r\n");
  EXPECT_EQ(second.say("from b\r\n.\r\n"), "250 accepted\r\n");
  EXPECT_EQ(first.say("from a\r\n.\r\n"), "250 accepted\r\n");
  const auto mails = running.sink().mails->messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].from, "b@x");
  EXPECT_EQ(mails[1].from, "a@x");
  EXPECT_TRUE(mails[0].to.empty());
}

TEST(SelftestMailSink, a_line_that_is_not_utf8_ends_the_session_with_a_debug_event) {
  // The capture begins before the sink starts, so it is in place for every event of the session.
  log::Capture capture;
  RunningSink running;
  SmtpClient smtp(running.sink().address);
  smtp.reply();
  // The byte 0xFF cannot occur in UTF-8, so the line is unreadable and the session ends without a
  // reply.
  EXPECT_EQ(smtp.say("NOOP \xff\r\n"), "<closed>");
  const auto records = capture.records();
  const auto ended = std::find_if(records.begin(), records.end(),
                                  [](const log::Record& r) { return r.message == "mail sink connection ended"; });
  ASSERT_NE(ended, records.end());
  EXPECT_EQ(ended->level, log::Level::debug);
  EXPECT_EQ(ended->target, "harbek_server::selftest");
  EXPECT_EQ(ended->field("error"), "stream did not contain valid UTF-8");
  // A session that ends by QUIT logs nothing.
  SmtpClient polite(running.sink().address);
  polite.reply();
  polite.say("QUIT\r\n");
  EXPECT_EQ(polite.reply(), "<closed>");
  // Still the one event from the first session.
  EXPECT_EQ(capture.count("mail sink connection ended"), 1u);
}

TEST(SelftestMailSink, records_what_auth_plain_carried_and_offers_starttls_only_when_asked) {
  RelayPki pki;
  RunningSink running(pki.sink(SinkOptions::Tls::starttls));
  SmtpClient smtp(running.sink().address);
  smtp.reply();
  EXPECT_EQ(smtp.say("EHLO me\r\n"), "250-selftest\r\n250-STARTTLS\r\n250 SIZE 10485760\r\n");
  struct Case {
    std::string line;
    std::string reply;
  };
  // Refused AUTH lines leave the session usable, and the later good one counts. Its user and
  // password are then attached to the message stored below.
  const Case cases[] = {
      {"AUTH PLAIN AHU=\r\n", "501 cannot decode that\r\n"},
      {"AUTH PLAIN !!!!\r\n", "501 cannot decode that\r\n"},
      {"AUTH LOGIN\r\n", "502 not implemented\r\n"},
      {"auth plain AHVzZXIAcMOkc3M=\r\n", "235 accepted\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smtp.say(c.line), c.reply) << c.line;
  }
  smtp.say("MAIL FROM:<a@x>\r\n");
  smtp.say("DATA\r\n");
  EXPECT_EQ(smtp.say("hi\r\n.\r\n"), "250 accepted\r\n");
  const auto mails = running.sink().mails->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].user, "user");
  EXPECT_EQ(mails[0].password, "p\u00e4ss");
  // STARTTLS was offered but never used, so the message is marked as received in the clear.
  EXPECT_FALSE(mails[0].tls);
}

TEST(SelftestMailSink, a_refused_message_is_not_kept) {
  SinkOptions refusing;
  // Replaces the reply given after the closing dot. A refusal at this step must also keep the
  // message out of the store, although the DATA step before it went through.
  refusing.script.replies[SinkStep::message] = "552 too big\r\n";
  refusing.script.replies[SinkStep::data] = "354 go on\r\n";
  RunningSink running(refusing);
  SmtpClient smtp(running.sink().address);
  smtp.reply();
  EXPECT_EQ(smtp.say("DATA\r\n"), "354 go on\r\n");
  EXPECT_EQ(smtp.say("hi\r\n.\r\n"), "552 too big\r\n");
  EXPECT_EQ(running.sink().mails->size(), 0u);
}

TEST(SelftestMailSink, finds_the_first_link_and_its_raw_query_values) {
  struct Case {
    std::string data;
    std::optional<std::string> link;
    std::string key;
    std::optional<std::string> value;
  };
  // A link has to begin a word, so "xhttps" does not count, and it runs to the next whitespace,
  // which includes Unicode spaces. A full stop at its end or a fragment therefore stays in the
  // last value. The first key that matches exactly wins: "k=" gives an empty value although "k=3"
  // follows, and "kk" is not "k".
  const Case cases[] = {
      {"Open https://h.example/recover?token=ab%2Fc&x=1.\r\n", "https://h.example/recover?token=ab%2Fc&x=1.", "token",
       "ab%2Fc"},
      {"Open https://h.example/recover?token=ab%2Fc&x=1.\r\n", "https://h.example/recover?token=ab%2Fc&x=1.", "x",
       "1."},
      {"see\u00a0http://a/v?k=1#frag\u2003and https://b/?k=2", "http://a/v?k=1#frag", "k", "1#frag"},
      {"ftp://no https://b/?flag&k=&k=3", "https://b/?flag&k=&k=3", "k", ""},
      {"https://b/?flag&kk=3", "https://b/?flag&kk=3", "k", std::nullopt},
      {"https://b/no-query", "https://b/no-query", "k", std::nullopt},
      {"xhttps://b/?k=1 nothing", std::nullopt, "k", std::nullopt},
      {"", std::nullopt, "k", std::nullopt},
  };
  for (const auto& c : cases) {
    const MailMessage m{"f", {}, c.data};
    EXPECT_EQ(m.link(), c.link) << c.data;
    EXPECT_EQ(m.link_param(c.key), c.value) << c.data << " / " << c.key;
  }
}

}  // namespace
}  // namespace harbek::server::selftest
