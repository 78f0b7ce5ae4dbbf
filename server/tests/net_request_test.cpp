/*
 * Feeds bytes from memory to the request reader and checks what comes out, down to which bytes
 * stay in the stream for whoever reads next. The helpers read_head and read_body_of each run one
 * coroutine to its end on a fresh io_context and return its result with the unread rest. Around
 * them, tables of cases pin the parsing of request lines and headers, the size limits, the lookups
 * on Request, and which client address real_peer reports. Many checks compare exact error texts,
 * so rewording a message in the reader breaks them.
 */
#include "net/request.h"

#include <gtest/gtest.h>

#include "http_test_support.h"
#include "net/memory_stream.h"

namespace harbek::server::http {
namespace {

using testing::run_to_end;
using Read = Result<HeadRead>;
using Body = tl::expected<std::vector<std::uint8_t>, std::string>;

struct Reading {
  Read result;
  std::string unread;
  std::size_t largest_read;
};

// The stream is local, so its unread bytes are copied into a string before it goes away. They mean
// something only once run_to_end has finished the read.
Reading read_head(std::string input) {
  boost::asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input));
  auto result = run_to_end(io, read_request(stream));
  return {std::move(result), std::string(stream.unread()), stream.largest_read()};
}

// Folds the outcomes into one comparable string. The "refused: " prefix tells a head that was read
// whole and then turned down from a read that failed; a Request and a NoRequest both give "(no
// error)".
std::string error_text(const Read& r) {
  if (!r) {
    return r.error().message();
  }
  const auto* refused = std::get_if<RefusedHead>(&*r);
  return refused ? "refused: " + refused->reason : std::string("(no error)");
}

// Points into r, so r must outlive the result; the tests keep the reading in a local for that
// reason. Null stands for an error, a refused head and no request alike.
const Request* request_of(const Read& r) { return r ? std::get_if<Request>(&*r) : nullptr; }

// A head of exactly `size` bytes, its terminator included.
std::string head_of_size(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  // The text so far is 24 bytes and the terminator takes 4, so a size of 16384 gets 16356 fill
  // bytes. A size below 28 would wrap the unsigned subtraction.
  head.append(size - head.size() - 4, 'a');
  head += "\r\n\r\n";
  return head;
}

TEST(ReadRequest, parses_the_request_line) {
  struct Case {
    std::string head;
    std::string method, target, version;  // empty method: an error with `error`
    std::string error;
  };
  // A missing version becomes HTTP/1.1 and words after the version are dropped, but an empty or
  // missing method or target is an error, so two spaces after GET fail. The method keeps its case.
  // The last case shows that the message escapes quotes, backslashes and control characters of the
  // line it quotes.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "GET", "/health", "HTTP/1.1", ""},
      {"get / HTTP/1.0\r\n\r\n", "get", "/", "HTTP/1.0", ""},
      {"GET /\r\n\r\n", "GET", "/", "HTTP/1.1", ""},
      {"GET / HTTP/1.1 extra words\r\n\r\n", "GET", "/", "HTTP/1.1", ""},
      {"GET  / HTTP/1.1\r\n\r\n", "", "", "", "malformed request line: \"GET  / HTTP/1.1\""},
      {"GET\r\n\r\n", "", "", "", "malformed request line: \"GET\""},
      {"\r\n\r\n", "", "", "", "malformed request line: \"\""},
      {" / HTTP/1.1\r\n\r\n", "", "", "", "malformed request line: \" / HTTP/1.1\""},
      {" \"\\\x01\r\n\r\n", "", "", "", "malformed request line: \" \\\"\\\\\\u{1}\""},
  };
  for (const auto& c : cases) {
    const auto r = read_head(c.head).result;
    if (c.method.empty()) {
      EXPECT_EQ(error_text(r), c.error) << c.head;
      continue;
    }
    ASSERT_TRUE(request_of(r)) << c.head << ": " << error_text(r);
    EXPECT_EQ(request_of(r)->method, c.method) << c.head;
    EXPECT_EQ(request_of(r)->target, c.target) << c.head;
    EXPECT_EQ(request_of(r)->version, c.version) << c.head;
  }
}

