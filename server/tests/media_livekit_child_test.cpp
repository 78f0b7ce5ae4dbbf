/*
 * Exercises the livekit-server child from its configuration text up to a whole running server. The
 * first tests call the helpers for YAML, paths and output pumping directly. The later ones mostly
 * start a server through ManagedServer, whose mode string or adjusted Config decides how the child
 * behaves, and then judge the supervisor by its log records and the reachable flag. For that, a
 * log::Capture is built before the server, so that no early record is missed. Message texts and
 * field names are matched literally, so a reworded log line in the supervisor has to be changed
 * here as well.
 */
#include "media/livekit_child.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "log.h"
#include "media_child_support.h"

namespace harbek::server::livekit_child {
namespace {

namespace asio = boost::asio;
using testing_support::eventually;
using testing_support::kChildKey;
using testing_support::kChildSecret;
using testing_support::ManagedServer;
using testing_support::TempDir;
using testing_support::Transport;

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up only in the caller's own comparison.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Messages logged under `target`, in order.
std::vector<std::string> messages_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == target) {
      out.push_back(r.message);
    }
  }
  return out;
}

// The whole message must match, so "restarting in 1s" and "restarting in 2s" are counted apart,
// while details such as pid, code, signal and attempts are read from the fields of the records
// returned.
std::vector<log::Record> records_of(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The fixed text around the variable part. Tests compare the complete output, so a moved, added or
// missing line in yaml_text fails every case.
constexpr std::string_view kHead = "# Written by harbek-server on every start. Edits here are overwritten.\n";
constexpr std::string_view kTail =
    "logging:\n  level: info\n  json: false\nroom:\n  empty_timeout: 60\nturn:\n  enabled: false\n";

TEST(LiveKitChild, YamlTextFollowsTheLineOrderForEachRtcVariant) {
  struct Case {
    std::string name;
    std::uint16_t udp;
    std::uint16_t tcp;
    std::string node_ip;
    std::string rtc_block;
  };
  const Case cases[] = {
      {"ports, loopback node", 7882, 7881, " 127.0.0.1 ",
       "  udp_port: 7882\n  tcp_port: 7881\n  use_external_ip: false\n  node_ip: 127.0.0.1\n"
       "  enable_loopback_candidate: true\n"},
      {"no ports, no node", 0, 0, "", "  use_external_ip: true\n"},
      {"udp only, public node", 9000, 0, "203.0.113.5", "  udp_port: 9000\n  use_external_ip: false\n  node_ip: 203.0.113.5\n"},
      {"tcp only, localhost", 0, 9001, "localhost",
       "  tcp_port: 9001\n  use_external_ip: false\n  node_ip: localhost\n  enable_loopback_candidate: true\n"},
      {"::1", 0, 0, "::1", "  use_external_ip: false\n  node_ip: ::1\n  enable_loopback_candidate: true\n"},
      {"a name is not loopback by its case", 0, 0, "LOCALHOST", "  use_external_ip: false\n  node_ip: LOCALHOST\n"},
  };
  for (const Case& c : cases) {
    LiveKitSection s;
    s.udp_port = c.udp;
    s.tcp_port = c.tcp;
    s.node_ip = c.node_ip;
    s.api_key = "APIkey";
    s.api_secret = "s3cret";
    // The signalling port is the second argument, not read from the section, whose http_port is
    // left at its default here.
    EXPECT_EQ(yaml_text(s, 7880), std::string(kHead) + "port: 7880\nbind_addresses:\n  - 127.0.0.1\nrtc:\n" +
                                      c.rtc_block + "keys:\n  APIkey: s3cret\n" + std::string(kTail))
        << c.name;
  }
}

TEST(LiveKitChild, YamlScalarIsPlainOnlyWhenSafeAndQuotedEscapesGiveTheTextBack) {
  // Plain output is for text that starts with a letter and goes on with letters, digits, '-' or
  // '_'; a leading digit or an empty text already forces quotes. Expected values are escaped
  // twice, once for C++ and once for YAML. The NUL case passes its length because a bare literal
  // would end at the NUL, and the bell literal is split because "\x07del" would take "de" as
  // further hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"APIabc", "APIabc"},
      {"a-b_c9", "a-b_c9"},
      {"1st-key", "\"1st-key\""},
      {"", "\"\""},
      {"has space", "\"has space\""},
      {"q\"uote", "\"q\\\"uote\""},
      // Backslashes and control characters are escaped too, so the child reads back exactly the secret.
      {"back\\slash", "\"back\\\\slash\""},
      {"new\nline\rtab\t", "\"new\\nline\\rtab\\t\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"bell\x07" "del\x7f", "\"bell\\x07del\\x7F\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(yaml_scalar(text), written) << text;
  }
}

TEST(LiveKitChild, PathsAndPort) {
  LiveKitSection s;
  // Surrounding blanks are trimmed, and the path is returned as configured.
  s.binary = "  /opt/media/livekit-server  ";
  EXPECT_EQ(binary_path(s), std::filesystem::path("/opt/media/livekit-server"));
  // A blank setting counts as unset and selects the folder of the running executable, which here
  // is the test program's own, so the expected path is worked out from /proc/self/exe.
  s.binary = " ";
  const auto beside = binary_path(s);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, std::filesystem::read_symlink("/proc/self/exe").parent_path() / "livekit-server");
  EXPECT_EQ(config_path("/data"), std::filesystem::path("/data/livekit/livekit.yaml"));
  // Zero means no port was chosen and falls back to 7880; another value is passed through.
  s.http_port = 0;
  EXPECT_EQ(http_port(s), 7880);
  s.http_port = 9999;
  EXPECT_EQ(http_port(s), 9999);
}

