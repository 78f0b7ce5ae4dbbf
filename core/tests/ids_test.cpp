/*
 * Checks that stored_user_id narrows a 64-bit wire id only when it fits in 32 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "ids.h"

namespace harbek::core {
namespace {

TEST(StoredUserId, KeepsIdsThatFitIn32BitsAndRefusesTheRest) {
  // 4294967297 is 2^32 + 1, so plain truncation would turn it into the valid id 1.
  const struct {
    std::uint64_t wire;
    std::optional<std::uint32_t> stored;
  } cases[] = {
      {0, 0u},
      {1, 1u},
      {4294967295, 4294967295u},
      {4294967296, std::nullopt},
      {4294967297, std::nullopt},
      {0x8000000000000000, std::nullopt},
      {0xffffffffffffffff, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_user_id(c.wire), c.stored) << "wire id " << c.wire;
  }
}

}  // namespace
}  // namespace harbek::core
