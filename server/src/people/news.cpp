/*
 * Checks news items and update notices and stores those that pass. add runs check_row, which takes
 * the rules in a fixed order, returns the text of the first one broken, and otherwise hands back
 * the kind for the insert. The length and control character rules work on decoded code points, so
 * UTF-8 validity is tested before them. is_https_link follows the way browsers read a URL, down to
 * the host, which goes through percent-decoding, IDNA mapping and then either the IPv4 rules or a
 * plain name check. The functions here keep no state except one IDNA handle, opened on first use.
 */
#include "people/news.h"

#include <arpa/inet.h>

#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "limits/limits.h"
#include "store/news.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::news {

namespace {

// Lies above U+10FFFF, so no decoded character can equal it. is_control does not match it, which
// is why callers test for it or check the UTF-8 first.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Code points of a UTF-8 text; a byte that starts no valid sequence becomes kInvalid.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size() || !core::utf8::valid(text.substr(i, length))) {
      out.push_back(kInvalid);
      // Skipping a single byte lets decoding pick up again at the next good character, and makes a
      // bad byte count as one.
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte. For E2 82 AC the length is 3, so 0x7F >>
    // 3 = 0x0F leaves 2; adding six bits from each of the other bytes gives 0x82 and then 0x20AC.
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Covers C0, DEL and C1. Code points 0x80 to 0x9F take two bytes in UTF-8, so a test on single
// bytes would not find them.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(const std::vector<char32_t>& cps, bool allow_tab_and_line_feed) {
  return std::any_of(cps.begin(), cps.end(), [&](char32_t cp) {
    // A carriage return gets no exception, so a body with CRLF line ends inside it is refused.
    if (allow_tab_and_line_feed && (cp == U'\t' || cp == U'\n')) {
      return false;
    }
    return is_control(cp);
  });
}

// Empty text is not a number. is_semver relies on this to refuse "1..3".
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts and returns at least one: "" gives one empty part and "a." gives "a" and "".
// Callers may therefore use back() without a check. The parts are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

// Dot-separated parts of letters, digits and hyphens, none of them empty: "rc.1" passes, "rc..1"
// and "" do not.
bool identifiers(std::string_view text) {
  for (const auto part : split(text, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
        })) {
      return false;
    }
  }
  return true;
}

// Decodes once, so "%2541" becomes "%41" and not "A". A '%' without two hex digits after it is
// copied as it stands, and valid_host then refuses the host for containing '%'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The domain-to-ASCII step of URL host parsing (UTS 46, non-transitional, hyphens and lengths unchecked).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and shared from then on; ICU allows one instance to be used from
  // several threads at once.
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) {
    return std::nullopt;
  }
  // A result that does not fit makes ICU report a buffer overflow, which counts as a failure
  // below, so the final resize can only shrink the buffer.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports problems with the name in info.errors, not in the status. These bits are masked
  // out because URL parsing accepts such names; any other bit refuses the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// One number of an IPv4 host as URL parsing reads it: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : 99;
    if (digit >= base) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Pinning the value just above 32 bits keeps a long run of digits from wrapping round to a
    // small number. The pinned value still fails the range checks in valid_ipv4.
    if (value > 0xFFFFFFFFull) {
      value = 0x100000000ull;
    }
  }
  return value;
}

// Tells whether a host must be read as an IPv4 address: its last label is decimal digits or 0x
// hex, with one trailing dot ignored. "example.1" counts, and is then refused because "example" is
// no number.
bool ends_in_number(std::vector<std::string_view> labels) {
  if (labels.size() > 1 && labels.back().empty()) {
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (is_digits(last)) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool valid_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return false;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) {
      return false;
    }
    const auto number = ipv4_number(parts[i]);
    if (!number) {
      return false;
    }
    const bool last = i + 1 == parts.size();
    if (!last && *number > 255) {
      return false;
    }
    if (last && *number >= (1ull << (8 * (5 - parts.size())))) {
      return false;
    }
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  if (host.front() == '[') {
    if (host.back() != ']') {
      return false;
    }
    // inet_pton needs a terminated string, hence the copy. The front and back characters differ
    // here, so the host has at least two characters and the length cannot underflow.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  // Decoding comes before the IDNA step and the forbidden characters are looked for after it,
  // since both steps can produce them: "%2F" decodes to a slash and a full-width slash maps to
  // one.
  const auto ascii = domain_to_ascii(percent_decode(host));
  if (!ascii || ascii->empty()) {
    return false;
  }
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  for (const char c : *ascii) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x1F || b == 0x7F || kForbidden.find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (ends_in_number(split(*ascii, '.'))) {
    return valid_ipv4(*ascii);
  }
  return true;
}

}  // namespace

// Returns a view of a literal and not of the argument, so the result stays valid after the
// caller's text is gone.
Result<std::string_view> parse_kind(std::string_view kind) {
  if (kind == "news") {
    return std::string_view("news");
  }
  if (kind == "update") {
    return std::string_view("update");
  }
  return fail("kind must be `news` or `update`, not `" + std::string(kind) + "`");
}

