/*
 * Builds the HTTP answers that routes send and picks apart the input they receive. Both short
 * writers go through `write_response_inner`, which puts the head together and sends it with the
 * body in one gathered write. On the way in, `parse_json_body` yields a value from which
 * `text_field` and `bytes_field` take checked members. Bad input comes back as an empty optional
 * or a text for the client. No state is kept between calls.
 */
#include "net/response.h"

#include <array>

#include <nlohmann/json.hpp>

#include "config/text.h"
#include "limits/limits.h"
#include "net/request.h"
#include "utf8.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using core::limits::trim_unicode_whitespace;

// Header blocks are appended one straight after another, so each line must bring its own CR LF or
// it would run into the next header.
constexpr std::string_view kSecurityLines =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";
constexpr std::string_view kHtmlLines =
    "X-Frame-Options: DENY\r\n"
    "Permissions-Policy: camera=(self), microphone=(self), display-capture=(self), geolocation=(), payment=(), "
    "usb=(), serial=()\r\n";
// Outside GIF and site hosts are left out: the server knows none of them.
constexpr std::string_view kPolicyLine =
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
    "font-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws: wss: blob:; worker-src 'self' blob:; "
    "media-src 'self' blob:; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
// A page that names a policy in a meta tag gets the header too, which also covers what a meta tag cannot
// (frame-ancestors).
constexpr std::string_view kPolicyMarker = "http-equiv=\"Content-Security-Policy\"";

// The order is part of the protocol text: `json_error_body` finds a name at its code minus one, so
// an entry put in the middle would rename every later code.
constexpr std::array<std::string_view, 14> kCodeNames = {
    "bad_frame", "proto_mismatch", "auth_required", "auth_failed",    "forbidden",    "not_found",         "rate_limited",
    "invalid",   "server_full",    "no_key",        "email_disabled", "email_token", "recovery_disabled", "no_identity_backup"};

// Keeps the DOM the standard reader builds, but takes the reader's error text instead of its exception.
class DomReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // `false` turns off the base parser's exceptions. The base builds straight into `into`, which
  // must outlive the reader.
  explicit DomReader(Json& into) : json_sax_dom_parser(into, false) {}

  // Hides the base's version rather than overriding it, which works because `sax_parse` is a
  // template on the reader's own type. Returning false ends the parse.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    failure = e.what();
    return false;
  }

  std::optional<std::string> failure;
};

}  // namespace

// No copy is made: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string security_headers(std::string_view content_type, std::span<const std::uint8_t> body) {
  std::string out(kSecurityLines);
  // A prefix test, so that "text/html; charset=utf-8" counts too.
  if (content_type.starts_with("text/html")) {
    out += kHtmlLines;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // An exact byte search through the whole page: other letter case or single quotes around the
    // name do not match.
    if (text.find(kPolicyMarker) != std::string_view::npos) {
      out += kPolicyLine;
    }
  }
  return out;
}

asio::awaitable<Result<void>> write_response_inner(Stream& stream, std::string_view status,
                                                   std::string_view content_type, std::span<const std::uint8_t> body,
                                                   std::string_view cache_control, std::string_view extra,
                                                   HeadOnly head_only) {
  std::string head;
  head.reserve(256 + extra.size());
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("Cache-Control: ").append(cache_control).append("\r\n");
  head.append(extra);
  // Takes the body even for a HEAD request, so its header lines equal those of the full answer.
  head.append(security_headers(content_type, body));
  head.append("Connection: close\r\n\r\n");
  // `head` lives in the coroutine's frame and so outlasts the write. The body and the other views
  // belong to the caller, who must keep them alive until the write is done.
  const std::array<std::span<const std::uint8_t>, 2> parts = {as_bytes(head), body};
  const std::size_t count = head_only == HeadOnly::yes || body.empty() ? 1 : 2;
  co_return co_await stream.write(std::span(parts.data(), count));
}

asio::awaitable<Result<void>> write_response(Stream& stream, std::string_view status, std::string_view content_type,
                                             std::span<const std::uint8_t> body, HeadOnly head_only) {
  // Not a coroutine itself: it passes the inner awaitable on, and the views must stay valid until
  // that one finishes.
  return write_response_inner(stream, status, content_type, body, kNoStore, {}, head_only);
}

