#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "store/messages.h"

// What a spoken name may be: the text a voice service reads out when someone joins or leaves.
namespace harbek::server::voice_name {

inline constexpr std::size_t kMaxCharacters = 24;

struct Refused {
  enum class Kind : std::uint8_t { TooLong, BadCharacters, NoLetter, NotAllowed };

  Kind kind;

  // The text a client is refused with.
  std::string message() const;
  bool operator==(const Refused&) const = default;
};

// The words of `text` (split at runs of Unicode white space) joined by single spaces.
std::string fold(std::string_view text);

// The folded name, possibly empty, or why it may not be spoken: more than 24 characters, a character that is
// not a letter, digit, space, hyphen, apostrophe or full stop, no letter at all, or a word that is, starts
// with or ends with a blocked word (digits read as the letters they stand in for).
tl::expected<std::string, Refused> check(std::string_view text);

}  // namespace harbek::server::voice_name
