/*
 * Runs the setup command: options, console answers and a baseline configuration are merged into
 * one configuration, which is checked and then written along with the server's identity. run_setup
 * gathers the answers through ask, passes them to write_setup and prints a summary of what was
 * written. write_setup makes no change on disk until the merged configuration is known to load,
 * and it places the configuration file last. Questions go through a Terminal, one line each, and
 * hidden ones switch the console's echo off around the read. The console mode is then also held in
 * a global for the signal handler, so hidden prompts must not overlap.
 */
#include "cli/setup.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <system_error>

#include "crypto.h"
#include "config/files.h"
#include "config/text.h"
#include "limits/limits.h"

namespace harbek::server {

namespace fs = std::filesystem;

namespace {

// One line without its line feed; end of input gives an empty line.
Result<std::string> read_line(std::istream& in) {
  std::string line;
  // Cleared first so that a stale value is not reported as the cause; a stream that goes bad
  // without setting errno is reported as EIO.
  errno = 0;
  if (!std::getline(in, line)) {
    if (in.bad()) {
      const int error_number = errno != 0 ? errno : EIO;
      in.clear();
      return fail(std::strerror(error_number));
    }
    // Without this the failed state would stick to the stream and every later prompt would fail at
    // once. A last line with no line feed is still returned whole; only the read after it lands
    // here.
    in.clear();
  }
  return line;
}

// Decimal digits after an optional "+", as the number parser reads an unsigned 16-bit value.
Result<std::uint16_t> parse_u16(std::string_view text) {
  // An empty text and a lone "+" are both refused, with different messages.
  if (text.empty()) {
    return fail("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) {
      return fail("invalid digit found in string");
    }
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return fail("invalid digit found in string");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value entering the next step is at most 65535 and the
    // product at most 655359, which cannot overflow 32 bits. "65536" fails on its last digit,
    // while leading zeros do no harm: "00080" gives 80.
    if (value > 65535) {
      return fail("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

// The console's mode before echo went off, for the signal handler below to put back.
termios g_console_mode{};

// Signals whose default action ends the process. The saved actions are stored by position in this
// list, so installing and putting back must both walk it in the same order.
constexpr std::array<int, 4> kFatalSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
using SignalActions = std::array<struct sigaction, kFatalSignals.size()>;

// Puts the console back, then dies of the signal as though no handler were installed (SA_RESETHAND has already
// restored the default action), so the parent still sees "killed by signal".
void restore_console_and_reraise(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_console_mode);
  ::raise(signal_number);
}

// Without these, Ctrl-C at a hidden prompt would leave the shell's console without echo.
SignalActions restore_console_on_fatal_signals() {
  struct sigaction handler {};
  handler.sa_handler = restore_console_and_reraise;
  handler.sa_flags = SA_RESETHAND;
  sigemptyset(&handler.sa_mask);
  SignalActions previous{};
  // The old action is recorded for ignored signals too, so put_back can treat all entries alike.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], nullptr, &previous[i]);
    // An ignored signal (nohup) stays ignored: it would not have ended the process.
    if (previous[i].sa_handler != SIG_IGN) {
      ::sigaction(kFatalSignals[i], &handler, nullptr);
    }
  }
  return previous;
}

// For a signal that was left ignored, this sets the action it already has.
void put_back(const SignalActions& previous) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &previous[i], nullptr);
  }
}

// Switches echo off and returns the function that undoes it. The order matters: the mode goes into
// g_console_mode before the handlers exist, since one may run at once and would otherwise apply a
// zeroed mode, and the handlers are in place before echo goes off. On failure nothing stays
// changed and there is nothing to restore. The returned function holds its own copies, so it may
// outlive this call.
Result<std::function<void()>> termios_echo_off() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return fail(std::strerror(errno));
  }
  g_console_mode = saved;
  const SignalActions previous = restore_console_on_fatal_signals();
  termios quiet = saved;
  // Only the echo bit is cleared: the console still delivers whole edited lines, and Ctrl-C still
  // raises its signal.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    // Kept before put_back, whose system calls may overwrite errno.
    const int error_number = errno;
    put_back(previous);
    return fail(std::strerror(error_number));
  }
  // The console first: a signal arriving between the two steps still finds the handler that restores it.
  return std::function<void()>([saved, previous] {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    put_back(previous);
  });
}

