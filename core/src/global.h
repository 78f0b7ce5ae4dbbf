#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto.h"

// Hub membership tokens: "HQT1", a deterministic CBOR body, and the hub's Ed25519 signature.
namespace harbek::core::global {

using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::string_view TOKEN_PREFIX = "HQT1";
inline constexpr std::size_t TOKEN_MIN_LEN = 68;
inline constexpr std::size_t TOKEN_MAX_LEN = 4096;
inline constexpr std::uint64_t TOKEN_SKEW_MS = 300000;
inline constexpr std::uint64_t TOKEN_MAX_LIFETIME_MS = 2592000000;
// What a hub grants when it issues a token.
inline constexpr std::uint64_t TOKEN_ISSUE_LIFETIME_MS = 604800000;
inline constexpr std::size_t TOKEN_MAX_BADGES = 16;

// No prose text: callers log the variant name (`name()`).
class TokenError {
 public:
  enum class Kind : std::uint8_t {
    TooShort,
    TooLong,
    Prefix,
    Decode,
    Signature,
    WrongHub,
    Expired,
    NotYetValid,
    TooManyBadges,
    Field,
  };

  TokenError(Kind kind) : kind_(kind) {}  // NOLINT: a plain variant converts implicitly
  // `field` is one of "username", "display_name", "hub_id", "badge_id", "hidden_badges", "expires_at".
  static TokenError bad_field(std::string_view field) { return TokenError(Kind::Field, field); }

  Kind kind() const { return kind_; }
  std::string_view field() const { return field_; }
  // "Expired", or for a field `Field("hub_id")`.
  std::string name() const;

  bool operator==(const TokenError&) const = default;

 private:
  TokenError(Kind kind, std::string_view field) : kind_(kind), field_(field) {}

  Kind kind_;
  std::string_view field_;
};

template <class T>
using TokenResult = tl::expected<T, TokenError>;

struct GlobalBadge {
  std::string badge_id;
  std::uint64_t issued_at = 0;

  bool operator==(const GlobalBadge&) const = default;
};

struct GlobalToken {
  std::uint64_t user_id = 0;
  std::string username;
  std::string display_name;
  crypto::PublicKey ed25519{};
  crypto::PublicKey x25519{};
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string hub_id;
  std::vector<GlobalBadge> badges;
  std::vector<std::string> hidden_badges;

  // The CBOR body: keys 1 to 10 in order, shortest integers, so one record gives one byte string.
  TokenResult<Bytes> encode() const;
  // Prefix, body, signature.
  TokenResult<Bytes> sign(const crypto::Seed& hub_seed) const;
  // Reads a body (the signed part without its prefix); checks neither signature nor times.
  static TokenResult<GlobalToken> decode(ByteView body);
  static TokenResult<GlobalToken> verify(ByteView token, std::uint64_t now_ms, const crypto::PublicKey& hub_public,
                                         std::string_view expected_hub_id);

  bool operator==(const GlobalToken&) const = default;
};

struct SplitToken {
  ByteView signed_part;  // prefix and body
  crypto::Signature signature{};
};

TokenResult<Bytes> signing_message(const GlobalToken& token);
TokenResult<SplitToken> split(ByteView token);
TokenResult<void> verify_signature(const crypto::PublicKey& hub_public, ByteView signed_part,
                                   const crypto::Signature& signature);
crypto::Signature sign_message(const crypto::Seed& seed, ByteView message);

}  // namespace harbek::core::global
