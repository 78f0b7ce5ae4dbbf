#pragma once

// The mails the server writes, and the one text form every mail takes on its way to the relay.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/transport.h"

namespace harbek::server::mail {

// The text that follows the relay's answer to DATA: the header block, the body in transfer form (CR LF
// line ends, leading dots doubled) and the closing dot line. Control characters in header values become
// spaces, and a CR alone ends a body line: neither a name in a subject nor a line of a message can start
// a header or a command of its own.
std::string render_message(std::string_view from, const Mail& mail, std::uint64_t unix_s,
                           const std::array<std::uint8_t, 16>& id);
// At the wall clock's time, under a fresh random Message-ID.
std::string render_message(std::string_view from, const Mail& mail);

// "Thu, 01 Jan 1970 00:00:00 +0000".
std::string mail_date(std::uint64_t unix_s);
// "<32 hex digits@domain>": the sender's domain when it is a plausible one, else "localhost".
std::string message_id(std::string_view from, const std::array<std::uint8_t, 16>& id);

// The mail that proves an address: its link verifies it for the account that asked.
Mail verification_mail(std::string to, std::string_view server_name, std::string_view link);

}  // namespace harbek::server::mail
