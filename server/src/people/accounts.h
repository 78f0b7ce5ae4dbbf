#pragma once

#include <string>
#include <string_view>

namespace harbek::server::accounts {

// The canonical form under which login names are stored and compared: Unicode White_Space trimmed,
// fully lower-cased, and letters of other scripts that look Latin replaced by the Latin letter.
// Folding a folded name changes nothing.
std::string fold_username(std::string_view name);

// Full Unicode lower-casing, language-neutral.
std::string lower_case(std::string_view text);

}  // namespace harbek::server::accounts