// Control characters are refused anywhere in the text, while plain spaces around it are ignored.
// The kInvalid test matters for callers that have not checked the UTF-8 themselves.
bool is_https_link(std::string_view text) {
  for (const char32_t cp : code_points(text)) {
    if (cp == kInvalid || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return false;
    }
  }
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') {
    return false;
  }
  std::string scheme(text.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") {
    return false;
  }
  std::string_view rest = text.substr(i + 1);
  // Browsers accept any number of slashes or backslashes after "https:", so "https:example.com"
  // and "https:\\example.com" both pass here.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    rest.remove_prefix(1);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for after the closing bracket.
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (!port.empty() && (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return false;
  }
  return valid_host(host);
}

// The build part after '+' is cut off first because it may contain hyphens: in "1.2.3+a-b" the
// hyphen must not be taken for the start of a pre-release.
bool is_semver(std::string_view text) {
  std::string_view core = text;
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(core.substr(plus + 1))) {
      return false;
    }
    core = core.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(core.substr(dash + 1))) {
      return false;
    }
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) {
    return false;
  }
  // A leading zero is refused unless the number is "0" itself: "1.0.3" passes, "1.02.3" does not.
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view part) { return is_digits(part) && (part.size() == 1 || part[0] != '0'); });
}

Result<std::string_view> check_row(std::string_view kind, std::string_view title, std::string_view body,
                                   const std::optional<std::string>& link, const std::optional<std::string>& version) {
  auto parsed = parse_kind(kind);
  if (!parsed) {
    return parsed;
  }
  // Every later rule counts characters, and an item that is not UTF-8 could not be read back once stored.
  const auto not_utf8 = [](std::string_view what) { return fail(std::string(what) + " is not valid UTF-8"); };
  if (!core::utf8::valid(title)) {
    return not_utf8("a news title");
  }
  const auto title_cps = code_points(core::limits::trim_unicode_whitespace(title));
  if (title_cps.empty()) {
    return fail("a news title cannot be empty");
  }
  if (title_cps.size() > kTitleMaxChars) {
    return fail("a news title is at most " + std::to_string(kTitleMaxChars) + " characters");
  }
  // Every reader bounds a title in bytes: one longer title would make every NEWS frame unreadable.
  if (core::limits::trim_unicode_whitespace(title).size() > core::limits::news::max_title_bytes) {
    return fail("a news title is at most " + std::to_string(core::limits::news::max_title_bytes) + " bytes");
  }
  if (has_control(title_cps, false)) {
    return fail("a news title is one line");
  }
  if (!core::utf8::valid(body)) {
    return not_utf8("a news body");
  }
  const auto body_cps = code_points(core::limits::trim_unicode_whitespace(body));
  if (body_cps.empty()) {
    return fail("a news body cannot be empty");
  }
  if (body_cps.size() > kBodyMaxChars) {
    return fail("a news body is at most " + std::to_string(kBodyMaxChars) + " characters");
  }
  if (has_control(body_cps, true)) {
    return fail("a news body is plain text");
  }
  if (link && !core::utf8::valid(*link)) {
    return not_utf8("a news link");
  }
  // A link that is present but empty fails here, so an item without a link must pass no value. The
  // characters are counted before trimming.
  if (link && (code_points(*link).size() > kLinkMaxChars || !is_https_link(*link))) {
    return fail("a news link must be an https URL of at most " + std::to_string(kLinkMaxChars) + " characters");
  }
  // Likewise for a link of characters wider than a byte.
  if (link && core::limits::trim_unicode_whitespace(*link).size() > core::limits::news::max_link_bytes) {
    return fail("a news link is at most " + std::to_string(core::limits::news::max_link_bytes) + " bytes");
  }
  if (version && !core::utf8::valid(*version)) {
    return not_utf8("an update version");
  }
  // The version is not trimmed first, so a space around it is refused.
  if (version && (code_points(*version).size() > kVersionMaxChars || !is_semver(*version))) {
    return fail("an update version must be semver, for example 1.2.3");
  }
  // Comes last, so a news item with a malformed version is told about the format first.
  if (*parsed == "news" && version) {
    return fail("only an update carries a version");
  }
  return parsed;
}

Result<std::int64_t> add(Store& store, std::string_view kind, std::string_view title, std::string_view body,
                         const std::optional<std::string>& link, const std::optional<std::string>& version,
                         std::uint64_t published_at) {
  // Must come before the insert: the kind stored below is the one it returns, and nothing is
  // written when a rule is broken.
  auto checked = check_row(kind, title, body, link, version);
  if (!checked) {
    return tl::unexpected(checked.error());
  }
  auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) {
      return std::nullopt;
    }
    const std::string_view t = core::limits::trim_unicode_whitespace(*text);
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
  };
  // is_https_link lets spaces around a link pass, so trimming here keeps them out of the store.
  return store.news().insert_news(*checked, core::limits::trim_unicode_whitespace(title),
                                  core::limits::trim_unicode_whitespace(body), trimmed(link), trimmed(version),
                                  published_at);
}

}  // namespace harbek::server::news