TEST(ReadRequest, keeps_header_lines_trimmed_lowercased_and_in_order) {
  const auto r = read_head(
                     "GET / HTTP/1.1\r\nX-Thing:   spaced value \t\r\nno colon here\r\nCookie: a=1\r\n"
                     "Cookie: b=2\r\nEmpty:\r\n\xC2\xA0Host\xE2\x80\x83: h:1\r\n\r\n")
                     .result;
  ASSERT_TRUE(request_of(r)) << error_text(r);
  // The line without a colon vanishes, while the repeated Cookie stays as two entries. Trimming
  // covers Unicode spaces too: the no-break space and em space around Host are gone. The value
  // "h:1" shows that the split is at the first colon.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x-thing", "spaced value"}, {"cookie", "a=1"}, {"cookie", "b=2"}, {"empty", ""}, {"host", "h:1"}};
  EXPECT_EQ(request_of(r)->headers, expected);
  // Lookup ignores the case of the name asked for and returns the first of the two cookies.
  EXPECT_EQ(request_of(r)->header("COOKIE"), "a=1");
  EXPECT_EQ(request_of(r)->header("x-missing"), std::nullopt);
}

TEST(ReadRequest, an_end_before_the_first_byte_is_no_request_and_later_an_error) {
  // A peer that closes without sending anything is a success holding NoRequest, not an error.
  const auto nothing = read_head("");
  ASSERT_TRUE(nothing.result) << error_text(nothing.result);
  EXPECT_TRUE(std::holds_alternative<NoRequest>(*nothing.result));

  EXPECT_EQ(error_text(read_head("GE").result), "connection closed mid request");
  // Three of the terminator's four bytes have arrived, which still counts as mid request.
  EXPECT_EQ(error_text(read_head("GET / HTTP/1.1\r\n\r").result), "connection closed mid request");
}

TEST(ReadRequest, takes_one_byte_per_read_and_leaves_what_follows_the_head) {
  // These bytes belong to whatever takes over the stream after the head. Reading more than one
  // byte at a time could swallow some of them, which is why largest_read must be 1.
  const std::string frame = "\x82\x85\x01\x02\x03\x04hello";
  const auto r = read_head("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n" + frame);
  ASSERT_TRUE(request_of(r.result)) << error_text(r.result);
  EXPECT_EQ(r.unread, frame);
  EXPECT_EQ(r.largest_read, 1u);
}

TEST(ReadRequest, bounds_the_head_at_16384_bytes_with_the_terminator_checked_first) {
  const std::string too_large = "request head is larger than 16384 bytes";
  // Both sizes pass. At 16385 the last byte completes the terminator, and that is checked before
  // the size, so the head is accepted although it is one byte over the stated limit.
  for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    const auto r = read_head(head_of_size(size) + "rest");
    EXPECT_TRUE(request_of(r.result)) << size << " bytes: " << error_text(r.result);
    EXPECT_EQ(r.unread, "rest") << size << " bytes";
  }
  // Byte 16385 is over the limit and does not complete the terminator, so reading stops there and
  // the final LF stays unread.
  const auto over = read_head(head_of_size(16386));
  EXPECT_EQ(error_text(over.result), too_large);
  EXPECT_EQ(over.unread.size(), 1u) << "the reader went past byte 16385";

  // The size error must come before another read is tried; otherwise the end of the input would be
  // reported as a closed connection.
  const auto unended = read_head(std::string(16385, 'a'));
  EXPECT_EQ(error_text(unended.result), too_large);
}

TEST(ReadRequest, refuses_a_head_that_is_not_utf8) {
  const auto r = read_head("GET /\xFF HTTP/1.1\r\n\r\n").result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the request head is not UTF-8");
  // The chain holds a second entry besides the message checked above.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(ReadRequest, refuses_a_stray_cr_lf_or_nul_and_leaves_what_follows_the_head) {
  const std::string reason = "refused: a line of the request head holds a bare CR, LF or NUL";
  for (const auto& c : testing::stray_line_break_heads("/a")) {
    // The head is consumed up to its end before it is refused, so "next" is still in the stream.
    const auto r = read_head(c.head + "next");
    EXPECT_EQ(error_text(r.result), reason) << c.name;
    EXPECT_EQ(r.unread, "next") << c.name;
    // Called directly, the parser reports the same reason as an error; the prefix is added here so
    // that both paths compare against one text.
    const auto parsed = parse_request_head(c.head);
    EXPECT_EQ(parsed ? std::string("(parsed)") : "refused: " + parsed.error().message(), reason) << c.name;
  }
  // Tabs, other controls and CR LF line ends are not refused here.
  const auto kept = read_head("GET /a HTTP/1.1\r\nX-A: a\tb\x01\x7f\r\n\r\n").result;
  ASSERT_TRUE(request_of(kept)) << error_text(kept);
  EXPECT_EQ(request_of(kept)->header("x-a"), "a\tb\x01\x7f");
}

