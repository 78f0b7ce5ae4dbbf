#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

struct evp_md_ctx_st;

namespace harbek::core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Byte strings processed as their concatenation, in list order.
using Parts = std::initializer_list<ByteView>;

using Hash32 = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Salt = std::array<std::uint8_t, 16>;
using Nonce24 = std::array<std::uint8_t, 24>;
using NoncePrefix = std::array<std::uint8_t, 12>;
using MessageId = std::array<std::uint8_t, 16>;
using SealedKey = std::array<std::uint8_t, 80>;

inline constexpr std::size_t kSealedKeyLen = 80;
inline constexpr std::size_t kSealedBoxMin = 48;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kIdentProofLen = 143;
inline constexpr std::size_t kRotationProofLen = 48;

inline ByteView text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Frames carry ids and epochs as 64-bit values while proofs, subkeys and media headers use
// narrower fields: a value that does not fit must be refused, never wrapped.
std::optional<std::uint32_t> narrow_u32(std::uint64_t value);
std::optional<std::uint16_t> narrow_u16(std::uint64_t value);

class CryptoError {
 public:
  enum class Kind : std::uint8_t { Argon2, OutputLength, SaltTooShort, Seal, Aead, BadKeyLength };

  static CryptoError argon2(std::string text) { return {Kind::Argon2, std::move(text), 0}; }
  static CryptoError output_length(std::size_t n) { return {Kind::OutputLength, {}, n}; }
  static CryptoError salt_too_short(std::size_t n) { return {Kind::SaltTooShort, {}, n}; }
  static CryptoError seal(std::string text) { return {Kind::Seal, std::move(text), 0}; }
  static CryptoError aead() { return {Kind::Aead, {}, 0}; }
  static CryptoError bad_key_length(std::size_t got) { return {Kind::BadKeyLength, {}, got}; }

  Kind kind() const { return kind_; }
  // The text of `Argon2` and `Seal`; empty for the others.
  const std::string& text() const { return text_; }
  // The length of `OutputLength`, `SaltTooShort` and `BadKeyLength` (its `got`); 0 for the others.
  std::size_t length() const { return length_; }
  std::string message() const;

  bool operator==(const CryptoError&) const = default;

 private:
  CryptoError(Kind kind, std::string text, std::size_t length)
      : kind_(kind), text_(std::move(text)), length_(length) {}

  Kind kind_;
  std::string text_;
  std::size_t length_;
};

template <class T>
using CryptoResult = tl::expected<T, CryptoError>;

// Hashes and MACs.
CryptoResult<Bytes> blake2b(Parts parts, std::size_t out_len);
Hash32 blake2b256(Parts parts);
Hash32 sha256(Parts parts);

// SHA-256 fed piece by piece, so a file or a download is hashed without being held whole. OpenSSL's, which
// uses the processor's SHA instructions: blobs of 25 MiB are hashed several times faster than by libsodium.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(ByteView bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Hash32 finish();

 private:
  evp_md_ctx_st* context_;
};
Hash32 hmac_sha256(ByteView key, Parts parts);
Hash32 fingerprint(ByteView public_key);
Hash32 channel_key_hash(const Key32& key);
Hash32 recovery_challenge(const PublicKey& server_id, const Hash32& token_hash);
Hash32 media_bind_proof(const Key32& media_token);
bool constant_time_eq(ByteView a, ByteView b);

// Password derivation: Argon2id v0x13, 64 MiB, 3 passes, 1 lane.
CryptoResult<Bytes> argon2id(ByteView password, ByteView salt, std::size_t out_len);
CryptoResult<Bytes> argon2id_with(ByteView password, ByteView salt, std::size_t out_len);
Salt verifier_salt(const Salt& salt);
Salt admin_salt(ByteView input);

struct PasswordDerivation {
  Key32 key{};
  Key32 verifier{};
  Salt salt{};

  static CryptoResult<PasswordDerivation> from_password(ByteView password, const Salt& salt);
  static CryptoResult<PasswordDerivation> from_join_key(const Key32& key, const Salt& salt);

  Hash32 proof(ByteView data) const;
  // (salt hex, verifier hex): what the configuration stores for a password.
  std::pair<std::string, std::string> to_hex() const;

  bool operator==(const PasswordDerivation&) const = default;
};

bool verify_proof(ByteView key, ByteView data, ByteView proof);

