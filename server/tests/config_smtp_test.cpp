#include <gtest/gtest.h>

#include "config/smtp.h"

namespace harbek::server {
namespace {

TEST(SmtpConfig, ParsesRelayUrls) {
  struct Case {
    std::string url;
    std::string from;
    SmtpConfig expected;
  };
  const Case cases[] = {
      {" smtps://relay.example ", " a@b ", {"relay.example", "a@b", std::nullopt, std::nullopt, 465, true}},
      {"smtp://relay:2525", "", {"relay", "", std::nullopt, std::nullopt, 2525, false}},
      {"smtp://me%40x.org:p%3Aw@d@relay:587", "a@b", {"relay", "a@b", "me@x.org", "p:w@d", 587, false}},
      {"smtp://user@relay", "", {"relay", "", "user", std::nullopt, 25, false}},
      {"smtp://u:%zz@relay", "", {"relay", "", "u", "%zz", 25, false}},
  };
  for (const auto& c : cases) {
    auto parsed = SmtpConfig::parse(c.url, c.from);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
    ASSERT_TRUE(parsed->has_value()) << c.url;
    EXPECT_EQ(**parsed, c.expected) << c.url;
  }
  auto blank = SmtpConfig::parse("  ", "not an address");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
}

TEST(SmtpConfig, RefusesBadRelayUrls) {
  struct Case {
    std::string url;
    std::string from;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"http://relay", "", {"smtp_url must start with smtp:// or smtps://"}},
      {"smtp://relay:x25", "", {"\"x25\" is not a port", "invalid digit found in string"}},
      {"smtp://relay:65536", "", {"\"65536\" is not a port", "number too large to fit in target type"}},
      {"smtp://relay:", "", {"\"\" is not a port", "cannot parse integer from empty string"}},
      {"smtp://user@:25", "", {"smtp_url has no host"}},
      {"smtps://relay", "postmaster", {"[email] from must be an address"}},
  };
  for (const auto& c : cases) {
    auto parsed = SmtpConfig::parse(c.url, c.from);
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error().chain(), c.chain) << c.url;
  }
}

}  // namespace
}  // namespace harbek::server
