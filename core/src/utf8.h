#pragma once

#include <cstddef>
#include <string_view>

// The one reading of UTF-8 that the codec, the store and the configuration reader share.
namespace harbek::core::utf8 {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid(std::string_view text);

// Code points in valid text: every byte that is not a continuation byte starts one.
std::size_t count_code_points(std::string_view text);

}  // namespace harbek::core::utf8
