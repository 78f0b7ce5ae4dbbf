#pragma once

#include <cstddef>
#include <string_view>

// The one reading of UTF-8 that the codec, the store and the configuration reader share.
namespace harbek::core::utf8 {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid(std::string_view text);

// Code points in valid text: every byte that is not a continuation byte starts one.
std::size_t count_code_points(std::string_view text);

// The longest start of `text` of at most `max_bytes` that does not end inside a character: how a text
// of unbounded length is cut to fit a field with a byte limit.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

}  // namespace harbek::core::utf8