asio::awaitable<Result<void>> write_response_cors(Stream& stream, std::string_view status,
                                                  std::string_view content_type, std::span<const std::uint8_t> body,
                                                  HeadOnly head_only) {
  return write_response_inner(stream, status, content_type, body, kNoStore, kCorsLines, head_only);
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // JSON text is UTF-8: a refusal that quotes a client's ill-formed bytes must still be JSON.
  const bool well_formed = core::utf8::valid(text);
  const std::string repaired = well_formed ? std::string() : core::utf8::lossy(text);
  // Points at either the caller's text or `repaired`, which is why `repaired` is declared outside
  // the choice.
  const std::string_view source = well_formed ? text : std::string_view(repaired);
  std::string out;
  out.reserve(source.size() + 2);
  out.push_back('"');
  for (const char c : source) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_error_body(std::uint64_t code, std::string_view detail) {
  // Codes start at 1: 1 is "bad_frame", 14 is "no_identity_backup", while 0 and 15 become "error"
  // with the number still sent as given. The lower bound also keeps `code - 1` from wrapping
  // round.
  const std::string_view name = code >= 1 && code <= kCodeNames.size() ? kCodeNames[code - 1] : "error";
  std::string out = "{\"ok\":false,\"code\":";
  out.append(std::to_string(code)).append(",\"error\":\"").append(name).append("\",\"detail\":");
  out.append(json_string(detail)).append("}");
  return out;
}

tl::expected<Json, std::string> parse_json_body(std::span<const std::uint8_t> body) {
  if (body.empty()) {
    return tl::unexpected(std::string("the request body is empty; send one JSON object"));
  }
  Json value;
  DomReader reader(value);
  // The parse is strict: anything but white space after the first value, as in "{} x", is an
  // error.
  const bool ok = Json::sax_parse(body.begin(), body.end(), &reader);
  if (!ok || reader.failure) {
    return tl::unexpected("the request body is not JSON: " + reader.failure.value_or("unreadable"));
  }
  return value;
}

std::optional<std::string> text_field(const Json& value, std::string_view key) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto member = value.find(key);
  // A missing member and one of another type, null included, look the same to the caller.
  if (member == value.end() || !member->is_string()) {
    return std::nullopt;
  }
  return member->get<std::string>();
}

std::optional<std::vector<std::uint8_t>> bytes_field(const Json& value, std::string_view key, std::size_t length) {
  const auto text = text_field(value, key);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  std::optional<std::vector<std::uint8_t>> bytes;
  // Hex goes first because hex digits are also Base64 letters: for 32 bytes, 64 hex digits read as
  // Base64 would give 48 bytes and be refused. Text of this length that is not hex still gets its
  // Base64 try.
  if (trimmed.size() == 2 * length) {
    if (auto hex = config_text::hex_decode(trimmed)) {
      bytes = std::move(*hex);
    }
  }
  if (!bytes) {
    bytes = base64_any_to_vec(trimmed);
  }
  // Base64 may decode to any size, so the promised length is checked here.
  if (!bytes || bytes->size() != length) {
    return std::nullopt;
  }
  return bytes;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the '&' of an escape just written is not escaped again. Since
  // apostrophes stay as they are, the result fits attributes in double quotes only.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The '%' and two digits must all be there: "%4" at the end is refused, "%41" is 4 << 4 | 1 =
    // 65, an 'A'.
    if (text.size() - i < 3) {
      return std::nullopt;
    }
    const int hi = config_text::hex_digit(text[i + 1]);
    const int lo = config_text::hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    // The loop's own step passes the third byte. Decoded bytes are not looked at again, so "%2541"
    // gives "%41".
    i += 2;
  }
  // Checked on the whole result, since one letter may span several escapes: "%C3%A9" is valid only
  // as a pair.
  if (!core::utf8::valid(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> host_port(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // The limits apply after trimming: " a:1 " passes with 3 bytes, while "a: 1" is refused for its
  // inner space.
  if (trimmed.size() < 3 || trimmed.size() > 255 || trimmed.find(':') == std::string_view::npos ||
      trimmed.find('/') != std::string_view::npos || core::limits::has_unicode_whitespace(trimmed)) {
    return std::nullopt;
  }
  return ascii_lowercase(trimmed);
}

}  // namespace harbek::server::http
