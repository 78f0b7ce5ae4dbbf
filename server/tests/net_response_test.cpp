/*
 * Checks the text-producing side of the HTTP layer: response heads, security headers, JSON bodies
 * and fields, Base64, HTML escaping, percent decoding and peer addresses. The response tests go
 * through written, which runs one writer coroutine against an in-memory stream and hands back the
 * bytes it produced, so that whole answers can be compared as strings. The other tests call their
 * function directly. Tables pair an input with its expected result, and their loops print part of
 * the input when a row fails. No state is carried from one test to another.
 */
#include "net/response.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_support.h"
#include "net/memory_stream.h"

namespace harbek::server::http {
namespace {

using testing::run_to_end;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// One complete header line including its CRLF, so the expected head below can place it directly
// before "Connection: close".
constexpr std::string_view kPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
    "font-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws: wss: blob:; worker-src 'self' blob:; "
    "media-src 'self' blob:; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";

enum class Writer { plain, cors, favicon_cache };

std::string written(Writer writer, std::string_view status, std::string_view type, std::string_view body,
                    HeadOnly head_only) {
  // A fresh context and stream for each call keep the output of one row from leaking into the
  // next.
  boost::asio::io_context io;
  MemoryStream stream(io.get_executor(), "");
  Result<void> r;
  switch (writer) {
    case Writer::plain:
      r = run_to_end(io, write_response(stream, status, type, as_bytes(body), head_only));
      break;
    case Writer::cors:
      r = run_to_end(io, write_response_cors(stream, status, type, as_bytes(body), head_only));
      break;
    case Writer::favicon_cache:
      // The extra header text must bring its own CRLF: it is inserted as it stands between
      // Cache-Control and the security headers.
      r = run_to_end(io, write_response_inner(stream, status, type, as_bytes(body), "public, max-age=604800",
                                              "X-Extra: 1\r\n", head_only));
      break;
  }
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(stream.shut_down()) << "a writer must leave ending the connection to the dispatch";
  return stream.output();
}

TEST(WriteResponse, writes_the_fixed_head_byte_for_byte) {
  // The page contains the http-equiv marker, which is what makes the writer add the policy line;
  // the "<p>" row has the same type but no marker and gets no such line.
  const std::string page = "<html><meta http-equiv=\"Content-Security-Policy\" content=\"x\"></html>";
  struct Case {
    Writer writer;
    std::string_view status, type;
    std::string body;
    HeadOnly head_only;
    std::string expected;
  };
  // The order of the header lines is part of the expectation. Content-Length counts body bytes, 3
  // for "hi\n", and stays 3 in the HeadOnly::yes row although nothing follows the blank line
  // there.
  const Case cases[] = {
      {Writer::plain, "200 OK", kPlainText, "hi\n", HeadOnly::no,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nCache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nhi\n"},
      {Writer::plain, "204 No Content", "application/json", "", HeadOnly::no,
       "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n"},
      {Writer::plain, "200 OK", kPlainText, "hi\n", HeadOnly::yes,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nCache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n"},
      {Writer::cors, "200 OK", "application/json", "{}", HeadOnly::no,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: no-store\r\n"
       "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
       "Access-Control-Allow-Headers: content-type\r\n"
       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}"},
      {Writer::favicon_cache, "200 OK", "image/x-icon", "ico", HeadOnly::no,
       "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon\r\nContent-Length: 3\r\nCache-Control: public, max-age=604800\r\n"
       "X-Extra: 1\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nico"},
      {Writer::plain, "200 OK", kHtml, "<p>", HeadOnly::no,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\nCache-Control: no-store\r\n"
       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
       "Permissions-Policy: camera=(self), microphone=(self), display-capture=(self), geolocation=(), payment=(), "
       "usb=(), serial=()\r\nConnection: close\r\n\r\n<p>"},
      {Writer::plain, "200 OK", kHtml, page, HeadOnly::yes,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
           "Permissions-Policy: camera=(self), microphone=(self), display-capture=(self), geolocation=(), payment=(), "
           "usb=(), serial=()\r\n" +
           std::string(kPolicy) + "Connection: close\r\n\r\n"},
  };
  // Plain EXPECT in the loop lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.writer, c.status, c.type, c.body, c.head_only), c.expected) << c.status << " " << c.type;
  }
}

TEST(WriteResponse, a_head_answer_announces_the_length_it_does_not_send) {
  // The fill byte occurs in no header text, and the size is far from the zero bytes that are
  // really sent, so the two cannot be confused.
  const std::string icon(6032, '\x01');
  const auto out = written(Writer::plain, "200 OK", "image/x-icon", icon, HeadOnly::yes);
  const auto r = testing::split_response(out);
  ASSERT_TRUE(r) << out;
  EXPECT_TRUE(r->has_line("Content-Length: 6032")) << r->head;
  EXPECT_EQ(r->body.size(), 0u);
}

TEST(SecurityHeaders, adds_lines_by_type_and_page) {
  struct Case {
    std::string_view type;
    std::string body;
    // Number of CRLF-terminated header lines: 2 for other types, 4 for HTML, 5 for HTML whose body
    // holds the policy marker.
    std::size_t lines;
  };
  // Type and marker are both matched with regard to case: "TEXT/HTML" stays at 2 lines and a
  // lower-case "content-security-policy" at 4. The charset parameter is not needed, and the marker
  // may stand anywhere in the body, even outside a tag.
  const Case cases[] = {
      {kPlainText, "http-equiv=\"Content-Security-Policy\"", 2},
      {kHtml, "<p>plain page</p>", 4},
      {kHtml, "<meta http-equiv=\"Content-Security-Policy\">", 5},
      {"text/html", "xx http-equiv=\"Content-Security-Policy\"", 5},
      {kHtml, "<meta http-equiv=\"content-security-policy\">", 4},
      {"text/htm", "http-equiv=\"Content-Security-Policy\"", 2},
      {"TEXT/HTML", "", 2},
  };
  for (const auto& c : cases) {
    const std::string headers = security_headers(c.type, as_bytes(c.body));
    std::size_t lines = 0;
    // Searching on from at + 2 steps over the CRLF just counted; searching from at would find the
    // same one for ever.
    for (std::size_t at = headers.find("\r\n"); at != std::string::npos; at = headers.find("\r\n", at + 2)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.lines) << c.type << " with " << c.body << ":\n" << headers;
    EXPECT_TRUE(headers.ends_with("\r\n")) << headers;
  }
}

TEST(JsonText, json_string_escapes_only_what_json_requires) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x08\x1f", 3), "\"\\u0001\\u0008\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xC3\xA9/\x7f", "\"\xC3\xA9/\x7f\""},
      {"\xE2\x82" "x\xF0\x9F\x98\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\xF0\x9F\x98\x80\""},
      {"", "\"\""},
      // Ill-formed bytes quoted from a request would make the answer something other than JSON.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(json_string(in), out) << in;
  }
}

