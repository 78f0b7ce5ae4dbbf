/*
 * Carries a command line from argv to an exit status. main parses it and hands the result to
 * run_cli, which picks the self test, the usage text or run_command. The work behind each command
 * is reached through the function members of Commands, and the streams, environment and log
 * installer through Console, so a caller decides what they touch. Failures come back up as Result
 * values, and main turns them into the report and the status.
 */
#include "cli/entry.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/offline.h"
#include "cli/selftest.h"
#include "cli/setup.h"
#include "server/run.h"
#include "winservice/service.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server";

// A run that passed zero checks counts as a failure, so an empty self test cannot exit with status
// 0.
Result<void> run_selftest(const Commands& commands) {
  auto passed = HARBEK_TRY(commands.selftest());
  if (passed == 0) {
    return fail("the self test ran no checks");
  }
  return {};
}

// Lays the command line over the loaded file: a flag that is absent leaves the configured value
// alone. The changes live in this copy of the configuration only.
Result<void> run_server(const Cli& cli, const RunArgs& args, const Commands& commands) {
  auto config = Config::load(cli.config);
  if (!config) {
    return tl::unexpected(
        std::move(config.error()).context("loading " + cli.config.string() + " (run `harbek-server setup` first)"));
  }
  // The flag is taken on either side of the subcommand: before it, it lands in cli.insecure, after
  // it in args.insecure.
  if (cli.insecure || args.insecure) {
    config->insecure = true;
    log::warn(kTarget, "--insecure: TLS is off, only use this on localhost");
  }
  if (args.client_dir) {
    config->client_dir = *args.client_dir;
  }
  if (args.service) {
    return commands.run_service(std::move(*config), cli.config);
  }
  return commands.serve(std::move(*config), cli.config);
}

Result<void> run_command(const Cli& cli, const Command& command, const Commands& commands) {
  return std::visit(
      [&](const auto& args) -> Result<void> {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, SetupArgs>) {
          return commands.setup(cli, args);
        } else if constexpr (std::is_same_v<Args, RunArgs>) {
          return run_server(cli, args, commands);
        } else if constexpr (std::is_same_v<Args, SelftestArgs>) {
          return run_selftest(commands);
        } else {
          // Passes the whole variant, not args, because the offline side visits it again. A new
          // alternative without its own branch also ends up here.
          return commands.offline(cli, command);
        }
      },
      command);
}

Result<void> run_cli(const Cli& cli, const Console& console, const Commands& commands) {
  // The flag wins over a subcommand given beside it, which is then not run.
  if (cli.selftest) {
    return run_selftest(commands);
  }
  if (!cli.command) {
    console.out << usage_text();
    return {};
  }
  return run_command(cli, *cli.command, commands);
}

}  // namespace

Commands Commands::of_this_build() {
  Commands c;
  c.serve = [](Config config, std::filesystem::path path) {
    // Started this way the server gets no stop receiver; the service path below passes the one it
    // was handed.
    return server::serve(std::move(config), std::move(path), std::nullopt);
  };
  c.run_service = [](Config config, std::filesystem::path path) {
    return winservice::run_service(std::move(config), std::move(path),
                                   [](Config config, std::filesystem::path path, winservice::StopReceiver stop) {
                                     return server::serve(std::move(config), std::move(path), std::move(stop));
                                   });
  };
  c.selftest = [] { return selftest::run_to_completion(); };
  c.setup = [](const Cli& cli, const SetupArgs& args) {
    Terminal terminal = Terminal::process();
    return run_setup(cli.config, args, terminal, argon2_verifier);
  };
  c.offline = [](const Cli& cli, const Command& command) {
    Terminal terminal = Terminal::process();
    return run_offline(cli.config, command, terminal, argon2_verifier);
  };
  return c;
}

Console Console::process() {
  return Console{std::cout, std::cerr, [](const char* name) { return std::getenv(name); }, log::install};
}

int main(int argc, const char* const* argv, const Console& console, const Commands& commands) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  auto parsed = Cli::parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    console.out << exit->out << std::flush;
    console.err << exit->err << std::flush;
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  // Comes after parsing, which supplies verbose, and before the command runs, so that its warnings
  // meet the installed filter.
  console.install_log(log::filter_or_default(console.getenv(log::kFilterVariable), cli.verbose));

  const auto result = run_cli(cli, console, commands);
  // Flushed before the error report, so a command's partial output precedes it when both streams
  // share a terminal.
  console.out << std::flush;
  if (!result) {
    console.err << result.error().report() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace harbek::server
