/*
 * Builds the program's hashes, password proofs, signatures, subkeys, sealed keys and authenticated
 * encryption on libsodium, OpenSSL and Argon2. A password becomes a join key, that key becomes a
 * verifier, and proofs are HMACs under the verifier; a channel key is likewise hashed with a
 * label, channel and epoch into a subkey per purpose. Signing and verifying must assemble
 * identical bytes, so field order, widths, byte order and labels are a format shared with peers.
 * Bad input comes back as an error result, false or nullopt, whereas a failing OpenSSL digest
 * aborts the process.
 */
#include "crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace harbek::core::crypto {
namespace {

// These labels are mixed into hashes, HMACs or signed messages so that output made for one purpose
// cannot serve as another. Changing a character changes the resulting bytes, and peers or stored
// values made with the old label stop matching.
constexpr std::string_view kAdminSaltLabel = "harbek-admin-salt-v1";
constexpr std::string_view kVerifyLabel = "harbek-verify-v1";
constexpr std::string_view kMediaBindLabel = "harbek-media-bind";
constexpr std::string_view kRecoveryLabel = "harbek-recovery-challenge-v1";
constexpr std::string_view kIdentLabel = "harbek-ident-v1";
constexpr std::string_view kAttachFetchLabel = "harbek-attach-fetch-v1";
constexpr std::string_view kTextLabel = "harbek-text-v1";
constexpr std::string_view kMediaLabel = "harbek-mac-v1";  // "mac", not "media": peers use this label
constexpr std::string_view kVideoLabel = "harbek-video-v1";
constexpr std::string_view kVoiceLabel = "harbek-voice-v1";

// The cost settings are inputs to Argon2, so changing one changes each derived key and verifier. A
// call fills 65536 KiB, which is 64 MiB, while it runs.
constexpr std::uint32_t kArgon2MemoryKib = 65536;
constexpr std::uint32_t kArgon2Passes = 3;
constexpr std::uint32_t kArgon2Lanes = 1;
constexpr std::size_t kArgon2MinSalt = 8;

void ensure_sodium() {
  // sodium_init is safe to call from many threads; the static keeps later calls free.
  static const int ready = sodium_init();
  (void)ready;
}

// Wipes a secret when the scope that holds it ends, whichever way it ends.
template <class T>
struct Wipe {
  // A reference, so the guard must be declared after the secret it covers: destruction runs in
  // reverse order, and the wipe then happens while the storage still exists.
  T& secret;
  ~Wipe() { sodium_memzero(secret.data(), secret.size() * sizeof(secret[0])); }
};

// Parts are absorbed as one stream without separators: {"ab", "c"} and {"a", "bc"} hash alike, so
// callers must fix the order and boundaries. N enters the BLAKE2b parameter block, which makes a
// 16-byte digest differ from the first half of a 32-byte one.
template <std::size_t N>
Hash32 hash_blake2b_fixed(Parts parts) {
  static_assert(N >= 1 && N <= 64);
  ensure_sodium();
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, N);
  for (ByteView part : parts) {
    crypto_generichash_blake2b_update(&state, part.data(), part.size());
  }
  Hash32 out{};
  crypto_generichash_blake2b_final(&state, out.data(), N);
  return out;
}

// Cuts a short digest out of the Hash32 that carries it. N must not exceed the size of Hash32,
// since the copy is unchecked.
template <std::size_t N>
std::array<std::uint8_t, N> first(const Hash32& h) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), h.data(), N);
  return out;
}

// Lowest byte first: the value 0x0102 with width 4 gives 02 01 00 00. A width above 8 would shift
// by 64 bits or more, which is undefined.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// ed25519_sign wants one contiguous message, so the parts are joined with nothing in between. A
// verifier has to rebuild the same concatenation, as verify_message does.
Signature sign_parts(const Seed& seed, Parts parts) {
  Bytes message;
  for (ByteView part : parts) {
    message.insert(message.end(), part.begin(), part.end());
  }
  return ed25519_sign(seed, message);
}

// Draws from libsodium's cryptographic generator; the results serve as secrets too, such as the
// ephemeral key in seal_key.
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  ensure_sodium();
  std::array<std::uint8_t, N> out{};
  randombytes_buf(out.data(), N);
  return out;
}

