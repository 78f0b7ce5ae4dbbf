/*
 * Pins down the exact text of outgoing mail: headers, body, dates, message ids and the
 * verification mail. Tests that compare rendered text pass time 0 and a fixed id, so that the
 * output is the same on each run. The text then goes through lines_of, which splits it and checks
 * its line ends, and header_lines keeps just the part before the first empty line.
 */
#include "mail/message.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harbek::server {
namespace {

// The id appears in Message-ID as two lowercase hex digits per byte, in order, so these 16 bytes
// give 32 digits starting 0123.
const std::array<std::uint8_t, 16> kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                          0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Splits at CR LF only, so a stray lone CR or LF stays inside its line and makes the comparison
// fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    out.push_back(text.substr(start, end - start));
  }
  // `start` is just past the last CR LF, so it equals the size only when nothing trails it. An
  // empty text passes and gives no lines.
  EXPECT_EQ(start, text.size()) << "the text does not end with CR LF";
  return out;
}

// Everything before the empty line that ends the header block.
std::vector<std::string> header_lines(const std::string& message) {
  // Kept in a variable because both iterators must come from the same vector. Without an empty
  // line, every line is returned.
  auto lines = lines_of(message);
  return {lines.begin(), std::find(lines.begin(), lines.end(), std::string())};
}

TEST(MailMessage, writes_the_fixed_header_block_then_the_body_and_the_dot_line) {
  const mail::Mail mail{"someone@example.org", "Verify your email for Home", "Hello\nthere\n"};
  // The id's domain comes from the sender's address. The body's bare LFs become CR LF, and its
  // final one leaves the empty line before the dot.
  const std::string text = mail::render_message("server@example.org", mail, 0, kId);
  EXPECT_EQ(lines_of(text), (std::vector<std::string>{
                                "From: server@example.org",
                                "To: someone@example.org",
                                "Subject: Verify your email for Home",
                                "Date: Thu, 01 Jan 1970 00:00:00 +0000",
                                "Message-ID: <0123456789abcdef0011223344556677@example.org>",
                                "MIME-Version: 1.0",
                                "Content-Type: text/plain; charset=utf-8",
                                "Auto-Submitted: auto-generated",
                                "",
                                "Hello",
                                "there",
                                "",
                                ".",
                            }));
}

// A line break in a header value would start a header of the sender's choosing (a Bcc, say).
TEST(MailMessage, control_characters_in_header_values_become_spaces) {
  const mail::Mail mail{"a@example.org\nBcc: b@example.org", "[Harbek support] Eve\r\nBcc: c@example.org (eve) #1",
                        "body"};
  // Each control character becomes one space, so \x7f and the tab leave two spaces after the
  // sender, and the CR LF in the subject leaves two before "Bcc".
  const auto headers = header_lines(mail::render_message("server@example.org\x7f\t", mail, 0, kId));
  ASSERT_EQ(headers.size(), 8u) << "a header line was injected";
  EXPECT_EQ(headers[0], "From: server@example.org  ");
  EXPECT_EQ(headers[1], "To: a@example.org Bcc: b@example.org");
  EXPECT_EQ(headers[2], "Subject: [Harbek support] Eve  Bcc: c@example.org (eve) #1");
  // U+0085, the C1 line break, goes too; other non-ASCII text stays raw UTF-8.
  const mail::Mail c1{"a@example.org", "Zo\xc3\xab\xc2\x85Subject: x", ""};
  // The two bytes of U+0085 become a single space, since it is replaced as a character and not
  // byte by byte.
  EXPECT_EQ(header_lines(mail::render_message("s@example.org", c1, 0, kId))[2], "Subject: Zo\xc3\xab Subject: x");
}

TEST(MailMessage, puts_the_body_into_transfer_form) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  // CR LF, a lone LF and a lone CR each count as one line break, and a break at the very end
  // leaves an empty last line. In SMTP a line holding only a dot ends the data, so a dot that
  // starts a line is doubled: "." becomes "..", while the dot in "plain." stays single.
  const Case cases[] = {
      {"", {"", "."}},
      {"one\n", {"one", "", "."}},
      {"a\r\nb\nc", {"a", "b", "c", "."}},
      {".\n.hidden\nplain.", {"..", "..hidden", "plain.", "."}},
      // Some relays end a line at a lone CR: a dot after one must be doubled, or the data ends there.
      {"a\r.\rQUIT", {"a", "..", "QUIT", "."}},
      {"tab\tand\x01control stay", {"tab\tand\x01control stay", "."}},
  };
  for (const Case& c : cases) {
    const auto lines = lines_of(mail::render_message("s@example.org", mail::Mail{"t@example.org", "s", c.body}, 0, kId));
    // The first empty line is the end of the headers, even when the body itself begins with an
    // empty one.
    const auto blank = std::find(lines.begin(), lines.end(), std::string());
    // Stops here if there is none, because blank + 1 would then point past the end.
    ASSERT_NE(blank, lines.end());
    EXPECT_EQ(std::vector<std::string>(blank + 1, lines.end()), c.lines) << "body \"" << c.body << "\"";
  }
}

TEST(MailMessage, dates_and_message_ids) {
  // Covers the leap day of a century year that is divisible by 400, and the last second of year
  // 9999 followed by the first with a five-digit year.
  const std::pair<std::uint64_t, std::string> dates[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 +0000"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 +0000"},
  };
  for (const auto& [seconds, text] : dates) {
    EXPECT_EQ(mail::mail_date(seconds), text) << seconds;
  }
  const std::pair<std::string, std::string> domains[] = {
      {"server@mail.example.org", "mail.example.org"},
      {"a@b@example.org", "example.org"},
      {"server@localhost", "localhost"},
      {"server@.example.org", "localhost"},
      {"server@example.org.", "localhost"},
      {"server@exa mple.org", "localhost"},
      {"server@exa\xc2\xa0mple.org", "localhost"},
      {"server@example.org>", "localhost"},
      {"server@ex;ample.org", "localhost"},
      {"no at sign", "localhost"},
      {"", "localhost"},
  };
  for (const auto& [from, domain] : domains) {
    EXPECT_EQ(mail::message_id(from, kId), "<0123456789abcdef0011223344556677@" + domain + ">") << from;
  }
  const mail::Mail m{"t@example.org", "s", "b"};
  // Without a time and id the renderer supplies its own, so the same mail rendered twice must
  // differ.
  EXPECT_NE(mail::render_message("s@example.org", m), mail::render_message("s@example.org", m))
      << "two mails share a Message-ID";
}

TEST(MailMessage, the_verification_mail_names_the_server_and_carries_the_link) {
  const mail::Mail mail = mail::verification_mail("a@example.org", "Home", "https://home.example/verify?token=abc");
  EXPECT_EQ(mail.to, "a@example.org");
  EXPECT_EQ(mail.subject, "Verify your email for Home");
  // The body must already use CR LF here, before rendering, as lines_of splits at nothing else.
  const auto lines = lines_of(mail.body);
  // An ASSERT, because indexes up to 8 are read below.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Someone asked to link this address to an account on the Harbek server \"Home\".");
  EXPECT_EQ(lines[2], "Open this link to prove the address is yours:");
  EXPECT_EQ(lines[4], "https://home.example/verify?token=abc");
  EXPECT_EQ(lines[8], "If you did not ask for this, ignore this message. Nothing was linked.");
}

}  // namespace
}  // namespace harbek::server
