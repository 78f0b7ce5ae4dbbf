/*
 * Tests how a GlobalToken is encoded, signed, split, verified and decoded. A token is a 4-byte
 * prefix, a CBOR body and a 64-byte signature over prefix and body together. The tests start from
 * sample_token, change something, and take one of two routes: the real encode and sign, or
 * raw_body and signed_token, which apply no checks and so carry bad values as far as the decoder.
 * The expected errors also fix the order of verification: lengths and prefix first, then the
 * signature, and only then what the body says.
 */
#include "global.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cbor.h"
#include "hex_util.h"

namespace harbek::core::global {
namespace {

using test::filled;
using Kind = TokenError::Kind;

// Signs the tokens here; verify_at derives the matching public key from it, so the two agree by
// construction.
const crypto::Seed kHubSeed = filled<32>(0x48);
// 64 lower-case characters, the form the hub id check accepts; upper case or 63 characters is
// refused below.
const std::string kHubId(64, 'a');
// A fixed time in milliseconds, passed in explicitly, so the results do not depend on the clock.
constexpr std::uint64_t kNow = 1700000000000ull;

// Valid in every field, so a test that changes one field knows which change caused the refusal. It
// needs at least one badge, because some cases edit badges[0].
GlobalToken sample_token() {
  GlobalToken t;
  t.user_id = 4242;
  t.username = "alice";
  t.display_name = "Alice A.";
  t.ed25519 = filled<32>(0xED);
  t.x25519 = filled<32>(0x25);
  t.issued_at = kNow;
  t.expires_at = kNow + TOKEN_ISSUE_LIFETIME_MS;
  t.hub_id = kHubId;
  t.badges = {{"og", 1}, {"email_verified", 2}};
  t.hidden_badges = {"og"};
  return t;
}

// Writes a body as the encoder would, without its checks, so the decoder meets bad values; `extra`
// may append more map entries (the map head counts them).
Bytes raw_body(const GlobalToken& t, std::size_t extra_entries = 0,
               const std::function<void(cbor::Writer&)>& extra = {}) {
  Bytes out;
  cbor::Writer w(out);
  // The head announces the entries before they are written, so extra must append exactly
  // extra_entries key and value pairs.
  w.map(10 + extra_entries);
  // The comma operator runs left to right, which keeps each key ahead of its value.
  w.uint(1), w.uint(t.user_id);
  w.uint(2), w.text(t.username);
  w.uint(3), w.text(t.display_name);
  w.uint(4), w.bytes(t.ed25519);
  w.uint(5), w.bytes(t.x25519);
  w.uint(6), w.uint(t.issued_at);
  w.uint(7), w.uint(t.expires_at);
  w.uint(8), w.text(t.hub_id);
  w.uint(9), w.array(t.badges.size());
  for (const auto& b : t.badges) {
    w.map(2), w.uint(1), w.text(b.badge_id), w.uint(2), w.uint(b.issued_at);
  }
  w.uint(10), w.array(t.hidden_badges.size());
  for (const auto& id : t.hidden_badges) {
    w.text(id);
  }
  // An empty std::function tests false, and calling it would throw.
  if (extra) {
    extra(w);
  }
  return out;
}

// Signs whatever body it is given, so a malformed body gets past the signature check and reaches
// the decoder.
Bytes signed_token(const Bytes& body) {
  Bytes m(TOKEN_PREFIX.begin(), TOKEN_PREFIX.end());
  m.insert(m.end(), body.begin(), body.end());
  // Computed before anything is appended to m, since the signature covers prefix and body but not
  // itself.
  const auto sig = sign_message(kHubSeed, m);
  m.insert(m.end(), sig.begin(), sig.end());
  return m;
}

TokenResult<GlobalToken> verify_at(const Bytes& token, std::uint64_t now) {
  return GlobalToken::verify(token, now, crypto::ed25519_public(kHubSeed), kHubId);
}

// The ids b0, b1 and so on are distinct and well formed, so 17 of them break only the limit on the
// count and not the rule against repeats.
std::vector<GlobalBadge> badges_named(std::size_t n) {
  std::vector<GlobalBadge> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({"b" + std::to_string(i), i});
  }
  return out;
}

// Distinct for the same reason: a repeated hidden id is an error of its own.
std::vector<std::string> hidden_named(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("h" + std::to_string(i));
  }
  return out;
}