std::string fingerprint_groups(const Hash32& value, std::size_t bytes, std::size_t group_bytes) {
  const std::string hex = to_hex(ByteView(value.data(), bytes));
  std::string out;
  // One byte is two hex digits, hence the doubled step. For 16 bytes in groups of 2, 32 digits are
  // cut every 4 into 8 groups, 39 characters with the spaces. append clamps the last group if the
  // digits run short.
  for (std::size_t i = 0; i < hex.size(); i += 2 * group_bytes) {
    if (i != 0) {
      out.push_back(' ');
    }
    out.append(hex, i, 2 * group_bytes);
  }
  return out;
}

// Accepts the standard and the URL-safe alphabet, even mixed in one text. Other characters,
// whitespace and '=' included, give -1, so padding must be handled before the call.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+' || c == '-') {
    return 62;
  }
  if (c == '/' || c == '_') {
    return 63;
  }
  return -1;
}

}  // namespace

// Refuses rather than truncates: a plain cast would turn 4294967296 into 0. verify_rotation_proof
// depends on this for its epochs.
std::optional<std::uint32_t> narrow_u32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint16_t> narrow_u16(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::Argon2:
      return "argon2id failed: " + text_;
    case Kind::OutputLength:
      return "blake2b output length " + std::to_string(length_) + " is invalid";
    case Kind::SaltTooShort:
      return "argon2id salt is " + std::to_string(length_) + " bytes, minimum is 8";
    case Kind::Seal:
      return "sealed box failed: " + text_;
    case Kind::Aead:
      return "aead authentication failed";
    case Kind::BadKeyLength:
      return "key is " + std::to_string(length_) + " bytes, expected 32";
  }
  return {};
}

// Counterpart of hash_blake2b_fixed for a length known only at run time. A length of 0 or above 64
// is an error, and equal lengths give equal digests in both.
CryptoResult<Bytes> blake2b(Parts parts, std::size_t out_len) {
  if (out_len < 1 || out_len > crypto_generichash_blake2b_BYTES_MAX) {
    return tl::unexpected(CryptoError::output_length(out_len));
  }
  ensure_sodium();
  // The low-level calls take any length 1..64 (the parameter block carries it), below the
  // 16-byte minimum libsodium only recommends.
  crypto_generichash_blake2b_state state;
  if (crypto_generichash_blake2b_init(&state, nullptr, 0, out_len) != 0) {
    return tl::unexpected(CryptoError::output_length(out_len));
  }
  for (ByteView part : parts) {
    crypto_generichash_blake2b_update(&state, part.data(), part.size());
  }
  Bytes out(out_len);
  crypto_generichash_blake2b_final(&state, out.data(), out_len);
  return out;
}

Hash32 blake2b256(Parts parts) { return hash_blake2b_fixed<32>(parts); }

// Aborting on failure means a constructed object has a context ready for update, so callers have
// no error path. The fetched digest is kept for the life of the process.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Fetched once: a digest named at each init is looked up again each time.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (context_ == nullptr || kSha256 == nullptr || EVP_DigestInit_ex(context_, kSha256, nullptr) != 1) {
    std::abort();
  }
}

// The source is left with a null context and may then only be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // On self-assignment the context would be freed and then taken back as a dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(ByteView bytes) {
  // Empty views are skipped because their data pointer may be null; they add nothing to the digest
  // anyway.
  if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

// Finalizes the context without starting it again, so call it once and make a new object for the
// next digest.
Hash32 Sha256::finish() {
  Hash32 out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) {
    std::abort();
  }
  return out;
}

Hash32 sha256(Parts parts) {
  Sha256 hash;
  for (ByteView part : parts) {
    hash.update(part);
  }
  return hash.finish();
}

Hash32 hmac_sha256(ByteView key, Parts parts) {
  ensure_sodium();
  // The streaming calls take a key of any length; the one-shot call fixes it at 32 bytes.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (ByteView part : parts) {
    crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  Hash32 out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key and would otherwise stay behind on the stack.
  sodium_memzero(&state, sizeof state);
  return out;
}

Hash32 fingerprint(ByteView public_key) { return blake2b256({public_key}); }

Hash32 channel_key_hash(const Key32& key) { return blake2b256({key}); }

// Binds the token hash to one server: the same token gives a different challenge under another
// server_id.
Hash32 recovery_challenge(const PublicKey& server_id, const Hash32& token_hash) {
  return blake2b256({text_bytes(kRecoveryLabel), server_id, token_hash});
}

// The token is the HMAC key and the label is the whole message, so the proof shows knowledge of
// the token without revealing it.
Hash32 media_bind_proof(const Key32& media_token) { return hmac_sha256(media_token, {text_bytes(kMediaBindLabel)}); }

