/*
 * Checks the command line of harbek-server at two levels. Some tests start the real executable in
 * a scratch directory and compare its exit status, stdout and stderr; the others call Cli::parse
 * inside the test process and compare what it returns. The executable's cases fall into three
 * statuses: 0 for an answer such as help, 1 for a line that was accepted but whose command then
 * failed, and 2 for a refused line. Parsing yields either a Cli or a ParseExit, and describe turns
 * both into text for failure messages.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "log.h"
#include "program_support.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::Program;
using testing_support::TempDir;

// Status 2 cases pin refusals by the parser. Status 1 cases show that a line got past it, because
// the error comes from the command itself: `news list --limit 010` gets as far as looking for
// harbek.toml.
TEST(CommandLine, ExecutableAnswersEveryKindOfCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a part of it when `out_part` is set
    // Left empty, it demands an empty stderr; otherwise the text only has to occur somewhere in
    // it.
    std::string err_part;
    bool out_part = false;
  };
  const std::string usage(usage_text());
  // The scratch directory holds no harbek.toml, so a news command that parses must end with this
  // report.
  const std::string not_set_up = "Error: harbek.toml does not exist: run `harbek-server setup` first\n";
  const Case cases[] = {
      // No command: the usage text, and nothing read.
      {{}, 0, usage, ""},
      {{"-V"}, 0, "harbek-server 0.1.0\n", ""},
      {{"--help"}, 0, "harbek-server, the Harbek relay daemon: TLS control plane and encrypted media relay", "", true},
      {{"help"}, 0, "Subcommands:", "", true},
      {{"run", "--help"}, 0, "Usage: harbek-server run [OPTIONS]", "", true},
      {{"help", "news", "add"}, 0, "Optional semver, only for `--kind update`", "", true},
      {{"news", "help", "remove"}, 0, "The id printed by `news list`", "", true},
      // The version flag and the top-level flags stay before the subcommand.
      {{"run", "-V"}, 2, "", "-V"},
      {{"run", "--selftest"}, 2, "", "Usage: harbek-server run"},
      {{"fingerprint", "--insecure"}, 2, "", "--insecure"},
      {{"news"}, 2, "", "Add, list or remove hub news in the configured database"},
      {{"setup", "--livekit-managed", "--no-livekit-managed"}, 2, "", "excludes"},
      {{"setup", "--control-port", "65536"}, 2, "", "65536"},
      {{"news", "list", "--limit", "-5"}, 2, "", "Usage: harbek-server news list"},
      {{"news", "add", "--title", "t", "--body", "b", "--published-at", "-1"}, 2, "", "-1"},
      {{"news", "add", "--title", "t"}, 2, "", "--body"},
      {{"news", "remove"}, 2, "", "ID"},
      {{"--verbose=true", "run"}, 2, "", "--verbose"},
      {{"run", "fingerprint"}, 2, "", "fingerprint"},
      {{"help", "launch"}, 2, "", "launch"},
      // Accepted command lines reach their commands.
      {{"news", "list", "--limit", "010"}, 1, "", not_set_up},
      {{"news", "add", "--title", "t", "--body", "b", "--version", "1.0.0", "--verbose"}, 1, "", not_set_up},
      {{"setup", "--non-interactive", "--cert", "c.pem"}, 1, "", "Error: --cert and --key must be given together\n"},
      {{"run"}, 1, "",
       "Error: loading harbek.toml (run `harbek-server setup` first)\n\nCaused by:\n    0: reading harbek.toml\n    1: "},
      {{"--insecure", "run", "--config", "elsewhere.toml"}, 1, "",
       "Error: loading elsewhere.toml (run `harbek-server setup` first)\n"},
  };
  // Declared before `programs` and so destroyed after them, which keeps the directory in place for
  // as long as the Program objects exist.
  TempDir dir;
  std::vector<Program> programs;
  for (const auto& c : cases) {
    // All processes are started before the first is waited for, so they run side by side. The size
    // is read before the insertion, which names the first one "0" and gives each a name of its
    // own.
    programs.emplace_back(c.args, dir.path(), std::to_string(programs.size()));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string line;
    for (const auto& a : c.args) {
      line += " " + a;
    }
    SCOPED_TRACE("harbek-server" + line);
    const auto r = programs[i].wait();
    EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    if (c.out_part) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << "stdout lacks \"" << c.out << "\":\n" << r.out;
    } else {
      // An empty `out` is compared too, so a refused line that prints anything to stdout fails
      // here.
      EXPECT_EQ(r.out, c.out);
    }
    // A search for an empty string succeeds in any text, so "no error output" needs its own exact
    // comparison.
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << "stderr lacks \"" << c.err_part << "\":\n" << r.err;
    }
    if (c.status == 1) {
      // With position 0, rfind can match only at the very start, so output in front of "Error: "
      // fails the case.
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << "the report does not start the error output:\n" << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    }
  }
  // Nothing was created in the working directory, even by the failed `run`.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A configuration path that names a FIFO or a device once hung the command or grew it until it aborted.
TEST(CommandLine, CommandsRefuseAConfigurationThatIsNotARegularFile) {
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end. The command can therefore finish only if it looks at the kind of file before reading
  // it as a configuration.
  TempDir dir;
  // Without the FIFO the command would fail over a missing file instead, so the test stops here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
  for (const std::string path : {"fifo.toml", "/dev/zero"}) {
    SCOPED_TRACE(path);
    const auto r = Program({"run", "--config", path}, dir.path(), "refused").wait();
    EXPECT_EQ(r.status, 1) << r.err;
    // Causes are numbered from the failed step inwards: for /dev/zero, cause 0 is "reading
    // /dev/zero" and cause 1 says that it is not a regular file.
    EXPECT_NE(r.err.find("0: reading " + path + "\n    1: " + path + " is not a regular file\n"), std::string::npos)
        << r.err;
  }
}

// Used only for failure messages. Of the command it prints just the index of the variant
// alternative, or -1 without a command, so two records that differ only inside the command's
// arguments read the same.
std::string describe(const std::variant<Cli, ParseExit>& parsed) {
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    return "refused with status " + std::to_string(exit->status) + ": " + exit->err + exit->out;
  }
  const Cli& cli = std::get<Cli>(parsed);
  std::ostringstream s;
  s << "verbose=" << cli.verbose << " selftest=" << cli.selftest << " insecure=" << cli.insecure
    << " config=" << cli.config << " command index=" << (cli.command ? static_cast<int>(cli.command->index()) : -1);
  return s.str();
}

// Compares whole records, so an option that lands in the wrong field fails as surely as one that
// is lost.
TEST(CommandLine, ReadsEveryFieldIntoItsRecord) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  SetupArgs setup;
  // 65535 and 0 are the two ends of a 16-bit port, and both must be accepted.
  setup.control_port = 65535;
  setup.media_port = 0;
  setup.cert = "cert.pem";
  setup.name = "My server";
  // The case passes an empty argument after --join-password, which must count as the value and not
  // as a missing one.
  setup.join_password = "";
  setup.livekit_managed = true;
  SetupArgs decimal_ports;
  // Expected from "010" and "+80": read as octal, the first would give 8.
  decimal_ports.control_port = 10;
  decimal_ports.media_port = 80;
  NewsAddArgs add;
  add.title = "t";
  add.body = "b";
  NewsAddArgs update = add;
  update.kind = "update";
  update.link = "https://example.org";
  update.version = "1.2.3";
  update.published_at = 10;

  // A repeated --config takes the last value, so a.toml before `run` and b.toml after it give
  // b.toml. Without the option the path is harbek.toml, and `news list` without --limit asks for
  // 20.
  const Case cases[] = {
      {{}, Cli{}},
      {{"run", "--config", "x.toml", "--verbose"}, Cli{true, false, false, "x.toml", RunArgs{}}},
      {{"--selftest", "run"}, Cli{false, true, false, "harbek.toml", RunArgs{}}},
      {{"--insecure", "run", "--insecure", "--client-dir", "web", "--service"},
       Cli{false, false, true, "harbek.toml", RunArgs{true, "web", true}}},
      {{"run", "--client-dir=web"}, Cli{false, false, false, "harbek.toml", RunArgs{false, "web", false}}},
      {{"--config", "a.toml", "run", "--config", "b.toml"}, Cli{false, false, false, "b.toml", RunArgs{}}},
      {{"setup", "--control-port", "65535", "--media-port", "0", "--cert", "cert.pem", "--name", "My server",
        "--join-password", "", "--livekit-managed"},
       Cli{false, false, false, "harbek.toml", setup}},
      // Decimal, whatever CLI11 would make of a leading zero.
      {{"setup", "--control-port", "010", "--media-port", "+80"}, Cli{false, false, false, "harbek.toml", decimal_ports}},
      {{"fingerprint", "--data-dir", "d"}, Cli{false, false, false, "harbek.toml", FingerprintArgs{"d"}}},
      {{"admin-invite", "--address", "h:1"}, Cli{false, false, false, "harbek.toml", AdminInviteArgs{"h:1"}}},
      {{"admin-passwd"}, Cli{false, false, false, "harbek.toml", AdminPasswdArgs{}}},
      {{"admin-passwd", "--password", "pw"}, Cli{false, false, false, "harbek.toml", AdminPasswdArgs{"pw"}}},
      {{"news", "add", "--title", "t", "--body", "b"}, Cli{false, false, false, "harbek.toml", NewsArgs{add}}},
      // After `news add`, --version is the news item's and the global options still land in Cli.
      {{"news", "add", "--kind", "update", "--title", "t", "--body", "b", "--link", "https://example.org",
        "--version", "1.2.3", "--published-at", "010", "--verbose", "--config", "c.toml"},
       Cli{true, false, false, "c.toml", NewsArgs{update}}},
      {{"news", "--verbose", "list"}, Cli{true, false, false, "harbek.toml", NewsArgs{NewsListArgs{20}}}},
      {{"news", "list", "--limit", "18446744073709551615"},
       Cli{false, false, false, "harbek.toml", NewsArgs{NewsListArgs{u64_max}}}},
      {{"news", "remove", "42"}, Cli{false, false, false, "harbek.toml", NewsArgs{NewsRemoveArgs{42}}}},
      {{"selftest"}, Cli{false, false, false, "harbek.toml", SelftestArgs{}}},
  };
  for (const auto& c : cases) {
    // Cli::parse expects the program name as the first element, which the cases leave out.
    std::vector<std::string> args{"harbek-server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = Cli::parse(args);
    std::string line;
    for (const auto& a : args) {
      line += a + " ";
    }
    const auto* cli = std::get_if<Cli>(&parsed);
    // The && keeps a refused line from being dereferenced: `cli` is null then, and describe prints
    // the refusal.
    EXPECT_TRUE(cli != nullptr && *cli == c.expected)
        << line << "\n  got:      " << describe(parsed) << "\n  expected: " << describe(c.expected);
  }
}

// Besides numbers one step out of range, such as port 65536 or id 18446744073709551616, the list
// holds malformed numbers, values attached to flags that take none, and missing or unknown
// commands.
TEST(CommandLine, RefusesValuesOutOfRangeForTheirType) {
  const std::vector<std::vector<std::string>> refused = {
      {"setup", "--control-port", "65536"},
      {"setup", "--control-port", "-1"},
      {"setup", "--control-port", ""},
      {"setup", "--control-port", "1e3"},
      {"news", "remove", "18446744073709551616"},
      {"news", "remove", "+"},
      {"news", "add", "--title", "t", "--body", "b", "--published-at", " 5"},
      {"run", "--verbose="},
      {"run", "--service=1"},
      {"run", "--insecure=false"},
      {"news", "--verbose"},
      {"news", "remove", "0x2a"},
      {"news", "list", "--limit=-5"},
      {"setup", "--media-port", "port"},
      {"run", "--config"},
      {"launch"},
  };
  for (const auto& tail : refused) {
    std::vector<std::string> args{"harbek-server"};
    args.insert(args.end(), tail.begin(), tail.end());
    const auto parsed = Cli::parse(args);
    const auto* exit = std::get_if<ParseExit>(&parsed);
    // Stops the test at the first accepted line, since the checks below dereference `exit`.
    ASSERT_NE(exit, nullptr) << tail.back() << " was accepted: " << describe(parsed);
    EXPECT_EQ(exit->status, 2) << tail.back();
    EXPECT_EQ(exit->out, "") << tail.back();
    EXPECT_NE(exit->err.find("Usage: harbek-server"), std::string::npos) << exit->err;
  }
}

}  // namespace
}  // namespace harbek::server