TEST(LiveKitChild, WriteConfigCreatesItsFoldersAndReplacesTheFile) {
  TempDir dir;
  const auto path = config_path(dir.path() / "data");
  // The first text is the longer one on purpose: 18 bytes replaced by 7. Writing over the old file
  // without truncating it would leave its tail behind and fail the comparison.
  ASSERT_TRUE(write_config(path, "first, and longer\n"));
  ASSERT_TRUE(write_config(path, "second\n"));
  EXPECT_EQ(file_text(path), "second\n");
  // A regular file stands where a parent folder is needed, so creating the folders fails even for
  // root, which a permission bit would not ensure.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(write_config(dir.path() / "file" / "livekit" / "livekit.yaml", "x"));
}

// The pump always drains: a long line comes in pieces, bytes that are not UTF-8 are replaced, and what
// follows still reaches the log.
TEST(LiveKitChild, PumpDrainsEveryLineWhateverItHolds) {
  asio::io_context io;
  log::Capture capture;
  // The 20480 x's exceed the 8192-byte piece size and arrive as 8192 + 8192 + 4096. The bytes \377
  // and \376 each become one U+FFFD, the carriage return is dropped with the newline, and the last
  // text is logged although no newline ends it.
  const std::string script =
      "head -c 20480 /dev/zero | tr '\\0' x; echo; printf 'bad \\377\\376 bytes\\r\\n'; echo after; printf 'no end'";
  auto child = process::Child::spawn(io.get_executor(), process::SpawnOptions{"/bin/sh", {"-c", script}});
  ASSERT_TRUE(child) << child.error().report();
  http::testing::run_to_end(io, [](process::Child c) -> asio::awaitable<bool> {
    // Output is read to its end before the exit is awaited, since a child blocked on a full pipe
    // would never exit.
    co_await pump(*c.take_stdout());
    co_return (co_await c.wait()).has_value();
  }(std::move(*child)));
  const std::vector<std::string> expected = {std::string(8192, 'x'), std::string(8192, 'x'), std::string(4096, 'x'),
                                             "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "after", "no end"};
  EXPECT_EQ(messages_of(capture, "livekit"), expected);
}

TEST(LiveKitChild, AManagedChildStartsIsProbedAndStopsBySigtermAtOnce) {
  // The capture is declared outside the block so that it outlives the server and still holds the
  // records of the shutdown.
  log::Capture capture;
  std::uint16_t port = 0;
  std::string yaml;
  {
    ManagedServer managed(Transport::plain, "noisy");
    ASSERT_TRUE(managed.started());
    // Port and file text are copied out here because managed, which gives access to both, is gone
    // after the block.
    port = managed.config().livekit.http_port;
    EXPECT_TRUE(eventually([&] { return managed.up(); })) << "the probe never saw the child";
    yaml = file_text(config_path(managed.config().data_path()));
    EXPECT_TRUE(eventually([&] { return !records_of(capture, "a line on standard error").empty(); }));
    EXPECT_EQ(managed.stop(), 0u);
  }
  // The secret came back intact from the child's reading of the file: its tickets are checked under it
  // in the end-to-end test; here the file itself.
  EXPECT_NE(yaml.find("port: " + std::to_string(port) + "\n"), std::string::npos);
  // This key starts with a digit, and its secret holds a quote, a backslash and a newline, so both
  // need the quoted form and the secret needs three different escapes.
  EXPECT_NE(yaml.find("keys:\n  \"1st-key\": \"se\\\"cr\\\\et\\nline two\"\n"), std::string::npos) << yaml;
  const auto output = messages_of(capture, "livekit");
  EXPECT_GE(output.size(), 6u);
  EXPECT_NE(std::find(output.begin(), output.end(), "after the noise"), output.end());
  EXPECT_NE(std::find(output.begin(), output.end(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), output.end());
  EXPECT_NE(std::find(output.begin(), output.end(), std::string(4096, 'x')), output.end());
  EXPECT_EQ(records_of(capture, "started livekit-server").size(), 1u);
  EXPECT_EQ(records_of(capture, "livekit-server did not stop in time and was killed").size(), 0u);
  EXPECT_EQ(records_of(capture, "livekit-server supervisor stopped").size(), 1u);
  // The flag starts false and only changes are logged, so the first record has to be the rise and
  // the last one the fall at the stop. More than two are allowed, as a probe may miss in between
  // on a slow machine.
  const auto changes = records_of(capture, "livekit endpoint changed state");
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.front().field("up"), "true");
  EXPECT_EQ(changes.back().field("up"), "false");
}

TEST(LiveKitChild, AChildThatIgnoresSigtermIsKilledAfterTheGraceWithTheWarning) {
  log::Capture capture;
  ManagedServer managed(Transport::plain, "ignore-term");
  ASSERT_TRUE(managed.started());
  EXPECT_TRUE(eventually([&] { return managed.up(); }));
  EXPECT_EQ(managed.stop(), 0u);
  // Exactly one warning: the stop waits out the grace period once, then kills. The test before
  // this one expects none for a child that obeys SIGTERM.
  EXPECT_EQ(records_of(capture, "livekit-server did not stop in time and was killed").size(), 1u);
  EXPECT_FALSE(records_of(capture, "livekit-server supervisor stopped").empty());
}

// Restarts wait 1, 2, 4, ... 60 units and the count is never reset; the warning comes with the 1st and
// the 10th start; a stop during a wait ends the supervisor with no further start.
TEST(LiveKitChild, AChildThatExitsIsRestartedWithAGrowingBackOffUntilTheStop) {
  log::Capture capture;
  auto times = testing_support::quick_media_times();
  // The 10th wait (60 units, 3 s) must outlast the test's noticing that exit and stopping the server, even on
  // a loaded machine.
  times.child.unit = std::chrono::milliseconds(50);
  // A shell that exits at once: the supervisor sees what it would of any child, without ten starts of a
  // sanitized program.
  TempDir dir;
  const auto child = dir.path() / "exits";
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(child) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  ManagedServer managed(Transport::plain, "", [&](Config& c) { c.livekit.binary = child.string(); }, times);
  ASSERT_TRUE(managed.started());
  const auto exited = [&] {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      // Keeps only the wait at the end of the message, so "livekit-server exited, restarting in
      // 4s" yields "4s". The exit code is checked on each poll as well.
      if (r.message.starts_with("livekit-server exited, restarting in ")) {
        EXPECT_EQ(r.field("code"), "3");
        out.push_back(r.message.substr(std::string_view("livekit-server exited, restarting in ").size()));
      }
    }
    return out;
  };
  // Ten starts of the child: under a loaded machine each can take seconds.
  ASSERT_TRUE(eventually([&] { return exited().size() >= 10; }, std::chrono::seconds(120)));
  EXPECT_EQ(managed.stop(), 0u);
  // Read again after the stop, so an eleventh exit would show up as an extra entry.
  const std::vector<std::string> waits = exited();
  // Waits double until 32, and 64 is capped at 60. The "s" in the message counts units, not real
  // seconds: with a 50 ms unit, the nine waits before the tenth exit add up to 243 units, about 12
  // seconds.
  const std::vector<std::string> expected = {"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s", "60s"};
  EXPECT_EQ(waits, expected) << "the 10th exit's wait of 60 units was under way when the server stopped";
  EXPECT_EQ(records_of(capture, "started livekit-server").size(), 10u);
  const auto warnings = records_of(capture, "screen share is off until livekit-server stays up");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("attempts"), "1");
  EXPECT_EQ(warnings[1].field("attempts"), "10");
  // The flag is asked for only if the server still counts as started.
  EXPECT_FALSE(managed.started() && managed.up());
  EXPECT_EQ(records_of(capture, "livekit-server supervisor stopped").size(), 1u);
}

