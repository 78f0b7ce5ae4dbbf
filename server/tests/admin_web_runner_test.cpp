/*
 * Runs real shell commands through the command runner and checks the exit code, the kept tail of
 * standard output, the log and the failure text. Outcomes have two levels: an error means the run
 * itself broke down, while a command that ran and exited badly still gives a value, with success
 * false. Most tests call run(), which waits for the outcome, and some pass that on to parse_report
 * or failure_sentence. The last two tests start no process and feed the tail functions directly.
 */
#include "admin_web/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin_web/provision.h"
#include "provision_support.h"
#include "state_test_support.h"
#include "temp_dir.h"
#include "utf8.h"

namespace harbek::server::admin_web {
namespace {

using testing_support::process_gone;
using testing_support::run_awaitable;
using testing_support::TempDir;

// run_awaitable drives the awaitable to its end, so tests read the outcome like a plain return
// value. The runner is a by-value parameter and therefore outlives the awaited work.
RunOutcome run(const std::string& command, const std::string& request = "{}",
               CommandRunner runner = CommandRunner(std::chrono::seconds(60), std::chrono::seconds(1))) {
  return run_awaitable(runner.run_stdout(command, request));
}

const std::string kGoodReport = R"({"ok":true,"ctid":5,"ip":"10.0.0.5"})";

TEST(ProvisionRunner, KeepsTheLastBytesOfALongOutputWithTheReportInThem) {
  // The 100,000 letters are over three times the 32,768 bytes that are kept. The report survives
  // because it comes last, and parse_report has to find it behind a long run of x.
  auto ran = run("head -c 100000 /dev/zero | tr '\\0' x; echo; echo '" + kGoodReport + "'");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->success);
  EXPECT_EQ(ran->code, 0);
  EXPECT_EQ(ran->stdout_tail.size(), kOutputTail);
  auto report = parse_report(ran->stdout_tail);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(read_built(*report));
  EXPECT_EQ(ran->log, ran->stdout_tail) << "nothing on standard error: the log is the output's tail";
}

TEST(ProvisionRunner, ATailCutInsideACharacterStartsAtTheNextOne) {
  // 20,000 two-byte characters and one letter: the cut at byte 7,233 falls inside a character.
  auto ran = run("awk 'BEGIN { for (i = 0; i < 20000; i++) printf \"\\303\\251\"; printf \"a\" }'");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->stdout_tail.size(), kOutputTail) << "the output is kept as bytes";
  // Characters start at even offsets, so offset 7,233 is the second byte of one. The log drops
  // that stray byte and is one shorter, while stdout_tail keeps it.
  EXPECT_EQ(ran->log.size(), kOutputTail - 1);
  EXPECT_TRUE(core::utf8::valid(ran->log));
  EXPECT_TRUE(ran->log.starts_with("\u00e9"));
  EXPECT_TRUE(ran->log.ends_with("\u00e9a"));
}

TEST(ProvisionRunner, BothTailsAreTheLastBytesInOrder) {
  // Lines of different lengths, written in pieces of every size: any byte lost, doubled or moved shows.
  std::string lines;
  for (int i = 1; i <= 40000; ++i) {
    lines += std::to_string(i) + "\n";
  }
  const std::string expected = lines.substr(lines.size() - kOutputTail);
  auto ran = run("seq 1 40000; seq 1 40000 >&2");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->stdout_tail, expected);
  EXPECT_EQ(ran->log, expected);
}

TEST(ProvisionRunner, TheLogIsStandardErrorUnlessItIsBlank) {
  struct Case {
    std::string command;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"printf 'bad \\377 byte\\n' >&2", "bad \xef\xbf\xbd byte\n"},
      {"printf '\\n\\n   \\n' >&2; echo out-line", "out-line\n"},
      {"echo err-line >&2; echo out-line", "err-line\n"},
      {"true", ""},
  };
  for (const Case& c : cases) {
    auto ran = run(c.command);
    ASSERT_TRUE(ran) << c.command << ": " << ran.error().message;
    EXPECT_TRUE(ran->success) << c.command;
    EXPECT_EQ(ran->log, c.log) << c.command;
  }
}

