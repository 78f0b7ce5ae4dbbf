/*
 * Checks a whole configuration and refuses it with an error message for the operator.
 * Config::validate() is the only entry point; it runs the section checks in a fixed order and
 * returns the first error, so a file with several mistakes reports them one at a time. Nothing is
 * changed on the way: trimmed or lowercased copies serve the test alone, and the stored values
 * stay as written. Some rules span sections, such as ports that must differ or open signup against
 * a join password, so those checks take the whole Config.
 */
#include <arpa/inet.h>

#include <array>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/destinations.h"
#include "config/text.h"
#include "limits/limits.h"
#include "config/smtp.h"

namespace harbek::server {

namespace {

using config_text::blank;
using config_text::trim;
using config_text::valid_dns_name;

std::string n(std::uint64_t v) { return std::to_string(v); }

// Drops the value of a result and keeps the verdict, so getters of different types can be used as
// plain checks. The error is copied before the context is added, because r is const and stays
// untouched.
template <class T>
Result<void> under(const Result<T>& r, std::string_view context) {
  if (!r) {
    return tl::unexpected(Error(r.error()).context(std::string(context)));
  }
  return {};
}

// Changes A to Z alone, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Calls the salt and verifier getters just to learn whether they fail. A disabled section is not
// looked at, so leftover values in it do not block a start.
Result<void> check_passwords(const Config& c) {
  if (c.join.enabled) {
    if (auto r = under(c.join.salt(), "join password salt"); !r) {
      return r;
    }
    if (auto r = under(c.join.verifier(), "join password verifier"); !r) {
      return r;
    }
  }
  if (c.admin.enabled) {
    if (auto r = under(c.admin.salt(), "admin password salt"); !r) {
      return r;
    }
    if (auto r = under(c.admin.verifier(), "admin password verifier"); !r) {
      return r;
    }
  }
  return {};
}

// A disabled panel passes whatever else its section holds; the rules below apply once it is
// switched on.
Result<void> check_admin_web(const Config& c) {
  const auto& w = c.admin_web;
  if (!w.enabled) {
    return {};
  }
  if (blank(w.bind)) {
    return fail("[admin_web] bind address must not be empty");
  }
  // Comparing the two blank() answers refuses exactly the mixed case: both blank gives true ==
  // true, both set gives false == false.
  if (blank(w.tls_cert) != blank(w.tls_key)) {
    return fail("[admin_web] tls_cert and tls_key must be given together, or neither");
  }
  if (blank(w.client_dir)) {
    return fail("[admin_web] client_dir must not be empty");
  }
  // Port 0 is exempt from the comparison, so it does not count as a clash even if control_port is
  // 0 too.
  if (w.port != 0 && w.port == c.control_port) {
    return fail("[admin_web] port " + n(w.port) + " is the control port");
  }
  return {};
}

// Whether the host of a URL's authority (what follows "scheme://") is a loopback address or localhost.
bool api_base_names_loopback(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  // An IPv6 host contains colons itself, so it is read between its brackets; cutting at the first
  // ':' as below would leave only its beginning. Without a closing bracket there is no host to
  // judge, and the answer is false.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (lower_ascii(host) == "localhost") {
    return true;
  }
  // inet_pton needs a terminated string, and host is a view into the middle of a longer text.
  const std::string copy(host);
  std::array<unsigned char, 16> parsed{};
  if (inet_pton(AF_INET, copy.c_str(), parsed.data()) == 1) {
    return parsed[0] == 127;
  }
  // Comparing parsed bytes instead of text accepts each spelling of ::1, such as 0:0:0:0:0:0:0:1.
  constexpr std::array<unsigned char, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, copy.c_str(), parsed.data()) == 1 && parsed == kIpv6Loopback;
}

// An entirely empty section passes this first test; one that is filled in part is refused with all
// the missing keys in a single message, joined by commas.
Result<void> check_cloudflare(const CloudflareSection& cf) {
  const auto missing = cf.missing();
  if (!missing.empty() && !cf.is_empty()) {
    std::string names;
    for (auto name : missing) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return fail("[cloudflare] needs " + names + " as well, or no section at all");
  }
  const auto base = trim(cf.api_base);
  if (!base.empty() && !base.starts_with("http://") && !base.starts_with("https://")) {
    return fail("[cloudflare] api_base must start with http:// or https://");
  }
  // The API token rides in every request's headers.
  if (base.starts_with("http://") && !api_base_names_loopback(base.substr(7))) {
    return fail("[cloudflare] api_base must use https:// unless it names this machine (127.0.0.1, [::1], localhost)");
  }
  // Public names are joined onto these and compared with the provider's lowercase answers as they are.
  for (const auto& [key, name] : {std::pair{"public_zone", &cf.public_zone}, {"tunnel_domain", &cf.tunnel_domain}}) {
    // The name must equal its own lowercase copy, so "Example.com" is refused rather than silently
    // rewritten.
    if (!valid_dns_name(*name) || name->ends_with('.') || lower_ascii(*name) != *name) {
      return fail("[cloudflare] " + std::string(key) + " must be a DNS name in lowercase without a final dot, not " +
                  quote_text(*name));
    }
  }
  return {};
}

