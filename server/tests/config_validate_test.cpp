#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace harbek::server {
namespace {

const std::string kHex32 = std::string(32, 'a');
const std::string kHex64 = std::string(64, 'b');

struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::vector<std::string> chain;  // empty: passes
};

std::string joined(const std::vector<std::string>& chain) {
  std::string out;
  for (const auto& m : chain) {
    out += (out.empty() ? "" : " | ") + m;
  }
  return out;
}

TEST(ConfigValidate, ChecksInOrderWithTheirSentences) {
  const Case cases[] = {
      {"defaults pass", [](Config&) {}, {}},
      {"blank name", [](Config& c) { c.name = "   "; }, {"server name must not be empty"}},
      {"64-byte name", [](Config& c) { c.name = std::string(64, 'n'); }, {}},
      {"65-byte name", [](Config& c) { c.name = std::string(65, 'n'); }, {"server name must be at most 64 bytes"}},
      {"disabled join is not looked at", [](Config& c) { c.join.salt_hex = "zz"; }, {}},
      {"join salt not hex",
       [](Config& c) {
         c.join = {true, "zz", kHex64};
       },
       {"join password salt", "salt_hex is not hex", "invalid character \"z\" at position 0"}},
      {"join salt of 15 bytes", [](Config& c) { c.join = {true, std::string(30, 'a'), kHex64}; },
       {"join password salt", "salt must be 16 bytes, got 15"}},
      {"join verifier not hex", [](Config& c) { c.join = {true, kHex32, "abc"}; },
       {"join password verifier", "verifier_hex is not hex", "odd number of digits"}},
      {"admin verifier of 16 bytes", [](Config& c) { c.admin = {true, kHex32, kHex32}; },
       {"admin password verifier", "verifier must be 32 bytes, got 16"}},
      {"admin salt not hex", [](Config& c) { c.admin = {true, "x", kHex64}; },
       {"admin password salt", "salt_hex is not hex", "odd number of digits"}},
      {"empty bind", [](Config& c) { c.bind = ""; }, {"bind address must not be empty"}},
      {"white-space bind passes", [](Config& c) { c.bind = " "; }, {}},
      {"panel blank bind",
       [](Config& c) {
         c.admin_web.enabled = true;
         c.admin_web.bind = " ";
       },
       {"[admin_web] bind address must not be empty"}},
      {"panel lone cert",
       [](Config& c) {
         c.admin_web.enabled = true;
         c.admin_web.tls_cert = "c.pem";
       },
       {"[admin_web] tls_cert and tls_key must be given together, or neither"}},
      {"panel blank client_dir",
       [](Config& c) {
         c.admin_web.enabled = true;
         c.admin_web.client_dir = "";
       },
       {"[admin_web] client_dir must not be empty"}},
      {"panel on the control port",
       [](Config& c) {
         c.admin_web.enabled = true;
         c.admin_web.port = 8443;
       },
       {"[admin_web] port 8443 is the control port"}},
      {"panel port 0 passes",
       [](Config& c) {
         c.admin_web.enabled = true;
         c.admin_web.port = 0;
         c.control_port = 0;
       },
       {}},
      {"disabled panel is not looked at", [](Config& c) { c.admin_web.bind = ""; }, {}},
      {"cloudflare with only api_base", [](Config& c) { c.cloudflare.api_base = "https://x"; },
       {"[cloudflare] needs token_file, account_id, zone_id, tunnel_id as well, or no section at all"}},
      {"cloudflare missing two ids",
       [](Config& c) {
         c.cloudflare.token_file = "t";
         c.cloudflare.account_id = "a";
       },
       {"[cloudflare] needs zone_id, tunnel_id as well, or no section at all"}},
      {"cloudflare complete",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", ""}; }, {}},
      {"cloudflare ftp base", [](Config& c) { c.cloudflare = {"t", "a", "z", "u", " ftp://x "}; },
       {"[cloudflare] api_base must start with http:// or https://"}},
      {"cloudflare plain http to a remote API",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://api.cloudflare.com/client/v4"}; },
       {"[cloudflare] api_base must use https:// unless it names this machine (127.0.0.1, [::1], localhost)"}},
      {"cloudflare plain http to a name that starts like loopback",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://127.0.0.1.evil.example/"}; },
       {"[cloudflare] api_base must use https:// unless it names this machine (127.0.0.1, [::1], localhost)"}},
      {"cloudflare plain http with loopback only as user info",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://127.0.0.1@10.0.0.9:8080/"}; },
       {"[cloudflare] api_base must use https:// unless it names this machine (127.0.0.1, [::1], localhost)"}},
      {"cloudflare plain http to another IPv6 address",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://[::2]:9/"}; },
       {"[cloudflare] api_base must use https:// unless it names this machine (127.0.0.1, [::1], localhost)"}},
      {"cloudflare plain http to loopback passes",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://127.0.0.2:9/v4"}; }, {}},
      {"cloudflare plain http to IPv6 loopback passes",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", " http://[::1]:9 "}; }, {}},
      {"cloudflare plain http to localhost passes",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "http://LocalHost:9/"}; }, {}},
      {"cloudflare with its own zone and tunnel domain passes",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "chat.example.org", "tunnels.example.org"}; }, {}},
      {"cloudflare zone with a final dot",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "chat.example.org.", "tunnels.example.org"}; },
       {"[cloudflare] public_zone must be a DNS name in lowercase without a final dot, not \"chat.example.org.\""}},
      {"cloudflare zone in capitals",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "Chat.example.org", "tunnels.example.org"}; },
       {"[cloudflare] public_zone must be a DNS name in lowercase without a final dot, not \"Chat.example.org\""}},
      {"cloudflare empty zone", [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "", "tunnels.example.org"}; },
       {"[cloudflare] public_zone must be a DNS name in lowercase without a final dot, not \"\""}},
      {"cloudflare zone holding a path",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "example.org/x", "tunnels.example.org"}; },
       {"[cloudflare] public_zone must be a DNS name in lowercase without a final dot, not \"example.org/x\""}},
      {"cloudflare tunnel domain with an empty label",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "chat.example.org", "tunnels..example.org"}; },
       {"[cloudflare] tunnel_domain must be a DNS name in lowercase without a final dot, not "
        "\"tunnels..example.org\""}},
      {"cloudflare tunnel domain with a space",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "chat.example.org", " tunnels.example.org"}; },
       {"[cloudflare] tunnel_domain must be a DNS name in lowercase without a final dot, not "
        "\" tunnels.example.org\""}},
      {"cloudflare tunnel domain with a newline",
       [](Config& c) { c.cloudflare = {"t", "a", "z", "u", "", "chat.example.org", "tunnels.example.org\nx"}; },
       {"[cloudflare] tunnel_domain must be a DNS name in lowercase without a final dot, not "
        "\"tunnels.example.org\\nx\""}},
      {"cloudflare section holding only a zone",
       [](Config& c) { c.cloudflare.public_zone = "chat.example.org"; },
       {"[cloudflare] needs token_file, account_id, zone_id, tunnel_id as well, or no section at all"}},
      {"open hub demanding a join password",
       [](Config& c) {
         c.join = {true, kHex32, kHex64};
         c.hub.enabled = true;
         c.hub.open_signup = true;
       },
       {"[hub] open_signup needs [join] enabled = false: an open hub cannot also demand a join password"}},
      {"open_signup without hub passes",
       [](Config& c) {
         c.join = {true, kHex32, kHex64};
         c.hub.open_signup = true;
       },
       {}},
      {"global with only hub_url passes", [](Config& c) { c.global.hub_url = "https://hub"; }, {}},
      {"global with only hub_pub", [](Config& c) { c.global.hub_pub = kHex64; },
       {"[global] needs both hub_pub and hub_id, or neither"}},
      {"global hub_pub not hex",
       [](Config& c) {
         c.global.hub_pub = "xy";
         c.global.hub_id = kHex64;
       },
       {"[global] hub_pub must be hex", "invalid character \"x\" at position 0"}},
      {"global hub_pub of 16 bytes",
       [](Config& c) {
         c.global.hub_pub = kHex32;
         c.global.hub_id = kHex64;
       },
       {"[global] hub_pub must be 32 bytes of hex, got 16"}},
      {"global upper-case hub_id",
       [](Config& c) {
         c.global.hub_pub = kHex64;
         c.global.hub_id = std::string(64, 'B');
       },
       {"[global] hub_id must be 64 lowercase hex characters"}},
      {"global upper-case hub_pub passes",
       [](Config& c) {
         c.global.hub_pub = std::string(64, 'B');
         c.global.hub_id = kHex64;
       },
       {}},
      {"bad server salt", [](Config& c) { c.server_salt_hex = "abcd"; },
       {"server salt", "server salt must be 16 bytes, got 2"}},
      {"mixed-case mail mode passes", [](Config& c) { c.email.mode = "Verify-Only"; }, {}},
      {"blank mail mode passes", [](Config& c) { c.email.mode = "  "; }, {}},
      {"unknown mail mode", [](Config& c) { c.email.mode = " verify\t"; },
       {"[email] mode must be \"recovery\" or \"verify-only\", got \"verify\""}},
      {"bad relay while mail is off", [](Config& c) { c.email.smtp_url = "http://relay"; },
       {"smtp_url must start with smtp:// or smtps://"}},
      {"relay with blank from passes", [](Config& c) { c.email.smtp_url = "smtp://relay"; }, {}},
      {"relay with a from that is no address",
       [](Config& c) {
         c.email.smtp_url = "smtp://relay";
         c.email.from = "nobody";
       },
       {"[email] from must be an address"}},
      {"owner with blanks and capitals passes", [](Config& c) { c.roles.superadmin = "  Alice "; }, {}},
      {"owner starting with a dash", [](Config& c) { c.roles.superadmin = "-bob\n"; },
       {"[roles] superadmin must be a username: 3 to 32 characters of a-z, 0-9, _ , - or . and not starting or "
        "ending with . or -, got \"-bob\\n\""}},
      {"note above 512", [](Config& c) { c.friends.note_max_bytes = 513; },
       {"[friends] note_max_bytes must be at most 512, got 513"}},
      {"note of 0 passes", [](Config& c) { c.friends.note_max_bytes = 0; }, {}},
      {"no friends per user", [](Config& c) { c.friends.max_per_user = 0; },
       {"[friends] max_per_user must be between 1 and 200, got 0"}},
      {"201 friends per user", [](Config& c) { c.friends.max_per_user = 201; },
       {"[friends] max_per_user must be between 1 and 200, got 201"}},
      {"request ttl 3650 passes", [](Config& c) { c.friends.request_ttl_days = 3650; }, {}},
      {"request ttl 3651", [](Config& c) { c.friends.request_ttl_days = 3651; },
       {"[friends] request_ttl_days must be between 1 and 3650, got 3651"}},
      {"dm ttl 0 passes", [](Config& c) { c.friends.dm_ttl_s = 0; }, {}},
      {"dm ttl 60 passes", [](Config& c) { c.friends.dm_ttl_s = 60; }, {}},
      {"dm ttl 59", [](Config& c) { c.friends.dm_ttl_s = 59; },
       {"[friends] dm_ttl_s must be 0 (use retention_days) or at least 60, got 59"}},
      {"dm ttl ten years passes", [](Config& c) { c.friends.dm_ttl_s = 315360000; }, {}},
      {"dm ttl above ten years", [](Config& c) { c.friends.dm_ttl_s = 315360001; },
       {"[friends] dm_ttl_s must be at most 315360000 seconds, got 315360001"}},
      {"friends checked while off",
       [](Config& c) {
         c.friends.enabled = false;
         c.friends.max_per_user = 0;
       },
       {"[friends] max_per_user must be between 1 and 200, got 0"}},
      {"private peers of both families pass", [](Config& c) { c.friends.private_peers = {" 10.0.0.0/8 ", "fd00::/8"}; },
       {}},
      {"private peers with a host bit set",
       [](Config& c) {
         c.friends.private_peers = {"::1/128", "10.0.0.1/8"};
         c.attachments.ttl_s = 59;
       },
       {"[friends] private_peers: \"10.0.0.1/8\" is not a CIDR range: the address has bits set past its prefix (the "
        "range is 10.0.0.0/8)"}},
      {"attachment ttl 59", [](Config& c) { c.attachments.ttl_s = 59; },
       {"[attachments] ttl_s must be 0 (keep the file with the message) or at least 60, got 59"}},
      {"attachment ttl 0 and ten years pass", [](Config& c) { c.attachments.ttl_s = 315360000; }, {}},
      {"attachment ttl above ten years", [](Config& c) { c.attachments.ttl_s = 315360001; },
       {"[attachments] ttl_s must be at most 315360000 seconds, got 315360001"}},
      {"managed livekit with a url",
       [](Config& c) {
         c.livekit.managed = true;
         c.livekit.url = "wss://lk";
       },
       {"[livekit] managed = true derives its url from the server's public address; remove url, or set managed = "
        "false to use an external LiveKit"}},
      {"managed livekit without keys", [](Config& c) { c.livekit.managed = true; },
       {"[livekit] managed = true needs api_key and api_secret; run `harbek-server setup --force "
        "--livekit-managed` to generate them"}},
      {"managed livekit with a key of spaces passes",
       [](Config& c) {
         c.livekit.managed = true;
         c.livekit.api_key = "  ";
         c.livekit.api_secret = "s";
       },
       {}},
      {"rtc texts at their bounds pass",
       [](Config& c) {
         c.rtc.stun = {std::string(256, 's'), "stun:short"};
         c.rtc.turn = std::string(256, 't');
         c.rtc.turn_username = std::string(128, 'u');
         c.rtc.turn_password = std::string(256, 'p');
       },
       {}},
      {"an rtc stun entry of 257 bytes", [](Config& c) { c.rtc.stun = {"stun:a", std::string(257, 's')}; },
       {"[rtc] stun entries must be at most 256 bytes, got 257"}},
      {"an rtc turn of 257 bytes", [](Config& c) { c.rtc.turn = std::string(257, 't'); },
       {"[rtc] turn must be at most 256 bytes, got 257"}},
      {"an rtc turn_username of 129 bytes", [](Config& c) { c.rtc.turn_username = std::string(129, 'u'); },
       {"[rtc] turn_username must be at most 128 bytes, got 129"}},
      {"an rtc turn_password of 257 bytes", [](Config& c) { c.rtc.turn_password = std::string(257, 'p'); },
       {"[rtc] turn_password must be at most 256 bytes, got 257"}},
      {"external livekit with only a key", [](Config& c) { c.livekit.api_key = "k"; },
       {"[livekit] needs url, api_key and api_secret together, or none of them"}},
      {"token ttl 59", [](Config& c) { c.livekit.token_ttl_s = 59; },
       {"[livekit] token_ttl_s must be 0 (use the default) or at least 60, got 59"}},
      {"quality with a capital P", [](Config& c) { c.livekit.max_quality = "1440P60"; },
       {"[livekit] max_quality must be one of 720p30, 1080p30, 1080p60, 1440p60, 4k60, got \"1440P60\""}},
      {"quality with terminal controls, shown escaped",
       [](Config& c) { c.livekit.max_quality = "\x1b[2J\xc2\x9b" "31m\x7f\t\xff\u00e9"; },
       {"[livekit] max_quality must be one of 720p30, 1080p30, 1080p60, 1440p60, 4k60, got "
        "\"\\u{1b}[2J\\u{9b}31m\\u{7f}\\t\\xff\u00e9\""}},
      {"global hub_pub with a character that is not ASCII",
       [](Config& c) {
         c.global.hub_pub = "\u00e9" + std::string(62, 'a');
         c.global.hub_id = kHex64;
       },
       {"[global] hub_pub must be hex", "invalid character \"\u00e9\" at position 0"}},
      {"public url origin with port passes", [](Config& c) { c.livekit.public_url = " wss://lk.example:7880 "; },
       {}},
      {"public url of https", [](Config& c) { c.livekit.public_url = "https://lk"; },
       {"[livekit] public_url must start with wss:// or ws://, got \"https://lk\""}},
      {"public url with a trailing slash", [](Config& c) { c.livekit.public_url = "wss://lk/"; },
       {"[livekit] public_url must be a bare origin with no path, query or trailing slash, got \"wss://lk/\""}},
      {"public url with a query", [](Config& c) { c.livekit.public_url = "ws://lk?x"; },
       {"[livekit] public_url must be a bare origin with no path, query or trailing slash, got \"ws://lk?x\""}},
      {"public url of the bare scheme", [](Config& c) { c.livekit.public_url = "wss://"; },
       {"[livekit] public_url must be a bare origin with no path, query or trailing slash, got \"wss://\""}},
      {"managed http port colliding",
       [](Config& c) {
         c.livekit = LiveKitSection{};
         c.livekit.managed = true;
         c.livekit.api_key = "k";
         c.livekit.api_secret = "s";
         c.livekit.http_port = 0;
         c.control_port = 7880;
       },
       {"[livekit] http_port 7880 collides with this server's own control or media port"}},
      {"node ip of an IPv4 address passes",
       [](Config& c) { c.livekit.node_ip = " 127.0.0.1 "; }, {}},
      {"node ip ::1 passes", [](Config& c) { c.livekit.node_ip = "::1"; }, {}},
      {"node ip of a name passes", [](Config& c) { c.livekit.node_ip = "media.example"; }, {}},
      {"node ip of blanks passes", [](Config& c) { c.livekit.node_ip = "  "; }, {}},
      {"node ip holding a newline and YAML of its own",
       [](Config& c) { c.livekit.node_ip = "10.0.0.1\nkeys:"; },
       {"[livekit] node_ip must be an IP address or a DNS name, got \"10.0.0.1\\nkeys:\""}},
      {"node ip holding a colon and a blank", [](Config& c) { c.livekit.node_ip = "a: b"; },
       {"[livekit] node_ip must be an IP address or a DNS name, got \"a: b\""}},
      {"unmanaged http port may equal the control port",
       [](Config& c) {
         c.livekit.http_port = 0;
         c.control_port = 7880;
       },
       {}},
  };
  for (const auto& c : cases) {
    Config config = Config::defaults();
    c.change(config);
    auto result = config.validate();
    if (c.chain.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << joined(result.error().chain());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(joined(result.error().chain()), joined(c.chain)) << c.name;
    }
  }
}

}  // namespace
}  // namespace harbek::server
