#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harbek::server::accounts {

// The canonical form under which login names are stored and compared: Unicode White_Space trimmed,
// fully lower-cased, and letters of other scripts that look Latin replaced by the Latin letter.
// Folding a folded name changes nothing.
std::string fold_username(std::string_view name);

// Full Unicode lower-casing, language-neutral.
std::string lower_case(std::string_view text);

using Token = std::array<std::uint8_t, 32>;

// An address trimmed and ASCII-lower-cased when it is one mail can be sent to: 1 to 254 bytes, no control
// character or white space, an '@' after something, a domain holding a '.' that neither starts it nor ends
// the address. None otherwise.
std::optional<std::string> normalize_address(std::string_view address);
// What the store keeps to find an address: SHA-256 of the normalized address and the server id, so the
// same address hashes differently on every server.
std::array<std::uint8_t, 32> address_hash(std::string_view normalized, const std::array<std::uint8_t, 32>& server_id);
// Base64 with '-' and '_' and no padding: the form tokens take in links.
std::string base64_url(std::span<const std::uint8_t> bytes);
// A token as a link carries it: trimmed, 64 characters read as hex, anything else as Base64 in either
// alphabet; none unless exactly 32 bytes come out.
std::optional<Token> token_from_link_part(std::string_view text);

}  // namespace harbek::server::accounts