TEST(Request, path_drops_fragment_then_query) {
  // A "?" after the "#" is part of the fragment. A target that is nothing but a fragment gives an
  // empty path, not "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b?x=1#frag", "/a/b"}, {"/a#frag?x=1", "/a"}, {"/plain", "/plain"}, {"/?", "/"}, {"#x", ""}};
  for (const auto& [target, path] : cases) {
    Request r{"GET", target, "HTTP/1.1", {}};
    EXPECT_EQ(r.path(), path) << target;
  }
}

TEST(Request, query_param_returns_the_first_raw_value) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string_view> value;
  };
  // Values come back undecoded, so "%41" and "+b" stay as they are, and only the first "=" splits:
  // "a=x=y" gives "x=y". Keys are case-sensitive. A key without "=" gives an empty value, unlike
  // an absent key, which gives nullopt. Anything after "#" is not searched.
  const Case cases[] = {
      {"/p?a=1&a=2", "a", "1"},  {"/p?a=%41", "a", "%41"},       {"/p#x?a=1", "a", std::nullopt},
      {"/p?A=1", "a", std::nullopt}, {"/p?flag&a", "flag", ""},   {"/p?b=1&a=x=y", "a", "x=y"},
      {"/p", "a", std::nullopt},  {"/p?a=+b", "a", "+b"},         {"/p?x=1#a=2", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r{"GET", c.target, "HTTP/1.1", {}};
    EXPECT_EQ(r.query_param(c.key), c.value) << c.target << " key " << c.key;
  }
}

TEST(Request, only_the_websocket_token_is_an_upgrade) {
  // The whole header value is compared, ignoring case, so a list that merely contains websocket
  // does not count.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"websocket", true}, {"WebSocket", true}, {"WEBSOCKET", true},          {"websocket, h2c", false},
      {"h2c", false},      {"", false},         {std::nullopt, false},
  };
  for (const auto& [value, upgrade] : cases) {
    Request r{"GET", "/ws", "HTTP/1.1", {}};
    if (value) {
      // The name is added in lowercase, the form in which read_request stores names.
      r.headers.emplace_back("upgrade", *value);
    }
    EXPECT_EQ(r.is_websocket_upgrade(), upgrade) << value.value_or("(absent)");
  }
}

struct BodyReading {
  Body result;
  std::string unread;
};

// A nullopt length leaves the header out, while an empty string adds a header with an empty value;
// the reader answers both with the same error.
BodyReading read_body_of(std::optional<std::string> length, std::string input) {
  boost::asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input));
  Request request{"POST", "/api/x", "HTTP/1.1", {}};
  if (length) {
    request.headers.emplace_back("content-length", *length);
  }
  auto result = run_to_end(io, read_body(stream, request));
  return {std::move(result), std::string(stream.unread())};
}