// Two field errors are equal only if they name the same field, which the table of bad fields below
// relies on.
TEST(TokenError, NamesItsVariant) {
  EXPECT_EQ(TokenError(Kind::Expired).name(), "Expired");
  EXPECT_EQ(TokenError::bad_field("hub_id").name(), "Field(\"hub_id\")");
  EXPECT_EQ(TokenError::bad_field("hub_id"), TokenError::bad_field("hub_id"));
  EXPECT_NE(TokenError::bad_field("hub_id"), TokenError::bad_field("badge_id"));
}

// Ties the real encoder to raw_body and the real sign to signed_token byte for byte; the other
// tests depend on these helpers producing the true format.
TEST(GlobalToken, EncodesDeterministicallyAndRoundTrips) {
  const GlobalToken t = sample_token();
  const auto body = t.encode();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, *sample_token().encode());
  EXPECT_EQ(*body, raw_body(t)) << "keys 1 to 10 in order, shortest heads";
  // aa is a map of ten pairs, 01 the first key, 19 1092 the user id 4242 in two bytes, and 02 the
  // next key.
  EXPECT_EQ(crypto::to_hex(ByteView(*body).first(6)), "aa" "01" "191092" "02");
  auto decoded = GlobalToken::decode(*body);
  ASSERT_TRUE(decoded) << decoded.error().name();
  EXPECT_EQ(*decoded, t);

  // Everything countable is at its maximum: 16 badges, 16 hidden ids and a badge id of 32
  // characters. The hidden ids match none of the badges, so hiding a badge that is not in the
  // token is accepted.
  GlobalToken full = t;
  full.badges = badges_named(16);
  full.hidden_badges = hidden_named(16);
  full.badges[0].badge_id = std::string(32, 'z');
  auto full_body = full.encode();
  ASSERT_TRUE(full_body) << full_body.error().name();
  EXPECT_EQ(*GlobalToken::decode(*full_body), full);

  auto token = t.sign(kHubSeed);
  ASSERT_TRUE(token);
  // Ed25519 signatures are deterministic, so signing the same bytes twice gives identical tokens.
  EXPECT_EQ(*token, signed_token(*body));
  auto verified = verify_at(*token, kNow);
  ASSERT_TRUE(verified) << verified.error().name();
  EXPECT_EQ(*verified, t);
}

