/*
 * Pins the crypto functions to fixed byte values: hashes, key derivation, signatures, sealed boxes
 * and authenticated encryption are compared with expected hex, and key conversion and sealing are
 * also checked against direct libsodium calls. Accepted inputs are often followed by near misses,
 * such as one changed field, a length off by one or a key that is no curve point. A failed ASSERT
 * leaves the test at once, which keeps a result's value or error from being read in the wrong
 * state. The two fixtures build their keys from constant fill bytes, so those inputs are the same
 * on every run.
 */
#include "crypto.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <set>

#include "hex_util.h"

namespace harbek::core::crypto {
namespace {

using test::bytes_of;
using test::filled;
using test::hex;
using test::unhex_array;

// A y coordinate (2) for which no x exists: not a point of the curve.
const PublicKey kNotAPoint = unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");

// Messages are compared whole, so a reworded text fails here even if the kind of error stays the
// same. The aead error carries no detail, so its text cannot say which input was wrong.
TEST(CryptoError, ShowsItsFixedTexts) {
  const std::pair<CryptoError, std::string> cases[] = {
      {CryptoError::argon2("Memory allocation error"), "argon2id failed: Memory allocation error"},
      {CryptoError::output_length(65), "blake2b output length 65 is invalid"},
      {CryptoError::salt_too_short(7), "argon2id salt is 7 bytes, minimum is 8"},
      {CryptoError::seal("open failed"), "sealed box failed: open failed"},
      {CryptoError::aead(), "aead authentication failed"},
      {CryptoError::bad_key_length(0), "key is 0 bytes, expected 32"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
}

TEST(Hashes, Blake2bTakesLengthsOneToSixtyFourOnly) {
  const auto abc = bytes_of("abc");
  // The two lengths just outside the accepted range. The error has to carry the length that was
  // asked for.
  for (std::size_t bad : {0u, 65u}) {
    auto r = blake2b({abc}, bad);
    ASSERT_FALSE(r) << "length " << bad;
    EXPECT_EQ(r.error(), CryptoError::output_length(bad));
  }
  EXPECT_EQ(*blake2b({abc}, 1), hex("6b"));
  EXPECT_EQ(*blake2b({abc}, 64),
            hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
  // Each length is its own hash, not a prefix of a longer one.
  const auto b128 = *blake2b({abc}, 16);
  // BLAKE2b mixes the requested output length into its starting state: the 16-byte hash begins
  // cf4a, the 32-byte one bddd. Cutting a 32-byte hash down to 16 bytes therefore does not give
  // the 16-byte hash.
  const Hash32 b256 = blake2b256({abc});
  EXPECT_EQ(b128, hex("cf4ab791c62b8d2b2109c90275287816"));
  EXPECT_NE(b128, Bytes(b256.begin(), b256.begin() + 16));
  EXPECT_EQ(crypto::to_hex(b256), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // Parts are hashed as their concatenation.
  const auto a = bytes_of("a");
  const auto bc = bytes_of("bc");
  // No part lengths are mixed in, so a and bc hash like abc. A caller whose parts vary in length
  // has to keep their boundaries unambiguous itself.
  EXPECT_EQ(blake2b256({a, bc}), b256);
  EXPECT_EQ(sha256({a, bc}), sha256({abc}));
  // An empty list of parts gives the hash of the empty string, the same digest that an empty body
  // leaves in the attach-fetch text further down.
  EXPECT_EQ(crypto::to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hashes, Sha256FedInPiecesIsTheHashOfTheWhole) {
  // FIPS 180-2's two-block message, and a long input cut at sizes that do not follow the 64-byte blocks.
  const auto two_blocks = bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  crypto::Sha256 pieces;
  pieces.update(ByteView(two_blocks).first(3));
  // An empty piece must leave the state alone. The 56 bytes arrive as 3, 0 and 53, and padding
  // takes them into a second block, since 56 + 1 + 8 is more than 64.
  pieces.update({});
  pieces.update(ByteView(two_blocks).subspan(3));
  EXPECT_EQ(crypto::to_hex(pieces.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  Bytes long_input(200000);
  for (std::size_t i = 0; i < long_input.size(); ++i) {
    // 31 and 253 share no factor, so the pattern repeats only every 253 bytes and neighbouring
    // 64-byte blocks differ. Blocks hashed in the wrong order would show.
    long_input[i] = static_cast<std::uint8_t>(i * 31 % 253);
  }
  crypto::Sha256 cut;
  // The position moves by the old step before the step is recomputed, so pieces of 1, 4, 13, 40,
  // 121 bytes and so on join without gap or overlap. std::min trims the last piece, because the
  // step can reach past the end.
  for (std::size_t at = 0, step = 1; at < long_input.size(); at += step, step = step * 3 % 65537 + 1) {
    cut.update(ByteView(long_input).subspan(at, std::min(step, long_input.size() - at)));
  }
  EXPECT_EQ(cut.finish(), sha256({long_input}));
}

TEST(Hashes, HmacSha256MatchesRfc4231IncludingLongKeys) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string mac;
  };
  // HMAC pads keys up to SHA-256's 64-byte block and hashes longer ones first. The 20-byte and
  // 4-byte keys take the first path, the 131-byte key the second.
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::to_hex(hmac_sha256(c.key, {text_bytes(c.data)})), c.mac) << "key of " << c.key.size();
  }
}

TEST(Hashes, LabelledHashesAndSubkeysMatchTheirLayouts) {
  // These values fix the label and byte layout of each derivation. A change to either gives
  // results that no longer match those computed with the present layout.
  EXPECT_EQ(crypto::to_hex(recovery_challenge(filled<32>(0x33), filled<32>(0x44))),
            "0ec5f4d4c0f4894f19f63a5d76438bf5a027f3d5dd95b726b164c074da4c9a6d");
  EXPECT_EQ(crypto::to_hex(media_bind_proof(filled<32>(0x66))),
            "efa42ae78045dc5d17241f019a00a953f85df6c21b52a90e373b35007a9bda31");
  const Key32 channel_key = filled<32>(0x22);
  EXPECT_EQ(crypto::to_hex(k_text(channel_key, 7, 3)),
            "e14923ad6fc7e5d182e04431301190d9aaf4b90724d9e7209ef6b9616082759c");
  EXPECT_EQ(crypto::to_hex(k_media(channel_key, 7, 3)),
            "74c1c4e95cf4ea8ed7412800c4d804d1b82c2260455519e394789e37ca43283a");
  // A set drops equal keys, so six elements show that the four derivations differ for the same
  // arguments, and that k_voice depends on both of its numbers.
  const std::set<Key32> distinct = {k_text(channel_key, 7, 3), k_media(channel_key, 7, 3), k_video(channel_key, 7, 3),
                                    k_voice(channel_key, 7, 3), k_voice(channel_key, 8, 3), k_voice(channel_key, 7, 4)};
  EXPECT_EQ(distinct.size(), 6u);
  // Both functions are the plain BLAKE2b-256 of the key, without a label, so a fingerprint equals
  // the hash that a rotation proof carries for the same key.
  EXPECT_EQ(channel_key_hash(channel_key), blake2b256({channel_key}));
  EXPECT_EQ(fingerprint(channel_key), blake2b256({channel_key}));
}

TEST(Hashes, ConstantTimeEqComparesWholeStrings) {
  const auto ab = bytes_of("ab");
  const auto ac = bytes_of("ac");
  const auto a = bytes_of("a");
  // Two empty strings count as equal, so a caller for whom an empty value means a missing one has
  // to test for that first.
  EXPECT_TRUE(constant_time_eq({}, {}));
  EXPECT_TRUE(constant_time_eq(ab, bytes_of("ab")));
  EXPECT_FALSE(constant_time_eq(ab, ac));
  // A difference in length is a mismatch, even though the shorter string is a prefix of the longer
  // one.
  EXPECT_FALSE(constant_time_eq(ab, a));
  EXPECT_FALSE(constant_time_eq({}, a));
}

TEST(Narrowing, RefusesValuesThatDoNotFit) {
  // The largest value that fits is accepted and the next one gives nullopt. A plain cast to 32
  // bits would turn 0x100000000 into 0.
  EXPECT_EQ(narrow_u32(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(narrow_u32(0x100000000ull), std::nullopt);
  EXPECT_EQ(narrow_u16(65535), 65535);
  EXPECT_EQ(narrow_u16(65536), std::nullopt);
}

TEST(PasswordDerivation, MatchesAnIndependentArgon2idComputation) {
  const Salt salt = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
  auto d = PasswordDerivation::from_password(bytes_of("correct horse"), salt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(crypto::to_hex(d->key), "e3c889ca40ed01e6b6771fc8a5bf16e35ad60b41c9bd5d7e6d63adf51e50b0fd");
  EXPECT_EQ(crypto::to_hex(d->verifier), "683b2f9bd2d2830c043376d3c340a13442577db4a9127a2f528288b112660288");
  EXPECT_EQ(d->salt, salt);
  // The pair holds the salt and then the verifier; the key is left out of it.
  EXPECT_EQ(d->to_hex(), std::make_pair(std::string("000102030405060708090a0b0c0d0e0f"),
                                        std::string("683b2f9bd2d2830c043376d3c340a13442577db4a9127a2f528288b112660288")));

  const Hash32 nonce = filled<32>(0x07);
  const Hash32 proof = d->proof(nonce);
  EXPECT_EQ(crypto::to_hex(proof), "b9aba677e4677caba9f70c02020e510e47cd6f2872df717738411240f131f418");
  EXPECT_TRUE(verify_proof(d->verifier, nonce, proof));
  // A proof holds only for the nonce it was made with, so it cannot answer a later challenge that
  // has another nonce.
  EXPECT_FALSE(verify_proof(d->verifier, filled<32>(0x08), proof));
  // All 32 leading bytes of the longer proof are right, and so are the 31 of the shorter one, so
  // the length alone has to cause the refusal.
  Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_proof(d->verifier, nonce, longer)) << "33-byte proof";
  EXPECT_FALSE(verify_proof(d->verifier, nonce, ByteView(proof).first(31))) << "31-byte proof";

  // Starting from the derived key instead of the password must give an equal object, verifier
  // included. Whoever holds the key can therefore make proofs without the password.
  auto from_key = PasswordDerivation::from_join_key(d->key, salt);
  ASSERT_TRUE(from_key);
  EXPECT_EQ(*from_key, *d);
}

TEST(PasswordDerivation, AdminAndJoinVerifiersOfOnePasswordDiffer) {
  const Salt server_salt = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
  // The admin salt is computed from the server's salt without randomness, so it can be derived
  // again whenever it is needed and does not have to be stored.
  const Salt admin = admin_salt(server_salt);
  EXPECT_EQ(crypto::to_hex(admin), "e7da89e2d950afb436ca8bcbe9eb7d3b");
  // Both calls get the same key, so only the salt can separate the verifiers. If the verifier
  // ignored the salt, the one for joining would also pass as the one for the admin.
  auto join_d = PasswordDerivation::from_join_key(filled<32>(1), server_salt);
  auto admin_d = PasswordDerivation::from_join_key(filled<32>(1), admin);
  ASSERT_TRUE(join_d && admin_d);
  EXPECT_NE(join_d->verifier, admin_d->verifier);
}

TEST(PasswordDerivation, Argon2idRefusesShortSaltsAndReportsItsOwnFailures) {
  const auto pw = bytes_of("pw");
  auto short_salt = argon2id(pw, Bytes(7, 1), 32);
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().message(), "argon2id salt is 7 bytes, minimum is 8");
  // An 8-byte salt meets the minimum, so the refusal comes from the output length: Argon2 gives at
  // least 4 bytes. The library's own text is passed on behind the fixed prefix.
  auto short_output = argon2id_with(pw, Bytes(8, 1), 3);
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error().kind(), CryptoError::Kind::Argon2);
  EXPECT_EQ(short_output.error().message(), "argon2id failed: Output is too short");
}

TEST(Signatures, MatchRfc8032AndRefuseNonPointKeys) {
  struct Case {
    const char* seed;
    const char* public_key;
    std::vector<std::uint8_t> message;
    const char* signature;
  };
  // The first message is empty and the second is the single byte 0x72, so signing and verifying
  // have to accept a message of length zero.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const Seed seed = unhex_array<32>(c.seed);
    EXPECT_EQ(crypto::to_hex(ed25519_public(seed)), c.public_key);
    const Signature sig = ed25519_sign(seed, c.message);
    EXPECT_EQ(crypto::to_hex(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(hex(c.public_key), c.message, sig));
    // A key that does not decode to a curve point counts as a failed verification, just like a
    // wrong signature.
    EXPECT_FALSE(ed25519_verify(kNotAPoint, c.message, sig));
  }
  // RFC 8032 "SHA(abc)": a 64-byte message, split into a 16-byte id and a body.
  const Seed seed = unhex_array<32>("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  const auto msg = hex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  MessageId id{};
  std::copy(msg.begin(), msg.begin() + 16, id.begin());
  const ByteView body = ByteView(msg).subspan(16);
  // The expected bytes are the published signature of the unsplit message, which shows that id and
  // body are joined with no label, separator or length between them.
  const Signature sig = sign_message(seed, id, body);
  EXPECT_EQ(crypto::to_hex(sig),
            "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
            "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
  const PublicKey pk = ed25519_public(seed);
  EXPECT_EQ(crypto::to_hex(pk), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  EXPECT_TRUE(verify_message(pk, id, body, sig));
  // Lengths are not fixed by the parameter types, so short input can arrive at run time. One byte
  // less in the body, the id or the signature has to fail.
  EXPECT_FALSE(verify_message(pk, id, body.first(47), sig));
  EXPECT_FALSE(verify_message(pk, ByteView(id).first(15), body, sig));
  EXPECT_FALSE(verify_message(kNotAPoint, id, body, sig));
  EXPECT_FALSE(verify_message(pk, id, body, ByteView(sig).first(63)));
}

TEST(Conversions, MatchRfc7748AndLibsodium) {
  // X25519 clamps the secret before use, so these keys need no preparation. The first one starts
  // with 0x77, whose low three bits are cleared, and counts as 0x70.
  EXPECT_EQ(crypto::to_hex(x25519_public(
                unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(crypto::to_hex(x25519_public(
                unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const Seed seed = filled<32>(0x11);
  // This secret is already clamped: the first byte 0x80 has its low three bits clear, and the last
  // byte 0x5f has bit 7 clear and bit 6 set.
  EXPECT_EQ(crypto::to_hex(ed25519_to_x25519_secret(seed)),
            "805b920bda4cd49d251d3329144a0cf8bdaaa07502626fa87f08e80faedab15f");
  const PublicKey ed = ed25519_public(seed);
  PublicKey via_map{};
  // libsodium maps the Ed25519 public point, while ed25519_to_x25519_public starts from the seed.
  // The results have to be equal, or a box sealed to the mapped key would not open with the
  // converted secret.
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(via_map.data(), ed.data()), 0);
  EXPECT_EQ(ed25519_to_x25519_public(seed), via_map);
  // libsodium's 64-byte secret key is the seed followed by the public key. Its conversion function
  // takes that form, so the pair is first built from the seed; the public half is already known
  // and is not looked at.
  std::array<std::uint8_t, 64> sk64{};
  PublicKey ignored{};
  crypto_sign_seed_keypair(ignored.data(), sk64.data(), seed.data());
  Key32 sodium_secret{};
  crypto_sign_ed25519_sk_to_curve25519(sodium_secret.data(), sk64.data());
  EXPECT_EQ(ed25519_to_x25519_secret(seed), sodium_secret);
}

// Inputs for the proof tests, each constant field filled with a byte of its own so that its place
// in a message can be recognised. Members are initialised in the order of declaration, so seed_
// has to stay above pk_, which is computed from it.
class ProofTest : public ::testing::Test {
 protected:
  const Seed seed_ = filled<32>(0x11);
  const PublicKey pk_ = ed25519_public(seed_);
  const PublicKey server_ = filled<32>(0x33);
  const Hash32 challenge_ = filled<32>(0x44);
  const PublicKey x_ = filled<32>(0x55);
};

TEST_F(ProofTest, IdentityProofHasItsLayoutAndBindsEveryField) {
  const auto m = ident_proof_message(server_, challenge_, x_, pk_);
  // A 15-byte label and four fields of 32 bytes: 15 + 4 * 32 = 143. The fields start at 15, 47, 79
  // and 111, and the last is the signer's own public key.
  ASSERT_EQ(m.size(), 143u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 15), "harbek-ident-v1");
  EXPECT_EQ(m[15], 0x33);
  EXPECT_EQ(m[47], 0x44);
  EXPECT_EQ(m[79], 0x55);
  EXPECT_TRUE(std::equal(pk_.begin(), pk_.end(), m.begin() + 111));

  const Signature sig = sign_ident_proof(seed_, server_, challenge_, x_);
  EXPECT_EQ(crypto::to_hex(sig),
            "217626940769f64459d64aeac05eab0690cd1c8f23994570a794647dca94d53b"
            "2ab199053fb1c976b68e023da1b430037f13500024ee55dbb12173aa8d58f907");
  EXPECT_TRUE(verify_ident_proof(pk_, server_, challenge_, x_, sig));
  // One argument changes at a time, so each refusal shows that this field is covered by the
  // signature. A proof made for one server or challenge does not hold for another.
  EXPECT_FALSE(verify_ident_proof(pk_, filled<32>(0x34), challenge_, x_, sig)) << "other server";
  EXPECT_FALSE(verify_ident_proof(pk_, server_, filled<32>(0x45), x_, sig)) << "other challenge";
  EXPECT_FALSE(verify_ident_proof(pk_, server_, challenge_, filled<32>(0x56), sig)) << "swapped x25519 key";
  EXPECT_FALSE(verify_ident_proof(kNotAPoint, server_, challenge_, x_, sig)) << "non-point key";
  EXPECT_FALSE(verify_ident_proof(pk_, ByteView(server_).first(31), challenge_, x_, sig)) << "short server id";
}

TEST_F(ProofTest, RotationProofHasItsLayoutAndRefusesEpochsThatDoNotFit) {
  const Key32 new_key = filled<32>(0x22);
  const Hash32 hash = channel_key_hash(new_key);
  const auto m = rotation_proof_message(0x0102030405060708ull, 0x0A0B0C0D, 0x11121314, hash);
  // 8 + 4 + 4 + 32 = 48 bytes: channel, old epoch, new epoch and key hash, with no label in front.
  // The integers are little-endian, so 0x0A0B0C0D is stored as 0d 0c 0b 0a.
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(crypto::to_hex(ByteView(m).first(16)), "0807060504030201" "0d0c0b0a" "14131211");
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), m.begin() + 16));

  // Signing takes the new key itself but verifying only its hash, so the proof can be checked by
  // someone who does not hold the key.
  const Signature sig = sign_rotation_proof(seed_, 7, 1, 2, new_key);
  EXPECT_EQ(crypto::to_hex(sig),
            "c9464b8ae8a9c3ce67e19dc5c157e7e5908c173701fedc7578d2475a3daaa4b2"
            "7647f5c2317f91254845e24cfeaa1bc985cb04c31baef94b9a587c3bd28efb01");
  EXPECT_TRUE(verify_rotation_proof(pk_, 7, 1, 2, hash, sig));
  EXPECT_FALSE(verify_rotation_proof(pk_, 7, 2, 1, hash, sig)) << "epochs exchanged";
  // Cut to 32 bits, 2^32 + 2 becomes 2, the epoch that was signed, and the signature would match.
  // Verification therefore takes wider values and has to refuse those that do not fit the 4-byte
  // field.
  EXPECT_FALSE(verify_rotation_proof(pk_, 7, 1, (1ull << 32) + 2, hash, sig)) << "epoch wrapped";
  EXPECT_FALSE(verify_rotation_proof(pk_, 7, (1ull << 32) + 1, 2, hash, sig)) << "old epoch wrapped";
  EXPECT_FALSE(verify_rotation_proof(pk_, 8, 1, 2, hash, sig)) << "other channel";
  EXPECT_FALSE(verify_rotation_proof(pk_, 7, 1, 2, ByteView(hash).first(31), sig)) << "short hash";
  EXPECT_FALSE(verify_rotation_proof(kNotAPoint, 7, 1, 2, hash, sig)) << "non-point key";
}

TEST_F(ProofTest, AttachFetchSignsItsFourLineText) {
  const std::string empty = attach_fetch_message(crypto::to_hex(pk_), 0, {});
  // The lines are the label, the public key in hex, the number in decimal and the SHA-256 of the
  // body in hex, with no newline after the last. Because the body enters as a hash, its size does
  // not affect the length of the text.
  EXPECT_EQ(empty, "harbek-attach-fetch-v1\n" + crypto::to_hex(pk_) +
                       "\n0\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 3);

  const auto body = bytes_of("body");
  const Signature sig = sign_attach_fetch(seed_, 1700000000000ull, body);
  EXPECT_EQ(crypto::to_hex(sig),
            "b93408a8d978021839189eba7d9d4f34053834ca2705968e25cc56faa70ba51e"
            "a7bc0b2024d1ec6d0c4ce5e9388c628e2fe36fa33ab0bcc15cb0fc0054d0e204");
  EXPECT_TRUE(verify_attach_fetch(pk_, 1700000000000ull, body, sig));
  // The number is signed along with the body: adding 1 to it, or changing one letter of the body,
  // makes the signature fail.
  EXPECT_FALSE(verify_attach_fetch(pk_, 1700000000001ull, body, sig));
  EXPECT_FALSE(verify_attach_fetch(pk_, 1700000000000ull, bytes_of("bodY"), sig));
  EXPECT_FALSE(verify_attach_fetch(kNotAPoint, 1700000000000ull, body, sig));
}

// A recipient's key pair and the key to be sealed for it. The secret is converted from an Ed25519
// seed, so the tests cover boxes opened with a converted identity key. secret_ has to stay above
// public_, which is computed from it.
class SealTest : public ::testing::Test {
 protected:
  const Key32 secret_ = ed25519_to_x25519_secret(filled<32>(0x77));
  const PublicKey public_ = x25519_public(secret_);
  const Key32 channel_key_ = filled<32>(0x5A);
};

TEST_F(SealTest, SealedKeysOpenBothWaysWithLibsodium) {
  // Each side opens what the other sealed, so the format is that of crypto_box_seal: 32 bytes of
  // ephemeral public key, a 16-byte tag and the 32 encrypted bytes, 80 in all.
  auto sealed = seal_key(channel_key_, public_);
  ASSERT_TRUE(sealed);
  Key32 opened{};
  ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed->data(), sealed->size(), public_.data(), secret_.data()), 0);
  EXPECT_EQ(opened, channel_key_);

  SealedKey by_sodium{};
  ASSERT_EQ(crypto_box_seal(by_sodium.data(), channel_key_.data(), 32, public_.data()), 0);
  auto unsealed = unseal_key(by_sodium, public_, secret_);
  ASSERT_TRUE(unsealed) << unsealed.error().message();
  EXPECT_EQ(*unsealed, channel_key_);

  EXPECT_NE(*seal_key(channel_key_, public_), *sealed) << "a fresh ephemeral key per seal";
}

TEST_F(SealTest, FixedEphemeralIsDeterministicAndStartsWithItsPublicKey) {
  const Key32 eph = filled<32>(0x09);
  // A sealed box derives its nonce from the ephemeral and the recipient's public keys, so a fixed
  // ephemeral makes the whole box repeatable. Outside tests an ephemeral must not serve twice for
  // one recipient, as two different keys would then be encrypted under the same key and nonce.
  auto a = seal_key_with_ephemeral(channel_key_, public_, eph);
  auto b = seal_key_with_ephemeral(channel_key_, public_, eph);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  const PublicKey e = x25519_public(eph);
  EXPECT_TRUE(std::equal(e.begin(), e.end(), a->begin()));
  Key32 opened{};
  ASSERT_EQ(crypto_box_seal_open(opened.data(), a->data(), a->size(), public_.data(), secret_.data()), 0);
  EXPECT_EQ(opened, channel_key_);
}

TEST_F(SealTest, UnsealRefusesShortAlteredAndEmptyBoxes) {
  // The ephemeral key and the tag alone take 32 + 16 = 48 bytes, so 47 is refused for its length.
  auto too_short = unseal_key(Bytes(47, 0), public_, secret_);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "sealed box failed: 47 bytes is too short for a sealed box");

  // 48 bytes pass the length check, so these zeros fail in the opening step and give the other
  // text.
  auto junk48 = unseal_key(Bytes(48, 0), public_, secret_);
  ASSERT_FALSE(junk48);
  EXPECT_EQ(junk48.error(), CryptoError::seal("open failed"));

  // A real box around an empty message is also 48 bytes long, but it opens. The error is then
  // about the key found inside, which shows that the key's length is checked after opening.
  std::array<std::uint8_t, 48> empty_box{};
  ASSERT_EQ(crypto_box_seal(empty_box.data(), nullptr, 0, public_.data()), 0);
  auto empty = unseal_key(empty_box, public_, secret_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), CryptoError::bad_key_length(0));
  EXPECT_EQ(empty.error().message(), "key is 0 bytes, expected 32");

  const SealedKey sealed = *seal_key(channel_key_, public_);
  // The first and last byte of each part: ephemeral key 0 to 31, tag 32 to 47, encrypted key 48 to
  // 79. The error is the same everywhere and does not tell which part was altered.
  for (std::size_t i : {0u, 31u, 32u, 47u, 48u, 79u}) {
    SealedKey flipped = sealed;
    flipped[i] ^= 0x01;
    auto r = unseal_key(flipped, public_, secret_);
    ASSERT_FALSE(r) << "flipped byte " << i;
    EXPECT_EQ(r.error(), CryptoError::seal("open failed")) << "flipped byte " << i;
  }
  // The nonce is bound to the public key the caller names.
  EXPECT_FALSE(unseal_key(sealed, filled<32>(0x01), secret_));
  // A small-order recipient cannot be sealed to.
  EXPECT_EQ(seal_key(channel_key_, PublicKey{}).error(), CryptoError::seal("encrypt failed"));
}

TEST(Aead, MatchesTheXChaChaDraftVectorAndRefusesTampering) {
  const Key32 key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce24 nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  auto sealed = xchacha_encrypt(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the plaintext and the tag follows it: 114 + 16 = 130 bytes. The
  // last line of the expected hex is the tag.
  EXPECT_EQ(crypto::to_hex(*sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(*xchacha_decrypt(key, nonce, *sealed, aad), plain);

  Bytes altered = *sealed;
  // The last byte belongs to the tag. An altered tag, missing associated data and input too short
  // to hold a tag all end in the same error.
  altered.back() ^= 1;
  EXPECT_EQ(xchacha_decrypt(key, nonce, altered, aad).error(), CryptoError::aead());
  EXPECT_EQ(xchacha_decrypt(key, nonce, *sealed, {}).error(), CryptoError::aead());
  EXPECT_EQ(xchacha_decrypt(key, nonce, Bytes(15, 0), aad).error(), CryptoError::aead()) << "shorter than the tag";
  // Empty plaintext is valid and leaves only the tag. Decrypting it succeeds with zero bytes, so a
  // caller has to test the result for failure and not the size.
  auto empty = xchacha_encrypt(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(xchacha_decrypt(key, nonce, *empty, {})->size(), 0u);
}

TEST(Random, DrawsFreshValuesOfTheirSizes) {
  // Random output has no expected value to compare with, so two draws are compared with each
  // other; a generator that returned a constant would fail.
  EXPECT_NE(random_32(), random_32());
  EXPECT_NE(random_16(), random_16());
  EXPECT_NE(random_24(), random_24());
  EXPECT_NE(random_nonce_prefix(), random_nonce_prefix());
}

TEST(Fingerprint, FormatsGroupsOfFourAndEight) {
  Hash32 value{};
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each byte holds its own index, so the printed groups show which bytes were taken and in what
    // order.
    value[i] = static_cast<std::uint8_t>(i);
  }
  // The short form covers only the first 16 bytes, so two values that differ later look the same
  // in it.
  EXPECT_EQ(format_fingerprint(value), "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f");
  EXPECT_EQ(format_fingerprint_full(value),
            "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f");
  // Eight groups and seven spaces in both forms: 8 * 4 + 7 = 39 and 8 * 8 + 7 = 71 characters.
  EXPECT_EQ(format_fingerprint(filled<32>(0xAB)).size(), 39u);
  EXPECT_EQ(format_fingerprint_full(filled<32>(0xAB)).size(), 71u);
}

TEST(MessageAad, HoldsItsValuesInOrder) {
  const MessageId id = filled<16>(9);
  // The four numbers differ, so arguments stored in exchanged places would make the comparison
  // fail.
  const MessageAad aad = message_aad(1, 2, 3, id, 4);
  EXPECT_EQ(aad, (MessageAad{1, 2, 3, id, 4}));
}

}  // namespace
}  // namespace harbek::core::crypto