TEST(JsonText, json_error_body_names_known_codes) {
  // Codes on both sides of the named range, 0 and 15, fall back to the name "error" but keep their
  // number. The largest 64-bit value must be printed digit for digit, which a detour through a
  // signed or floating type would spoil.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1, R"({"ok":false,"code":1,"error":"bad_frame","detail":"d\"q"})"},
      {8, R"({"ok":false,"code":8,"error":"invalid","detail":"d\"q"})"},
      {14, R"({"ok":false,"code":14,"error":"no_identity_backup","detail":"d\"q"})"},
      {0, R"({"ok":false,"code":0,"error":"error","detail":"d\"q"})"},
      {15, R"({"ok":false,"code":15,"error":"error","detail":"d\"q"})"},
      {42, R"({"ok":false,"code":42,"error":"error","detail":"d\"q"})"},
      {18446744073709551615u, R"({"ok":false,"code":18446744073709551615,"error":"error","detail":"d\"q"})"},
  };
  for (const auto& [code, body] : cases) {
    EXPECT_EQ(json_error_body(code, "d\"q"), body) << code;
  }
  EXPECT_EQ(json_type(), "application/json");
}

TEST(JsonText, parse_json_body_takes_any_one_value) {
  struct Case {
    std::string body;
    std::string error_prefix;  // empty: accepted
  };
  // Only the start is compared, because the parser's own wording follows it.
  const std::string not_json = "the request body is not JSON: ";
  // Scalars and arrays pass as well as objects. A body of zero bytes has its own message, while
  // one holding just a space is handed to the parser and reported as not JSON. Ill-formed UTF-8
  // within a string is refused too.
  const Case cases[] = {
      {"{\"a\":1}", ""},         {"[]", ""},        {"3", ""},         {" \n{}\t", ""},
      {"", "the request body is empty; send one JSON object"},      {" ", not_json},
      {"{} {}", not_json},       {"{", not_json},   {"nul", not_json}, {"\"\xFF\"", not_json},
  };
  for (const auto& c : cases) {
    const auto r = parse_json_body(as_bytes(c.body));
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.body << ": " << r.error();
    }
  }
}

TEST(JsonText, text_field_reads_string_members_unchanged) {
  const auto value = nlohmann::json::parse(R"({"s":" x ","n":3,"z":null})");
  EXPECT_EQ(text_field(value, "s"), " x ");
  EXPECT_EQ(text_field(value, "n"), std::nullopt);
  EXPECT_EQ(text_field(value, "z"), std::nullopt);
  EXPECT_EQ(text_field(value, "missing"), std::nullopt);
  // A value that is not an object has no members to look up, and this must give no result instead
  // of throwing.
  EXPECT_EQ(text_field(nlohmann::json::parse("[\"s\"]"), "s"), std::nullopt);
}

