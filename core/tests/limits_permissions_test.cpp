/*
 * Checks that Permission::name describes a single known bit and answers "unknown" for the other
 * masks tried.
 */
#include "limits/permissions.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace harbek::core::limits {
namespace {

TEST(Permissions, NamesOnlyASingleKnownBit) {
  // ADMINISTRATOR << 1 is one bit but not a known one, while SPEAK | SEND_MESSAGES joins known
  // bits; neither gets a partial name.
  const struct {
    std::uint64_t mask;
    std::string_view name;
  } cases[] = {
      {Permission::VIEW_CHANNELS, "view channels"},
      {Permission::TIME_OUT_MEMBERS, "time out members"},
      {Permission::VIEW_AUDIT_LOG, "view the audit log"},
      {Permission::ADMINISTRATOR, "administrator"},
      {0, "unknown"},
      {Permission::SPEAK | Permission::SEND_MESSAGES, "unknown"},
      {Permission::ADMINISTRATOR << 1, "unknown"},
      {0x8000000000000000, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Permission::name(c.mask), c.name) << "mask " << c.mask;
  }
}

}  // namespace
}  // namespace harbek::core::limits