TEST(ProvisionRunner, ExitsAreExplainedByTheReportOrTheCode) {
  struct Case {
    std::string command;
    std::int32_t code;
    std::string creation;
    std::string lifecycle;  // about container 7
  };
  // A report's own error wins, then a complaint about what the report says, and the exit code
  // speaks only when neither applies. For the report about container 8 without an address,
  // creation misses the address, while a question about container 7 objects to the number first.
  // The good report gives creation nothing to object to, so exit code 4 is named.
  const std::vector<Case> cases = {
      {"no-such-provision-program-here", 127, "the provision command exited 127", "the provision command exited 127"},
      {"echo '{\"ok\":false,\"error\":\"quota\"}'; exit 3", 3, "quota", "quota"},
      {"echo 'no json here'; exit 3", 3, "the provision command exited 3", "the provision command exited 3"},
      {"echo '{\"ok\":true,\"ctid\":8}'; exit 2", 2, "the provision command did not report an address",
       "the provision command answered about container 8, not 7"},
      {"echo '" + kGoodReport + "'; exit 4", 4, "the provision command exited 4", "the provision command answered about container 5, not 7"},
      // A command ended by a signal is no success, and reads as a shell shows it.
      {"kill -9 $$", 128 + SIGKILL, "the provision command exited 137", "the provision command exited 137"},
  };
  for (const Case& c : cases) {
    auto ran = run(c.command);
    ASSERT_TRUE(ran) << c.command << ": " << ran.error().message;
    EXPECT_FALSE(ran->success) << c.command;
    EXPECT_EQ(ran->code, c.code) << c.command;
    EXPECT_EQ(failure_sentence(*ran), c.creation) << c.command;
    EXPECT_EQ(failure_sentence(*ran, 7), c.lifecycle) << c.command;
  }
  auto missing = run("no-such-provision-program-here");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->log.find("no-such-provision-program-here"), std::string::npos)
      << "the shell's own message is the log: " << missing->log;
}

TEST(ProvisionRunner, TheRequestArrivesWholeAndEnded) {
  const std::string request = R"({"action":"restart","ctid":101})";
  // cat finishes only at end of input, so this succeeds within the limit only if the runner closes
  // the pipe after writing the request.
  auto echoed = run("cat", request);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->stdout_tail, request);
  auto unread = run("exit 0", request);
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_TRUE(unread->success) << "a command that never reads its input still runs";
}

TEST(ProvisionRunner, AWriteIntoAClosedInputFailsTheRunAndNotTheHub) {
  // More than a pipe holds, to a command that closed its input: the write meets a pipe without a reader.
  const std::string request(1 << 20, 'r');
  // The sleep keeps the command alive after it closes its input, so what fails is the write and
  // not an early exit.
  auto closed = run("exec 0<&-; sleep 5", request);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("the provision command closed its input: "))
      << closed.error().message;
  EXPECT_EQ(closed.error().log, "");
}

TEST(ProvisionRunner, ACommandThatCannotStartIsAFailure) {
  const char* path = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent-directory", 1);
  auto unstarted = run("true");
  ::setenv("PATH", saved.c_str(), 1);
  // Assertions wait until PATH is back: a failing ASSERT returns at once, and later tests would
  // then not find their programs.
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().message.starts_with("the provision command could not be started: "))
      << unstarted.error().message;
}

TEST(ProvisionRunner, AProcessLeftHoldingTheOutputDoesNotHoldTheRun) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The background sleep inherits both output pipes, so neither reaches its end when the shell
  // exits. The run has to finish on the shell's exit instead of waiting for end of file.
  auto ran = run("sleep 60 & echo $! > '" + pid_file.string() + "'; echo '" + kGoodReport + "'");
  const pid_t left = testing_support::read_pid(pid_file);
  ASSERT_TRUE(ran) << "the run waited for the process it left: " << ran.error().message;
  EXPECT_TRUE(ran->success);
  EXPECT_TRUE(parse_report(ran->stdout_tail));
  EXPECT_FALSE(process_gone(left)) << "a process that outlives a normal exit is let be";
  testing_support::end_pid(left);
}

