/*
 * Cuts smtp_url from the left, scheme, then user part, then port, and what remains is the host.
 * Each step narrows one view of the text, so their order matters. Percent escapes are decoded only
 * after the cuts, so an encoded "@" or ":" cannot move a boundary. A blank URL gives an empty
 * optional, while a malformed one gives an error.
 */
#include "config/smtp.h"

#include "config/config.h"
#include "config/text.h"
#include "limits/limits.h"
#include "utf8.h"

namespace harbek::server {

namespace {

using config_text::hex_digit;
using core::limits::trim_unicode_whitespace;

// The two bytes after a '%' read as an unsigned number in base 16, the way a standard parse reads them: two
// hex digits, or a plus sign and one. -1 when they are neither.
int escaped_byte(char first, char second) {
  // A sign leaves room for one digit, so "%+5" is byte 5; a bad digit passes on the -1 of
  // hex_digit.
  if (first == '+') {
    return hex_digit(second);
  }
  // Both digits are tested before the shift, because a -1 merged into the result would no longer
  // be recognisable as a refusal.
  if (hex_digit(first) < 0 || hex_digit(second) < 0) {
    return -1;
  }
  return hex_digit(first) << 4 | hex_digit(second);
}

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) {
    return fail("cannot parse integer from empty string");
  }
  // A sign is part of a standard unsigned parse; a sign alone is not a number.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return fail("invalid digit found in string");
    }
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return fail("invalid digit found in string");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 655359 or less, so a long run of digits cannot
    // wrap the 32-bit value.
    if (value > 65535) {
      return fail("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both bytes after "%" must exist: "%41" passes with 2 < 3, while a trailing "%4" is copied as
    // it stands.
    const int byte = s[i] == '%' && i + 2 < s.size() ? escaped_byte(s[i + 1], s[i + 2]) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // UTF-8 is judged on the whole result, since one character can span escapes, as in "%C3%A9".
  return core::utf8::lossy(out);
}

Result<std::optional<SmtpConfig>> SmtpConfig::parse(std::string_view smtp_url, std::string_view from) {
  const std::string_view url = trim_unicode_whitespace(smtp_url);
  if (url.empty()) {
    return std::optional<SmtpConfig>{};
  }
  SmtpConfig config;
  std::string_view rest;
  if (url.starts_with("smtps://")) {
    rest = url.substr(8);
    config.implicit_tls = true;
    config.port = 465;
  } else if (url.starts_with("smtp://")) {
    rest = url.substr(7);
    config.port = 25;
  } else {
    return fail("smtp_url must start with smtp:// or smtps://");
  }
  // User names and passwords may hold "@" and ":" themselves only percent-encoded; the last ones split.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    // With "u:p%40q@relay:2525" the user part is "u:p%40q" and the rest is "relay:2525".
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits here, so "u:a:b" gives the password "a:b".
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      config.user = percent_decode(userinfo.substr(0, colon));
      config.password = percent_decode(userinfo.substr(colon + 1));
    } else {
      // Without a colon the password stays unset, whereas "u:" sets an empty one.
      config.user = percent_decode(userinfo);
    }
  }
  std::string_view host = rest;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port_text = rest.substr(colon + 1);
    // A colon demands a number: "relay:" fails instead of falling back to the scheme's port.
    auto port = parse_port(port_text);
    if (!port) {
      return tl::unexpected(std::move(port.error()).context(quote_text(port_text) + " is not a port"));
    }
    config.port = *port;
  }
  if (host.empty()) {
    return fail("smtp_url has no host");
  }
  config.host = std::string(host);
  const std::string_view sender = trim_unicode_whitespace(from);
  if (!sender.empty() && sender.find('@') == std::string_view::npos) {
    return fail("[email] from must be an address");
  }
  config.from = std::string(sender);
  return std::optional<SmtpConfig>{std::move(config)};
}

}  // namespace harbek::server