// The option's value, else the console's answer, else the baseline's.
Result<std::string> take_text(Terminal& terminal, bool interactive, const std::optional<std::string>& option,
                              std::string_view label, const std::string& baseline) {
  // A given option wins even when it is empty, and it is used exactly as given; only a console
  // answer is trimmed.
  if (option) {
    return *option;
  }
  if (interactive) {
    return prompt(terminal, label, baseline);
  }
  return baseline;
}

// The same precedence as take_text. A console answer that is not a port is returned as an error,
// which ends the setup rather than asking again.
Result<std::uint16_t> take_port(Terminal& terminal, bool interactive, const std::optional<std::uint16_t>& option,
                                std::string_view label, std::uint16_t baseline) {
  if (option) {
    return *option;
  }
  if (interactive) {
    return prompt_port(terminal, label, baseline);
  }
  return baseline;
}

// There is no baseline here: a secret nobody supplied comes back empty, and write_setup takes an
// empty password as "none". A forced run without the option therefore does not carry over the
// password of the file it replaces.
Result<std::string> take_secret(Terminal& terminal, bool interactive, const std::optional<std::string>& option,
                                std::string_view question) {
  if (option) {
    return *option;
  }
  if (interactive) {
    return read_secret(terminal, question);
  }
  return std::string();
}

tl::unexpected<Error> already_exists(const fs::path& path) {
  return fail(path.string() + " already exists, use --force to replace it");
}

bool blank_text(std::string_view text) { return core::limits::trim_unicode_whitespace(text).empty(); }

// Collects the answers in the wizard's order; nothing is written here.
Result<SetupAnswers> ask(const fs::path& config_path, const SetupArgs& args, Terminal& terminal) {
  // Piped input is never read as answers: without a console, the options and the baseline decide
  // everything.
  const bool interactive = !args.non_interactive && terminal.interactive;
  const Config baseline = setup_baseline(config_path, args.force);
  SetupAnswers answers;
  auto name = take_text(terminal, interactive, args.name, "server name", baseline.name);
  if (!name) {
    return tl::unexpected(name.error());
  }
  auto bind = take_text(terminal, interactive, args.bind, "bind address", baseline.bind);
  if (!bind) {
    return tl::unexpected(bind.error());
  }
  auto control = take_port(terminal, interactive, args.control_port, "TLS control port", baseline.control_port);
  if (!control) {
    return tl::unexpected(control.error());
  }
  auto media = take_port(terminal, interactive, args.media_port, "UDP media port", baseline.media_port);
  if (!media) {
    return tl::unexpected(media.error());
  }
  auto data_dir = take_text(terminal, interactive, args.data_dir, "data directory", baseline.data_dir);
  if (!data_dir) {
    return tl::unexpected(data_dir.error());
  }
  auto client_dir =
      take_text(terminal, interactive, args.client_dir, "directory of the built client", baseline.client_dir);
  if (!client_dir) {
    return tl::unexpected(client_dir.error());
  }
  auto join = take_secret(terminal, interactive, args.join_password,
                          "join password (empty means an open server, no echo): ");
  if (!join) {
    return tl::unexpected(join.error());
  }
  auto admin = take_secret(terminal, interactive, args.admin_password, "admin password (no echo): ");
  if (!admin) {
    return tl::unexpected(admin.error());
  }
  answers.name = std::move(*name);
  answers.bind = std::move(*bind);
  answers.control_port = *control;
  answers.media_port = *media;
  answers.data_dir = std::move(*data_dir);
  answers.client_dir = std::move(*client_dir);
  answers.join_password = std::move(*join);
  answers.admin_password = std::move(*admin);

  // Past this check a set certificate implies a set key, so the block below may dereference both.
  if (args.cert.has_value() != args.key.has_value()) {
    return fail("--cert and --key must be given together");
  }
  if (args.cert) {
    if (!files::exists(*args.cert)) {
      return fail("the certificate " + *args.cert + " does not exist");
    }
    if (!files::exists(*args.key)) {
      return fail("the key " + *args.key + " does not exist");
    }
    terminal.out << "TLS: using " << *args.cert << '\n';
    answers.cert = args.cert;
    answers.key = args.key;
  } else if (!args.no_self_signed) {
    // A notice only: both paths stay unset in the answers, and write_setup stores them that way.
    terminal.out << "TLS: a self-signed certificate will be generated on first run\n";
  }
  // With neither flag the answer stays unset, and write_setup keeps the baseline's choice.
  if (args.livekit_managed) {
    answers.livekit_managed = true;
  } else if (args.no_livekit_managed) {
    answers.livekit_managed = false;
  }
  return answers;
}

}  // namespace