TEST(ReadBody, reads_exactly_the_announced_length) {
  const std::string no_length = "a POST body needs a Content-Length header; chunked bodies are not accepted";
  struct Case {
    std::optional<std::string> length;
    std::string input;
    std::string body;  // when `error` is empty
    std::string error;
    std::string unread;
  };
  // One leading "+" is accepted and 16384 is still within the limit. 18446744073709551615 is the
  // largest 64-bit value, so it parses and is refused as too large; one more overflows and is
  // treated like a missing length. An oversized or unusable length is refused before any byte is
  // read, so the whole input stays unread.
  const Case cases[] = {
      {"5", "helloworld", "hello", "", "world"},
      {"+5", "hello", "hello", "", ""},
      {"0", "left", "", "", "left"},
      {"16384", std::string(16384, 'b'), std::string(16384, 'b'), "", ""},
      {"16385", std::string(16385, 'b'), "", "the body is 16385 bytes, more than the 16384 this route accepts",
       std::string(16385, 'b')},
      {"18446744073709551615", "", "", "the body is 18446744073709551615 bytes, more than the 16384 this route accepts",
       ""},
      {"-1", "x", "", no_length, "x"},
      {"5x", "hello", "", no_length, "hello"},
      {"", "x", "", no_length, "x"},
      {"+", "x", "", no_length, "x"},
      {"++5", "hello", "", no_length, "hello"},
      {"18446744073709551616", "x", "", no_length, "x"},
      {std::nullopt, "5\r\nhello\r\n0\r\n\r\n", "", no_length, "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = read_body_of(c.length, c.input);
    const std::string label = c.length.value_or("(no header)");
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << label << ": " << r.result.error();
      EXPECT_EQ(std::string(r.result->begin(), r.result->end()), c.body) << label;
    } else {
      // The placeholder makes an unexpected success show up as a text mismatch instead of asking a
      // successful result for its error.
      EXPECT_EQ(r.result ? std::string("(a body)") : r.result.error(), c.error) << label;
    }
    EXPECT_EQ(r.unread, c.unread) << label;
  }
}

TEST(ReadBody, a_body_cut_short_is_refused) {
  // Ten bytes are announced and four arrive. Only the start of the message and its closing bracket
  // are checked, which leaves the detail in between free to vary.
  const auto r = read_body_of("10", "four");
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with("the body was shorter than the Content-Length header (")) << r.result.error();
  EXPECT_TRUE(r.result.error().ends_with(")")) << r.result.error();
}

TEST(RealPeer, trusts_a_forwarded_address_only_from_local_and_private_peers) {
  struct Case {
    std::string peer;
    std::optional<std::string> forwarded;
    std::string attributed;
  };
  const Case cases[] = {
      {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
      {"198.51.100.2", "203.0.113.7", "198.51.100.2"},
      {"::1", " 2001:db8::5 ", "2001:db8::5"},
      {"fd00::1", "203.0.113.7", "fd00::1"},
      {"fe80::1", "203.0.113.7", "fe80::1"},
      {"127.0.0.1", "not an address", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7:80", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.255.0.9", "203.0.113.7", "203.0.113.7"},
      {"10.1.2.3", "203.0.113.7", "203.0.113.7"},
      {"172.31.255.255", "203.0.113.7", "203.0.113.7"},
      {"172.16.0.0", "203.0.113.7", "203.0.113.7"},
      {"172.32.0.1", "203.0.113.7", "172.32.0.1"},
      {"172.15.255.255", "203.0.113.7", "172.15.255.255"},
      {"192.168.4.4", "203.0.113.7", "203.0.113.7"},
      {"192.169.0.1", "203.0.113.7", "192.169.0.1"},
      {"169.254.1.1", "203.0.113.7", "203.0.113.7"},
      {"100.64.0.1", "203.0.113.7", "100.64.0.1"},
      // A dual-stack listener reports IPv4 peers mapped; they are the same peers and get the same trust.
      {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},
      {"::ffff:198.51.100.2", "203.0.113.7", "198.51.100.2"},
      {"127.0.0.1", "::ffff:203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "2001:0DB8:0::5", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    const PeerAddress got = real_peer({c.peer, 5555}, c.forwarded);
    EXPECT_EQ(got.ip, c.attributed) << c.peer << " forwarding " << c.forwarded.value_or("(absent)");
    // The port stays that of the connecting peer even when the address comes from the header.
    EXPECT_EQ(got.port, 5555) << c.peer;
  }
}

// Without the brackets, the port could not be told from the last group of an IPv6 address.
TEST(PeerText, brackets_ipv6) {
  EXPECT_EQ(peer_text({"203.0.113.7", 80}), "203.0.113.7:80");
  EXPECT_EQ(peer_text({"2001:db8::5", 443}), "[2001:db8::5]:443");
}

}  // namespace
}  // namespace harbek::server::http