// Each bad value goes through both directions and must give the same error, so the encoder cannot
// produce a token that the decoder would refuse for these reasons.
TEST(GlobalToken, EncoderAndDecoderRefuseTheSameBadFields) {
  struct Case {
    const char* name;
    std::function<void(GlobalToken&)> change;
    TokenError error;
  };
  // The errors are not symmetrical: 17 badges give TooManyBadges, but 17 hidden ids give the field
  // hidden_badges. A malformed hidden id is reported as badge_id, while a repeated one is reported
  // as hidden_badges.
  const Case cases[] = {
      {"empty username", [](GlobalToken& t) { t.username = ""; }, TokenError::bad_field("username")},
      {"33-byte username", [](GlobalToken& t) { t.username = std::string(33, 'u'); },
       TokenError::bad_field("username")},
      {"empty display name", [](GlobalToken& t) { t.display_name = ""; }, TokenError::bad_field("display_name")},
      {"65-byte display name", [](GlobalToken& t) { t.display_name = std::string(65, 'd'); },
       TokenError::bad_field("display_name")},
      {"upper-case hub id", [](GlobalToken& t) { t.hub_id = std::string(64, 'A'); }, TokenError::bad_field("hub_id")},
      {"63-char hub id", [](GlobalToken& t) { t.hub_id = std::string(63, 'a'); }, TokenError::bad_field("hub_id")},
      {"17 badges", [](GlobalToken& t) { t.badges = badges_named(17); }, TokenError(Kind::TooManyBadges)},
      {"17 hidden badges", [](GlobalToken& t) { t.hidden_badges = hidden_named(17); },
       TokenError::bad_field("hidden_badges")},
      {"empty badge id", [](GlobalToken& t) { t.badges[0].badge_id = ""; }, TokenError::bad_field("badge_id")},
      {"upper-case badge id", [](GlobalToken& t) { t.badges[0].badge_id = "Og"; }, TokenError::bad_field("badge_id")},
      {"dash in badge id", [](GlobalToken& t) { t.badges[0].badge_id = "a-b"; }, TokenError::bad_field("badge_id")},
      {"33-char badge id", [](GlobalToken& t) { t.badges[0].badge_id = std::string(33, 'b'); },
       TokenError::bad_field("badge_id")},
      {"repeated badge", [](GlobalToken& t) { t.badges = {{"og", 1}, {"og", 2}}; }, TokenError::bad_field("badge_id")},
      {"bad hidden id", [](GlobalToken& t) { t.hidden_badges = {"a-b"}; }, TokenError::bad_field("badge_id")},
      {"repeated hidden id", [](GlobalToken& t) { t.hidden_badges = {"og", "og"}; },
       TokenError::bad_field("hidden_badges")},
  };
  for (const auto& c : cases) {
    GlobalToken t = sample_token();
    c.change(t);
    auto encoded = t.encode();
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error(), c.error) << c.name << ": encode gave " << encoded.error().name();
    // raw_body is needed because encode has just refused this token and there are no encoded bytes
    // to decode.
    auto decoded = GlobalToken::decode(raw_body(t));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name << ": decode gave " << decoded.error().name();
  }
}

TEST(GlobalToken, DecoderReadsLeniently) {
  const GlobalToken t = sample_token();
  // Key 4 inside tag 64, an unknown integer key, a text key, and a second key 2 that is ignored.
  const Bytes lenient = [&] {
    Bytes out;
    cbor::Writer w(out);
    // Ten real entries and three extras: key 11, the text key and the second key 2.
    w.map(13);
    w.uint(11), w.text("future field");
    w.text("note"), w.uint(1);
    w.uint(1), w.uint(t.user_id);
    w.uint(2), w.text(t.username);
    // The repeated key holds an integer where a username would be text, so a duplicate is skipped
    // without its type being checked.
    w.uint(2), w.uint(99);
    w.uint(3), w.text(t.display_name);
    w.uint(4), w.tag(64), w.bytes(t.ed25519);
    w.uint(5), w.bytes(t.x25519);
    w.uint(6), w.uint(t.issued_at);
    w.uint(7), w.uint(t.expires_at);
    w.uint(8), w.text(t.hub_id);
    // The badge's own keys come in reverse order with an unknown key 7 after them, so the leniency
    // holds inside nested maps too.
    w.uint(9), w.array(1), w.map(3), w.uint(2), w.uint(1), w.uint(1), w.text("og"), w.uint(7), w.null();
    w.uint(10), w.array(0);
    return out;
  }();
  auto decoded = GlobalToken::decode(lenient);
  ASSERT_TRUE(decoded) << decoded.error().name();
  EXPECT_EQ(decoded->username, "alice") << "the first key 2 counts";
  EXPECT_EQ(decoded->ed25519, t.ed25519);
  EXPECT_EQ(decoded->badges, (std::vector<GlobalBadge>{{"og", 1}}));
}

