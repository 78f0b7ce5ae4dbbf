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
      {"smtp://relay:+25", "", {"relay", "", std::nullopt, std::nullopt, 25, false}},
      {"smtp://relay:65535", "", {"relay", "", std::nullopt, std::nullopt, 65535, false}},
      {"\u00a0smtp://relay\u2003", "\u3000a@b\u00a0", {"relay", "a@b", std::nullopt, std::nullopt, 25, false}},
      {"smtp://@relay", "", {"relay", "", "", std::nullopt, 25, false}},
      {"smtp://u:a:b@c@relay", "", {"relay", "", "u", "a:b@c", 25, false}},
      {"smtp://[::1]:2525", "", {"[::1]", "", std::nullopt, std::nullopt, 2525, false}},
      {"smtp://::1", "", {":", "", std::nullopt, std::nullopt, 1, false}},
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
      {"smtp://relay:+", "", {"\"+\" is not a port", "invalid digit found in string"}},
      {"smtp://relay:-25", "", {"\"-25\" is not a port", "invalid digit found in string"}},
      {"smtp://relay:++25", "", {"\"++25\" is not a port", "invalid digit found in string"}},
      {"SMTP://relay", "", {"smtp_url must start with smtp:// or smtps://"}},
      {"smtp://:x", "", {"\"x\" is not a port", "invalid digit found in string"}},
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

TEST(SmtpConfig, PercentDecodesUserPartsTheWayAStandardParseReadsThem) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%4", "%4"},
      {"a%", "a%"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%+f", "\x0f"},
      {"%+", "%+"},
      {"%++1", "%++1"},
      {"%-1", "%-1"},
      {"a+b", "a+b"},
      {"%25%32", "%2"},
      {"%C3%A9", "\u00e9"},
      {"%ff", "\ufffd"},
      {"x%C3y", "x\ufffdy"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
  }
  auto parsed = SmtpConfig::parse("smtp://%ff:p%41ss@relay", "");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->user, "\ufffd");
  EXPECT_EQ((*parsed)->password, "pAss");
}

}  // namespace
}  // namespace harbek::server
