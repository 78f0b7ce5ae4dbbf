#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "admin_web/readers.h"

// The small JSON protocol between the panel and the operator's provisioning command: one request object on
// the command's standard input, one report object on its standard output.
namespace harbek::server::admin_web {

inline constexpr std::size_t kGeneratedPasswordChars = 24;
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::uint16_t kDefaultControlPort = 8443;
inline constexpr std::string_view kNoReport = "the provision command did not print a JSON object on stdout";

// A checked creation request.
struct NewServer {
  std::string name;
  std::string subdomain;
  std::string join_password;
  std::string admin_password;
  bool is_public = false;

  // The creation route's body, completed with generated passwords where none was given.
  static Read<NewServer> parse(Body body);
  // The bytes the command reads on its standard input.
  std::string payload() const;
};

enum class LifecycleAction : std::uint8_t { restart, destroy };
std::string_view action_text(LifecycleAction action);

// What a restart or destroy run works on. Only `ctid`, `ip` and `subdomain` reach the command.
struct ActionTarget {
  std::string name;
  std::string ip;
  std::string subdomain;
  // The row's status once the run ends other than by a successful destroy.
  std::string settle_status;
  // Added to a failure's text.
  std::string note;
  std::uint32_t ctid = 0;

  std::string payload(LifecycleAction action) const;
};

// What a successful creation report gives.
struct Built {
  std::string fingerprint;
  std::string server_id;
  std::uint32_t ctid = 0;
  std::uint16_t control_port = kDefaultControlPort;
  // In its standard text form.
  std::string ip;
};

// The trimmed subdomain, or why it cannot be one.
Read<std::string> validate_subdomain(std::string_view text);
// A given password, trimmed, or a generated one when it is blank.
Read<std::string> password_field(std::string_view label, std::string_view given);
std::string generate_password();

// The last JSON object the command printed: the whole output when it is one object, else the last line
// that is one.
Read<nlohmann::json> parse_report(std::string_view stdout_bytes);
// A report's own failure text when `ok` is not true; none when it is.
std::optional<std::string> report_failure(const nlohmann::json& report);
Read<Built> read_built(const nlohmann::json& report);
// None for a success.
std::optional<std::string> read_done(const nlohmann::json& report, std::uint32_t ctid);

}  // namespace harbek::server::admin_web
