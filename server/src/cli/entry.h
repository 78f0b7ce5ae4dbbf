#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>

#include "cli/cli.h"
#include "config/config.h"
#include "error.h"
#include "log.h"

// The program entry: parses the command line, installs the log, runs one command and turns its outcome into
// the exit status and the error report.
namespace harbek::server {

// What the entry calls for each command.
struct Commands {
  // Builds the asynchronous runtime and blocks on the server until it has stopped.
  std::function<Result<void>(Config config, std::filesystem::path config_path)> serve;
  // Hands the process to the Windows service control manager.
  std::function<Result<void>(Config config, std::filesystem::path config_path)> run_service;
  // Builds the asynchronous runtime and blocks on the self-test; the number of checks that passed.
  std::function<Result<std::size_t>()> selftest;
  std::function<Result<void>(const Cli& cli, const SetupArgs& args)> setup;
  // fingerprint, admin-invite, admin-passwd and news.
  std::function<Result<void>(const Cli& cli, const Command& command)> offline;

  // The commands of this build, on the process's console.
  static Commands of_this_build();
};

// Where the entry reads and writes.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // The value of an environment variable, null when unset.
  std::function<const char*(const char* name)> getenv;
  std::function<void(log::Filter filter)> install_log;

  // The process's own streams, environment and log.
  static Console process();
};

// Returns the exit status: 0 success, 1 a failed command, 2 a command line the parser refused.
int main(int argc, const char* const* argv, const Console& console, const Commands& commands);

}  // namespace harbek::server
