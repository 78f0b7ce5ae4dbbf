/*
 * Holds the rules for login names, mail addresses, link tokens and the badges a verified address
 * earns. Nearly all of it computes from its arguments alone; only the badge step reaches the
 * store. An address is normalized first and hashed after, because the hash takes its bytes as they
 * come. Text that may hold more than ASCII is walked by code point, so masking and collapsing
 * never cut a character in two.
 */
#include "people/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "config/config.h"
#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "store/profiles.h"
#include "store/store.h"
#include "utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace harbek::server::accounts {

namespace {

// Walks UTF-8 text one code point at a time; an invalid sequence comes out as a negative code point
// covering the bytes it spoiled.
template <class Visit>
void each_code_point(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c;
    // U8_NEXT moves `at` past at least one byte even on broken input, so the loop ends, and the
    // visitor still gets the spoiled bytes.
    U8_NEXT(s, at, length, c);
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
}

// The sign test keeps the negative marker of an invalid sequence away from the ICU lookup; such
// bytes count as visible text.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  each_code_point(text, [&](UChar32, std::string_view) { ++n; });
  return n;
}

// The first `n` code points of `text` (n of 1 or more), as bytes.
std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t bytes = 0;
  // The walk can't stop early, so the rest of the text is visited without being counted. A text
  // shorter than `n` comes back whole.
  each_code_point(text, [&](UChar32, std::string_view unit) {
    if (n > 0) {
      bytes += unit.size();
      --n;
    }
  });
  return text.substr(0, bytes);
}

std::string_view last_code_point(std::string_view text) {
  std::string_view last;
  each_code_point(text, [&](UChar32, std::string_view unit) { last = unit; });
  return last;
}

}  // namespace

bool valid_username(std::string_view name) {
  // Bytes equal characters for a name that passes, as only ASCII is let through below. Capitals
  // are refused rather than folded, so the caller folds first.
  if (name.size() < 3 || name.size() > core::limits::account::max_username) {
    return false;
  }
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'; });
}

bool reserved_username(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"mod",    "help",    "host",     "root",      "admin",
                                                   "owner",  "staff",   "system",   "harbek",    "support",
                                                   "security", "moderator", "administrator"};
  const std::string folded = fold_username(name);
  return std::find(std::begin(kReserved), std::end(kReserved), folded) != std::end(kReserved);
}

std::optional<std::string> normalize_address(std::string_view address) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(address);
  // Measured after trimming, so surrounding white space doesn't count towards the 254 bytes.
  if (trimmed.empty() || trimmed.size() > 254) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // Refuses invalid UTF-8, the control characters on both sides of ASCII's printable range, and
    // white space that trimming left inside.
    if (c < 0 || c <= 0x20 || (c >= 0x7f && c <= 0x9f) || u_isUWhiteSpace(c)) {
      return std::nullopt;
    }
  }
  const auto at_sign = trimmed.find('@');
  if (at_sign == 0 || at_sign == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view domain = trimmed.substr(at_sign + 1);
  // The split was at the first "@", so another one in the domain means there were two.
  // "ann@localhost" fails for want of a dot, and "ann@example." for its last one.
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
      domain.front() == '.' || trimmed.back() == '.') {
    return std::nullopt;
  }
  // Only ASCII letters change, in the local part too; "É" and "é" remain different addresses.
  return core::utf8::ascii_lowercase(trimmed);
}

std::array<std::uint8_t, 32> address_hash(std::string_view normalized, const std::array<std::uint8_t, 32>& server_id) {
  // Address first, then server id: another order, or an address not normalized, gives a hash that
  // matches nothing stored.
  return core::crypto::sha256({core::crypto::text_bytes(normalized), server_id});
}

std::string address_hint(std::string_view address, HintForm form) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view domain = address.substr(at + 1);
  if (form == HintForm::domain_only) {
    return std::string(domain);
  }
  const std::string_view local = address.substr(0, at);
  // Counted in code points, so an accented first letter is shown whole. "alice" has 5 and becomes
  // "a***e"; "al" becomes "a*", and a single character is hidden completely.
  const std::size_t n = code_points(local);
  std::string hint;
  if (n == 0) {
    hint = "***";
  } else if (n == 1) {
    hint = "*";
  } else if (n == 2) {
    hint = std::string(first_code_points(local, 1)) + "*";
  } else {
    hint = std::string(first_code_points(local, 1)) + std::string(n - 2, '*') + std::string(last_code_point(local));
  }
  return hint + "@" + std::string(domain);
}

std::string collapse_plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  each_code_point(text, [&](UChar32 c, std::string_view unit) {
    // A space is only noted here and written before the next visible character. "  a \t b " thus
    // becomes "a b": the leading run is dropped as `out` is still empty, the trailing one as
    // nothing follows.
    if (is_white_space(c)) {
      pending_space = true;
      return;
    }
    if (pending_space && !out.empty()) {
      out.push_back(' ');
    }
    pending_space = false;
    out.append(unit);
  });
  return out;
}

std::string token_to_link_part(const Token& token) { return base64_url(token); }

std::optional<Token> token_from_link_part(std::string_view text) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(text);
  std::optional<std::vector<std::uint8_t>> bytes;
  // The length alone tells the forms apart: 32 bytes are 64 hex digits, but 43 Base64 characters,
  // or 44 with padding. Bad hex of that length is refused, not tried as Base64.
  if (trimmed.size() == 64) {
    auto hex = config_text::hex_decode(trimmed);
    if (!hex) {
      return std::nullopt;
    }
    bytes = std::move(*hex);
  } else {
    bytes = core::crypto::base64_any_to_vec(trimmed);
  }
  // The copy below relies on this check: the token has room for exactly 32 bytes.
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  Token token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

std::uint64_t token_expiry(std::uint64_t now_ms, std::uint64_t ttl_s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both limits are tested by dividing or subtracting, which can't overflow, before the
  // multiplication or addition that could. With now 1000 and a lifetime of 60 the result is 61000.
  const std::uint64_t ttl_ms = ttl_s > kMax / 1000 ? kMax : ttl_s * 1000;
  return ttl_ms > kMax - now_ms ? kMax : now_ms + ttl_ms;
}

std::optional<std::string> link_base(const EmailSection& email) {
  std::string_view base = core::limits::trim_unicode_whitespace(email.link_base);
  if (base.empty()) {
    return std::nullopt;
  }
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  return std::string(base);
}

Result<std::vector<std::string>> issue_email_verified(Store& store, const Config& config, std::uint32_t user,
                                                      std::uint64_t now_ms) {
  std::vector<std::string> issued;
  // Outside a hub the store isn't touched, and the empty list is a success, not an error.
  if (!config.hub.enabled) {
    return issued;
  }
  auto verified = HARBEK_TRY(store.profiles().issue_badge(user, "email_verified", now_ms));
  if (verified) {
    issued.emplace_back("email_verified");
  }
  if (config.badges.og_limit != 0) {
    // Tried whether or not the first badge was new, so a user verified earlier can still gain this
    // one. A badge not newly issued is left out of the list without an error.
    auto og = store.profiles().issue_badge_within(user, "og", config.badges.og_limit, now_ms);
    if (!og) {
      return tl::unexpected(std::move(og.error()));
    }
    if (*og) {
      issued.emplace_back("og");
    }
  }
  return issued;
}

}  // namespace harbek::server::accounts