Terminal Terminal::process() {
  return Terminal{std::cin, std::cout, ::isatty(STDIN_FILENO) == 1, termios_echo_off};
}

// The password is viewed as bytes without copying it. Only the verifier is kept from the
// derivation, and a failure is carried over as its message text.
Result<Verifier> argon2_verifier(std::string_view password, const Salt& salt) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  auto derived = core::crypto::PasswordDerivation::from_password(bytes, salt);
  if (!derived) {
    return fail(derived.error().message());
  }
  return derived->verifier;
}

Result<std::string> prompt(Terminal& terminal, std::string_view label, std::string_view default_value) {
  terminal.out << label << " [" << default_value << "]: " << std::flush;
  auto line = read_line(terminal.in);
  if (!line) {
    return line;
  }
  // The answer is a view into the line just read, so it is copied into a string before that line
  // goes away.
  const std::string_view answer = core::limits::trim_unicode_whitespace(*line);
  return std::string(answer.empty() ? default_value : answer);
}

// The default makes a round trip as text: 8443 is shown as "8443", an empty answer returns that
// text, and it parses back to 8443. Any value from 0 to 65535 passes here.
Result<std::uint16_t> prompt_port(Terminal& terminal, std::string_view label, std::uint16_t default_value) {
  auto answer = prompt(terminal, label, std::to_string(default_value));
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  auto port = parse_u16(*answer);
  if (!port) {
    return tl::unexpected(std::move(port.error()).context(quote_text(*answer) + " is not a port number"));
  }
  return port;
}

Result<std::string> read_secret(Terminal& terminal, std::string_view prompt_text) {
  Result<std::string> line;
  if (terminal.interactive && terminal.echo_off) {
    // Echo goes off before the prompt shows, so an answer typed the moment it appears is not echoed either.
    auto restore = terminal.echo_off();
    if (!restore) {
      return tl::unexpected(restore.error());
    }
    terminal.out << prompt_text << std::flush;
    line = read_line(terminal.in);
    (*restore)();
    // The user's Enter was not echoed, so without this the next output would continue on the
    // prompt's line.
    terminal.out << '\n' << std::flush;
  } else {
    terminal.out << prompt_text << std::flush;
    line = read_line(terminal.in);
  }
  // A failed read is looked at only now, after the console has its echo back.
  if (!line) {
    return line;
  }
  // Input with CRLF endings leaves a carriage return behind. Spaces stay, since they may belong to
  // the password: "pass \r" becomes "pass ".
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
    line->pop_back();
  }
  return line;
}

// A file that does not load is passed over silently, so a forced setup can replace a broken one.
// The defaults carry a new random salt on each call; ask and write_setup may thus see different
// salts, but only the one from write_setup is saved.
Config setup_baseline(const fs::path& config_path, bool force) {
  if (force && files::exists(config_path)) {
    if (auto loaded = Config::load(config_path)) {
      return std::move(*loaded);
    }
  }
  return Config::defaults();
}

