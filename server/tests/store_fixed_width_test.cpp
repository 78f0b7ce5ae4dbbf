/*
 * Checks that fixed_bytes copies a span into an array when its length equals the template width,
 * and otherwise returns an error whose text comes from the default wording, a field name or the
 * caller's own function.
 */
#include "store/fixed_width.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harbek::server {
namespace {

TEST(FixedBytes, TakesExactlyTheWidthAndSaysWhatWasFound) {
  // One byte more than the width, so prefixes of 31 and 33 test both sides of 32. The distinct
  // values would reveal a wrong order.
  std::vector<std::uint8_t> bytes(33);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }
  auto ok = fixed_bytes<32>(std::span(bytes).first(32));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(std::equal(ok->begin(), ok->end(), bytes.begin())) << "the bytes are copied in order";
  for (std::size_t n : {0u, 31u, 33u}) {
    auto bad = fixed_bytes<32>(std::span(bytes).first(n));
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().message(), "expected 32 bytes, got " + std::to_string(n));
  }
}

TEST(FixedBytes, WrongWidthTextIsTheCallersOwn) {
  const std::vector<std::uint8_t> bytes(17, 1);
  auto ok = fixed_bytes<16>(std::span(bytes).first(16), named_width("msg_id"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)[15], 1);
  auto named = fixed_bytes<16>(bytes, named_width("msg_id"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "msg_id is not 16 bytes");
  // The function receives the wanted width first and the found length second.
  auto custom = fixed_bytes<24>(bytes, [](std::size_t want, std::size_t got) {
    return std::to_string(got) + " of " + std::to_string(want);
  });
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(), "17 of 24");
}

}  // namespace
}  // namespace harbek::server
