#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Small text helpers of the configuration and the mail relay settings.
namespace harbek::server::config_text {

// Trims ASCII white space at both ends; "blank" means nothing is left.
std::string_view trim(std::string_view s);
inline bool blank(std::string_view s) { return trim(s).empty(); }

// A DNS name as a TLS server name or a media address: dot-separated labels of letters, digits, '-' and '_', none
// empty.
bool valid_dns_name(std::string_view name);

// The character that starts at byte `at`, or that byte alone where the text is not UTF-8 there.
std::string_view character_at(std::string_view text, std::size_t at);

// `text` as it may be shown on a terminal: printable text, UTF-8 and tabs included, stays as it is; a newline,
// carriage return or NUL reads \n, \r, \0, any other C0 control, DEL or C1 control \u{1b}, and a byte that is not
// UTF-8 \xff. Every error text that quotes a file goes through here, so a file cannot steer the operator's terminal.
std::string printable(std::string_view text);

// The value of one hex digit of either case, or -1.
int hex_digit(char c);

// Hex text is written lowercase and read in either case.
std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace harbek::server::config_text

namespace harbek::server {

// `text` in double quotes as failure texts, debug output and audit rows show a value: quotes, backslashes and tabs
// escaped with a backslash, everything else as `config_text::printable` shows it.
std::string quote_text(std::string_view text);

}  // namespace harbek::server
