/*
 * Checks the TOML text that Config::to_toml produces, both by looking for exact fragments in it
 * and by passing it through parse_config and comparing the result with the config it came from.
 * Each test starts from Config::defaults() and sets at most the fields it is about, so a missing
 * or extra section can be traced to those fields. The fragments include line breaks, which makes
 * them pin the order of keys and the layout as well as the values.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "program_support.h"

namespace harbek::server {
namespace {

TEST(ConfigWrite, DefaultsWriteTopLevelKeysThenTablesInOrder) {
  const Config config = Config::defaults();
  const auto lines = testing_support::lines_of(config.to_toml());
  std::vector<std::string> keys;
  std::vector<std::string> headers;
  bool top = true;
  // Keys are collected only until the first table header, because in TOML a key after a header
  // belongs to that table. The line `name = "x"` gives the key `name`, and a header is kept whole
  // with its brackets.
  for (const auto& line : lines) {
    if (line.starts_with("[")) {
      top = false;
      headers.push_back(line);
    } else if (top && !line.empty()) {
      keys.push_back(line.substr(0, line.find(' ')));
    }
  }
  // Optional values that are unset, such as motd, are absent here. A new top-level field that is
  // written by default must be added at its place in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "bind", "control_port", "media_port", "voice_port", "client_dir",
                                            "data_dir", "retention", "retention_days", "max_users", "max_channels",
                                            "auto_share_keys", "insecure", "server_salt_hex"}));
  EXPECT_EQ(headers,
            (std::vector<std::string>{"[join]", "[admin]", "[email]", "[badges]", "[gifs]", "[roles]", "[friends]",
                                      "[rtc]", "[attachments]", "[livekit]", "[hub]", "[admin_web]"}));
  const std::string text = config.to_toml();
  EXPECT_NE(text.find("stun = []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("turn_ttl_s = 0\n"), std::string::npos) << text;
}

TEST(ConfigWrite, DefaultsReadBackEqual) {
  const Config config = Config::defaults();
  auto read = parse_config(config.to_toml());
  // Must stop the test on a parse error, since the next line dereferences the result.
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, config);
}

TEST(ConfigWrite, EveryValueReadsBackEqual) {
  Config config = Config::defaults();
  // Mixes characters that need escaping in a TOML basic string (quote, backslash, control
  // characters) with a non-ASCII letter.
  config.name = "quote \" back\\slash \x01 tab\t nl\n é";
  // Set but empty differs from unset: it has to appear as `motd = ""`, not be left out.
  config.motd = "";
  config.tls_cert = "c.pem";
  config.tls_key = "k.pem";
  config.rtc.stun = {"stun:a.example:3478", "stun:b\"x"};
  config.rtc.turn_ttl_s = 5;
  // The largest 32-bit unsigned value, and below it the largest signed 64-bit value, which is the
  // upper end of TOML's integer range.
  config.livekit.max_shares_per_channel = 4294967295u;
  config.retention = 9223372036854775807ull;
  config.global.hub_url = "https://hub.example";
  config.cloudflare.api_base = "https://cf.example";
  config.cloudflare.public_zone = "chat.example.org";
  config.cloudflare.tunnel_domain = "tunnels.example.org";
  const std::string text = config.to_toml();
  // A filled list takes one line per item with a trailing comma, while an empty one stays `[]` on
  // the key's line.
  EXPECT_NE(text.find("stun = [\n    \"stun:a.example:3478\",\n    \"stun:b\\\"x\",\n]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("motd = \"\"\n"), std::string::npos) << text;
  auto read = parse_config(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, config);
}

TEST(ConfigWrite, GlobalIsKeptWhenOnlyHubUrlIsSet) {
  Config config = Config::defaults();
  config.global.hub_url = "https://hub.example";
  const std::string text = config.to_toml();
  // One set field brings out the whole table, with the unset ones as empty strings.
  EXPECT_NE(text.find("[global]\nhub_pub = \"\"\nhub_id = \"\"\nhub_url = \"https://hub.example\"\n"),
            std::string::npos)
      << text;
}

TEST(ConfigWrite, CloudflareWithOnlyApiBaseIsWrittenWhole) {
  Config config = Config::defaults();
  config.cloudflare.api_base = "http://localhost:9/";
  const std::string text = config.to_toml();
  EXPECT_NE(text.find("[cloudflare]\ntoken_file = \"\"\naccount_id = \"\"\nzone_id = \"\"\ntunnel_id = \"\"\n"
                      "api_base = \"http://localhost:9/\"\npublic_zone = \"harbek.example\"\n"
                      "tunnel_domain = \"tunnel.harbek.example\"\n"),
            std::string::npos)
      << text;
}

TEST(ConfigWrite, CloudflareWithOnlyItsOwnZoneIsWrittenAndReadBack) {
  struct Case {
    std::string public_zone;
    std::string tunnel_domain;
  };
  // Each case moves one of the two domains off its default and leaves the other, so either change
  // alone must be enough for the section to be written.
  const Case cases[] = {{"chat.example.org", std::string(kDefaultTunnelDomain)},
                        {std::string(kDefaultPublicZone), "tunnels.example.org"}};
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.cloudflare.public_zone = c.public_zone;
    config.cloudflare.tunnel_domain = c.tunnel_domain;
    const std::string text = config.to_toml();
    EXPECT_NE(text.find("public_zone = \"" + c.public_zone + "\"\ntunnel_domain = \"" + c.tunnel_domain + "\"\n"),
              std::string::npos)
        << text;
    auto read = parse_config(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->cloudflare, config.cloudflare);
  }
  EXPECT_EQ(Config::defaults().to_toml().find("[cloudflare]"), std::string::npos) << "the defaults write no section";
}

TEST(ConfigWrite, CommentsAndUnknownKeysAreNotKept) {
  Config config = Config::defaults();
  // The extra table goes last so that its header does not take over keys of the real config.
  // Parsing must accept the unknown table, and writing then drops it.
  auto read = parse_config("# note\n" + config.to_toml() + "\n[extra]\nwhatever = 1\n");
  ASSERT_TRUE(read);
  const std::string text = read->to_toml();
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

}  // namespace
}  // namespace harbek::server
