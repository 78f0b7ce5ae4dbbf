#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The command line of the harbek-server executable, parsed into plain records.
namespace harbek::server {

inline constexpr std::string_view kProgramName = "harbek-server";
inline constexpr std::string_view kProgramVersion = "0.1.0";

struct SetupArgs {
  std::optional<std::string> name;
  std::optional<std::string> bind;
  std::optional<std::uint16_t> control_port;
  std::optional<std::uint16_t> media_port;
  std::optional<std::string> data_dir;
  std::optional<std::string> client_dir;
  std::optional<std::string> join_password;
  std::optional<std::string> admin_password;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  bool non_interactive = false;
  bool force = false;
  bool no_self_signed = false;
  bool livekit_managed = false;
  bool no_livekit_managed = false;

  bool operator==(const SetupArgs&) const = default;
};

struct RunArgs {
  bool insecure = false;
  std::optional<std::string> client_dir;
  bool service = false;

  bool operator==(const RunArgs&) const = default;
};

struct FingerprintArgs {
  std::optional<std::string> data_dir;
  bool operator==(const FingerprintArgs&) const = default;
};

struct AdminInviteArgs {
  std::optional<std::string> address;
  bool operator==(const AdminInviteArgs&) const = default;
};

struct AdminPasswdArgs {
  std::optional<std::string> password;
  bool operator==(const AdminPasswdArgs&) const = default;
};

struct NewsAddArgs {
  std::string kind = "news";
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> version;
  std::optional<std::uint64_t> published_at;

  bool operator==(const NewsAddArgs&) const = default;
};

struct NewsListArgs {
  std::size_t limit = 20;
  bool operator==(const NewsListArgs&) const = default;
};

struct NewsRemoveArgs {
  std::uint64_t id = 0;
  bool operator==(const NewsRemoveArgs&) const = default;
};

struct NewsArgs {
  std::variant<NewsAddArgs, NewsListArgs, NewsRemoveArgs> action;
  bool operator==(const NewsArgs&) const = default;
};

struct SelftestArgs {
  bool operator==(const SelftestArgs&) const = default;
};

// The seven subcommands, in the order the program lists them.
using Command =
    std::variant<SetupArgs, RunArgs, FingerprintArgs, AdminInviteArgs, AdminPasswdArgs, NewsArgs, SelftestArgs>;

// A command line the parser finished by itself: help, version, or a refusal.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

struct Cli {
  bool verbose = false;
  bool selftest = false;
  bool insecure = false;  // given before the subcommand
  std::filesystem::path config = "harbek.toml";
  std::optional<Command> command;

  // `args` holds the whole command line, program name first. Never throws.
  static std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args);

  bool operator==(const Cli&) const = default;
};

// The text shown when the program is started without a command.
std::string_view usage_text();

}  // namespace harbek::server
