/*
 * Checks the two stages that turn bytes from a relay into a reply, without a socket: LineBuffer
 * cuts the bytes into lines, and ReplyReader gathers lines until a reply is complete. The helpers
 * lines_of and reply_of drive one stage each and flatten values and errors into strings, so that a
 * table can hold both. A line keeps its line ending on the way from the first stage to the second,
 * which strips it. The remaining checks cover state that must not leak: bytes after a discard, and
 * the line count after a finished reply.
 */
#include "mail/smtp_reply.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harbek::server::mail {
namespace {

// The lines a buffer hands out for the bytes of `chunks`, appended one after another, then the end of the
// stream; "error: ..." where it failed.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::size_t longest = kLongestReplyLine) {
  LineBuffer buffer(longest);
  std::vector<std::string> out;
  // Records one answer of the buffer and says whether to ask again. An error and "no line yet"
  // both give false, so the caller has to tell them apart itself.
  const auto take = [&](Result<std::optional<std::string>> line) {
    if (!line) {
      out.push_back("error: " + line.error().message());
      return false;
    }
    if (*line) {
      out.push_back(**line);
    }
    return line->has_value();
  };
  for (const auto& chunk : chunks) {
    buffer.append(chunk);
    // One read may hold several lines, so the buffer is drained before the next chunk goes in.
    while (true) {
      auto line = buffer.next_line();
      // Read before the call below, which moves `line` away.
      const bool failed = !line;
      if (!take(std::move(line))) {
        if (failed) {
          return out;
        }
        break;
      }
    }
  }
  // At the end of the stream an unfinished line is handed out as it is, so "221 bye" without a
  // line feed still appears. After an error this is not reached.
  take(buffer.rest());
  return out;
}

TEST(SmtpLines, cuts_lines_at_their_line_feed_whatever_the_reads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Two bytes are left for the CR and LF, so the longest line allowed is 8190 + 2 = 8192 bytes
  // with its ending.
  const std::string longest(kLongestReplyLine - 2, 'a');
  // The limit counts the line ending: 8191 letters and CR LF make 8193 bytes and fail. It also
  // holds while no line feed has come, as with 8192 letters and one more, so a relay cannot make
  // the buffer grow without end. In the last case \xc3 opens a two-byte character that never
  // finishes; the good line before it is still handed out.
  const Case cases[] = {
      {"two lines in one read", {"220 a\r\n250 b\r\n"}, {"220 a\r\n", "250 b\r\n"}},
      {"a line over three reads", {"22", "0 a\r", "\n"}, {"220 a\r\n"}},
      {"a bare LF ends a line", {"220 a\n250"}, {"220 a\n", "250"}},
      {"a CR alone does not", {"220 a\rb\r\n"}, {"220 a\rb\r\n"}},
      {"the last line cut off by the end", {"220 a\r\n221 bye"}, {"220 a\r\n", "221 bye"}},
      {"nothing at all", {}, {}},
      {"a line of the longest length", {longest + "\r\n"}, {longest + "\r\n"}},
      {"one byte longer", {longest + "a\r\n"}, {"error: the mail relay sent a reply line longer than 8192 bytes"}},
      {"longer without a line feed yet", {longest + "aa", "a"},
       {"error: the mail relay sent a reply line longer than 8192 bytes"}},
      {"a line that is not UTF-8", {"220 \xff\r\n"}, {"error: stream did not contain valid UTF-8"}},
      {"a cut-off last line that is not UTF-8", {"220 a\r\n\xc3"},
       {"220 a\r\n", "error: stream did not contain valid UTF-8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(c.chunks), c.lines) << c.name;
  }
}

TEST(SmtpLines, an_unbounded_buffer_takes_any_length_and_discard_forgets_what_was_read) {
  const std::string big(100000, 'x');
  EXPECT_EQ(lines_of({big, "\r\n"}, LineBuffer::kUnbounded), (std::vector<std::string>{big + "\r\n"}));

  LineBuffer buffer;
  // One read brings a whole line, a second whole line and the start of a third. Only the first is
  // taken before the discard.
  buffer.append("220 go ahead\r\n250 smuggled\r\n25");
  auto first = buffer.next_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "220 go ahead\r\n");
  // Drops the waiting line and the loose "25" too. If the "25" stayed, the next append would
  // complete it to "250 after".
  buffer.discard();
  buffer.append("0 after\r\n");
  auto next = buffer.next_line();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "0 after\r\n") << "bytes read before the discard survived it";
  // The buffer counts as ended only once rest() has been called, even when it holds nothing. With
  // nothing left, rest() succeeds without a line.
  EXPECT_FALSE(buffer.ended());
  auto rest = buffer.rest();
  ASSERT_TRUE(rest);
  EXPECT_FALSE(*rest);
  EXPECT_TRUE(buffer.ended());
}

