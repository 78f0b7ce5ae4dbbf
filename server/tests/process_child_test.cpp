/*
 * Runs real programs through Child and checks their output, exit status, surroundings and end.
 * Most tests move the Child into a coroutine that takes its pipes, reads them and then waits or
 * stops, while run_to_end drives the io_context. The test for dropping a child keeps it outside
 * the coroutine instead, so that its destruction can be timed. Where a process must be seen from
 * outside, the tests read /proc, which ties them to Linux.
 */
#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "loopback_support.h"

namespace harbek::server::process {
namespace {

namespace asio = boost::asio;
using http::testing::run_to_end;
using testing_support::eventually;

// Everything a pipe gives until its end.
asio::awaitable<std::string> drain_pipe(Pipe pipe) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    auto n = co_await pipe.read_some(buffer);
    // A read error ends the text just as the end of the pipe does, so callers see only what
    // arrived before it.
    if (!n || *n == 0) {
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

struct Ran {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs the shell script to its end, its two outputs drained.
Ran run_script(asio::io_context& io, const std::string& script) {
  auto child = Child::spawn(io.get_executor(), SpawnOptions{"/bin/sh", {"-c", script}});
  EXPECT_TRUE(child) << child.error().report();
  // The child is a parameter, not a capture: parameters move into the coroutine's frame, while
  // captures would go away with the temporary lambda.
  return run_to_end(io, [](Child c) -> asio::awaitable<Ran> {
    Ran ran;
    // Standard output is read to its end before standard error is touched. A script must therefore
    // keep its errors smaller than a pipe's buffer, or it would block on them with its output
    // still open.
    ran.out = co_await drain_pipe(*c.take_stdout());
    ran.err = co_await drain_pipe(*c.take_stderr());
    auto status = co_await c.wait();
    EXPECT_TRUE(status);
    ran.status = status.value_or(ExitStatus{});
    co_return ran;
  }(std::move(*child)));
}

// What /proc says of a process: gone, or a zombie nobody collected yet, counts as not running.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return false;
  }
  // The line reads like "42 (name) S 1". The name may itself hold brackets or blanks, so the last
  // bracket is the one that counts, and the state letter stands two places after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

TEST(ProcessChild, OutputsAndExitStatusReachTheServer) {
  asio::io_context io;
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    ExitStatus status;
  };
  // An exit sets the code and a signal sets the signal number, with the other field left empty.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", ExitStatus{3, std::nullopt}},
      {"printf ''", "", "", ExitStatus{0, std::nullopt}},
      {"kill -KILL $$", "", "", ExitStatus{std::nullopt, SIGKILL}},
      // Standard input is connected to nothing: a reader sees its end at once.
      {"cat; echo after", "after\n", "", ExitStatus{0, std::nullopt}},
  };
  for (const Case& c : cases) {
    const Ran ran = run_script(io, c.script);
    EXPECT_EQ(ran.out, c.out) << c.script;
    EXPECT_EQ(ran.err, c.err) << c.script;
    EXPECT_EQ(ran.status, c.status) << c.script << ": " << ran.status.text();
  }
  EXPECT_EQ((ExitStatus{3, std::nullopt}.text()), "exit code 3");
  EXPECT_EQ((ExitStatus{std::nullopt, 9}.text()), "killed by signal 9");
}

TEST(ProcessChild, StandardInputPipeIsTheChildsInput) {
  asio::io_context io;
  auto child = Child::spawn(io.get_executor(), SpawnOptions{"cat", {}, true});
  ASSERT_TRUE(child) << child.error().report();
  const std::string echoed = run_to_end(io, [](Child c) -> asio::awaitable<std::string> {
    Pipe in = *c.take_stdin();
    const std::string text = "to the child\n";
    auto written = co_await in.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(written);
    // cat ends only when its input does; without this close, draining its output would wait
    // forever.
    in.close();
    std::string out = co_await drain_pipe(*c.take_stdout());
    auto status = co_await c.wait();
    EXPECT_TRUE(status && status->code == 0);
    auto again = co_await c.wait();
    EXPECT_FALSE(again) << "an exit is collected once";
    co_return out;
  }(std::move(*child)));
  EXPECT_EQ(echoed, "to the child\n");
}

TEST(ProcessChild, ChildHasItsOwnGroupCleanSignalsAndNoInheritedDescriptors) {
  asio::io_context io;
  // A descriptor the server holds without close-on-exec, as another thread might have opened it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the child has open anyway, so the check for
  // "closed" needs a higher one.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // The script prints five lines in the order they are read below. Field 5 of the stat line is the
  // process group, and grep shows the signal masks it inherited from the shell.
  const Ran ran = run_script(io,
                             "echo $$; cut -d' ' -f5 /proc/$$/stat; test -e /proc/$$/fd/" + fd +
                                 " && echo open || echo closed; grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::close(leaked);
  std::istringstream lines(ran.out);
  std::string pid, group, descriptor, blocked, ignored;
  std::getline(lines, pid);
  std::getline(lines, group);
  std::getline(lines, descriptor);
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(group, pid) << "the child leads a process group of its own";
  EXPECT_EQ(descriptor, "closed");
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // Bit 13 is SIGPIPE: ignored in the server, at its default in the child.
  const unsigned long long ignored_mask = std::stoull(ignored.substr(ignored.find('\t') + 1), nullptr, 16);
  // The mask counts from bit 0, so signal 13 is 1 << 12, or 0x1000.
  EXPECT_EQ(ignored_mask & (1ULL << (SIGPIPE - 1)), 0ULL) << ignored;
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "a write to a child that went must not end the server";
}

TEST(ProcessChild, AProgramThatCannotStartIsAnError) {
  asio::io_context io;
  // One name is a path and the other has to be searched for; both must fail in spawn itself, not
  // later as an exit status.
  for (const std::string program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    auto child = Child::spawn(io.get_executor(), SpawnOptions{program, {}});
    ASSERT_FALSE(child) << program;
    EXPECT_NE(child.error().message().find("starting " + program), std::string::npos) << child.error().message();
  }
}

TEST(ProcessChild, DroppingARunningChildKillsItsWholeGroup) {
  asio::io_context io;
  // The grandchild stays in the group; its pid comes first on standard output.
  auto child = Child::spawn(io.get_executor(), SpawnOptions{"/bin/sh", {"-c", "sleep 60 & echo $!; wait"}});
  ASSERT_TRUE(child) << child.error().report();
  const pid_t pid = child->pid();
  // Only the pipe goes into the coroutine, so the child stays alive here. Reading goes on to the
  // line break because the pid may arrive in pieces.
  const std::string first = run_to_end(io, [](Pipe out) -> asio::awaitable<std::string> {
    std::string line;
    std::array<std::uint8_t, 64> buffer{};
    while (line.find('\n') == std::string::npos) {
      auto n = co_await out.read_some(buffer);
      if (!n || *n == 0) {
        break;
      }
      line.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return line;
  }(*child->take_stdout()));
  const pid_t grandchild = static_cast<pid_t>(std::stol(first));
  // Both must be alive now, or their absence later would prove nothing.
  ASSERT_TRUE(process_running(pid));
  ASSERT_TRUE(process_running(grandchild));
  { const Child dropped = std::move(*child); }
  // A stopped io_context runs no handlers, and the polling below needs them to collect the child.
  io.restart();
  EXPECT_TRUE(eventually([&] {
    io.poll();
    // The two checks differ on purpose. The grandchild is not the server's to collect, so a zombie
    // will do, but the child's /proc entry vanishes only once its exit has been collected.
    return !process_running(grandchild) && !std::filesystem::exists("/proc/" + std::to_string(pid));
  })) << "the child is killed and collected, its group with it";
}

TEST(ProcessChild, StopSendsTerminateFirstAndKillsOnlyAfterTheGrace) {
  asio::io_context io;
  struct Case {
    std::string script;
    bool killed;
    int signal;
  };
  // In the first script exec puts sleep in the shell's place, so SIGTERM ends it directly. The
  // second ignores SIGTERM, and so do the sleeps it starts, which leaves SIGKILL after the 300 ms.
  const Case cases[] = {
      {"echo ready; exec sleep 60", false, SIGTERM},
      {"trap '' TERM; echo ready; while :; do sleep 1; done", true, SIGKILL},
  };
  for (const Case& c : cases) {
    auto child = Child::spawn(io.get_executor(), SpawnOptions{"/bin/sh", {"-c", c.script}});
    ASSERT_TRUE(child) << child.error().report();
    auto stopped = run_to_end(io, [](Child ch) -> asio::awaitable<Result<Stopped>> {
      Pipe out = *ch.take_stdout();
      std::array<std::uint8_t, 16> buffer{};
      auto ready = co_await out.read_some(buffer);  // the trap is in place
      EXPECT_TRUE(ready && *ready > 0);
      co_return co_await ch.stop(std::chrono::milliseconds(300));
    }(std::move(*child)));
    ASSERT_TRUE(stopped) << stopped.error().report();
    EXPECT_EQ(stopped->killed, c.killed) << c.script;
    EXPECT_EQ(stopped->status.signal, c.signal) << c.script << ": " << stopped->status.text();
  }
}

}  // namespace
}  // namespace harbek::server::process
