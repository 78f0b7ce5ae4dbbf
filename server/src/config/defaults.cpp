/*
 * Supplies the configuration's built-in values, salts, password sections and derived settings,
 * together with the text helpers for trimming, hex and quoting. Sections keep their settings as
 * they were given; the accessors trim, decode, clamp or substitute a default on each call and
 * leave the stored value alone. The server salt ties the password code together: the join verifier
 * is made under it and the admin verifier under a salt computed from it, so both setters settle it
 * before deriving anything.
 */
#include <algorithm>

#include <sodium.h>

#include "config/config.h"
#include "config/files.h"
#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "utf8.h"

namespace harbek::server {

namespace {

using config_text::blank;
using config_text::trim;

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Removes every trailing slash, so "/" alone becomes empty, which the callers treat as not set.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

Salt random_salt() {
  Salt salt{};
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

// The `wrong_length` text must end where a number fits, since the decoded byte count is appended:
// 30 hex digits for a salt give "salt must be 16 bytes, got 15".
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view hex, std::string_view not_hex,
                                                  const std::string& wrong_length) {
  auto bytes = HARBEK_TRY(config_text::hex_decode(hex), std::string(not_hex));
  if (bytes.size() != N) {
    return fail(wrong_length + std::to_string(bytes.size()));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

namespace config_text {

// Knows ASCII whitespace only. The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

// Counts the characters since the last dot, so ".a" and "a..b" fail on a dot that follows an empty
// label. The end is not checked that way: "a." passes.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    // The counter moves only for allowed characters, and the 64th in one label is refused.
    if (!allowed || ++label > 63) {
      return false;
    }
  }
  return true;
}

// Gives the whole UTF-8 character at a position, or one byte when no valid sequence starts there.
// The lead byte sets the length, and a sequence cut off by the end of the text comes out short and
// fails the validity check. The position must lie inside the text.
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const std::string_view sequence = text.substr(at, c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2);
  return c >= 0xc0 && core::utf8::valid(sequence) ? sequence : text.substr(at, 1);
}

std::string printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto code_point = [&](unsigned value) {
    out += "\\u{";
    if (value >= 0x10) {
      out.push_back(kDigits[value >> 4]);
    }
    out.push_back(kDigits[value & 0x0f]);
    out += "}";
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if ((c < 0x20 && c != '\t') || c == 0x7f) {
            code_point(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::string_view sequence = character_at(text, i);
    // The byte is 0x80 or above here, so a length of one means it is not part of a valid sequence.
    if (sequence.size() == 1) {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
      ++i;
      continue;
    }
    // After the lead byte 0xc2 the second byte equals the code point: c2 85 is U+0085.
    if (c == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0) {
      code_point(static_cast<unsigned char>(sequence[1]));  // U+0080 to U+009F, the C1 controls
    } else {
      out += sequence;
    }
    i += sequence.size();
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Empty text decodes to no bytes without an error, so checking the length is up to the caller.
// Positions count from 0, and the first bad digit is the one reported: "0g" names "g" at position
// 1.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return fail("odd number of digits");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return fail("invalid character " + quote_text(character_at(text, at)) + " at position " + std::to_string(at));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace config_text

// Quotes, backslashes and tabs are escaped here, and the runs between them go through printable.
// All three are ASCII, so splitting there never cuts a multi-byte character.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\t' ? "\\t" : nullptr;
    if (escape != nullptr) {
      out += config_text::printable(text.substr(run, i - run));
      out += escape;
      run = i + 1;
    }
  }
  out += config_text::printable(text.substr(run));
  out += "\"";
  return out;
}

std::string_view default_gif_provider() { return "klipy"; }

// Everything but the salt comes from the member initialisers, so two calls differ in their salt.
Config Config::defaults() {
  Config config;
  const Salt salt = random_salt();
  config.server_salt_hex = config_text::hex_encode(salt);
  return config;
}

Result<PasswordSection> PasswordSection::from_password(std::string_view password, const Salt& salt,
                                                       const DeriveVerifier& derive) {
  auto verifier = HARBEK_TRY(derive(password, salt), "deriving the password verifier material");
  return PasswordSection{true, config_text::hex_encode(salt), config_text::hex_encode(verifier)};
}

Result<Salt> PasswordSection::salt() const {
  return decode_fixed<16>(salt_hex, "salt_hex is not hex", "salt must be 16 bytes, got ");
}

Result<Verifier> PasswordSection::verifier() const {
  return decode_fixed<32>(verifier_hex, "verifier_hex is not hex", "verifier must be 32 bytes, got ");
}

Result<Salt> Config::server_salt() const {
  return decode_fixed<16>(server_salt_hex, "server_salt_hex is not hex", "server salt must be 16 bytes, got ");
}

Salt Config::welcome_salt() const {
  auto salt = server_salt();
  return salt ? *salt : random_salt();
}

// A salt that does not decode is replaced just like a missing one. The join section's salt is
// preferred over a random one because the stored join verifier was derived under it and would not
// match under another.
void Config::ensure_server_salt() {
  if (server_salt()) {
    return;
  }
  if (join.enabled) {
    if (auto salt = join.salt()) {
      server_salt_hex = config_text::hex_encode(*salt);
      return;
    }
  }
  server_salt_hex = config_text::hex_encode(random_salt());
}

// An empty password switches the section off and leaves the server salt alone. Otherwise the
// section is replaced only after the derivation succeeded, so a failure keeps the old password.
Result<void> Config::set_join_password(std::string_view password, const DeriveVerifier& derive) {
  if (password.empty()) {
    join = PasswordSection{};
    return {};
  }
  ensure_server_salt();
  auto salt = server_salt();
  if (!salt) {
    return tl::unexpected(salt.error());
  }
  auto section = PasswordSection::from_password(password, *salt, derive);
  if (!section) {
    return tl::unexpected(section.error());
  }
  join = std::move(*section);
  return {};
}

// Follows the steps of set_join_password, but under the admin salt, which is computed from the
// server salt and not drawn at random, so it can be worked out again from that salt alone.
Result<void> Config::set_admin_password(std::string_view password, const DeriveVerifier& derive) {
  if (password.empty()) {
    admin = PasswordSection{};
    return {};
  }
  ensure_server_salt();
  auto salt = server_salt();
  if (!salt) {
    return tl::unexpected(salt.error());
  }
  auto section = PasswordSection::from_password(password, admin_salt_for(*salt), derive);
  if (!section) {
    return tl::unexpected(section.error());
  }
  admin = std::move(*section);
  return {};
}

Salt Config::admin_salt_for(const Salt& server_salt) { return core::crypto::admin_salt(server_salt); }

// A relative data directory is resolved against the process's working directory; the default gives
// data/harbek.db for the database.
std::filesystem::path Config::data_path() const { return std::filesystem::path(data_dir); }
std::filesystem::path Config::database_path() const { return data_path() / "harbek.db"; }
std::filesystem::path Config::identity_path() const { return data_path() / "identity.json"; }
std::filesystem::path Config::generated_cert_path() const { return data_path() / "tls_cert.pem"; }
std::filesystem::path Config::generated_key_path() const { return data_path() / "tls_key.pem"; }
std::filesystem::path Config::admin_client_dir() const { return std::filesystem::path(admin_web.client_dir); }

// Limits the value on reading: 0 counts as 1 and 9 as 4, while the stored number stays as it was.
std::uint32_t Config::max_shares_per_channel() const {
  return std::clamp<std::uint32_t>(livekit.max_shares_per_channel, 1, 4);
}

// Only "verify-only", in any letter case and with surrounding whitespace ignored, selects the
// other mode; an empty or misspelt value counts as recovery.
bool EmailSection::mode_is_recovery() const { return !iequals_ascii(trim(mode), "verify-only"); }

std::string_view EmailSection::mode_name() const { return mode_is_recovery() ? "recovery" : "verify-only"; }

bool EmailSection::usable() const { return enabled && !blank(smtp_url); }

// The default of 12 hours gives 43200000; 0 counts as one hour and 100 as 72.
std::uint64_t AdminWebSection::session_ms() const {
  return std::clamp<std::uint64_t>(session_hours, 1, 72) * 3600000;
}

// Nothing is returned only when both are blank. With just one set the pair still comes back,
// holding an empty string for the other.
std::optional<std::pair<std::string, std::string>> AdminWebSection::tls_paths() const {
  if (blank(tls_cert) && blank(tls_key)) {
    return std::nullopt;
  }
  return std::pair{std::string(trim(tls_cert)), std::string(trim(tls_key))};
}

// Lists the required keys that are blank, under their names in the configuration. The views point
// at string literals, so they stay valid after the section is gone.
std::vector<std::string_view> CloudflareSection::missing() const {
  std::vector<std::string_view> names;
  if (blank(token_file)) {
    names.push_back("token_file");
  }
  if (blank(account_id)) {
    names.push_back("account_id");
  }
  if (blank(zone_id)) {
    names.push_back("zone_id");
  }
  if (blank(tunnel_id)) {
    names.push_back("tunnel_id");
  }
  return names;
}

bool CloudflareSection::is_configured() const { return missing().empty(); }

// The 4 is the number of keys missing() checks and has to change with it. The zone and the tunnel
// domain are compared with their defaults because an untouched section holds those, not blanks.
bool CloudflareSection::is_empty() const {
  return missing().size() == 4 && blank(api_base) && public_zone == kDefaultPublicZone &&
         tunnel_domain == kDefaultTunnelDomain;
}

std::string CloudflareSection::api_root() const {
  const auto root = strip_trailing_slashes(trim(api_base));
  return std::string(root.empty() ? kCloudflareApiRoot : root);
}

std::string CloudflareSection::public_name(std::string_view subdomain) const {
  return std::string(subdomain) + "." + public_zone;
}

Result<std::string> CloudflareSection::token() const {
  const std::string path(trim(token_file));
  if (path.empty()) {
    return fail("[cloudflare] token_file is not set");
  }
  auto content = files::read_text(path);
  if (!content) {
    // The cause alone: the context names the setting as well as the path.
    return tl::unexpected(Error(content.error().chain().back()).context("reading [cloudflare] token_file " + path));
  }
  // Trimmed so that the line feed at the end of the file does not become part of the token. The
  // refusals below name the path but never the content.
  const std::string token(trim(*content));
  if (token.empty()) {
    return fail("[cloudflare] token_file " + path + " is empty");
  }
  if (token.size() > 4096) {
    return fail("[cloudflare] token_file " + path + " is not a token");
  }
  return token;
}

namespace {

// Begins with the separator, so the caller writes the first field itself.
void debug_field(std::string& out, std::string_view key, const std::string& value) {
  out += ", ";
  out += key;
  out += ": ";
  out += quote_text(value);
}

template <class T>
void debug_number(std::string& out, std::string_view key, T value) {
  out += ", ";
  out += key;
  out += ": ";
  // Handled apart because std::to_string would print a bool as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else {
    out += std::to_string(value);
  }
}

}  // namespace

// The fields are listed by hand, so a new one appears only once it is added here. The secret's
// marker is printed even when none is set.
std::string LiveKitSection::debug_text() const {
  std::string out = "LiveKitSection { url: " + quote_text(url);
  debug_field(out, "api_key", api_key);
  out += ", api_secret: <redacted>";
  debug_number(out, "token_ttl_s", token_ttl_s);
  debug_number(out, "managed", managed);
  debug_field(out, "binary", binary);
  debug_number(out, "http_port", http_port);
  debug_number(out, "udp_port", udp_port);
  debug_number(out, "tcp_port", tcp_port);
  debug_field(out, "node_ip", node_ip);
  debug_field(out, "public_url", public_url);
  debug_number(out, "screen_share", screen_share);
  debug_number(out, "max_shares_per_channel", max_shares_per_channel);
  debug_field(out, "max_quality", max_quality);
  out += " }";
  return out;
}

// The token itself is not in this record, only the path of its file, so no field needs redacting.
std::string CloudflareSection::debug_text() const {
  std::string out = "CloudflareSection { token_file: " + quote_text(token_file);
  debug_field(out, "account_id", account_id);
  debug_field(out, "zone_id", zone_id);
  debug_field(out, "tunnel_id", tunnel_id);
  debug_field(out, "api_base", api_base);
  debug_field(out, "public_zone", public_zone);
  debug_field(out, "tunnel_domain", tunnel_domain);
  out += " }";
  return out;
}

bool GlobalSection::is_configured() const { return !blank(hub_pub) && !blank(hub_id); }

// Not the opposite of is_configured: with only one of the two values set, both return false. The
// URL is not considered.
bool GlobalSection::is_empty() const { return blank(hub_pub) && blank(hub_id); }

// Stricter than is_configured, so a configured section can still give nothing here. The id is
// checked by length alone and must be exactly 64 characters with no padding, while the key may
// have whitespace around it and must decode to 32 bytes.
std::optional<HubTrust> GlobalSection::trust() const {
  if (!is_configured() || hub_id.size() != 64) {
    return std::nullopt;
  }
  auto key = config_text::hex_decode(trim(hub_pub));
  if (!key || key->size() != 32) {
    return std::nullopt;
  }
  HubTrust trust{};
  std::copy(key->begin(), key->end(), trust.hub_pub.begin());
  trust.hub_id = hub_id;
  return trust;
}

std::optional<std::string> GlobalSection::base_url() const {
  if (!is_configured()) {
    return std::nullopt;
  }
  const auto url = strip_trailing_slashes(trim(hub_url));
  if (url.empty()) {
    return std::nullopt;
  }
  return std::string(url);
}

}  // namespace harbek::server