// Both keys or neither. hub_pub is trimmed and may use any hex the decoder takes, as long as it
// yields 32 bytes; hub_id is matched as it stands, so 64 lowercase digits with a space around them
// fail on length.
Result<void> check_global(const GlobalSection& g) {
  if (!blank(g.hub_pub) && !blank(g.hub_id)) {
    auto key = HARBEK_TRY(config_text::hex_decode(trim(g.hub_pub)), "[global] hub_pub must be hex");
    if (key.size() != 32) {
      return fail("[global] hub_pub must be 32 bytes of hex, got " + n(key.size()));
    }
    const bool lower_hex = g.hub_id.size() == 64 && g.hub_id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!lower_hex) {
      return fail("[global] hub_id must be 64 lowercase hex characters");
    }
  } else if (!blank(g.hub_pub) || !blank(g.hub_id)) {
    return fail("[global] needs both hub_pub and hub_id, or neither");
  }
  return {};
}

// An empty mode passes, and letter case is ignored, so "Recovery" is accepted. The SMTP settings
// are parsed only when a URL is given; the parsed result is dropped and its error is returned
// without added context.
Result<void> check_email(const EmailSection& e) {
  const auto mode = trim(e.mode);
  if (!mode.empty() && lower_ascii(mode) != "recovery" && lower_ascii(mode) != "verify-only") {
    return fail("[email] mode must be \"recovery\" or \"verify-only\", got " + quote_text(mode));
  }
  if (!blank(e.smtp_url)) {
    auto smtp = SmtpConfig::parse(e.smtp_url, e.from);
    if (!smtp) {
      return tl::unexpected(smtp.error());
    }
  }
  return {};
}

Result<void> check_friends_and_attachments(const Config& c) {
  // 3650 days of 86400 seconds: 3650 * 86400 = 315360000.
  constexpr std::uint64_t kTenYears = 315360000;
  const auto& f = c.friends;
  if (f.note_max_bytes > 512) {
    return fail("[friends] note_max_bytes must be at most 512, got " + n(f.note_max_bytes));
  }
  if (f.max_per_user < 1 || f.max_per_user > 200) {
    return fail("[friends] max_per_user must be between 1 and 200, got " + n(f.max_per_user));
  }
  if (f.request_ttl_days < 1 || f.request_ttl_days > 3650) {
    return fail("[friends] request_ttl_days must be between 1 and 3650, got " + n(f.request_ttl_days));
  }
  // 0 is a setting of its own, not a short lifetime, so the gap from 1 to 59 is refused and 0 is
  // let through. With the upper bound below, the accepted values are 0 and 60 to 315360000; the
  // attachment lifetime follows the same pattern.
  if (f.dm_ttl_s >= 1 && f.dm_ttl_s <= 59) {
    return fail("[friends] dm_ttl_s must be 0 (use retention_days) or at least 60, got " + n(f.dm_ttl_s));
  }
  if (f.dm_ttl_s > kTenYears) {
    return fail("[friends] dm_ttl_s must be at most 315360000 seconds, got " + n(f.dm_ttl_s));
  }
  // The rule is built here just to see whether the peer list can be read as one; the result itself
  // is discarded.
  if (auto rule = net::DestinationRule::for_peers(f.private_peers); !rule) {
    return tl::unexpected(std::move(rule.error()));
  }
  const auto ttl = c.attachments.ttl_s;
  if (ttl >= 1 && ttl <= 59) {
    return fail("[attachments] ttl_s must be 0 (keep the file with the message) or at least 60, got " + n(ttl));
  }
  if (ttl > kTenYears) {
    return fail("[attachments] ttl_s must be at most 315360000 seconds, got " + n(ttl));
  }
  return {};
}

// The 16 byte buffer holds the larger of the two address forms. Only the return codes matter; the
// parsed bytes are not used.
bool is_ip_address(std::string_view text) {
  const std::string copy(text);
  std::array<unsigned char, 16> parsed{};
  return inet_pton(AF_INET, copy.c_str(), parsed.data()) == 1 || inet_pton(AF_INET6, copy.c_str(), parsed.data()) == 1;
}

// SETTINGS_STATE carries these texts to every client, and a longer one would make it unsendable.
Result<void> check_rtc(const RtcSection& rtc) {
  namespace bound = core::limits::rtc;
  // The bound applies to each entry by itself, not to the list as a whole.
  for (const std::string& stun : rtc.stun) {
    if (stun.size() > bound::max_url) {
      return fail("[rtc] stun entries must be at most " + n(bound::max_url) + " bytes, got " + n(stun.size()));
    }
  }
  // A table keeps the three texts under one test and one message; value is a reference, so nothing
  // is copied.
  const struct {
    std::string_view key;
    const std::string& value;
    std::size_t max;
  } texts[] = {
      {"turn", rtc.turn, bound::max_url},
      {"turn_username", rtc.turn_username, bound::max_turn_username},
      {"turn_password", rtc.turn_password, bound::max_turn_credential},
  };
  for (const auto& t : texts) {
    if (t.value.size() > t.max) {
      return fail("[rtc] " + std::string(t.key) + " must be at most " + n(t.max) + " bytes, got " + n(t.value.size()));
    }
  }
  return {};
}