Result<std::pair<Config, ServerIdentity>> write_setup(const fs::path& config_path, bool force,
                                                      const SetupAnswers& answers, const DeriveVerifier& derive) {
  // Checked again although run_setup already did: the questions take time, and this function can
  // be called without it.
  if (!force && files::exists(config_path)) {
    return already_exists(config_path);
  }
  // Starting from the existing file under force keeps the settings no question covers, such as the
  // retention limits.
  Config config = setup_baseline(config_path, force);
  const std::uint16_t baseline_media_port = config.media_port;
  if (answers.name) {
    config.name = *answers.name;
  }
  if (answers.bind) {
    config.bind = *answers.bind;
  }
  if (answers.data_dir) {
    config.data_dir = *answers.data_dir;
  }
  if (answers.client_dir) {
    config.client_dir = *answers.client_dir;
  }
  if (answers.control_port) {
    config.control_port = *answers.control_port;
  }
  // The voice port always follows the media port. If the kept file has media 9000 and voice 9001
  // and no port is answered, both become 9000.
  config.media_port = answers.media_port.value_or(baseline_media_port);
  config.voice_port = config.media_port;
  // An unset password counts as empty, which turns the section off.
  if (auto set = config.set_join_password(answers.join_password.value_or(""), derive); !set) {
    return tl::unexpected(set.error());
  }
  if (auto set = config.set_admin_password(answers.admin_password.value_or(""), derive); !set) {
    return tl::unexpected(set.error());
  }
  // Assigned even when unset, unlike the name or the directories, so a forced run without a
  // certificate option drops the old paths.
  config.tls_cert = answers.cert;
  config.tls_key = answers.key;
  if (answers.livekit_managed) {
    config.livekit.managed = *answers.livekit_managed;
  }
  // Tested after the answer is applied. Keys are made only where the existing ones are blank, so a
  // forced run does not change keys already in use.
  if (config.livekit.managed) {
    if (blank_text(config.livekit.api_key)) {
      config.livekit.api_key = core::crypto::to_hex(core::crypto::random_16());
    }
    if (blank_text(config.livekit.api_secret)) {
      config.livekit.api_secret = core::crypto::to_hex(core::crypto::random_32());
    }
  }
  // Refused here, before anything is written, so setup never leaves a file its own loader rejects.
  if (auto loads = config.check_loads(config_path); !loads) {
    return tl::unexpected(loads.error());
  }
  // The identity file lives in this directory, so it has to exist first.
  if (auto dirs = files::create_private_dirs(config.data_path()); !dirs) {
    return tl::unexpected(dirs.error());
  }
  // With an error code these calls do not throw. A failed size query yields the largest value
  // rather than 0, so a file that cannot be examined is not removed.
  std::error_code ec;
  if (force && fs::is_regular_file(config.identity_path(), ec) && fs::file_size(config.identity_path(), ec) == 0) {
    // An empty identity file holds no key, so there is nothing to keep; without this it would block every run.
    fs::remove(config.identity_path(), ec);
  }
  // Comes before the configuration is placed: a failure here leaves no new configuration file
  // behind, so setup can be repeated without force.
  auto identity = ServerIdentity::load_or_create(config.identity_path(), config.name);
  if (!identity) {
    return tl::unexpected(identity.error());
  }
  // A kept identity may predate private modes; the summary promises it is private.
  if (auto tightened = files::tighten_mode(config.identity_path()); !tightened) {
    return tl::unexpected(tightened.error());
  }
  if (force) {
    if (auto saved = config.save(config_path); !saved) {
      return tl::unexpected(saved.error());
    }
  } else {
    // The look at the start does not stop a concurrent setup; the final move refuses to replace its file.
    auto placed = config.save_new(config_path);
    if (!placed) {
      return tl::unexpected(placed.error());
    }
    if (*placed == files::Placed::target_exists) {
      return already_exists(config_path);
    }
  }
  return std::pair{std::move(config), std::move(*identity)};
}

Result<void> run_setup(const fs::path& config_path, const SetupArgs& args, Terminal& terminal,
                       const DeriveVerifier& derive) {
  // Refused before the first question, so nobody answers them all for nothing.
  if (!args.force && files::exists(config_path)) {
    return already_exists(config_path);
  }
  auto answers = ask(config_path, args, terminal);
  if (!answers) {
    return tl::unexpected(answers.error());
  }
  auto written = write_setup(config_path, args.force, *answers, derive);
  if (!written) {
    return tl::unexpected(written.error());
  }
  // The summary is taken from the written configuration and the files' actual modes, not from the
  // answers. Passwords appear only as set or not set.
  const auto& [config, identity] = *written;
  auto& out = terminal.out;
  out << "wrote " << config_path.string() << " (mode " << files::mode_text(config_path) << ")\n";
  out << "wrote " << files::display(config.identity_path()) << " (mode " << files::mode_text(config.identity_path())
      << ")\n";
  out << "server id   " << identity.server_id_hex() << '\n';
  out << "fingerprint " << identity.fingerprint_short() << '\n';
  out << "join password " << (config.join.enabled ? "set" : "not set (open server)") << '\n';
  out << "admin password " << (config.admin.enabled ? "set" : "not set") << '\n';
  if (config.livekit.managed) {
    out << "screen share: bundled livekit-server\n";
  }
  out << '\n';
  out << "Next: harbek-server run --config " << config_path.string() << '\n' << std::flush;
  return {};
}

}  // namespace harbek::server