// Plain RFC 8032 Ed25519 over the given bytes. Verification answers false for a key that is not a
// canonical curve point of large order, and for any input of the wrong size.
Signature ed25519_sign(const Seed& seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Identity proof.
std::array<std::uint8_t, kIdentProofLen> ident_proof_message(const PublicKey& server_id, const Hash32& challenge,
                                                              const PublicKey& x25519_public,
                                                              const PublicKey& ed25519_public);
Signature sign_ident_proof(const Seed& seed, const PublicKey& server_id, const Hash32& challenge,
                           const PublicKey& x25519_public);
bool verify_ident_proof(ByteView ed25519_public, ByteView server_id, ByteView challenge, ByteView x25519_public,
                        ByteView signature);

// Rotation proof. The verifier takes epochs as received (64-bit) and refuses any that do not fit 32 bits.
std::array<std::uint8_t, kRotationProofLen> rotation_proof_message(std::uint64_t channel, std::uint32_t old_epoch,
                                                                    std::uint32_t epoch, const Hash32& new_key_hash);
Signature sign_rotation_proof(const Seed& seed, std::uint64_t channel, std::uint32_t old_epoch, std::uint32_t epoch,
                              const Key32& new_key);
bool verify_rotation_proof(ByteView ed25519_public, std::uint64_t channel, std::uint64_t old_epoch,
                           std::uint64_t epoch, ByteView new_key_hash, ByteView signature);

// Attachment fetch between servers.
std::string attach_fetch_message(std::string_view server_hex, std::uint64_t time_ms, ByteView body);
Signature sign_attach_fetch(const Seed& own_seed, std::uint64_t time_ms, ByteView body);
bool verify_attach_fetch(ByteView peer_public, std::uint64_t time_ms, ByteView body, ByteView signature);

// Chat message signature: message id followed by the body.
Signature sign_message(const Seed& seed, const MessageId& message_id, ByteView body);
bool verify_message(ByteView ed25519_public, ByteView message_id, ByteView body, ByteView signature);

// Holds its five values as given; nothing lays it out as bytes.
struct MessageAad {
  std::uint64_t channel = 0;
  std::uint32_t epoch = 0;
  std::uint32_t sender = 0;
  MessageId message_id{};
  std::uint8_t kind = 0;

  bool operator==(const MessageAad&) const = default;
};
MessageAad message_aad(std::uint64_t channel, std::uint32_t epoch, std::uint32_t sender, const MessageId& message_id,
                       std::uint8_t kind);

// Per-channel subkeys.
Key32 derive_subkey(ByteView key, ByteView label, std::uint64_t channel, std::uint32_t epoch);
Key32 k_text(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch);
Key32 k_media(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch);
Key32 k_video(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch);
Key32 k_voice(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch);

// Key conversions: one seed gives both a signing pair and a box pair.
PublicKey ed25519_public(const Seed& seed);
PublicKey x25519_public(const Key32& secret);
Key32 ed25519_to_x25519_secret(const Seed& seed);
PublicKey ed25519_to_x25519_public(const Seed& seed);

// Sealed 32-byte keys, the same bytes as a libsodium sealed box.
CryptoResult<SealedKey> seal_key(const Key32& key, const PublicKey& recipient);
CryptoResult<SealedKey> seal_key_with_ephemeral(const Key32& key, const PublicKey& recipient,
                                                const Key32& ephemeral_secret);
CryptoResult<Key32> unseal_key(ByteView sealed, const PublicKey& recipient_public, const Key32& recipient_secret);

// XChaCha20-Poly1305 (IETF); the tag follows the ciphertext.
CryptoResult<Bytes> xchacha_encrypt(const Key32& key, const Nonce24& nonce, ByteView plaintext, ByteView aad);
CryptoResult<Bytes> xchacha_decrypt(const Key32& key, const Nonce24& nonce, ByteView ciphertext, ByteView aad);

std::array<std::uint8_t, 16> random_16();
std::array<std::uint8_t, 24> random_24();
std::array<std::uint8_t, 32> random_32();
NoncePrefix random_nonce_prefix();

std::string to_hex(ByteView bytes);
// Base64 in either alphabet, read up to the first '='; leftover bits are dropped, any other byte fails.
std::optional<std::vector<std::uint8_t>> base64_any_to_vec(std::string_view text);
// URL-safe Base64 without padding.
std::string base64_url(ByteView bytes);
// "0001 0203 ..." of the first 16 bytes (39 characters), the form shown to people.
std::string format_fingerprint(const Hash32& value);
// All 32 bytes in 8 groups of 8 hex characters (71 characters).
std::string format_fingerprint_full(const Hash32& value);

}  // namespace harbek::core::crypto