TEST(ProvisionRunner, ACommandPastItsLimitIsKilledWithItsWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto ran = run("echo before the limit >&2; sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60", "{}",
                 CommandRunner(std::chrono::seconds(1), std::chrono::seconds(1)));
  ASSERT_FALSE(ran);
  // The message counts whole minutes, so a limit of one second reads as 0.
  EXPECT_EQ(ran.error().message, "the provision command did not finish within 0 minutes");
  EXPECT_EQ(ran.error().log, "before the limit\n");
  const pid_t child = testing_support::read_pid(pid_file);
  ASSERT_GT(child, 0);
  // Ten seconds is well short of the child's own sixty-second sleep, so its end must come from the
  // kill.
  EXPECT_TRUE(testing_support::gone_within(child, std::chrono::seconds(10))) << "the command's child still runs";
  EXPECT_EQ(CommandRunner().limit(), std::chrono::minutes(15));
}

TEST(ProvisionRunner, TailsAreCutOnACharacterBoundary) {
  EXPECT_EQ(tail_of("abc", 5), "abc");
  EXPECT_EQ(tail_of("abcdef", 3), "def");
  EXPECT_EQ(tail_of("a\u00e9b", 2), "b") << "the start moves past the continuation byte";
  EXPECT_EQ(tail_of("a\xff", 5), "a\xef\xbf\xbd");
  std::string tail;
  // 32,767 bytes and two more are one too many, so a single a is dropped from the front.
  keep_tail(tail, std::string(kOutputTail - 1, 'a'));
  keep_tail(tail, "bc");
  EXPECT_EQ(tail.size(), kOutputTail);
  EXPECT_TRUE(tail.ends_with("abc"));
}

TEST(ProvisionRunner, AGatheredTailHoldsTheLastBytesWithinTwiceTheBound) {
  const struct {
    const char* name;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"nothing", {}},
      {"under the bound", {100, 200}},
      {"up to the bound exactly", {kOutputTail - 1, 1}},
      {"across twice the bound", {kOutputTail, kOutputTail - 1, 2, 1}},
      {"small reads", std::vector<std::size_t>(40, 8192)},
      {"odd reads", {1, 4095, 8193, 30000, 12345, 32767, 3, 20000, 777, 64 * 1024, 5, 32769, 1}},
      {"whole pipes", std::vector<std::size_t>(5, kDrainChunk)},
  };
  for (const auto& c : cases) {
    std::string all;
    std::string tail;
    std::string exact;
    // keep_tail trims to the bound on each call, while gather_tail may let its buffer grow to
    // twice that, with kept_tail giving the view of the last bytes. Both must agree after each
    // chunk, not just at the end.
    for (const std::size_t size : c.chunks) {
      std::string chunk;
      for (std::size_t i = 0; i < size; ++i) {
        // The letter follows from the offset in the whole stream, since all grows only once the
        // chunk is complete. A period of 23 shares no factor with a power of two, so bytes shifted
        // by such a size show up as wrong letters.
        chunk += static_cast<char>('a' + (all.size() + i) % 23);
      }
      all += chunk;
      gather_tail(tail, chunk);
      keep_tail(exact, chunk);
      const std::size_t kept = std::min(all.size(), kOutputTail);
      ASSERT_EQ(kept_tail(tail), std::string_view(all).substr(all.size() - kept)) << c.name;
      ASSERT_EQ(exact, kept_tail(tail)) << c.name;
      ASSERT_LE(tail.size(), 2 * kOutputTail) << c.name;
    }
  }
}

}  // namespace
}  // namespace harbek::server::admin_web
