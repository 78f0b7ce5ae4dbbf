/*
 * Checks how an Error prints its chain of causes, and how with_context wraps a failed Result but
 * passes a success through. Chains are built from the innermost message outwards, then compared
 * both as report text and as a list.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace harbek {
namespace {

TEST(ErrorReport, RendersChainsOfEveryLength) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string report;
  };
  const Case cases[] = {
      {{"opening the database"}, "Error: opening the database"},
      {{"loading settings", "no such table"}, "Error: loading settings\n\nCaused by:\n    no such table"},
      {{"loading harbek.toml", "reading harbek.toml", "No such file or directory (os error 2)"},
       "Error: loading harbek.toml\n\nCaused by:\n"
       "    0: reading harbek.toml\n    1: No such file or directory (os error 2)"},
      {{"outer", "first line\nsecond line"}, "Error: outer\n\nCaused by:\n    first line\n    second line"},
      {{"outer", "a", "b\nc"}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.back());
    // Error starts with the innermost message, so the walk runs backwards and skips the last
    // entry: for outer, a, b it adds a, then outer. A chain in the table must not be empty.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) {
      e.context(*it);
    }
    EXPECT_EQ(e.report(), c.report);
    EXPECT_EQ(e.chain(), c.chain);
  }
}

TEST(ErrorReport, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "never shown"), 5);
  Result<int> bad = fail("disk full");
  auto r = with_context(bad, "saving the configuration");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "saving the configuration");
  EXPECT_EQ(r.error().chain().back(), "disk full");
}

}  // namespace
}  // namespace harbek
