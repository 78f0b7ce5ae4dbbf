#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one reading of UTF-8 that the codec, the store and the configuration reader share.
namespace harbek::core::utf8 {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool valid(std::string_view text);

// Code points in valid text: every byte that is not a continuation byte starts one.
std::size_t count_code_points(std::string_view text);

// The length of the sequence a lead byte announces; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead);

// The text with each byte that is not part of a well-formed sequence replaced by U+FFFD, so bytes from
// outside can be shown or quoted in JSON whatever they were.
std::string lossy(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` that does not end inside a character: how a text
// of unbounded length is cut to fit a field with a byte limit.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

// Only the ASCII letters change case; every other byte stays, so UTF-8 stays what it was.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
// Equal after lower-casing the ASCII letters of both.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace harbek::core::utf8
