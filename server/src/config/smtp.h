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

// The user and password parts of smtp_url: each "%" and the two bytes after it that read as a number in
// base 16 become that byte, anything else stays as it is, and what is not UTF-8 then becomes U+FFFD. A
// "+" stays a "+".
std::string percent_decode(std::string_view s);

}  // namespace harbek::server
