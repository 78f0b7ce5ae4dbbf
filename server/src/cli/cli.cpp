/*
 * Declares the server's command line with CLI11 and turns one argument list into either a `Cli`
 * record or a `ParseExit` with an exit code and the text to print. `Cli::parse` builds a fresh
 * `Grammar`, whose constructor declares the options and keeps CLI11's pointers to them.
 * `Grammar::parse` then refuses values on flags, runs the CLI11 parse, answers help requests, and
 * reads the options back last. Apart from the words after `help`, options are bound to no
 * variable, so `read_back` works from the counts and strings CLI11 holds. Code 0 goes with help
 * and version text, 2 with refusals.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>

namespace harbek::server {

namespace {

constexpr const char* kVerboseHelp = "Verbose logging (debug level)";
constexpr const char* kConfigHelp = "Configuration file";
constexpr const char* kInsecureHelp = "Plain TCP without TLS. Only for local testing";
constexpr const char* kSelftestAbout = "Start on ephemeral ports, run the built in checks and exit";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Every flag of the grammar. CLI11 lets a flag take "--flag=value"; a flag of ours takes none.
constexpr std::array kFlagNames = {"--verbose",       "--selftest",        "--insecure",
                                   "--non-interactive", "--force",         "--no-self-signed",
                                   "--livekit-managed", "--no-livekit-managed", "--service"};

// Decimal only: an optional "+" and digits within `max`. CLI11 reads unsigned options with strtoull(s, 0, 0),
// which wraps "-5" to a huge number and reads "010" as octal.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // `from_chars` takes no leading plus, so one is dropped here: "+80" gives 80, while "++80" still
  // fails on the second.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // "80x" stops at the x and fails the end test, and 65536 fails the last one when `max` is 65535.
  // "-5" gives an error code, because `from_chars` reads no minus sign for an unsigned type.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// An empty answer accepts the text; another one becomes the message of a CLI11 validation error,
// which `Grammar::parse` turns into a refusal. The limit is captured by value because the check
// runs after this function has returned.
CLI::Validator decimal(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_decimal(text, max)) {
          return {};
        }
        return "'" + text + "' is not a whole number from 0 to " + std::to_string(max);
      },
      "", "");
}

// CLI11's overloads take a `const char*` help text for a variable to bind; a const string picks the right one.
CLI::Option* add_flag(CLI::App* app, const std::string& name, const std::string& help) {
  return app->add_flag(name, help);
}

CLI::Option* add_value(CLI::App* app, const std::string& name, const std::string& help) {
  return app->add_option(name, help);
}

// The declarations and, after a parse, the records read back from them.
class Grammar {
 public:
  Grammar() : app_(std::string(kAbout), std::string(kProgramName)) {
    app_.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kProgramVersion),
                          "Print version");
    // No subcommand is allowed, which lets a bare `--selftest` through. Two at one level are
    // refused, so a parse enters a single chain of commands, and `deepest` and `read_back` count
    // on that.
    app_.require_subcommand(0, 1);
    globals(&app_);
    selftest_flag_ = add_flag(&app_, "--selftest", kSelftestAbout);
    insecure_flag_ = add_flag(&app_, "--insecure", kInsecureHelp);

    declare_setup();
    declare_run();

    fingerprint_ = sub(&app_, "fingerprint", "Print the server id and its human readable fingerprint");
    fingerprint_data_dir_ = text(fingerprint_, "--data-dir", "DATA_DIR",
                                 "Read the identity from this data directory instead of the configured one");
    admin_invite_ = sub(&app_, "admin-invite",
                        "Mint a single-use admin invite and print the link that makes its holder the owner");
    admin_invite_address_ = text(admin_invite_, "--address", "ADDRESS",
                                 "The address to put in the link. Defaults to the configured bind address, or this "
                                 "machine's outbound address when the server binds every interface");
    admin_passwd_ = sub(&app_, "admin-passwd", "Set or replace the admin password in an existing configuration");
    admin_passwd_password_ =
        text(admin_passwd_, "--password", "PASSWORD", "The new admin password. Prompted for when absent");

    declare_news();
    selftest_ = sub(&app_, "selftest", kSelftestAbout);
    help_ = help_command(&app_);
  }

  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> rest;
    // The last element in reverse is the program name, which `rend() - 1` leaves off:
    // {"harbek-server", "run", "--insecure"} becomes {"--insecure", "run"}. The size test keeps
    // that subtraction off an empty list.
    if (args.size() > 1) {
      rest.assign(args.rbegin(), args.rend() - 1);
    }
    // This has to come before the parse, because CLI11 would take `--force=false` without
    // complaint. Nothing has been entered yet, so the refusal carries the usage line of the
    // program itself.
    if (auto refused = refuse_flag_values(args)) {
      return *refused;
    }
    // The help and version signals are CLI11 parse errors by type, so their handlers must stand
    // before the general one; otherwise `--help` would be answered as a refusal with code 2.
    // `app_.help()` follows the commands already entered, so `run --help` describes `run`.
    try {
      app_.parse(rest);
    } catch (const CLI::CallForHelp&) {
      return ParseExit{0, app_.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
      return ParseExit{0, app_.help("", CLI::AppFormatMode::All), {}};
    } catch (const CLI::CallForVersion& e) {
      return ParseExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
      return refusal(e.what());
    }
    if (help_->parsed()) {
      return answer_help(&app_, help_names_);
    }
    if (news_->parsed() && news_help_->parsed()) {
      return answer_help(news_, news_help_names_);
    }
    // The grammar lets `news` stand alone, so the missing action is caught here and answered with
    // the help of `news` and code 2. `read_news_action` relies on this check.
    if (news_->parsed() && !add_->parsed() && !list_->parsed() && !remove_->parsed()) {
      return ParseExit{2, {}, news_->help(std::string(kProgramName))};
    }
    return read_back();
  }

 private:
  static constexpr std::string_view kAbout =
      "harbek-server, the Harbek relay daemon: TLS control plane and encrypted media relay";

  // Declared on every command so that they may follow the subcommand at any depth.
  void globals(CLI::App* app) {
    verbose_flags_.push_back(add_flag(app, "--verbose", kVerboseHelp));
    // The default string is for the help text: a `--config` that is not given keeps a count of 0,
    // and `read_back` then leaves `cli.config` at its initial value.
    config_options_.push_back(add_value(app, "--config", kConfigHelp)->type_name("CONFIG")->default_str("harbek.toml"));
  }

  // Registers the shared options at once, so those of a parent stand before those of its children
  // in `config_options_`. `read_back` depends on that order.
  CLI::App* sub(CLI::App* parent, const char* name, const char* about) {
    CLI::App* app = parent->add_subcommand(name, about);
    app->require_subcommand(0, 1);
    globals(app);
    return app;
  }

  CLI::App* help_command(CLI::App* parent) {
    CLI::App* help = parent->add_subcommand("help", kHelpAbout);
    // The words after `help` go into a member vector through a reference CLI11 keeps, so the
    // vectors have to outlive the parse. There is one for `help` at the top and one for `news
    // help`.
    help->add_option("COMMAND", parent == &app_ ? help_names_ : news_help_names_, "The subcommand to show")
        ->type_name("COMMAND");
    return help;
  }

  static CLI::Option* text(CLI::App* app, const char* name, const char* value_name, const char* help) {
    return add_value(app, name, help)->type_name(value_name);
  }

  static CLI::Option* number(CLI::App* app, const char* name, const char* value_name, std::uint64_t max,
                             const char* help) {
    // The check runs inside the parse, which is what allows `checked_number` to unwrap its result
    // later. An option read back that way has to be declared through here.
    return text(app, name, value_name, help)->check(decimal(max));
  }

  void declare_setup() {
    setup_ = sub(&app_, "setup", "Interactive first run wizard: writes harbek.toml and identity.json");
    setup_name_ = text(setup_, "--name", "NAME", "Server name shown to clients");
    setup_bind_ = text(setup_, "--bind", "BIND", "Address to bind both listeners on");
    constexpr std::uint64_t port_max = std::numeric_limits<std::uint16_t>::max();
    setup_control_port_ = number(setup_, "--control-port", "CONTROL_PORT", port_max, "TLS control port");
    setup_media_port_ = number(setup_, "--media-port", "MEDIA_PORT", port_max, "UDP media port");
    setup_data_dir_ =
        text(setup_, "--data-dir", "DATA_DIR", "Directory holding the database and the identity file");
    setup_client_dir_ = text(setup_, "--client-dir", "CLIENT_DIR", "Directory served as the static client");
    setup_join_password_ = text(setup_, "--join-password", "JOIN_PASSWORD",
                                "Join password. An empty string means an open server");
    setup_admin_password_ = text(setup_, "--admin-password", "ADMIN_PASSWORD", "Admin password");
    setup_cert_ = text(setup_, "--cert", "CERT",
                       "TLS certificate (PEM). With --key, disables the self-signed generation");
    setup_key_ = text(setup_, "--key", "KEY", "TLS private key (PEM)");
    setup_non_interactive_ = add_flag(setup_, 
        "--non-interactive", "Do not ask anything: every value comes from the flags or the defaults");
    setup_force_ = add_flag(setup_, "--force", "Overwrite an existing configuration");
    setup_no_self_signed_ = add_flag(setup_, "--no-self-signed", "Do not generate a self-signed certificate");
    setup_livekit_managed_ = add_flag(setup_, 
        "--livekit-managed",
        "Run the bundled livekit-server for screen share and call voice (docs/STREAMING-V2.md). The installers "
        "pass this; a manual setup can add it too");
    setup_no_livekit_managed_ = add_flag(setup_, 
        "--no-livekit-managed",
        "Write `[livekit] managed = false`, which is what a server pointing at its own LiveKit wants. It "
        "overrides the section already on disk under --force");
    // CLI11 makes the exclusion mutual, so one call covers both orders, and giving both flags ends
    // in a refusal. With neither given both read back as false, which keeps "not said" apart from
    // an explicit no.
    setup_no_livekit_managed_->excludes(setup_livekit_managed_);
  }

  void declare_run() {
    run_ = sub(&app_, "run", "Run the server");
    run_insecure_ = add_flag(run_, "--insecure", kInsecureHelp);
    run_client_dir_ = text(run_, "--client-dir", "CLIENT_DIR",
                           "Serve the static client from this directory instead of the configured one");
    run_service_ = add_flag(run_, 
        "--service",
        "Run as a Windows service: talk to the Service Control Manager and report status to it. Set by the "
        "installer's service registration; on any other platform it is refused");
  }

  void declare_news() {
    news_ = sub(&app_, "news", "Add, list or remove hub news in the configured database");
    add_ = sub(news_, "add", "Publish one news item or one update note");
    // The default string is display text here too. When `--kind` is absent, `read_news_action`
    // leaves the field as `NewsAddArgs` starts it, so the two must agree.
    add_kind_ = text(add_, "--kind", "KIND", "`news` for an announcement, `update` for a release note")
                    ->default_str("news");
    add_title_ = text(add_, "--title", "TITLE", "One line title, at most 120 characters")->required();
    add_body_ = text(add_, "--body", "BODY", "Plain text body, at most 2000 characters")->required();
    add_link_ = text(add_, "--link", "LINK", "Optional https link");
    add_version_ = text(add_, "--version", "VERSION", "Optional semver, only for `--kind update`");
    add_published_at_ = number(add_, "--published-at", "PUBLISHED_AT", std::numeric_limits<std::uint64_t>::max(),
                               "Publish time in Unix milliseconds. Defaults to now");
    list_ = sub(news_, "list", "List stored items, newest first");
    list_limit_ = number(list_, "--limit", "LIMIT", std::numeric_limits<std::size_t>::max(),
                         "How many rows to print, newest first")
                      ->default_str("20");
    remove_ = sub(news_, "remove", "Remove one item by id");
    remove_id_ = number(remove_, "ID", "ID", std::numeric_limits<std::uint64_t>::max(),
                        "The id printed by `news list`")
                     ->required();
    news_help_ = help_command(news_);
  }

  // The deepest command the parser had entered, with its full name for the usage line.
  std::pair<const CLI::App*, std::string> deepest() const {
    const CLI::App* app = &app_;
    std::string name(kProgramName);
    while (true) {
      // Without a filter CLI11 lists the commands this parse has entered, after a failed parse
      // too: `news add` with no title ends at `add`, with the name "harbek-server news add".
      const auto chosen = app->get_subcommands();
      if (chosen.empty()) {
        return {app, name};
      }
      app = chosen.front();
      name += " " + app->get_name();
    }
  }

  ParseExit refusal(std::string_view message) const {
    const auto [app, name] = deepest();
    ParseExit exit{2, {}, "error: " + std::string(message) + "\n\n"};
    exit.err += CLI::Formatter().make_usage(app, name);
    exit.err += "\nFor more information, try '--help'.\n";
    return exit;
  }

  // Compares the text before the first "=" with the exact flag names, up to a bare "--":
  // `--verbose=1` is refused, while `--data-dir=/srv` passes because that option takes a value. A
  // flag added to the grammar has to be added to `kFlagNames` as well, or CLI11 will accept a
  // value for it.
  std::optional<ParseExit> refuse_flag_values(const std::vector<std::string>& args) const {
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
      const auto eq = args[i].find('=');
      if (eq == std::string::npos) {
        continue;
      }
      const std::string_view name = std::string_view(args[i]).substr(0, eq);
      for (const char* flag : kFlagNames) {
        if (name == flag) {
          return refusal(std::string(flag) + " is a flag and takes no value (found '" + args[i] + "')");
        }
      }
    }
    return std::nullopt;
  }

  // Walks down from `level` one name at a time: `help news add` goes from the top to `news` to
  // `add` and prints under "harbek-server news add". No names gives the help of `level` itself.
  ParseExit answer_help(CLI::App* level, const std::vector<std::string>& names) const {
    CLI::App* app = level;
    std::string path(kProgramName);
    if (level != &app_) {
      path += " " + level->get_name();
    }
    for (const auto& n : names) {
      CLI::App* next = nullptr;
      // The empty filter lists the declared subcommands, entered or not; the ones asked about have
      // not been entered.
      for (CLI::App* s : app->get_subcommands({})) {
        if (s->get_name() == n) {
          next = s;
        }
      }
      if (next == nullptr) {
        return refusal("unrecognized subcommand '" + n + "'");
      }
      app = next;
      path += " " + n;
    }
    // The formatter is called directly because `App::help` would follow the entered command, which
    // is `help` itself.
    CLI::Formatter formatter;
    return ParseExit{0, formatter.make_help(app, path, CLI::AppFormatMode::Normal), {}};
  }

  // Absent and empty stay apart: `--join-password ""` gives an empty string, which its help text
  // defines as an open server, while leaving the option out gives nothing.
  static std::optional<std::string> optional_text(const CLI::Option* o) {
    if (o->count() == 0) {
      return std::nullopt;
    }
    return o->as<std::string>();
  }

  static bool flag(const CLI::Option* o) { return o->count() > 0; }

  // Validated by `decimal` during the parse, so the conversion cannot fail here.
  static std::uint64_t checked_number(const CLI::Option* o) {
    return *parse_decimal(o->as<std::string>(), std::numeric_limits<std::uint64_t>::max());
  }

  // The cast loses nothing as long as `T` can hold the maximum the option was declared with, as
  // the 16-bit ports do with 65535.
  template <class T>
  static std::optional<T> optional_number(const CLI::Option* o) {
    if (o->count() == 0) {
      return std::nullopt;
    }
    return static_cast<T>(checked_number(o));
  }

  Cli read_back() const {
    Cli cli;
    for (const auto* o : verbose_flags_) {
      cli.verbose = cli.verbose || flag(o);
    }
    // The deepest placement wins, as the later one on the command line.
    for (const auto* o : config_options_) {
      // Later entries overwrite earlier ones: with `--config a.toml run --config b.toml` the top
      // entry sets a.toml and the one of `run` replaces it.
      if (o->count() > 0) {
        cli.config = o->as<std::string>();
      }
    }
    cli.selftest = flag(selftest_flag_);
    // `--insecure` before `run` lands here and after it in `RunArgs`, so the two placements are
    // recorded apart. `--selftest` and the `selftest` command are likewise two records.
    cli.insecure = flag(insecure_flag_);

    if (setup_->parsed()) {
      SetupArgs a;
      a.name = optional_text(setup_name_);
      a.bind = optional_text(setup_bind_);
      a.control_port = optional_number<std::uint16_t>(setup_control_port_);
      a.media_port = optional_number<std::uint16_t>(setup_media_port_);
      a.data_dir = optional_text(setup_data_dir_);
      a.client_dir = optional_text(setup_client_dir_);
      a.join_password = optional_text(setup_join_password_);
      a.admin_password = optional_text(setup_admin_password_);
      a.cert = optional_text(setup_cert_);
      a.key = optional_text(setup_key_);
      a.non_interactive = flag(setup_non_interactive_);
      a.force = flag(setup_force_);
      a.no_self_signed = flag(setup_no_self_signed_);
      a.livekit_managed = flag(setup_livekit_managed_);
      a.no_livekit_managed = flag(setup_no_livekit_managed_);
      cli.command = a;
    } else if (run_->parsed()) {
      cli.command = RunArgs{flag(run_insecure_), optional_text(run_client_dir_), flag(run_service_)};
    } else if (fingerprint_->parsed()) {
      cli.command = FingerprintArgs{optional_text(fingerprint_data_dir_)};
    } else if (admin_invite_->parsed()) {
      cli.command = AdminInviteArgs{optional_text(admin_invite_address_)};
    } else if (admin_passwd_->parsed()) {
      cli.command = AdminPasswdArgs{optional_text(admin_passwd_password_)};
    } else if (news_->parsed()) {
      cli.command = NewsArgs{read_news_action()};
    } else if (selftest_->parsed()) {
      cli.command = SelftestArgs{};
    }
    return cli;
  }

  std::variant<NewsAddArgs, NewsListArgs, NewsRemoveArgs> read_news_action() const {
    if (add_->parsed()) {
      NewsAddArgs a;
      if (add_kind_->count() > 0) {
        a.kind = add_kind_->as<std::string>();
      }
      a.title = add_title_->as<std::string>();
      a.body = add_body_->as<std::string>();
      a.link = optional_text(add_link_);
      a.version = optional_text(add_version_);
      a.published_at = optional_number<std::uint64_t>(add_published_at_);
      return a;
    }
    if (list_->parsed()) {
      NewsListArgs a;
      if (list_limit_->count() > 0) {
        a.limit = static_cast<std::size_t>(checked_number(list_limit_));
      }
      return a;
    }
    // Neither `add` nor `list` leaves `remove`, since `parse` has already dealt with a bare `news`
    // and with `news help`. The ID is required, so it has a value here.
    return NewsRemoveArgs{checked_number(remove_id_)};
  }

  // Owns the commands and options the pointers below refer to. The constructor sets them all, and
  // they are valid as long as this object lives.
  CLI::App app_;
  std::vector<CLI::Option*> verbose_flags_;
  std::vector<CLI::Option*> config_options_;
  CLI::Option* selftest_flag_ = nullptr;
  CLI::Option* insecure_flag_ = nullptr;

  CLI::App* setup_ = nullptr;
  CLI::Option* setup_name_ = nullptr;
  CLI::Option* setup_bind_ = nullptr;
  CLI::Option* setup_control_port_ = nullptr;
  CLI::Option* setup_media_port_ = nullptr;
  CLI::Option* setup_data_dir_ = nullptr;
  CLI::Option* setup_client_dir_ = nullptr;
  CLI::Option* setup_join_password_ = nullptr;
  CLI::Option* setup_admin_password_ = nullptr;
  CLI::Option* setup_cert_ = nullptr;
  CLI::Option* setup_key_ = nullptr;
  CLI::Option* setup_non_interactive_ = nullptr;
  CLI::Option* setup_force_ = nullptr;
  CLI::Option* setup_no_self_signed_ = nullptr;
  CLI::Option* setup_livekit_managed_ = nullptr;
  CLI::Option* setup_no_livekit_managed_ = nullptr;

  CLI::App* run_ = nullptr;
  CLI::Option* run_insecure_ = nullptr;
  CLI::Option* run_client_dir_ = nullptr;
  CLI::Option* run_service_ = nullptr;

  CLI::App* fingerprint_ = nullptr;
  CLI::Option* fingerprint_data_dir_ = nullptr;
  CLI::App* admin_invite_ = nullptr;
  CLI::Option* admin_invite_address_ = nullptr;
  CLI::App* admin_passwd_ = nullptr;
  CLI::Option* admin_passwd_password_ = nullptr;

  CLI::App* news_ = nullptr;
  CLI::App* add_ = nullptr;
  CLI::Option* add_kind_ = nullptr;
  CLI::Option* add_title_ = nullptr;
  CLI::Option* add_body_ = nullptr;
  CLI::Option* add_link_ = nullptr;
  CLI::Option* add_version_ = nullptr;
  CLI::Option* add_published_at_ = nullptr;
  CLI::App* list_ = nullptr;
  CLI::Option* list_limit_ = nullptr;
  CLI::App* remove_ = nullptr;
  CLI::Option* remove_id_ = nullptr;
  CLI::App* news_help_ = nullptr;
  std::vector<std::string> news_help_names_;

  CLI::App* selftest_ = nullptr;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_names_;
};

}  // namespace

std::variant<Cli, ParseExit> Cli::parse(const std::vector<std::string>& args) {
  try {
    // A new grammar for each call means no counts carry over from an earlier parse. The answer is
    // returned by value before the grammar goes.
    return Grammar().parse(args);
  } catch (const std::exception& e) {
    // The declarations are fixed, so only a fault of ours lands here; still no throw out of the parser.
    return ParseExit{2, {}, std::string("error: ") + e.what() + "\n"};
  }
}

// The view points at a string literal, so it stays valid for the whole run. The commands are
// written out by hand and have to follow changes in `Grammar`.
std::string_view usage_text() {
  return "harbek-server: choose a command\n"
         "  harbek-server setup --data-dir /data --name \"My server\"\n"
         "  harbek-server run --config harbek.toml\n"
         "  harbek-server fingerprint\n"
         "  harbek-server admin-invite\n"
         "  harbek-server news add --kind update --title \"1.1.0\" --body \"...\" --version 1.1.0\n"
         "  harbek-server selftest\n";
}

}  // namespace harbek::server