// Faults of structure or type all give the plain Decode error, unlike values of the right type
// that break a rule, which name their field.
TEST(GlobalToken, DecoderRefusesMalformedBodies) {
  const GlobalToken t = sample_token();
  auto with_entry = [&](std::uint64_t key, const std::function<void(cbor::Writer&)>& value) {
    // The first occurrence wins, so an entry written before the real one replaces it.
    Bytes out;
    cbor::Writer w(out);
    // Ten entries from raw_body and the one written in front of them.
    w.map(11);
    w.uint(key);
    value(w);
    Bytes rest = raw_body(t);
    // Skips the single head byte of raw_body's own map, as the new head replaces it. A map of up
    // to 23 pairs has a one-byte head, so this holds for ten.
    out.insert(out.end(), rest.begin() + 1, rest.end());
    return out;
  };
  Bytes trailing = raw_body(t);
  trailing.push_back(0x00);
  // Without hidden ids, key 10 and its empty array are the last two bytes, 0a 80, and can be cut
  // off cleanly. The head then has to drop from aa to a9, or the body would count as truncated
  // instead of lacking a key.
  GlobalToken no_hidden = t;
  no_hidden.hidden_badges.clear();
  Bytes missing_key_10 = raw_body(no_hidden);
  missing_key_10[0] = 0xA9;
  missing_key_10.resize(missing_key_10.size() - 2);  // drop key 10 and its empty array
  // The truncated case removes the extra byte and one real byte, which cuts the last hidden id
  // short. Tag 64 is accepted around a key, but the 32-byte length still applies inside it, and
  // tag 24 is refused.
  const std::pair<const char*, Bytes> cases[] = {
      {"trailing byte", trailing},
      {"not a map", Bytes{0x80}},
      {"empty", Bytes{}},
      {"truncated", Bytes(trailing.begin(), trailing.end() - 2)},
      {"missing key 10", missing_key_10},
      {"negative user id", with_entry(1, [](cbor::Writer& w) { w.negative(0); })},
      {"text user id", with_entry(1, [](cbor::Writer& w) { w.text("1"); })},
      {"bytes username", with_entry(2, [](cbor::Writer& w) { w.bytes(Bytes{'a'}); })},
      {"31-byte key 4", with_entry(4, [](cbor::Writer& w) { w.bytes(Bytes(31, 1)); })},
      {"tag 64 around 31 bytes", with_entry(4, [](cbor::Writer& w) { w.tag(64), w.bytes(Bytes(31, 1)); })},
      {"other tag around key 5", with_entry(5, [](cbor::Writer& w) { w.tag(24), w.bytes(Bytes(32, 1)); })},
      {"badges not an array", with_entry(9, [](cbor::Writer& w) { w.map(0); })},
      {"badge not a map", with_entry(9, [](cbor::Writer& w) { w.array(1), w.text("og"); })},
      {"badge without issued_at", with_entry(9, [](cbor::Writer& w) { w.array(1), w.map(1), w.uint(1), w.text("og"); })},
      {"hidden badge not a text", with_entry(10, [](cbor::Writer& w) { w.array(1), w.uint(1); })},
  };
  for (const auto& [name, body] : cases) {
    auto r = GlobalToken::decode(body);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), TokenError(Kind::Decode)) << name << ": gave " << r.error().name();
  }
  // These bytes are not a map either, so TooLong shows that the size is checked before parsing
  // starts.
  EXPECT_EQ(GlobalToken::decode(Bytes(4097, 0)).error(), TokenError(Kind::TooLong));
}

TEST(GlobalToken, SplitChecksLengthsAndPrefix) {
  Bytes token = *sample_token().sign(kHubSeed);
  // 67 is one byte less than the 4-byte prefix and 64-byte signature need.
  EXPECT_EQ(split(Bytes(67, 'H')).error(), TokenError(Kind::TooShort));
  EXPECT_EQ(split(Bytes(4097, 'H')).error(), TokenError(Kind::TooLong));
  // Prefix and signature with an empty body between them. split accepts it, and verify answers
  // Signature, not Decode, because the body is not read until the signature holds.
  Bytes min(68, 0);
  std::copy(TOKEN_PREFIX.begin(), TOKEN_PREFIX.end(), min.begin());
  auto smallest = split(min);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->signed_part.size(), 4u);
  EXPECT_EQ(verify_at(min, kNow).error(), TokenError(Kind::Signature));
  Bytes max(4096, 0);
  std::copy(TOKEN_PREFIX.begin(), TOKEN_PREFIX.end(), max.begin());
  EXPECT_TRUE(split(max));

  // Flipping one bit in any position must be noticed. The first four bytes fail as Prefix; the
  // rest, body and signature alike, fail as Signature.
  for (std::size_t i = 0; i < token.size(); ++i) {
    Bytes altered = token;
    altered[i] ^= 0x01;
    const TokenError expected = i < 4 ? TokenError(Kind::Prefix) : TokenError(Kind::Signature);
    auto r = verify_at(altered, kNow);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error(), expected) << "byte " << i << " gave " << r.error().name();
  }
}

