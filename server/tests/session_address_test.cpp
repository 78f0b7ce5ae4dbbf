#include "session/address.h"

#include <gtest/gtest.h>

namespace harbek::server {
namespace {

TEST(CanonicalIp, gives_one_form_per_client) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:cb00:7107", "203.0.113.7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::203.0.113.7", "::203.0.113.7"},  // IPv4-compatible is not mapped
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_ip(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace harbek::server
