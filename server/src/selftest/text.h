#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbek::server::selftest {

// Bytes as text, each ill-formed UTF-8 byte replaced by U+FFFD: answers are shown in failure texts
// whatever the peer sent.
std::string lossy_text(std::span<const std::uint8_t> bytes);
std::string lossy_text(std::string_view bytes);

// The pieces of valid UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace harbek::server::selftest
