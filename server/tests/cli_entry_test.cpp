/*
 * Drives the command-line entry in-process and checks the exit code, the printed text, the log
 * filter and the command that was reached. The fixture swaps the real commands for lambdas that
 * record their arguments in its own fields, so no server starts in these tests. A test usually
 * writes a configuration file, calls `run` with arguments as typed after the program name, then
 * reads the recorded fields. Exit codes seen here are 0 for success, 1 for a command that failed
 * and 2 for a refused command line. The last test leaves the fixture aside and calls the build's
 * own `serve`.
 */
#include "cli/entry.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::TempDir;

// The entry with captured streams, a given environment, a recorded log filter and recording commands.
class EntryTest : public ::testing::Test {
 protected:
  // The lambdas capture `this`, so they must not outlive the fixture. `serve` and `selftest`
  // answer with `serve_result_` and `selftest_result_`, which a test can change before a run; the
  // other three record the call and succeed.
  EntryTest() {
    commands_.serve = [this](Config config, std::filesystem::path path) -> Result<void> {
      served_.push_back({std::move(config), std::move(path)});
      return serve_result_;
    };
    commands_.run_service = [this](Config config, std::filesystem::path path) -> Result<void> {
      serviced_.push_back({std::move(config), std::move(path)});
      return {};
    };
    commands_.selftest = [this]() {
      ++selftests_;
      return selftest_result_;
    };
    commands_.setup = [this](const Cli&, const SetupArgs& args) -> Result<void> {
      setups_.push_back(args);
      return {};
    };
    commands_.offline = [this](const Cli&, const Command& command) -> Result<void> {
      offline_.push_back(command);
      return {};
    };
  }

  // Puts the program name in front, since argument parsing expects it at index 0. `argv` holds
  // pointers into the strings of `args`, so `args` must not change once the loop has started.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "harbek-server");
    std::vector<const char*> argv;
    for (const auto& a : args) {
      argv.push_back(a.c_str());
    }
    // Only the text streams start afresh, so `out_` and `err_` show the last run alone. The
    // recorded calls and filters add up over runs until a test clears them.
    out_.str("");
    err_.str("");
    Console console{out_, err_,
                    [this](const char* name) -> const char* {
                      // An unset variable has to come back as null, not as an empty string. The
                      // pointer leads into `env_`, so the map must stay unchanged while the entry
                      // runs.
                      const auto it = env_.find(name);
                      return it == env_.end() ? nullptr : it->second.c_str();
                    },
                    [this](log::Filter filter) { filters_.push_back(std::move(filter)); }};
    return main(static_cast<int>(argv.size()), argv.data(), console, commands_);
  }

  // A configuration file that loads, in the test's folder.
  std::filesystem::path write_config(bool insecure) {
    // The path is the same on each call within a test, so a second call replaces the first file.
    Config config = Config::defaults();
    config.insecure = insecure;
    const auto path = dir_.path() / "harbek.toml";
    const auto saved = config.save(path);
    EXPECT_TRUE(saved) << saved.error().report();
    return path;
  }

  // Binary mode keeps line endings as they are, so two results compare byte for byte.
  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  Commands commands_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::map<std::string, std::string> env_;
  std::vector<log::Filter> filters_;
  std::vector<std::pair<Config, std::filesystem::path>> served_;
  std::vector<std::pair<Config, std::filesystem::path>> serviced_;
  std::vector<SetupArgs> setups_;
  std::vector<Command> offline_;
  int selftests_ = 0;
  // Starts out as success, so a run exits with 0 unless the test stores an error here.
  Result<void> serve_result_;
  // The number of checks run. It starts at 1 because the entry treats 0 as a failure.
  Result<std::size_t> selftest_result_ = 1;
};

TEST_F(EntryTest, RunAppliesInsecureFromEitherSideWithOneWarning) {
  // The flag is tried before the subcommand, after it, and in both places; the last must still
  // warn once, not twice.
  const auto path = write_config(false);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--insecure", "run", "--config", path.string()},
                                                                {"run", "--insecure", "--config", path.string()},
                                                                {"--insecure", "run", "--insecure", "--config",
                                                                 path.string()}}) {
    // `run` does not empty this list, and the size check below expects one entry per pass.
    served_.clear();
    log::Capture capture;
    EXPECT_EQ(run(args), 0) << err_.str();
    ASSERT_EQ(served_.size(), 1u);
    EXPECT_TRUE(served_[0].first.insecure);
    EXPECT_EQ(served_[0].second, path);
    EXPECT_EQ(capture.count("--insecure: TLS is off, only use this on localhost"), 1u) << args[0] << " " << args[1];
  }
}