TEST(JsonText, bytes_field_reads_hex_then_base64_of_the_exact_length) {
  // The bytes run from 0xa2 to 0xa2 + 31 = 0xc1; their Base64 contains characters 62 and 63, so
  // the standard and URL alphabets really differ.
  std::vector<std::uint8_t> k32(32);
  for (std::size_t i = 0; i < k32.size(); ++i) {
    k32[i] = static_cast<std::uint8_t>(0xa2 + i);
  }
  const std::string hex = "a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1";
  const std::string b64 = "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wME";
  const std::string b64_url = "oqOkpaanqKmqq6ytrq-wsbKztLW2t7i5uru8vb6_wME";
  struct Case {
    nlohmann::json value;
    bool gives_k32;
  };
  // Hex is accepted in either case and with white space around it. 32 bytes need 64 hex digits or
  // 43 Base64 characters plus optional padding. Dropping two digits leaves 31 bytes as hex and 46
  // as Base64; the 43 characters plus "A" decode to 33. Neither is 32, so both are refused.
  const Case cases[] = {
      {{{"k", hex}}, true},
      {{{"k", " " + hex + "\t"}}, true},
      {{{"k", "A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1"}}, true},
      {{{"k", b64}}, true},
      {{{"k", b64 + "="}}, true},
      {{{"k", b64_url}}, true},
      {{{"k", std::string(64, 'g')}}, false},  // read as Base64: 48 bytes
      {{{"k", hex.substr(2)}}, false},
      {{{"k", b64 + "A"}}, false},
      {{{"k", 5}}, false},
      {{{"other", hex}}, false},
  };
  for (const auto& c : cases) {
    const auto got = bytes_field(c.value, "k", 32);
    if (c.gives_k32) {
      EXPECT_EQ(got, k32) << c.value.dump();
    } else {
      EXPECT_EQ(got, std::nullopt) << c.value.dump();
    }
  }
}

TEST(JsonText, base64_reader_takes_both_alphabets_up_to_padding) {
  // Reading stops at the first "=", so what follows it is ignored, while a foreign character
  // before it fails the whole input. A single "a" carries 6 bits, too few for a byte, and gives an
  // empty result, not a failure.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"aGk=", "hi"},          {"aGk", "hi"},           {"aGk=garbage!", "hi"}, {"", ""},
      {"+/+/", "\xfb\xff\xbf"}, {"-_-_", "\xfb\xff\xbf"}, {"aG k", std::nullopt}, {"aGk*", std::nullopt},
      {"a", ""},
  };
  for (const auto& [in, out] : cases) {
    const auto got = base64_any_to_vec(in);
    // Tests whether a result is expected at all; an expected empty string still takes this branch.
    if (out) {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(std::string(got->begin(), got->end()), *out) << in;
    } else {
      EXPECT_EQ(got, std::nullopt) << in;
    }
  }
}

TEST(HtmlText, html_escape_replaces_four_characters) {
  // The apostrophe is left alone, so escaped text fits double-quoted attributes but not
  // single-quoted ones.
  EXPECT_EQ(html_escape("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;");
  // Text that is already escaped is escaped again; callers must do it exactly once.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
}

TEST(UrlText, percent_decode_is_strict) {
  // A plus sign is not turned into a space. A cut-off or non-hex escape fails the whole input even
  // after good ones, as in "%41%". The decoded bytes must be UTF-8: a lone %FF fails, C3 A9
  // passes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Ann%20Lee", "Ann Lee"}, {"a+b", "a+b"},          {"%4", std::nullopt},  {"%", std::nullopt},
      {"%zz", std::nullopt},    {"%FF", std::nullopt},   {"%C3%A9", "\xC3\xA9"}, {"%c3%a9", "\xC3\xA9"},
      {"", ""},                 {"%2", std::nullopt},    {"100%", std::nullopt}, {"%41%", std::nullopt},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent_decode(in), out) << in;
  }
}

TEST(UrlText, host_port_normalises_a_peer_address) {
  // The text is trimmed and lower-cased, then must be 3 to 255 bytes long: 254 letters and a colon
  // make 255 and pass, one more fails. A colon is required but the port after it may be empty.
  // Slashes and inner white space are refused, including the Unicode space E2 80 83.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Node-A:8443 ", "node-a:8443"},
      {"a:", std::nullopt},
      {"ab:", "ab:"},
      {"a:1/x", std::nullopt},
      {"nocolon", std::nullopt},
      {std::string(254, 'h') + ":", "h" + std::string(253, 'h') + ":"},
      {std::string(255, 'h') + ":", std::nullopt},
      {"a b:1", std::nullopt},
      {"a\xE2\x80\x83" "b:1", std::nullopt},
      {"[::1]:443", "[::1]:443"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(host_port(in), out) << "'" << in << "'";
  }
}

}  // namespace
}  // namespace harbek::server::http
