#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace harbek::server {

// The mail relay settings of [email], as the mail client uses them.
struct SmtpConfig {
  std::string host;
  std::string from;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint16_t port = 25;
  bool implicit_tls = false;

  // A blank smtp_url gives no relay and no failure.
  static Result<std::optional<SmtpConfig>> parse(std::string_view smtp_url, std::string_view from);

  bool operator==(const SmtpConfig&) const = default;
};

}  // namespace harbek::server