TEST_F(EntryTest, RunKeepsTheFileInsecureWithoutAWarning) {
  const auto path = write_config(true);
  log::Capture capture;
  EXPECT_EQ(run({"run", "--config", path.string()}), 0) << err_.str();
  ASSERT_EQ(served_.size(), 1u);
  EXPECT_TRUE(served_[0].first.insecure);
  EXPECT_EQ(capture.count("--insecure: TLS is off, only use this on localhost"), 0u);

  // Rewrites the same file with the flag off, which shows that the first result came from the file
  // and not from a default.
  const auto secure = write_config(false);
  EXPECT_EQ(run({"run", "--config", secure.string()}), 0) << err_.str();
  ASSERT_EQ(served_.size(), 2u);
  EXPECT_FALSE(served_[1].first.insecure);
}

TEST_F(EntryTest, RunClientDirReplacesTheConfiguredOneButNotTheFile) {
  const auto path = write_config(false);
  const std::string before = file_text(path);
  EXPECT_EQ(run({"run", "--client-dir", "other/dist", "--config", path.string()}), 0) << err_.str();
  ASSERT_EQ(served_.size(), 1u);
  EXPECT_EQ(served_[0].first.client_dir, "other/dist");
  EXPECT_FALSE(served_[0].first.insecure);
  // The override lives in the loaded configuration only; running must not save it back.
  EXPECT_EQ(file_text(path), before);
}

TEST_F(EntryTest, RunServiceGoesToTheServiceEntryInsteadOfTheServer) {
  const auto path = write_config(false);
  EXPECT_EQ(run({"--config", path.string(), "run", "--service", "--client-dir", "web"}), 0) << err_.str();
  EXPECT_TRUE(served_.empty());
  ASSERT_EQ(serviced_.size(), 1u);
  EXPECT_EQ(serviced_[0].first.client_dir, "web");
  EXPECT_EQ(serviced_[0].second, path);
}

