#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli.h"
#include "config/config.h"
#include "error.h"
#include "config/identity.h"

// The first-run wizard and the console routines it shares with the offline commands.
namespace harbek::server {

// Where the wizard and the offline commands ask and print.
struct Terminal {
  std::istream& in;
  std::ostream& out;
  // Standard input is an interactive console (not a pipe or a file).
  bool interactive = false;
  // Switches echo off on the console; the returned function restores the saved mode. Only called when
  // `interactive` is true.
  std::function<Result<std::function<void()>>()> echo_off;

  // Standard input and output of the process; a terminal on standard input is driven with termios.
  static Terminal process();
};

// Argon2id, as the configuration stores password verifiers.
Result<Verifier> argon2_verifier(std::string_view password, const Salt& salt);

// "{label} [{default}]: ", one trimmed line; an empty answer (or end of input) gives the default.
Result<std::string> prompt(Terminal& terminal, std::string_view label, std::string_view default_value);
Result<std::uint16_t> prompt_port(Terminal& terminal, std::string_view label, std::uint16_t default_value);
// A line read without echo on a console; only the line ending is removed.
Result<std::string> read_secret(Terminal& terminal, std::string_view prompt_text);

struct SetupAnswers {
  std::optional<std::string> name;
  std::optional<std::string> bind;
  std::optional<std::string> data_dir;
  std::optional<std::string> client_dir;
  std::optional<std::string> join_password;
  std::optional<std::string> admin_password;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::uint16_t> control_port;
  std::optional<std::uint16_t> media_port;
  std::optional<bool> livekit_managed;
};

// The existing file under `force` when it loads, else the built-in defaults. Never fails.
Config setup_baseline(const std::filesystem::path& config_path, bool force);

// Writes the data directory, the identity (kept when present) and the configuration file.
Result<std::pair<Config, ServerIdentity>> write_setup(const std::filesystem::path& config_path, bool force,
                                                      const SetupAnswers& answers, const DeriveVerifier& derive);

// The `setup` command: asks what the options leave open, writes, prints the summary.
Result<void> run_setup(const std::filesystem::path& config_path, const SetupArgs& args, Terminal& terminal,
                       const DeriveVerifier& derive);

}  // namespace harbek::server
