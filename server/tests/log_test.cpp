/*
 * Checks logging from three sides: a filter parsed from directive text, a capture that keeps
 * events in memory, and the text line that reaches a sink. Filter tests query enabled() directly,
 * capture tests log and then read fields back by name, and the LogEvent tests route the
 * process-wide logger into a string stream. Tables of cases drive the LogEvent tests that empty
 * that stream before each case, so a line left by one case cannot satisfy the next.
 */
#include "log.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

namespace harbek::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndRefusesAnyInvalidOne) {
  // The bare "warn" is the default, and the target directive overrides it for that target and the
  // names below it. So debug passes for store and store::migrations, while session falls back to
  // warn and refuses info.
  auto f = Filter::parse("warn,harbek_server::store=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::debug, "harbek_server::store"));
  EXPECT_TRUE(f->enabled(Level::debug, "harbek_server::store::migrations"));
  EXPECT_FALSE(f->enabled(Level::info, "harbek_server::session"));
  EXPECT_TRUE(f->enabled(Level::warn, "harbek_server::session"));

  // One bad directive fails the whole parse: "info,lo-ud" is refused although "info" alone is
  // valid. The last entry has a level but an empty target.
  for (const char* bad : {"", "lo ud", "info,lo-ud", "store=chatty", "a b=info", "=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, OffSilencesATarget) {
  auto f = Filter::parse("info,harbek_server::media=off");
  ASSERT_TRUE(f);
  // Even error is refused, so off is a threshold above the levels that can be logged, not merely a
  // strict one.
  EXPECT_FALSE(f->enabled(Level::error, "harbek_server::media"));
  EXPECT_TRUE(f->enabled(Level::info, "harbek_server::lib"));
}

TEST(LogCapture, RecordsEventsWithTheirFields) {
  Capture capture;
  info("harbek_server::store", "applied a schema migration", {{"version", 3}, {"name", "0003_accounts"}});
  // An ASSERT, because records[0] below would index an empty vector if nothing was captured.
  ASSERT_EQ(capture.count("applied a schema migration"), 1u);
  const auto records = capture.records();
  EXPECT_EQ(records[0].target, "harbek_server::store");
  EXPECT_EQ(records[0].field("version"), "3");
  EXPECT_EQ(records[0].field("name"), "0003_accounts");
}

TEST(LogCapture, RecordsEachKindOfValueAsText) {
  Capture capture;
  const std::string owned = "owned";
  // The lowest int64 and the highest uint64 fit in no common 64-bit type, so signed and unsigned
  // values must be kept apart. An int8_t is a character type, which a plain stream insertion would
  // print as a character instead of -7. The lambda stands for a value that is made only when the
  // field is formatted.
  info("harbek_server::store", "values",
       {{"text", std::string_view("view")},
        {"owned", owned},
        {"yes", true},
        {"no", false},
        {"lowest", std::numeric_limits<std::int64_t>::min()},
        {"highest", std::numeric_limits<std::uint64_t>::max()},
        {"small", std::int8_t{-7}},
        {"deferred", [] { return std::string("made late"); }}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const std::pair<const char*, const char*> expected[] = {
      {"text", "view"},    {"owned", "owned"},
      {"yes", "true"},     {"no", "false"},
      {"lowest", "-9223372036854775808"},
      {"highest", "18446744073709551615"},
      {"small", "-7"},     {"deferred", "made late"},
  };
  for (auto [key, value] : expected) {
    EXPECT_EQ(records[0].field(key), value) << "field " << key;
  }
}

TEST(LogCapture, KeepsEveryEventFromManyThreads) {
  // Made on this thread, yet it must take trace events logged by the others.
  Capture capture;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads may still be
    // reading it.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        trace("harbek_server::store", "from a thread", {{"thread", t}, {"i", i}});
      }
    });
  }
  // Joining first means that all 4 * 200 = 800 events are logged before the count is taken.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(capture.count("from a thread"), static_cast<std::size_t>(kThreads * kEach));
}

// Points the process-wide logger at `out` for one test, and at nothing once the test ends, so that later
// tests in the same process do not write to a stream that is gone.
class LoggingTo {
 public:
  // `filter` must be valid, as the parse result is dereferenced unchecked. The sink keeps a
  // reference to `out`, so the stream has to be declared before this object and outlive it. The
  // `_st` sink takes no lock: log from one thread only while it is installed.
  LoggingTo(std::ostream& out, std::string_view filter) {
    install_to(*Filter::parse(filter), std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  }
  ~LoggingTo() { install_to(Filter::single(Level::off), std::make_shared<spdlog::sinks::null_sink_st>()); }
  LoggingTo(const LoggingTo&) = delete;
  LoggingTo& operator=(const LoggingTo&) = delete;
};

// A dropped event never formats its fields, whether the level alone or the per-target check drops it; a
// kept one formats each field once, even with a capture also taking it, and writes the usual line.
TEST(LogEvent, FormatsFieldsOnlyForKeptEvents) {
  std::ostringstream out;
  const LoggingTo logging(out, "warn,harbek_server::store=debug");
  struct Case {
    Level level;
    const char* target;
    bool capturing;
    int formatted;
    bool written;
  };
  // Trace is below the debug set for store, and debug and info are below the default warn for
  // session, so the first three cases format nothing. In the last case the filter still drops the
  // trace event from the stream, but the capture takes it, which costs one formatting and writes
  // no line.
  const Case cases[] = {
      {Level::trace, "harbek_server::store", false, 0, false},
      {Level::debug, "harbek_server::session", false, 0, false},
      {Level::info, "harbek_server::session", false, 0, false},
      {Level::debug, "harbek_server::store", false, 1, true},
      {Level::error, "harbek_server::session", false, 1, true},
      {Level::warn, "harbek_server::store::migrations", true, 1, true},
      {Level::trace, "harbek_server::store", true, 1, false},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so a capture from one case cannot cause formatting in the
    // next.
    std::optional<Capture> capture;
    if (c.capturing) {
      capture.emplace();
    }
    out.str("");
    int formatted = 0;
    // The lambda counts how often the field is turned into text; a second call for the capture
    // would raise the count to 2.
    event(c.level, c.target, "counted", {{"n", 5}, {"cost", [&] {
                                                      ++formatted;
                                                      return std::string("paid");
                                                    }}});
    const std::string where = std::string(level_name(c.level)) + " " + c.target;
    EXPECT_EQ(formatted, c.formatted) << where;
    const std::string line = out.str();
    if (c.written) {
      // Only the tail is compared, leaving out whatever the logger puts before the message.
      EXPECT_TRUE(line.ends_with(" counted n=5 cost=paid\n")) << where << " wrote " << line;
    } else {
      EXPECT_EQ(line, "") << where;
    }
    if (capture) {
      EXPECT_EQ(capture->records().at(0).field("cost"), "paid") << where;
    }
  }
}

// A value from outside never ends its line or passes for another field: everything but plain printable
// ASCII is quoted, and every byte that could act on a terminal or a reader is written as an escape.
TEST(LogEvent, WritesEveryValueOnItsOneLineEscaped) {
  std::ostringstream out;
  const LoggingTo logging(out, "info");
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"/api/admin/me?x=1", "/api/admin/me?x=1"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"x peer=10.0.0.1", R"("x peer=10.0.0.1")"},
      {R"(say "hi"\)", R"("say \"hi\"\\")"},
      {"a\n2026-01-01T00:00:00.000000Z  INFO admin panel login peer=127.0.0.1",
       R"("a\n2026-01-01T00:00:00.000000Z  INFO admin panel login peer=127.0.0.1")"},
      {"cr\rtab\t", R"("cr\rtab\t")"},
      {"\x1b[2J\x1b]0;owned\x07", R"("\x1b[2J\x1b]0;owned\x07")"},
      {"nul\0del\x7f"s, R"("nul\x00del\x7f")"},
      {"c1 \xc2\x85 \xc2\x9b", R"("c1 \u0085 \u009b")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"nb\xc2\xa0sp\xe2\x80\xaf\xe3\x80\x80\xe2\x80\x8b\xef\xbb\xbf", R"("nb\u00a0sp\u202f\u3000\u200b\ufeff")"},
      // Bidirectional controls reorder what an operator reads: "evil\u202e}gpj.exe" shows as "evilexe.jpg}".
      {"evil\xe2\x80\xae}gpj.exe", R"("evil\u202e}gpj.exe")"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"("\u202a\u202b\u202c\u202d")"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"("\u2066\u2067\u2068\u2069")"},
      {"marks \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"("marks \u200e\u200f\u061c")"},
      {"near \xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xa5\xe2\x81\xaa",
       "\"near \xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xa5\xe2\x81\xaa\""},
      {"caf\xc3\xa9 \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xf0\x9f\x94\x91\""},
      {"bad \xff end", R"("bad \xff end")"},
      {"cut \xc3", R"("cut \xc3")"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", R"("overlong \xc0\xaf surrogate \xed\xa0\x80")"},
      {"\xe2\x80", R"("\xe2\x80")"},
  };
  for (const auto& c : cases) {
    out.str("");
    // The field after the value shows that the value ended where it should.
    warn("harbek_server::admin_web", "refused", {{"target", c.value}, {"n", 1}});
    const std::string line = out.str();
    EXPECT_TRUE(line.ends_with(" refused target=" + c.written + " n=1\n")) << c.written << " came out as " << line;
    // The first line break is also the last character, so the value added none of its own.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.written;
  }
}

TEST(LogEvent, AMessageIsEscapedAndACaptureKeepsTheValueAsLogged) {
  std::ostringstream out;
  const LoggingTo logging(out, "info");
  Capture capture;
  info("harbek_server::web", "could not send: 535 bad\r\nINFO forged", {{"error", "a\nb"}});
  // The message is escaped but not quoted, unlike the field value. Inside the raw literal \r\n is
  // backslash text; the separate "\n" is the one real line break expected.
  EXPECT_TRUE(out.str().ends_with(R"( could not send: 535 bad\r\nINFO forged error="a\nb")" "\n")) << out.str();
  // Escaping belongs to the written line only: the capture still holds a real line break between a
  // and b.
  EXPECT_EQ(capture.records().at(0).field("error"), "a\nb");
}

}  // namespace
}  // namespace harbek::log