TEST(GlobalToken, VerifyChecksSignatureHubAndBody) {
  const Bytes token = *sample_token().sign(kHubSeed);
  // A key that cannot be used gives the same Signature error as a wrong key.
  const crypto::PublicKey not_a_point = test::unhex_array<32>(
      "0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(GlobalToken::verify(token, kNow, not_a_point, kHubId).error(), TokenError(Kind::Signature));
  EXPECT_EQ(GlobalToken::verify(token, kNow, crypto::ed25519_public(filled<32>(1)), kHubId).error(),
            TokenError(Kind::Signature));
  // Differs in the last character only, and the next id only by being longer, so the comparison
  // has to cover the full length.
  std::string other_hub = kHubId;
  other_hub[63] = 'b';
  const auto hub_public = crypto::ed25519_public(kHubSeed);
  EXPECT_EQ(GlobalToken::verify(token, kNow, hub_public, other_hub).error(), TokenError(Kind::WrongHub));
  EXPECT_EQ(GlobalToken::verify(token, kNow, hub_public, kHubId + "a").error(), TokenError(Kind::WrongHub));

  // The extra byte is added before signing, so the signature is good and the refusal comes from
  // the decoder.
  Bytes body = raw_body(sample_token());
  body.push_back(0x00);
  EXPECT_EQ(verify_at(signed_token(body), kNow).error(), TokenError(Kind::Decode)) << "trailing byte, signed";
}

// Times are judged by verify, not by sign: the tokens with an impossible lifetime below are signed
// without complaint.
TEST(GlobalToken, VerifyChecksTimesAtTheirBoundaries) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t issued_at;
    std::uint64_t expires_at;
    std::uint64_t now;
    // Empty when the token must be accepted.
    std::optional<TokenError> error;
  };
  // A token is valid only while now is below expires_at, and may be issued up to 300000 ms ahead
  // of now. The lifetime must be above zero and at most 30 days. In the last case now + 300000
  // would wrap round to 299998 and make issued_at look far in the future, so the sum has to stop
  // at the maximum.
  const Case cases[] = {
      {"now at expiry", kNow, kNow + 1000, kNow + 1000, TokenError(Kind::Expired)},
      {"1 ms before expiry", kNow, kNow + 1000, kNow + 999, std::nullopt},
      {"issued 5 minutes ahead", kNow + 300000, kNow + 400000, kNow, std::nullopt},
      {"issued 5 minutes and 1 ms ahead", kNow + 300001, kNow + 400000, kNow, TokenError(Kind::NotYetValid)},
      {"lifetime of exactly 30 days", kNow, kNow + TOKEN_MAX_LIFETIME_MS, kNow, std::nullopt},
      {"lifetime of 30 days and 1 ms", kNow, kNow + TOKEN_MAX_LIFETIME_MS + 1, kNow,
       TokenError::bad_field("expires_at")},
      {"issued at expiry", kNow + 10, kNow + 10, kNow, TokenError::bad_field("expires_at")},
      {"issued after expiry", kNow + 20, kNow + 10, kNow, TokenError::bad_field("expires_at")},
      {"now + skew saturates", kMax - 10, kMax, kMax - 1, std::nullopt},
  };
  for (const auto& c : cases) {
    GlobalToken t = sample_token();
    t.issued_at = c.issued_at;
    t.expires_at = c.expires_at;
    auto r = verify_at(*t.sign(kHubSeed), c.now);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": gave " << r.error().name();
    } else {
      // The streamed message is evaluated only if the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.name << ": gave " << r.error().name();
    }
  }
}

}  // namespace
}  // namespace harbek::core::global