// Differences are gathered over the full length, so the time taken does not tell where the first
// mismatch lies; volatile keeps the compiler from turning the loop into an early exit. Lengths are
// not hidden, and two empty views compare equal.
bool constant_time_eq(ByteView a, ByteView b) {
  if (a.size() != b.size()) {
    return false;
  }
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

// The salt is checked before the output is allocated, giving a more precise error than the
// library's code. Other limits, such as its minimum output length of 4 bytes, are left to Argon2
// and come back as its message.
CryptoResult<Bytes> argon2id_with(ByteView password, ByteView salt, std::size_t out_len) {
  if (salt.size() < kArgon2MinSalt) {
    return tl::unexpected(CryptoError::salt_too_short(salt.size()));
  }
  Bytes out(out_len);
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    return tl::unexpected(CryptoError::argon2(argon2_error_message(rc)));
  }
  return out;
}

CryptoResult<Bytes> argon2id(ByteView password, ByteView salt, std::size_t out_len) {
  return argon2id_with(password, salt, out_len);
}

// Gives the second Argon2 run its own salt, computed from the first, so one stored salt is enough
// to repeat both. The 16 bytes meet the minimum of 8.
Salt verifier_salt(const Salt& salt) {
  return first<16>(hash_blake2b_fixed<16>({text_bytes(kVerifyLabel), salt}));
}

// Hashes input of any length down to 16 bytes, so even a short or empty input yields a salt Argon2
// accepts.
Salt admin_salt(ByteView input) { return first<16>(hash_blake2b_fixed<16>({text_bytes(kAdminSaltLabel), input})); }

// Runs Argon2 twice: password and salt give the join key, then from_join_key turns that into the
// verifier. The cost is therefore double that of starting from a join key.
CryptoResult<PasswordDerivation> PasswordDerivation::from_password(ByteView password, const Salt& salt) {
  auto key = argon2id(password, salt, 32);
  if (!key) {
    return tl::unexpected(key.error());
  }
  Key32 k{};
  Wipe<Key32> wipe_k{k};
  std::memcpy(k.data(), key->data(), k.size());
  // The guard above covers the copy in k; the heap buffer returned by argon2id needs its own wipe.
  sodium_memzero(key->data(), key->size());
  return from_join_key(k, salt);
}

// Lets a holder of the join key skip the password step. With the same salt it gives the same
// result as from_password, which ends here itself.
CryptoResult<PasswordDerivation> PasswordDerivation::from_join_key(const Key32& key, const Salt& salt) {
  const Salt vsalt = verifier_salt(salt);
  auto verifier = argon2id(key, vsalt, 32);
  if (!verifier) {
    return tl::unexpected(verifier.error());
  }
  PasswordDerivation d;
  d.key = key;
  std::memcpy(d.verifier.data(), verifier->data(), d.verifier.size());
  d.salt = salt;
  return d;
}

// Keyed with the verifier, not the join key, so a party that stores just the verifier can check
// the result through verify_proof.
Hash32 PasswordDerivation::proof(ByteView data) const { return hmac_sha256(verifier, {data}); }

std::pair<std::string, std::string> PasswordDerivation::to_hex() const {
  // The namespace prefix is needed because the member to_hex hides the free function. The pair is
  // salt first, then verifier.
  return {crypto::to_hex(salt), crypto::to_hex(verifier)};
}

// key must be the verifier the proof was made with. A wrong length is turned away before any HMAC
// work, and the comparison does not leak the matching prefix.
bool verify_proof(ByteView key, ByteView data, ByteView proof) {
  if (proof.size() != 32) {
    return false;
  }
  const Hash32 expected = hmac_sha256(key, {data});
  return constant_time_eq(expected, proof);
}

