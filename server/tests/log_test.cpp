#include "log.h"

#include <gtest/gtest.h>

namespace harbek::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndRefusesAnyInvalidOne) {
  auto f = Filter::parse("warn,harbek_server::store=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::debug, "harbek_server::store"));
  EXPECT_TRUE(f->enabled(Level::debug, "harbek_server::store::migrations"));
  EXPECT_FALSE(f->enabled(Level::info, "harbek_server::session"));
  EXPECT_TRUE(f->enabled(Level::warn, "harbek_server::session"));

  for (const char* bad : {"", "lo ud", "info,lo-ud", "store=chatty", "a b=info", "=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, OffSilencesATarget) {
  auto f = Filter::parse("info,harbek_server::media=off");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled(Level::error, "harbek_server::media"));
  EXPECT_TRUE(f->enabled(Level::info, "harbek_server::lib"));
}

TEST(LogCapture, RecordsEventsWithTheirFields) {
  Capture capture;
  info("harbek_server::store", "applied a schema migration", {{"version", 3}, {"name", "0003_accounts"}});
  ASSERT_EQ(capture.count("applied a schema migration"), 1u);
  const auto records = capture.records();
  EXPECT_EQ(records[0].target, "harbek_server::store");
  EXPECT_EQ(records[0].field("version"), "3");
  EXPECT_EQ(records[0].field("name"), "0003_accounts");
}

}  // namespace
}  // namespace harbek::log