TEST(LiveKitChild, KillingTheChildClearsTheFlagAndItComesBack) {
  log::Capture capture;
  ManagedServer managed(Transport::plain, "");
  ASSERT_TRUE(managed.started());
  ASSERT_TRUE(eventually([&] { return managed.up(); }));
  const auto started = records_of(capture, "started livekit-server");
  ASSERT_EQ(started.size(), 1u);
  // The pid is known only from the log record. A missing field becomes 0, which the next check
  // must stop, because kill with pid 0 would signal the test's own process group.
  const pid_t pid = static_cast<pid_t>(std::stol(started[0].field("pid").value_or("0")));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return records_of(capture, "started livekit-server").size() == 2; }));
  // Read without further waiting, which relies on the supervisor clearing the flag before it logs
  // the second start.
  const auto changes = records_of(capture, "livekit endpoint changed state");
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[1].field("up"), "false") << "the exit cleared the flag";
  const auto exit = records_of(capture, "livekit-server exited, restarting in 1s");
  ASSERT_EQ(exit.size(), 1u);
  // A child ended by a signal is reported under "signal", here 9 for SIGKILL, where one that exits
  // by itself is reported under "code".
  EXPECT_EQ(exit[0].field("signal"), "9");
  EXPECT_TRUE(eventually([&] { return managed.up(); })) << "the next probe saw the new child";
}

