/*
 * Builds and checks signed tokens laid out as a fixed prefix, a CBOR map with keys 1 to 10, and a
 * 64-byte Ed25519 signature over everything before it. Signing checks the fields, encodes the map,
 * puts the prefix in front and appends the signature. Verification runs the other way: it splits
 * the bytes, checks the signature, and only then parses the map and compares hub and times.
 * Encoding and decoding apply the same limits to names, ids and badge lists, and the first failed
 * check decides the error returned. Decoding alone checks neither signature nor times.
 */
#include "global.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "cbor.h"

namespace harbek::core::global {
namespace {

using Kind = TokenError::Kind;

constexpr std::size_t kSignatureLen = 64;
constexpr std::size_t kUsernameMax = 32;
constexpr std::size_t kDisplayNameMax = 64;
constexpr std::size_t kHubIdLen = 64;
constexpr std::size_t kBadgeIdMax = 32;
constexpr std::uint64_t kTypedArrayTag = 64;  // RFC 8746 uint8 array: some encoders wrap byte strings in it

// Counts bytes, not characters: a limit of 32 leaves room for 16 two-byte UTF-8 characters. Empty
// text fails.
bool valid_length(std::string_view s, std::size_t max) { return !s.empty() && s.size() <= max; }

// Accepts exactly 64 lowercase hex digits. Uppercase fails, so an id has one spelling and can be
// compared as plain text.
bool valid_hub_id(std::string_view s) {
  return s.size() == kHubIdLen &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_badge_id(std::string_view s) {
  return valid_length(s, kBadgeIdMax) && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// A linear scan is enough because both callers cap their lists at `TOKEN_MAX_BADGES` first.
bool seen_before(const std::vector<std::string_view>& seen, std::string_view id) {
  return std::find(seen.begin(), seen.end(), id) != seen.end();
}

// Runs before anything is written, so a failed encode yields no partial output. It leaves the user
// id, keys and times unchecked; the time rules are applied in `verify`.
TokenResult<void> check_fields(const GlobalToken& t) {
  if (!valid_length(t.username, kUsernameMax)) {
    return tl::unexpected(TokenError::bad_field("username"));
  }
  if (!valid_length(t.display_name, kDisplayNameMax)) {
    return tl::unexpected(TokenError::bad_field("display_name"));
  }
  if (!valid_hub_id(t.hub_id)) {
    return tl::unexpected(TokenError::bad_field("hub_id"));
  }
  if (t.badges.size() > TOKEN_MAX_BADGES) {
    return tl::unexpected(TokenError(Kind::TooManyBadges));
  }
  // Too many hidden badges is reported as a field error, whereas too many badges has its own kind;
  // the decoder makes the same distinction.
  if (t.hidden_badges.size() > TOKEN_MAX_BADGES) {
    return tl::unexpected(TokenError::bad_field("hidden_badges"));
  }
  // Holds views into the token's own strings, which stay unchanged for the whole call.
  std::vector<std::string_view> seen;
  for (const GlobalBadge& b : t.badges) {
    if (!valid_badge_id(b.badge_id) || seen_before(seen, b.badge_id)) {
      return tl::unexpected(TokenError::bad_field("badge_id"));
    }
    seen.push_back(b.badge_id);
  }
  // Cleared so that an id may appear in both lists; duplicates matter only within one list.
  seen.clear();
  for (const std::string& id : t.hidden_badges) {
    if (!valid_badge_id(id)) {
      return tl::unexpected(TokenError::bad_field("badge_id"));
    }
    if (seen_before(seen, id)) {
      return tl::unexpected(TokenError::bad_field("hidden_badges"));
    }
    seen.push_back(id);
  }
  return {};
}

// The value of the first entry under an unsigned-integer key; entries under other keys are ignored.
std::optional<cbor::Value> lookup(cbor::Value map, std::uint64_t key) {
  // Items arrive as key, value, key, value, and `is_key` tracks which is next. Looking up 2 in the
  // items 1, 7, 2, 9 skips the 7 and returns the 9. The kind test comes before `as_uint`, so keys
  // of other types are passed over.
  bool is_key = true;
  bool matched = false;
  for (cbor::Value v : map.map_items()) {
    if (is_key) {
      matched = v.is(cbor::Kind::uint) && v.as_uint() == key;
    } else if (matched) {
      return v;
    }
    is_key = !is_key;
  }
  return std::nullopt;
}

// A missing key and a value of the wrong type give the same `Decode` error, as in the other typed
// readers below.
TokenResult<std::uint64_t> uint_at(cbor::Value map, std::uint64_t key) {
  const auto v = lookup(map, key);
  if (!v || !v->is(cbor::Kind::uint)) {
    return tl::unexpected(TokenError(Kind::Decode));
  }
  return v->as_uint();
}

// Returns a view that does not own its text, so a caller that keeps the value copies it into a
// string.
TokenResult<std::string_view> text_at(cbor::Value map, std::uint64_t key) {
  const auto v = lookup(map, key);
  if (!v || !v->is(cbor::Kind::text)) {
    return tl::unexpected(TokenError(Kind::Decode));
  }
  return v->as_text();
}

TokenResult<crypto::PublicKey> key_at(cbor::Value map, std::uint64_t key) {
  auto v = lookup(map, key);
  // Unwraps a single tag level. Another tag number, or a second tag inside, fails the bytes test
  // that follows.
  if (v && v->is(cbor::Kind::tag) && v->tag_number() == kTypedArrayTag) {
    v = v->tagged();
  }
  // The length must be exactly 32 before the copy below, which reads a full key's worth of bytes.
  if (!v || !v->is(cbor::Kind::bytes) || v->as_bytes().size() != 32) {
    return tl::unexpected(TokenError(Kind::Decode));
  }
  crypto::PublicKey out{};
  std::memcpy(out.data(), v->as_bytes().data(), out.size());
  return out;
}

// Separates two failures: a missing or non-text value is a `Decode` error, while empty or overlong
// text is a field error carrying the given name.
TokenResult<std::string> limited_text_at(cbor::Value map, std::uint64_t key, std::size_t max, std::string_view field) {
  auto text = text_at(map, key);
  if (!text) {
    return tl::unexpected(text.error());
  }
  if (!valid_length(*text, max)) {
    return tl::unexpected(TokenError::bad_field(field));
  }
  return std::string(*text);
}

TokenResult<cbor::Value> array_at(cbor::Value map, std::uint64_t key) {
  const auto v = lookup(map, key);
  if (!v || !v->is(cbor::Kind::array)) {
    return tl::unexpected(TokenError(Kind::Decode));
  }
  return *v;
}

TokenResult<std::vector<GlobalBadge>> read_badges(cbor::Value map) {
  auto list = array_at(map, 9);
  if (!list) {
    return tl::unexpected(list.error());
  }
  // The count is tested before any element is read, which also bounds the quadratic duplicate
  // search below.
  if (list->size() > TOKEN_MAX_BADGES) {
    return tl::unexpected(TokenError(Kind::TooManyBadges));
  }
  std::vector<GlobalBadge> badges;
  for (cbor::Value item : list->elements()) {
    if (!item.is(cbor::Kind::map)) {
      return tl::unexpected(TokenError(Kind::Decode));
    }
    auto id = text_at(item, 1);
    if (!id) {
      return tl::unexpected(id.error());
    }
    if (!valid_badge_id(*id)) {
      return tl::unexpected(TokenError::bad_field("badge_id"));
    }
    auto issued = uint_at(item, 2);
    if (!issued) {
      return tl::unexpected(issued.error());
    }
    // Compares against the badges already accepted, so for ids a, b, a the third one fails.
    const bool repeated = std::any_of(badges.begin(), badges.end(), [&](const auto& b) { return b.badge_id == *id; });
    if (repeated) {
      return tl::unexpected(TokenError::bad_field("badge_id"));
    }
    badges.push_back({std::string(*id), *issued});
  }
  return badges;
}

TokenResult<std::vector<std::string>> read_hidden_badges(cbor::Value map) {
  auto list = array_at(map, 10);
  if (!list) {
    return tl::unexpected(list.error());
  }
  if (list->size() > TOKEN_MAX_BADGES) {
    return tl::unexpected(TokenError::bad_field("hidden_badges"));
  }
  std::vector<std::string> hidden;
  for (cbor::Value item : list->elements()) {
    if (!item.is(cbor::Kind::text)) {
      return tl::unexpected(TokenError(Kind::Decode));
    }
    const std::string_view id = item.as_text();
    if (!valid_badge_id(id)) {
      return tl::unexpected(TokenError::bad_field("badge_id"));
    }
    // A repeat here names `hidden_badges`, while a malformed id names `badge_id`, matching
    // `check_fields`.
    if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) {
      return tl::unexpected(TokenError::bad_field("hidden_badges"));
    }
    hidden.emplace_back(id);
  }
  return hidden;
}

// Compares against the maximum minus `b`, which cannot underflow, instead of adding first. With
// `a` at the maximum minus 5 and `b` at 10 the result is the maximum, where a plain sum would wrap
// to 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string TokenError::name() const {
  switch (kind_) {
    case Kind::TooShort:
      return "TooShort";
    case Kind::TooLong:
      return "TooLong";
    case Kind::Prefix:
      return "Prefix";
    case Kind::Decode:
      return "Decode";
    case Kind::Signature:
      return "Signature";
    case Kind::WrongHub:
      return "WrongHub";
    case Kind::Expired:
      return "Expired";
    case Kind::NotYetValid:
      return "NotYetValid";
    case Kind::TooManyBadges:
      return "TooManyBadges";
    case Kind::Field:
      return "Field(\"" + std::string(field_) + "\")";
  }
  // Reached only if the kind holds a value outside the cases above.
  return {};
}

// Writes keys in a fixed ascending order, so equal tokens give equal bytes to sign. The count
// passed to `map` has to match the pairs written: a new field means raising the 10 and extending
// `decode`.
TokenResult<Bytes> GlobalToken::encode() const {
  if (auto ok = check_fields(*this); !ok) {
    return tl::unexpected(ok.error());
  }
  Bytes out;
  cbor::Writer w(out);
  w.map(10);
  w.uint(1);
  w.uint(user_id);
  w.uint(2);
  w.text(username);
  w.uint(3);
  w.text(display_name);
  w.uint(4);
  w.bytes(ed25519);
  w.uint(5);
  w.bytes(x25519);
  w.uint(6);
  w.uint(issued_at);
  w.uint(7);
  w.uint(expires_at);
  w.uint(8);
  w.text(hub_id);
  w.uint(9);
  w.array(badges.size());
  for (const GlobalBadge& b : badges) {
    w.map(2);
    w.uint(1);
    w.text(b.badge_id);
    w.uint(2);
    w.uint(b.issued_at);
  }
  w.uint(10);
  w.array(hidden_badges.size());
  for (const std::string& id : hidden_badges) {
    w.text(id);
  }
  return out;
}

// The prefix is part of the signed bytes, so a signature over the bare map does not verify.
// `split` hands back this same range as `signed_part`.
TokenResult<Bytes> signing_message(const GlobalToken& token) {
  auto body = token.encode();
  if (!body) {
    return tl::unexpected(body.error());
  }
  Bytes message(TOKEN_PREFIX.begin(), TOKEN_PREFIX.end());
  message.insert(message.end(), body->begin(), body->end());
  return message;
}

TokenResult<Bytes> GlobalToken::sign(const crypto::Seed& hub_seed) const {
  auto message = signing_message(*this);
  if (!message) {
    return tl::unexpected(message.error());
  }
  // Computed before the append, because the signature must cover the message without itself.
  const crypto::Signature sig = sign_message(hub_seed, *message);
  message->insert(message->end(), sig.begin(), sig.end());
  return message;
}

crypto::Signature sign_message(const crypto::Seed& seed, ByteView message) { return crypto::ed25519_sign(seed, message); }

TokenResult<SplitToken> split(ByteView token) {
  // Both the prefix comparison and the subtraction of 64 below rely on this lower bound, so
  // `TOKEN_MIN_LEN` must stay at least as long as the prefix plus the signature.
  if (token.size() < TOKEN_MIN_LEN) {
    return tl::unexpected(TokenError(Kind::TooShort));
  }
  if (token.size() > TOKEN_MAX_LEN) {
    return tl::unexpected(TokenError(Kind::TooLong));
  }
  if (!std::equal(TOKEN_PREFIX.begin(), TOKEN_PREFIX.end(), token.begin())) {
    return tl::unexpected(TokenError(Kind::Prefix));
  }
  SplitToken out;
  // A view into the caller's buffer, which must outlive the result; the signature is copied. A
  // 300-byte token gives 236 signed bytes and a 64-byte signature.
  out.signed_part = token.first(token.size() - kSignatureLen);
  std::memcpy(out.signature.data(), token.data() + out.signed_part.size(), kSignatureLen);
  return out;
}

TokenResult<void> verify_signature(const crypto::PublicKey& hub_public, ByteView signed_part,
                                   const crypto::Signature& signature) {
  if (!crypto::ed25519_verify(hub_public, signed_part, signature)) {
    return tl::unexpected(TokenError(Kind::Signature));
  }
  return {};
}

TokenResult<GlobalToken> GlobalToken::decode(ByteView body) {
  // Repeats the size limit because `decode` can also be called directly, without `split`.
  if (body.size() > TOKEN_MAX_LEN) {
    return tl::unexpected(TokenError(Kind::TooLong));
  }
  auto parsed = cbor::parse(body);
  // Bytes left over after the map are rejected, so nothing can trail the fields unnoticed. Unknown
  // keys inside the map are ignored by `lookup`.
  if (!parsed || parsed->remaining != 0 || !parsed->document.root().is(cbor::Kind::map)) {
    return tl::unexpected(TokenError(Kind::Decode));
  }
  const cbor::Value map = parsed->document.root();
  // Filled in key order, returning at the first failure, so a partly read token never reaches the
  // caller.
  GlobalToken t;
  auto user_id = uint_at(map, 1);
  if (!user_id) {
    return tl::unexpected(user_id.error());
  }
  t.user_id = *user_id;
  auto username = limited_text_at(map, 2, kUsernameMax, "username");
  if (!username) {
    return tl::unexpected(username.error());
  }
  t.username = std::move(*username);
  auto display_name = limited_text_at(map, 3, kDisplayNameMax, "display_name");
  if (!display_name) {
    return tl::unexpected(display_name.error());
  }
  t.display_name = std::move(*display_name);
  auto ed = key_at(map, 4);
  if (!ed) {
    return tl::unexpected(ed.error());
  }
  t.ed25519 = *ed;
  auto x = key_at(map, 5);
  if (!x) {
    return tl::unexpected(x.error());
  }
  t.x25519 = *x;
  auto issued = uint_at(map, 6);
  if (!issued) {
    return tl::unexpected(issued.error());
  }
  t.issued_at = *issued;
  auto expires = uint_at(map, 7);
  if (!expires) {
    return tl::unexpected(expires.error());
  }
  t.expires_at = *expires;
  auto hub_id = text_at(map, 8);
  if (!hub_id) {
    return tl::unexpected(hub_id.error());
  }
  if (!valid_hub_id(*hub_id)) {
    return tl::unexpected(TokenError::bad_field("hub_id"));
  }
  t.hub_id = std::string(*hub_id);
  auto badges = read_badges(map);
  if (!badges) {
    return tl::unexpected(badges.error());
  }
  t.badges = std::move(*badges);
  auto hidden = read_hidden_badges(map);
  if (!hidden) {
    return tl::unexpected(hidden.error());
  }
  t.hidden_badges = std::move(*hidden);
  return t;
}

TokenResult<GlobalToken> GlobalToken::verify(ByteView token, std::uint64_t now_ms, const crypto::PublicKey& hub_public,
                                             std::string_view expected_hub_id) {
  auto parts = split(token);
  if (!parts) {
    return tl::unexpected(parts.error());
  }
  if (auto ok = verify_signature(hub_public, parts->signed_part, parts->signature); !ok) {
    return tl::unexpected(ok.error());
  }
  // Skips the prefix, which `split` has already matched, leaving just the CBOR map.
  auto t = decode(parts->signed_part.subspan(TOKEN_PREFIX.size()));
  if (!t) {
    return t;
  }
  if (t->hub_id != expected_hub_id) {
    return tl::unexpected(TokenError(Kind::WrongHub));
  }
  // The expiry instant itself counts as expired, and no clock skew is allowed here, unlike for the
  // issue time below.
  if (now_ms >= t->expires_at) {
    return tl::unexpected(TokenError(Kind::Expired));
  }
  // Tolerates an issue time up to `TOKEN_SKEW_MS` ahead of the local clock, the limit included.
  // The saturating sum keeps a very large `now_ms` from wrapping and rejecting the token.
  if (t->issued_at > saturating_add(now_ms, TOKEN_SKEW_MS)) {
    return tl::unexpected(TokenError(Kind::NotYetValid));
  }
  // The first test guards the subtraction: with an issue time of 200 and an expiry of 100 it would
  // wrap to a huge number. A lifetime of exactly the maximum passes.
  if (t->issued_at >= t->expires_at || t->expires_at - t->issued_at > TOKEN_MAX_LIFETIME_MS) {
    return tl::unexpected(TokenError::bad_field("expires_at"));
  }
  return t;
}

}  // namespace harbek::core::global
