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

// The value of one hex digit of either case, or -1.
int hex_digit(char c);

// Hex text is written lowercase and read in either case.
std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace harbek::server::config_text