// The reply the lines make, or "error: ..." with the causes after " / ".
std::string reply_of(const std::vector<std::string>& lines) {
  ReplyReader reader;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An error, false for "more lines to come" and true for a complete reply are three different
    // answers; take() is called only after true.
    auto complete = reader.add(lines[i]);
    if (!complete) {
      std::string out = "error:";
      for (const auto& part : complete.error().chain()) {
        // The last part is found by its address and not its text, since two parts could read the
        // same. This relies on chain() handing out the same list at each call.
        out += " " + part + (&part == &complete.error().chain().back() ? "" : " /");
      }
      return out;
    }
    if (*complete) {
      const Reply reply = reader.take();
      std::string out = std::to_string(reply.code) + " [" + reply.text() + "]";
      // A reply that completes before the last line is marked, so a table entry cannot pass while
      // lines are left over.
      return i + 1 == lines.size() ? out : out + " with lines left";
    }
  }
  return "incomplete";
}

TEST(SmtpReplies, read_code_and_texts_the_way_relays_write_them) {
  struct Case {
    std::vector<std::string> lines;
    std::string reply;
  };
  // 99 continuation lines and the final one make exactly 100, the most a reply may have;
  // `hundred_one` below goes one over.
  std::vector<std::string> hundred(99, "250-x\r\n");
  hundred.push_back("250 last\r\n");
  std::string hundred_reply = "250 [";
  for (int i = 0; i < 99; ++i) {
    hundred_reply += "-x ";
  }
  hundred_reply += "last]";
  std::vector<std::string> hundred_one(100, "250-x\r\n");
  hundred_one.push_back("250 last\r\n");
  const Case cases[] = {
      {{"220 relay.example ESMTP\r\n"}, "220 [relay.example ESMTP]"},
      {{"250-first\r\n", "250 last\r\n"}, "250 [-first last]"},
      {{"550-a\r\n", "550 b\r\n"}, "550 [-a b]"},
      {{"250-STARTTLS\r\n", "251 other code\r\n"}, "251 [-STARTTLS other code]"},
      {{"250\r\n"}, "250 []"},
      {{"250-\r\n", "250 \r\n"}, "250 [-]"},
      {{"250   padded\t \r\n"}, "250 [padded]"},
      {{"250\u00a0nbsp\u2003\r\n"}, "250 [nbsp]"},
      {{"+25 plus\r\n"}, "25 [plus]"},
      {{"250 a\r\r\n\n"}, "250 [a]"},
      {{"25\r\n"}, "error: the mail relay sent a reply that is not a reply: \"25\""},
      {{"\r\n"}, "error: the mail relay sent a reply that is not a reply: \"\""},
      {{"2x0 no\r\n"}, "error: the mail relay sent \"2x0 no\" / invalid digit found in string"},
      {{"-25 no\r\n"}, "error: the mail relay sent \"-25 no\" / invalid digit found in string"},
      {{"2\u00e9 cut\r\n"}, "error: the mail relay sent \"2\u00e9 cut\" / invalid digit found in string"},
      {{"25\x1b quoted\r\n"}, "error: the mail relay sent \"25\\u{1b} quoted\" / invalid digit found in string"},
      {{"250-first\r\n"}, "incomplete"},
      {hundred, hundred_reply},
      {hundred_one, "error: the mail relay sent a reply of more than 100 lines"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_of(c.lines), c.reply) << c.lines.front();
  }
}

TEST(SmtpReplies, a_reader_starts_afresh_after_each_reply) {
  // Treats an error like an incomplete reply, so the assertions below fail on both.
  const auto completes = [](Result<bool> r) { return r && *r; };
  ReplyReader reader;
  ASSERT_FALSE(completes(reader.add("250-a\r\n")));
  ASSERT_TRUE(completes(reader.add("250 b\r\n")));
  EXPECT_EQ(reader.take(), (Reply{250, {"-a", "b"}}));
  // Two lines have been read already. If the count were not reset, the limit of 100 would be
  // passed at i = 98, with the 101st line.
  for (std::size_t i = 0; i < kMostReplyLines; ++i) {
    ASSERT_TRUE(completes(reader.add("354 go\r\n"))) << "the line count carried over from reply " << i;
    EXPECT_EQ(reader.take(), (Reply{354, {"go"}}));
  }
}

}  // namespace
}  // namespace harbek::server::mail