// Managed mode needs both API keys and no url. External mode needs all three values or none, which
// means LiveKit is not set up. The remaining rules hold in both modes, apart from the port check
// at the end.
Result<void> check_livekit(const Config& c) {
  const auto& lk = c.livekit;
  const bool url_set = !blank(lk.url);
  if (lk.managed && url_set) {
    return fail(
        "[livekit] managed = true derives its url from the server's public address; remove url, or set managed = "
        "false to use an external LiveKit");
  }
  if (lk.managed && (lk.api_key.empty() || lk.api_secret.empty())) {
    return fail(
        "[livekit] managed = true needs api_key and api_secret; run `harbek-server setup --force --livekit-managed` "
        "to generate them");
  }
  if (!lk.managed) {
    // Counts how many of the three are set: url and api_key without api_secret gives 2 and is
    // refused, while 0 and 3 pass.
    const int set = int(url_set) + int(!lk.api_key.empty()) + int(!lk.api_secret.empty());
    if (set != 0 && set != 3) {
      return fail("[livekit] needs url, api_key and api_secret together, or none of them");
    }
  }
  if (lk.token_ttl_s >= 1 && lk.token_ttl_s <= 59) {
    return fail("[livekit] token_ttl_s must be 0 (use the default) or at least 60, got " + n(lk.token_ttl_s));
  }
  if (!core::limits::stream_quality::is_known(lk.max_quality)) {
    return fail("[livekit] max_quality must be one of 720p30, 1080p30, 1080p60, 1440p60, 4k60, got " +
                quote_text(lk.max_quality));
  }
  const auto public_url = trim(lk.public_url);
  if (!public_url.empty()) {
    if (!public_url.starts_with("wss://") && !public_url.starts_with("ws://")) {
      return fail("[livekit] public_url must start with wss:// or ws://, got " + quote_text(public_url));
    }
    const auto origin = public_url.substr(public_url.find("://") + 3);
    if (origin.empty() || origin.find_first_of("/?") != std::string_view::npos) {
      return fail("[livekit] public_url must be a bare origin with no path, query or trailing slash, got " +
                  quote_text(public_url));
    }
  }
  // Written unquoted into the managed child's configuration: anything but an address or a name would add YAML.
  if (const auto node_ip = trim(lk.node_ip); !node_ip.empty() && !is_ip_address(node_ip) && !valid_dns_name(node_ip)) {
    return fail("[livekit] node_ip must be an IP address or a DNS name, got " + quote_text(lk.node_ip));
  }
  if (lk.managed) {
    // A port of 0 stands for 7880, so the comparison must use the resolved number: with http_port
    // = 0 and control_port = 7880 the clash is found.
    const std::uint16_t http = lk.http_port == 0 ? 7880 : lk.http_port;
    if (http == c.control_port || http == c.media_port) {
      return fail("[livekit] http_port " + n(http) + " collides with this server's own control or media port");
    }
  }
  return {};
}

}  // namespace

// Cross-section rules stand between the section checks; moving a check changes only which error is
// reported first, not whether the configuration passes.
Result<void> Config::validate() const {
  if (blank(name)) {
    return fail("server name must not be empty");
  }
  // The limit counts bytes, not characters: a name of 33 two-byte UTF-8 letters is 66 bytes and
  // too long.
  if (name.size() > 64) {
    return fail("server name must be at most 64 bytes");
  }
  if (auto r = check_passwords(*this); !r) {
    return r;
  }
  if (bind.empty()) {
    return fail("bind address must not be empty");
  }
  if (auto r = check_admin_web(*this); !r) {
    return r;
  }
  if (auto r = check_cloudflare(cloudflare); !r) {
    return r;
  }
  // The two settings conflict only while both sections are on; open_signup left true under a
  // disabled hub passes.
  if (join.enabled && hub.enabled && hub.open_signup) {
    return fail("[hub] open_signup needs [join] enabled = false: an open hub cannot also demand a join password");
  }
  if (auto r = check_global(global); !r) {
    return r;
  }
  // Unlike the password salts, this one belongs to no switchable section, so it is checked in
  // every configuration.
  if (auto r = under(server_salt(), "server salt"); !r) {
    return r;
  }
  if (auto r = check_email(email); !r) {
    return r;
  }
  // Tested in trimmed lowercase form, so " Alice " passes as "alice"; an empty value means no
  // superadmin is named and is accepted. The message quotes the text as the operator wrote it.
  const std::string owner = lower_ascii(trim(roles.superadmin));
  if (!owner.empty() && !core::limits::valid_username(owner)) {
    return fail(
        "[roles] superadmin must be a username: 3 to 32 characters of a-z, 0-9, _ , - or . and not starting or "
        "ending with . or -, got " +
        quote_text(roles.superadmin));
  }
  if (auto r = check_friends_and_attachments(*this); !r) {
    return r;
  }
  if (auto r = check_rtc(rtc); !r) {
    return r;
  }
  return check_livekit(*this);
}

}  // namespace harbek::server
