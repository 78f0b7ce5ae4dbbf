/*
 * Turns a configuration into TOML text. Config::to_toml() feeds one Emitter line by line and takes
 * the finished string from it at the end; string values go through the escaping in basic_string,
 * while numbers and booleans are written bare. Order matters: a TOML key belongs to the last table
 * header above it, so the top-level keys come before the first section. A setting not emitted here
 * is absent from the text, so a new Config field that should survive a save needs its line in the
 * right section.
 */
#include <string>

#include "config/config.h"

namespace harbek::server {

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string basic_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // c < 0x20 test and be escaped as control characters. As it is, UTF-8 text is copied byte for
  // byte.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Collects the text in one string. Keys and table names are written as given, without quoting, so
// they must be valid bare TOML keys; only values are escaped.
class Emitter {
 public:
  void text(std::string_view key, std::string_view value) { line(key, basic_string(value)); }
  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void number(std::string_view key, std::uint64_t value) { line(key, std::to_string(value)); }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
      line(key, "[]");
      return;
    }
    // Puts one value on each line with a comma after the last one too, which TOML allows in
    // arrays. Escaping happens per value, so a quote or newline inside an entry cannot end the
    // list.
    out_ += std::string(key) + " = [\n";
    for (const auto& value : values) {
      out_ += "    " + basic_string(value) + ",\n";
    }
    out_ += "]\n";
  }
  void header(std::string_view name) { out_ += "\n[" + std::string(name) + "]\n"; }
  // Moves the text out, so it is called once, after the last line is written.
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view key, const std::string& value) { out_ += std::string(key) + " = " + value + "\n"; }
  std::string out_;
};

// Writes the section even when it is disabled, so the salt and verifier survive switching it off
// and on again.
void password(Emitter& e, std::string_view name, const PasswordSection& s) {
  e.header(name);
  e.flag("enabled", s.enabled);
  e.text("salt_hex", s.salt_hex);
  e.text("verifier_hex", s.verifier_hex);
}

}  // namespace

// Writes the values as they stand, without validating them. Secrets such as api_secret and
// turn_secret appear in plain text, so the result does not belong in a log.
std::string Config::to_toml() const {
  Emitter e;
  e.text("name", name);
  e.text("bind", bind);
  e.number("control_port", control_port);
  e.number("media_port", media_port);
  e.number("voice_port", voice_port);
  e.text("client_dir", client_dir);
  e.text("data_dir", data_dir);
  // An unset value is left out, which differs from one set to empty text: that is written as motd
  // = "". The two TLS paths below work the same way.
  if (motd) {
    e.text("motd", *motd);
  }
  e.number("retention", retention);
  e.number("retention_days", retention_days);
  e.number("max_users", max_users);
  e.number("max_channels", max_channels);
  e.flag("auto_share_keys", auto_share_keys);
  if (tls_cert) {
    e.text("tls_cert", *tls_cert);
  }
  if (tls_key) {
    e.text("tls_key", *tls_key);
  }
  e.flag("insecure", insecure);
  e.text("server_salt_hex", server_salt_hex);

  // Opens the first table. A top-level key emitted after this point would be read as part of
  // whichever section precedes it.
  password(e, "join", join);
  password(e, "admin", admin);

  e.header("email");
  e.flag("enabled", email.enabled);
  e.text("mode", email.mode);
  e.text("smtp_url", email.smtp_url);
  e.text("from", email.from);
  e.number("verify_ttl_s", email.verify_ttl_s);
  e.number("recovery_ttl_s", email.recovery_ttl_s);
  e.text("link_base", email.link_base);

  e.header("badges");
  e.number("og_limit", badges.og_limit);

  e.header("gifs");
  e.text("provider", gifs.provider);
  e.text("api_key", gifs.api_key);

  e.header("roles");
  e.text("superadmin", roles.superadmin);

  e.header("friends");
  e.flag("enabled", friends.enabled);
  e.number("dm_ttl_s", friends.dm_ttl_s);
  e.number("note_max_bytes", friends.note_max_bytes);
  e.number("request_ttl_days", friends.request_ttl_days);
  e.number("max_per_user", friends.max_per_user);
  // An empty list is still written, as [], so the key stays visible in the file.
  e.texts("private_peers", friends.private_peers);

  e.header("rtc");
  e.texts("stun", rtc.stun);
  e.text("turn", rtc.turn);
  e.text("turn_secret", rtc.turn_secret);
  e.text("turn_username", rtc.turn_username);
  e.text("turn_password", rtc.turn_password);
  e.number("turn_ttl_s", rtc.turn_ttl_s);

  e.header("attachments");
  e.number("max_bytes", attachments.max_bytes);
  e.number("max_per_message", attachments.max_per_message);
  e.number("max_total_bytes", attachments.max_total_bytes);
  e.number("orphan_ttl_s", attachments.orphan_ttl_s);
  e.number("ttl_s", attachments.ttl_s);

  e.header("livekit");
  e.text("url", livekit.url);
  e.text("api_key", livekit.api_key);
  e.text("api_secret", livekit.api_secret);
  e.number("token_ttl_s", livekit.token_ttl_s);
  e.flag("managed", livekit.managed);
  e.text("binary", livekit.binary);
  e.number("http_port", livekit.http_port);
  e.number("udp_port", livekit.udp_port);
  e.number("tcp_port", livekit.tcp_port);
  e.text("node_ip", livekit.node_ip);
  e.text("public_url", livekit.public_url);
  e.flag("screen_share", livekit.screen_share);
  e.number("max_shares_per_channel", livekit.max_shares_per_channel);
  e.text("max_quality", livekit.max_quality);

  e.header("hub");
  e.flag("enabled", hub.enabled);
  e.flag("open_signup", hub.open_signup);
  e.flag("dm_requires_verified_email", hub.dm_requires_verified_email);

  // Any set key keeps [global]: leaving it out when only hub_url is set would lose that value on save.
  if (!global.hub_pub.empty() || !global.hub_id.empty() || !global.hub_url.empty()) {
    // All three keys are written once one is set. With hub_url alone, hub_pub and hub_id come out
    // as "", which validate() counts as blank and accepts.
    e.header("global");
    e.text("hub_pub", global.hub_pub);
    e.text("hub_id", global.hub_id);
    e.text("hub_url", global.hub_url);
  }

  // Written whether or not the panel is enabled, so turning it off does not lose its settings.
  e.header("admin_web");
  e.flag("enabled", admin_web.enabled);
  e.text("bind", admin_web.bind);
  e.number("port", admin_web.port);
  e.text("tls_cert", admin_web.tls_cert);
  e.text("tls_key", admin_web.tls_key);
  e.text("client_dir", admin_web.client_dir);
  e.number("session_hours", admin_web.session_hours);
  e.text("provision_cmd", admin_web.provision_cmd);

  // Left out as a whole when nothing in it is set; otherwise each key is written, the unset ones
  // as empty strings.
  if (!cloudflare.is_empty()) {
    e.header("cloudflare");
    e.text("token_file", cloudflare.token_file);
    e.text("account_id", cloudflare.account_id);
    e.text("zone_id", cloudflare.zone_id);
    e.text("tunnel_id", cloudflare.tunnel_id);
    e.text("api_base", cloudflare.api_base);
    e.text("public_zone", cloudflare.public_zone);
    e.text("tunnel_domain", cloudflare.tunnel_domain);
  }
  return e.take();
}

}  // namespace harbek::server