// Expands the seed into libsodium's 64-byte secret key on each call and wipes it on return.
// Ed25519 is deterministic, so the same seed and message give the same signature.
Signature ed25519_sign(const Seed& seed, ByteView message) {
  ensure_sodium();
  PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Wipe<decltype(sk)> wipe{sk};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // libsodium reads fixed sizes through bare pointers, so shorter views must be stopped here or it
  // would read past their end.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// Layout: the 15-byte label, then four 32-byte fields at 15, 47, 79 and 111, ending at 143. The
// offsets are written out, so a label of another length would require moving them all.
std::array<std::uint8_t, kIdentProofLen> ident_proof_message(const PublicKey& server_id, const Hash32& challenge,
                                                              const PublicKey& x25519_public,
                                                              const PublicKey& ed25519_public) {
  std::array<std::uint8_t, kIdentProofLen> m{};
  std::memcpy(m.data(), kIdentLabel.data(), kIdentLabel.size());
  std::memcpy(m.data() + 15, server_id.data(), 32);
  std::memcpy(m.data() + 47, challenge.data(), 32);
  std::memcpy(m.data() + 79, x25519_public.data(), 32);
  std::memcpy(m.data() + 111, ed25519_public.data(), 32);
  return m;
}

// The Ed25519 public key is derived from the seed, so the message names the key that really signs
// it.
Signature sign_ident_proof(const Seed& seed, const PublicKey& server_id, const Hash32& challenge,
                           const PublicKey& x25519_public) {
  const auto m = ident_proof_message(server_id, challenge, x25519_public, ed25519_public(seed));
  return ed25519_sign(seed, m);
}

bool verify_ident_proof(ByteView ed25519_public, ByteView server_id, ByteView challenge, ByteView x25519_public,
                        ByteView signature) {
  // The copies below take 32 bytes each without looking at the view, so the sizes must be settled
  // first.
  if (ed25519_public.size() != 32 || server_id.size() != 32 || challenge.size() != 32 || x25519_public.size() != 32) {
    return false;
  }
  PublicKey sid{}, xpk{}, epk{};
  Hash32 ch{};
  std::memcpy(sid.data(), server_id.data(), 32);
  std::memcpy(ch.data(), challenge.data(), 32);
  std::memcpy(xpk.data(), x25519_public.data(), 32);
  std::memcpy(epk.data(), ed25519_public.data(), 32);
  const auto m = ident_proof_message(sid, ch, xpk, epk);
  return ed25519_verify(ed25519_public, m, signature);
}

// Layout: channel in 8 bytes, old epoch in 4, new epoch in 4, all little-endian, then the 32-byte
// key hash, 48 in total. Fixed widths leave one way to split the bytes.
std::array<std::uint8_t, kRotationProofLen> rotation_proof_message(std::uint64_t channel, std::uint32_t old_epoch,
                                                                    std::uint32_t epoch, const Hash32& new_key_hash) {
  std::array<std::uint8_t, kRotationProofLen> m{};
  put_le(m.data(), channel, 8);
  put_le(m.data() + 8, old_epoch, 4);
  put_le(m.data() + 12, epoch, 4);
  std::memcpy(m.data() + 16, new_key_hash.data(), 32);
  return m;
}

// Signs the hash of the new key, so the proof can be checked by someone who does not hold the key.
Signature sign_rotation_proof(const Seed& seed, std::uint64_t channel, std::uint32_t old_epoch, std::uint32_t epoch,
                              const Key32& new_key) {
  const auto m = rotation_proof_message(channel, old_epoch, epoch, channel_key_hash(new_key));
  return ed25519_sign(seed, m);
}

bool verify_rotation_proof(ByteView ed25519_public, std::uint64_t channel, std::uint64_t old_epoch,
                           std::uint64_t epoch, ByteView new_key_hash, ByteView signature) {
  const auto old32 = narrow_u32(old_epoch);
  const auto new32 = narrow_u32(epoch);
  // An epoch beyond 32 bits is refused; truncated, 4294967297 would verify as epoch 1.
  if (!old32 || !new32 || new_key_hash.size() != 32) {
    return false;
  }
  Hash32 hash{};
  std::memcpy(hash.data(), new_key_hash.data(), 32);
  return ed25519_verify(ed25519_public, rotation_proof_message(channel, *old32, *new32, hash), signature);
}

// Four lines joined by newlines, without one at the end: label, server key in hex, decimal time,
// and the SHA-256 of the body in hex. Hashing the body keeps the text short, and to_hex writes
// lowercase, which the signed bytes depend on.
std::string attach_fetch_message(std::string_view server_hex, std::uint64_t time_ms, ByteView body) {
  std::string text(kAttachFetchLabel);
  text.push_back('\n');
  text.append(server_hex);
  text.push_back('\n');
  text.append(std::to_string(time_ms));
  text.push_back('\n');
  text.append(to_hex(sha256({body})));
  return text;
}

// The signer's own public key fills the server line; verify_attach_fetch puts the peer's key
// there, so the texts agree only for a matching pair.
Signature sign_attach_fetch(const Seed& own_seed, std::uint64_t time_ms, ByteView body) {
  const std::string text = attach_fetch_message(to_hex(ed25519_public(own_seed)), time_ms, body);
  return ed25519_sign(own_seed, text_bytes(text));
}

// Confirms that time_ms was signed but does not compare it with a clock.
bool verify_attach_fetch(ByteView peer_public, std::uint64_t time_ms, ByteView body, ByteView signature) {
  const std::string text = attach_fetch_message(to_hex(peer_public), time_ms, body);
  return ed25519_verify(peer_public, text_bytes(text), signature);
}

Signature sign_message(const Seed& seed, const MessageId& message_id, ByteView body) {
  return sign_parts(seed, {message_id, body});
}

bool verify_message(ByteView ed25519_public, ByteView message_id, ByteView body, ByteView signature) {
  // The fixed length pins the border between id and body. Otherwise a byte could move from one to
  // the other while the signed bytes stayed the same.
  if (message_id.size() != 16) {
    return false;
  }
  Bytes m(message_id.begin(), message_id.end());
  m.insert(m.end(), body.begin(), body.end());
  return ed25519_verify(ed25519_public, m, signature);
}

MessageAad message_aad(std::uint64_t channel, std::uint32_t epoch, std::uint32_t sender, const MessageId& message_id,
                       std::uint8_t kind) {
  return MessageAad{channel, epoch, sender, message_id, kind};
}

// Hashes key, label, channel and epoch in that order, so changing any one gives an unrelated key.
// Channel 1 at epoch 2 contributes 01 and seven zero bytes, then 02 and three zero bytes.
Key32 derive_subkey(ByteView key, ByteView label, std::uint64_t channel, std::uint32_t epoch) {
  std::array<std::uint8_t, 12> ids{};
  put_le(ids.data(), channel, 8);
  put_le(ids.data() + 8, epoch, 4);
  return blake2b256({key, label, ids});
}

// This and the three functions below differ just in the label, which keeps their keys apart for
// the same channel and epoch.
Key32 k_text(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch) {
  return derive_subkey(channel_key, text_bytes(kTextLabel), channel, epoch);
}

Key32 k_media(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch) {
  return derive_subkey(channel_key, text_bytes(kMediaLabel), channel, epoch);
}

Key32 k_video(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch) {
  return derive_subkey(channel_key, text_bytes(kVideoLabel), channel, epoch);
}

Key32 k_voice(ByteView channel_key, std::uint64_t channel, std::uint32_t epoch) {
  return derive_subkey(channel_key, text_bytes(kVoiceLabel), channel, epoch);
}

PublicKey ed25519_public(const Seed& seed) {
  ensure_sodium();
  PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Wipe<decltype(sk)> wipe{sk};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

// Multiplies the curve's base point by the secret. libsodium clamps the scalar internally, so
// plain random bytes work as a secret.
PublicKey x25519_public(const Key32& secret) {
  ensure_sodium();
  PublicKey pk{};
  crypto_scalarmult_curve25519_base(pk.data(), secret.data());
  return pk;
}

// Ed25519 takes its scalar from the first half of SHA-512 of the seed, so reusing that half lets
// one seed serve both signing and key exchange. The caller owns the returned secret and has to
// wipe it.
Key32 ed25519_to_x25519_secret(const Seed& seed) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> h{};
  Wipe<decltype(h)> wipe{h};
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  Key32 secret{};
  std::memcpy(secret.data(), h.data(), 32);
  // Standard clamping: the low three bits are cleared to make a multiple of 8, the top bit is
  // cleared and the next one set. A last byte of 0xFF becomes 0x3F | 0x40 = 0x7F.
  secret[0] &= 0xF8;
  secret[31] = static_cast<std::uint8_t>((secret[31] & 0x3F) | 0x40);
  return secret;
}

PublicKey ed25519_to_x25519_public(const Seed& seed) {
  Key32 secret = ed25519_to_x25519_secret(seed);
  Wipe<Key32> wipe{secret};
  return x25519_public(secret);
}

// Draws a new ephemeral secret per call, so sealing the same key twice gives different boxes.
CryptoResult<SealedKey> seal_key(const Key32& key, const PublicKey& recipient) {
  Key32 ephemeral = random_32();
  Wipe<Key32> wipe{ephemeral};
  return seal_key_with_ephemeral(key, recipient, ephemeral);
}

// The nonce is a hash of both public keys and is not stored; unseal_key computes it again. A given
// ephemeral secret therefore repeats its nonce for the same recipient and must not be reused for
// another key. Layout: 32 bytes of ephemeral public key, 16 of tag, 32 of ciphertext.
CryptoResult<SealedKey> seal_key_with_ephemeral(const Key32& key, const PublicKey& recipient,
                                                const Key32& ephemeral_secret) {
  const PublicKey e = x25519_public(ephemeral_secret);
  const auto nonce = first<crypto_box_NONCEBYTES>(hash_blake2b_fixed<crypto_box_NONCEBYTES>({e, recipient}));
  SealedKey out{};
  std::memcpy(out.data(), e.data(), 32);
  // crypto_box_easy writes the tag before the ciphertext, as libsodium's sealed box does.
  if (crypto_box_easy(out.data() + 32, key.data(), key.size(), nonce.data(), recipient.data(),
                      ephemeral_secret.data()) != 0) {
    return tl::unexpected(CryptoError::seal("encrypt failed"));
  }
  return out;
}

// recipient_public must belong to recipient_secret, because it enters the nonce and a mismatch
// makes the open fail.
CryptoResult<Key32> unseal_key(ByteView sealed, const PublicKey& recipient_public, const Key32& recipient_secret) {
  if (sealed.size() < kSealedBoxMin) {
    return tl::unexpected(CryptoError::seal(std::to_string(sealed.size()) + " bytes is too short for a sealed box"));
  }
  ensure_sodium();
  const ByteView e = sealed.first(32);
  const auto nonce = first<crypto_box_NONCEBYTES>(hash_blake2b_fixed<crypto_box_NONCEBYTES>({e, recipient_public}));
  const ByteView boxed = sealed.subspan(32);
  // kSealedBoxMin has to cover the 32-byte public key and the 16-byte tag, or this subtraction
  // would wrap.
  Bytes plain(boxed.size() - crypto_box_MACBYTES);
  Wipe<Bytes> wipe{plain};
  if (crypto_box_open_easy(plain.data(), boxed.data(), boxed.size(), nonce.data(), e.data(),
                           recipient_secret.data()) != 0) {
    return tl::unexpected(CryptoError::seal("open failed"));
  }
  // A box may open correctly and still hold something other than a key: 64 sealed bytes carry 16
  // of plaintext and end here.
  if (plain.size() != 32) {
    return tl::unexpected(CryptoError::bad_key_length(plain.size()));
  }
  Key32 key{};
  std::memcpy(key.data(), plain.data(), 32);
  return key;
}

// The result is the ciphertext followed by the tag, so 5 bytes become 21. The nonce is not
// included: the caller must convey it and must not use it twice with the same key.
CryptoResult<Bytes> xchacha_encrypt(const Key32& key, const Nonce24& nonce, ByteView plaintext, ByteView aad) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return tl::unexpected(CryptoError::aead());
  }
  Bytes out(plaintext.size() + kAeadTagLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), aad.data(),
                                                 aad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::aead());
  }
  out.resize(written);
  return out;
}