TEST_F(EntryTest, RunReportsTheServersErrorChain) {
  const auto path = write_config(false);
  // Each `context` wraps what came before, so the one added last heads the report and the root
  // cause ends it, with the causes numbered from 0.
  serve_result_ = tl::unexpected(Error("Address already in use").context("binding 0.0.0.0:8443").context(
      "starting the control listener"));
  EXPECT_EQ(run({"run", "--config", path.string()}), 1);
  EXPECT_EQ(err_.str(),
            "Error: starting the control listener\n\nCaused by:\n    0: binding 0.0.0.0:8443\n"
            "    1: Address already in use\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EntryTest, RunWithAnUnloadableFileNamesThePathAsTyped) {
  const auto path = dir_.path() / "harbek.toml";
  std::ofstream(path) << "name = \"x\"\n";
  EXPECT_EQ(run({"run", "--config", path.string()}), 1);
  const std::string report = err_.str();
  // Searching backwards from position 0 can match only at the start, so this pins the opening of
  // the report and leaves the loader's own wording free.
  EXPECT_EQ(report.rfind("Error: loading " + path.string() + " (run `harbek-server setup` first)\n\nCaused by:\n", 0),
            0u)
      << report;
  EXPECT_TRUE(served_.empty());
}

TEST_F(EntryTest, SelftestCountsDecideTheOutcome) {
  selftest_result_ = 0;
  EXPECT_EQ(run({"selftest"}), 1);
  EXPECT_EQ(err_.str(), "Error: the self test ran no checks\n");

  selftest_result_ = 12;
  EXPECT_EQ(run({"selftest"}), 0);
  EXPECT_EQ(err_.str(), "");

  // A single cause is printed without a number, unlike the two numbered ones in the `run` error
  // report.
  selftest_result_ = tl::unexpected(Error("connection refused").context("check hello"));
  EXPECT_EQ(run({"selftest"}), 1);
  EXPECT_EQ(err_.str(), "Error: check hello\n\nCaused by:\n    connection refused\n");
  EXPECT_EQ(selftests_, 3);
}

TEST_F(EntryTest, SelftestFlagWinsOverAnySubcommand) {
  const auto path = write_config(false);
  EXPECT_EQ(run({"--selftest", "run", "--config", path.string()}), 0) << err_.str();
  EXPECT_EQ(run({"--selftest", "news", "list"}), 0) << err_.str();
  EXPECT_EQ(selftests_, 2);
  EXPECT_TRUE(served_.empty());
  EXPECT_TRUE(offline_.empty());
}

TEST_F(EntryTest, EachCommandReachesItsHandler) {
  EXPECT_EQ(run({"setup", "--name", "Chat"}), 0);
  ASSERT_EQ(setups_.size(), 1u);
  EXPECT_EQ(setups_[0].name, "Chat");
  EXPECT_EQ(run({"news", "remove", "7"}), 0);
  EXPECT_EQ(run({"admin-invite"}), 0);
  // Both offline commands arrive at one handler, in the order they were run; comparing whole
  // `Command` values also checks the parsed id 7.
  ASSERT_EQ(offline_.size(), 2u);
  EXPECT_EQ(offline_[0], Command(NewsArgs{NewsRemoveArgs{7}}));
  EXPECT_EQ(offline_[1], Command(AdminInviteArgs{}));
  EXPECT_EQ(selftests_, 0);
}

TEST_F(EntryTest, NoCommandPrintsTheUsageAndSucceeds) {
  EXPECT_EQ(run({"--verbose"}), 0);
  EXPECT_EQ(out_.str(), usage_text());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(EntryTest, RefusedCommandLineEndsBeforeTheLogAndAnyCommand) {
  // The same flag is accepted ahead of the subcommand, but after `run` it is a usage error. The
  // empty `filters_` shows that parsing ends the run before logging is set up.
  EXPECT_EQ(run({"run", "--selftest"}), 2);
  EXPECT_TRUE(filters_.empty());
  EXPECT_EQ(selftests_, 0);
  EXPECT_NE(err_.str().find("--selftest"), std::string::npos) << err_.str();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EntryTest, LogFilterComesFromAValidVariableElseFromVerbose) {
  struct Case {
    std::optional<std::string> variable;
    bool verbose;
    std::vector<std::pair<std::string, log::Level>> expected;
  };
  // A valid variable beats `--verbose`: "warn" with the flag gives warn, not debug. One bad
  // directive discards the whole variable, so "warn,store=chatty" falls back to info rather than
  // keeping warn, and "lo ud" falls back to debug because the flag is set.
  const Case cases[] = {
      {std::nullopt, false, {{"", log::Level::info}}},
      {std::nullopt, true, {{"", log::Level::debug}}},
      {"warn", true, {{"", log::Level::warn}}},
      {"warn,harbek_server::store=trace", false, {{"", log::Level::warn}, {"harbek_server::store", log::Level::trace}}},
      {"warn,store=chatty", false, {{"", log::Level::info}}},
      {"lo ud", true, {{"", log::Level::debug}}},
  };
  for (const auto& c : cases) {
    env_.clear();
    filters_.clear();
    if (c.variable) {
      env_[log::kFilterVariable] = *c.variable;
    }
    std::vector<std::string> args;
    if (c.verbose) {
      args.push_back("--verbose");
    }
    // With no subcommand the run just prints the usage, yet the filter has been installed by then.
    EXPECT_EQ(run(args), 0);
    ASSERT_EQ(filters_.size(), 1u);
    std::vector<std::pair<std::string, log::Level>> got;
    for (const auto& d : filters_[0].directives()) {
      got.emplace_back(d.target, d.level);
    }
    EXPECT_EQ(got, c.expected) << "variable " << c.variable.value_or("(unset)") << ", verbose " << c.verbose;
  }
}

// The self-test behind `selftest` is run as the built executable (cli_selftest_test.cpp).
TEST(EntryOfThisBuild, ServesTheRealServer) {
  const auto commands = Commands::of_this_build();
  // Start-up validates first, so a refused configuration shows the server itself is behind `serve`.
  Config refused = Config::defaults();
  refused.admin_web.enabled = true;
  // A lone space is refused with the same message as an empty address.
  refused.admin_web.bind = " ";
  const auto served = commands.serve(refused, "harbek.toml");
  ASSERT_FALSE(served) << "a configuration that does not validate was served";
  EXPECT_EQ(served.error().message(), "[admin_web] bind address must not be empty");
}

}  // namespace
}  // namespace harbek::server
