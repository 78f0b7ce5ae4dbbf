#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "crypto.h"
#include "error.h"
#include "limits/limits.h"

namespace harbek::server {
class Store;
}

namespace harbek::server::accounts {

using core::limits::fold_username;
using core::limits::lower_case;

// A login name as accounts take it, applied to the folded name: 3 to 32 of a to z, 0 to 9, "." and "_".
// Stricter than the configuration's rule for the superadmin's name, which also allows "-".
bool valid_username(std::string_view name);

// Names nobody may take, whatever letters they are spelt with: the name is folded first.
bool reserved_username(std::string_view name);

using Token = std::array<std::uint8_t, 32>;

// An address trimmed and ASCII-lower-cased when it is one mail can be sent to: 1 to 254 bytes, no control
// character or white space, an '@' after something, a domain holding a '.' that neither starts it nor ends
// the address. None otherwise.
std::optional<std::string> normalize_address(std::string_view address);
// What the store keeps to find an address: SHA-256 of the normalized address and the server id, so the
// same address hashes differently on every server.
std::array<std::uint8_t, 32> address_hash(std::string_view normalized, const std::array<std::uint8_t, 32>& server_id);

enum class HintForm : bool { domain_only, masked_local_part };

// An address as it may be shown back: the domain alone, or with the local part masked but for its first
// and last characters. Empty when there is no "@".
std::string address_hint(std::string_view address, HintForm form);

// Every run of white space becomes one space; none is left at either end.
std::string collapse_plain_text(std::string_view text);

// Base64 with '-' and '_' and no padding: the form tokens take in links.
using core::crypto::base64_url;
// A token as links carry it: 43 characters.
std::string token_to_link_part(const Token& token);
// A token as a link carries it: trimmed, 64 characters read as hex, anything else as Base64 in either
// alphabet; none unless exactly 32 bytes come out.
std::optional<Token> token_from_link_part(std::string_view text);

// When a mailed token made now with a lifetime of `ttl_s` seconds expires, in Unix ms; saturates at the
// largest value rather than wrapping into the past.
std::uint64_t token_expiry(std::uint64_t now_ms, std::uint64_t ttl_s);

// Where mailed links point: `link_base` of [email], trimmed and without trailing slashes; none when blank.
std::optional<std::string> link_base(const EmailSection& email);

// The badges a verified address earns, issued on a hub only: "email_verified", and "og" while fewer than
// `og_limit` users hold it (0: never). The ids newly issued, in that order; an empty list elsewhere.
Result<std::vector<std::string>> issue_email_verified(Store& store, const Config& config, std::uint32_t user,
                                                      std::uint64_t now_ms);

}  // namespace harbek::server::accounts
