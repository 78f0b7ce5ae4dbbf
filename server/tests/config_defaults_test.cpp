/*
 * Checks the configuration sections without starting a server: the values Config::defaults fills
 * in, and the accessors that turn raw settings into usable ones. The tests set fields directly, as
 * a configuration file might, and then ask the accessor, which clamps, trims, falls back or
 * reports what is missing. Only the Cloudflare token test touches the disk, because its accessor
 * reads the file that the setting names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"

namespace harbek::server {
namespace {

// The salt is 32 lowercase hex digits, which is 16 bytes, and two calls in the same process must
// not share one.
TEST(ConfigDefaults, EachCallDrawsAFreshLowercaseSalt) {
  const Config a = Config::defaults();
  const Config b = Config::defaults();
  EXPECT_NE(a.server_salt_hex, b.server_salt_hex);
  for (const auto& salt : {a.server_salt_hex, b.server_salt_hex}) {
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos) << salt;
  }
  EXPECT_FALSE(a.join.enabled);
  EXPECT_EQ(a.rtc.turn_ttl_s, 0u);
  EXPECT_EQ(a.livekit.udp_port, 7882);
  EXPECT_EQ(a.livekit.tcp_port, 7881);
}

TEST(ConfigAccessors, SessionLifetimeIsClampedToOneToSeventyTwoHours) {
  // Hours are first brought into 1 to 72 and then multiplied by 3,600,000: 0 counts as 1 hour, 12
  // gives 43,200,000 ms, and 1000 stops at 72 hours, 259,200,000 ms.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 3600000}, {1, 3600000}, {12, 43200000}, {72, 259200000}, {1000, 259200000}};
  for (auto [hours, ms] : cases) {
    AdminWebSection web;
    web.session_hours = hours;
    EXPECT_EQ(web.session_ms(), ms) << "session_hours " << hours;
  }
}

TEST(ConfigAccessors, SharesPerChannelAreClampedToOneToFour) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {3, 3}, {4, 4}, {100, 4}};
  for (auto [configured, used] : cases) {
    Config config;
    // The field keeps whatever was configured; the limit applies when the accessor is asked, so 0
    // is used as 1 and 100 as 4.
    config.livekit.max_shares_per_channel = configured;
    EXPECT_EQ(config.max_shares_per_channel(), used) << "configured " << configured;
  }
}

TEST(ConfigAccessors, MailModeAndUsability) {
  EmailSection email;
  email.mode = "VERIFY-ONLY";
  EXPECT_EQ(email.mode_name(), "verify-only");
  // Blanks are trimmed and "recover" is taken as another spelling of "recovery".
  email.mode = " recover ";
  EXPECT_EQ(email.mode_name(), "recovery");
  // A mode of nothing but blanks counts as recovery.
  email.mode = "  ";
  EXPECT_TRUE(email.mode_is_recovery());
  email.enabled = true;
  // Being enabled is not enough: a blank URL counts as no URL.
  email.smtp_url = "  ";
  EXPECT_FALSE(email.usable());
  email.smtp_url = "smtp://relay";
  EXPECT_TRUE(email.usable());
}

TEST(ConfigAccessors, CloudflareApiRootAndMissingNames) {
  CloudflareSection cf;
  cf.api_base = " https://cf.example/api/// ";
  EXPECT_EQ(cf.api_root(), "https://cf.example/api");
  // Once the trailing slashes are gone nothing is left, so the built-in root takes over.
  cf.api_base = "///";
  EXPECT_EQ(cf.api_root(), kCloudflareApiRoot);
  cf.zone_id = "z";
  // The names come in a fixed order, since the vectors are compared element by element. A section
  // filled in halfway is neither configured nor empty.
  EXPECT_EQ(cf.missing(), (std::vector<std::string_view>{"token_file", "account_id", "tunnel_id"}));
  EXPECT_FALSE(cf.is_configured());
  EXPECT_FALSE(cf.is_empty());
}

TEST(ConfigAccessors, CloudflareTokenIsReadTrimmedAndChecked) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "cf_token_test";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // the path is returned.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  CloudflareSection cf;
  EXPECT_EQ(cf.token().error().message(), "[cloudflare] token_file is not set");
  // Blanks around the path and the newline after the token must both be dropped, leaving
  // "tok-123".
  cf.token_file = " " + write("good", "tok-123\n") + " ";
  ASSERT_TRUE(cf.token());
  EXPECT_EQ(*cf.token(), "tok-123");
  const std::string blank_path = write("blank", "   \n");
  cf.token_file = blank_path;
  EXPECT_EQ(cf.token().error().message(), "[cloudflare] token_file " + blank_path + " is empty");
  const std::string long_path = write("long", std::string(4097, 'a'));
  cf.token_file = long_path;
  EXPECT_EQ(cf.token().error().message(), "[cloudflare] token_file " + long_path + " is not a token");
  cf.token_file = (dir / "absent").string();
  EXPECT_EQ(cf.token().error().message(), "reading [cloudflare] token_file " + cf.token_file);
  // message() gives the outermost step only; chain() adds the reason beneath it, here that the
  // device is not a regular file.
  cf.token_file = "/dev/zero";
  EXPECT_EQ(cf.token().error().chain(),
            (std::vector<std::string>{"reading [cloudflare] token_file /dev/zero", "/dev/zero is not a regular file"}));
}

TEST(ConfigAccessors, HubTrustNeedsKeyAndFullId) {
  GlobalSection g;
  g.hub_pub = std::string(64, 'A');
  // One digit short of the 64 that an id needs, so there is no trust even though the key is
  // complete.
  g.hub_id = std::string(63, 'a');
  g.hub_url = "https://hub.example//";
  EXPECT_FALSE(g.trust());
  g.hub_id = std::string(64, 'a');
  ASSERT_TRUE(g.trust());
  // Each pair "AA" decodes to one byte 0xaa, which shows that uppercase hex is accepted.
  EXPECT_EQ(g.trust()->hub_pub[0], 0xaa);
  EXPECT_EQ(g.base_url(), "https://hub.example");
  GlobalSection only_url;
  only_url.hub_url = "https://hub.example";
  // A URL without key and id is treated as if nothing were set.
  EXPECT_FALSE(only_url.base_url());
  EXPECT_TRUE(only_url.is_empty());
}

TEST(ConfigAccessors, LiveKitDebugTextRedactsTheSecret) {
  LiveKitSection lk;
  lk.api_key = "key-visible";
  lk.api_secret = "very-secret-value";
  const std::string text = lk.debug_text();
  // The secret must be absent from the whole text, not merely replaced in its own field.
  EXPECT_EQ(text.find("very-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("api_secret: <redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("api_key: \"key-visible\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("LiveKitSection {")) << text;
  CloudflareSection cf;
  cf.zone_id = "zone";
  EXPECT_NE(cf.debug_text().find("zone_id: \"zone\""), std::string::npos);
}

// The paths are only joined to data_dir; nothing has to exist on disk.
TEST(ConfigAccessors, DataPaths) {
  Config config;
  config.data_dir = "srv/data";
  EXPECT_EQ(config.database_path(), std::filesystem::path("srv/data/harbek.db"));
  EXPECT_EQ(config.identity_path(), std::filesystem::path("srv/data/identity.json"));
  EXPECT_EQ(config.generated_cert_path(), std::filesystem::path("srv/data/tls_cert.pem"));
  EXPECT_EQ(config.generated_key_path(), std::filesystem::path("srv/data/tls_key.pem"));
}

}  // namespace
}  // namespace harbek::server