// A child that cannot bind its port exits like any other: restarted with the back-off, its own complaint in
// the log, the flag never raised, and the rest of the server running on.
TEST(LiveKitChild, AChildThatCannotBindIsRestartedAndScreenShareStaysOff) {
  log::Capture capture;
  auto times = testing_support::quick_media_times();
  times.child.unit = std::chrono::milliseconds(5);
  ManagedServer managed(Transport::plain, "no-bind", {}, times);
  ASSERT_TRUE(managed.started());
  // A third start means two exits have been handled, with waits of 1 and 2 units, so both exit
  // records can be counted right away.
  ASSERT_TRUE(eventually([&] { return records_of(capture, "started livekit-server").size() >= 3; }));
  const auto exits = records_of(capture, "livekit-server exited, restarting in 1s");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].field("code"), "1");
  EXPECT_EQ(records_of(capture, "livekit-server exited, restarting in 2s").size(), 1u);
  const auto complaint = [&] {
    for (const std::string& line : messages_of(capture, "livekit")) {
      if (line.starts_with("could not bind the http port: ")) {
        return true;
      }
    }
    return false;
  };
  // Waited for separately, since the child's output may reach the log later than the supervisor's
  // own records.
  EXPECT_TRUE(eventually(complaint)) << "the child's own words did not reach the log";
  const auto warnings = records_of(capture, "screen share is off until livekit-server stays up");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].field("attempts"), "1");
  EXPECT_FALSE(managed.up());
  auto client = managed.client();
  // While the flag is down the signalling route answers 503 itself, and the ordinary API below
  // must still answer 200.
  client->send("GET /rtc/validate HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client->receive(1 << 20).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  auto info = managed.client();
  info->send("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(info->receive(1 << 20).starts_with("HTTP/1.1 200 OK")) << "the server runs on";
  EXPECT_EQ(managed.stop(), 0u);
  for (const auto& change : records_of(capture, "livekit endpoint changed state")) {
    EXPECT_NE(change.field("up"), "true") << "nothing that answers was ever seen";
  }
  EXPECT_EQ(records_of(capture, "livekit-server supervisor stopped").size(), 1u);
}

// None of these stops the server: the flag stays false and nothing is started.
TEST(LiveKitChild, AChildThatCannotBeStartedLeavesScreenShareOff) {
  struct Case {
    std::string name;
    std::function<void(Config&, const std::filesystem::path&)> change;
    std::string warning;
  };
  // Each case breaks a different step and expects that step's own warning: finding the binary,
  // writing the configuration, or executing the file.
  const Case cases[] = {
      {"missing executable",
       [](Config& c, const std::filesystem::path& dir) { c.livekit.binary = (dir / "absent").string(); },
       "screen share is off: livekit-server is not installed beside harbek-server"},
      {"configuration not writable",
       [](Config& c, const std::filesystem::path&) {
         // The data folder has to exist first, or the blocking file could not be created inside
         // it.
         std::filesystem::create_directories(c.data_path());
         std::ofstream(c.data_path() / "livekit") << "a file where the folder goes";
       },
       "screen share is off: cannot write the livekit config"},
      {"not executable",
       [](Config& c, const std::filesystem::path& dir) {
         // A file made this way has no execute permission, so it is found but cannot be run.
         std::ofstream(dir / "plain") << "not a program";
         c.livekit.binary = (dir / "plain").string();
       },
       "screen share is off: cannot start livekit-server"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's records from satisfying the next.
    log::Capture capture;
    TempDir scratch;
    ManagedServer managed(Transport::plain, "", [&](Config& config) { c.change(config, scratch.path()); });
    ASSERT_TRUE(managed.started()) << c.name;
    EXPECT_TRUE(eventually([&] { return !records_of(capture, c.warning).empty(); })) << c.name;
    EXPECT_FALSE(managed.up()) << c.name;
    // Meaningful only after the wait for the warning, by which time the supervisor has come to its
    // decision.
    EXPECT_TRUE(records_of(capture, "started livekit-server").empty()) << c.name;
    auto client = managed.client();
    client->send("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client->receive(1 << 20).starts_with("HTTP/1.1 200 OK")) << c.name << ": the server runs on";
    EXPECT_EQ(managed.stop(), 0u) << c.name;
  }
}

TEST(LiveKitChild, AnUnmanagedServerStartsNoSupervisorAndWritesNoFile) {
  TempDir dir;
  testing_support::IoThread io;
  Config c = testing_support::loopback_config(dir, Transport::plain);
  auto started = io.run(harbek::server::start(c));
  ASSERT_TRUE(started) << started.error().report();
  // Tasks are told apart by name, so this string has to stay equal to the name the supervisor's
  // task is given.
  for (const Task& t : started->tasks) {
    EXPECT_NE(t.name(), "livekit_child::supervise");
  }
  EXPECT_FALSE(started->state->services().livekit_up());
  EXPECT_FALSE(std::filesystem::exists(config_path(c.data_path())));
  // Shutdown takes the running server over by move, so everything that reads it comes before this
  // line.
  EXPECT_EQ(io.run(RunningServer::shutdown(std::move(*started))), 0u);
}

// A probe answered 404, or slower than its limit, counts as down.
TEST(LiveKitChild, AProbeNotAnsweredWithSuccessInTimeCountsAsDown) {
  for (const std::string mode : {"health-404", "health-slow"}) {
    log::Capture capture;
    auto times = testing_support::quick_media_times();
    // Sets how long a probe may take before a slow answer counts as none; the 404 case fails by
    // its status instead.
    times.child.probe_limit = std::chrono::milliseconds(200);
    ManagedServer managed(Transport::plain, mode, {}, times);
    ASSERT_TRUE(managed.started());
    // Three probes give the flag a real chance to rise; checking at once would pass merely because
    // it starts false.
    EXPECT_TRUE(eventually([&] { return records_of(capture, "health asked").size() >= 3; })) << mode;
    EXPECT_FALSE(managed.up()) << mode;
    // Since changes are logged, having no record also shows that the flag did not rise briefly
    // between two checks.
    EXPECT_TRUE(records_of(capture, "livekit endpoint changed state").empty()) << mode;
    EXPECT_EQ(managed.stop(), 0u);
  }
}

}  // namespace
}  // namespace harbek::server::livekit_child