// Needs the same key, nonce and aad as the encryption. Short input and a failed tag give the same
// error, and no plaintext is handed out in either case.
CryptoResult<Bytes> xchacha_decrypt(const Key32& key, const Nonce24& nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kAeadTagLen) {
    return tl::unexpected(CryptoError::aead());
  }
  ensure_sodium();
  Bytes out(ciphertext.size() - kAeadTagLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::aead());
  }
  out.resize(written);
  return out;
}

std::array<std::uint8_t, 16> random_16() { return random_array<16>(); }
std::array<std::uint8_t, 24> random_24() { return random_array<24>(); }
std::array<std::uint8_t, 32> random_32() { return random_array<32>(); }
NoncePrefix random_nonce_prefix() { return random_array<12>(); }

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Shows the first 16 of the 32 bytes; the full form below uses all of them in 8 groups of 8
// digits.
std::string format_fingerprint(const Hash32& value) { return fingerprint_groups(value, 16, 2); }

std::string format_fingerprint_full(const Hash32& value) { return fingerprint_groups(value, 32, 4); }

std::string base64_url(ByteView bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating NUL: 3 bytes need 4 characters and a 5-byte buffer.
  // Cutting at the NUL leaves the text alone.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are held. "TWE" gives 18 bits, hence "Ma"
// with 2 bits dropped. Decoding stops at the first '=', and empty text gives an empty vector, not
// nullopt.
std::optional<std::vector<std::uint8_t>> base64_any_to_vec(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const int digit = base64_digit(c);
    if (digit < 0) {
      return std::nullopt;
    }
    // Old bits may shift out at the top; fewer than 8 are pending before a digit is added, and the
    // cast below keeps just the byte wanted.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

}  // namespace harbek::core::crypto
