/*
 * Covers stored e-mail addresses and the one-time tokens tied to them. An address row is keyed by
 * user and can also be found by the hash of the address; verification is a timestamp that a new
 * put clears. A token moves from live to spent, either by a claim or by invalidation, and both
 * leave their time in used_at, which the tests read back by SQL. Times are plain numbers passed in
 * by the caller, so expiry is tested without a clock.
 */
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/email.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::one;
using Hash = std::array<std::uint8_t, 32>;

// Repeats one byte 32 times, so hashes of different bytes differ and sort by that byte. The
// queries ordered by token_hash rely on this to list tokens in the order 1, 2, 3, 4.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.fill(b);
  return h;
}

class Email : public testing_support::InMemoryStore {};

TEST_F(Email, AnAddressRowIsFoundByUserAndByHashAndEveryPutNeedsVerifyingAgain) {
  ASSERT_TRUE(store_->email().put_user_email(1, std::string("ann@example.org"), hash_of(1), "a*n@example.org", 100));
  // The empty fifth field is the verification time, which a first put leaves unset; the last is
  // the time of the put.
  const EmailRow stored{1, "ann@example.org", hash_of(1), "a*n@example.org", std::nullopt, 100};
  EXPECT_EQ(store_->email().user_email(1).value(), stored);
  EXPECT_EQ(store_->email().user_email_by_hash(hash_of(1)).value(), stored);

  ASSERT_TRUE(store_->email().set_email_verified(1, 200));
  EXPECT_EQ(store_->email().user_email(1).value()->verified_at, 200u);
  ASSERT_TRUE(store_->email().put_user_email(1, std::string("ann@example.org"), hash_of(1), "a*n@example.org", 300));
  EXPECT_EQ(store_->email().user_email(1).value(),
            (EmailRow{1, "ann@example.org", hash_of(1), "a*n@example.org", std::nullopt, 300}))
      << "the same address put again is unverified";

  ASSERT_TRUE(store_->email().set_email_verified(9, 200)) << "no row, no change";
  EXPECT_EQ(store_->email().user_email(9).value(), std::nullopt);
  EXPECT_EQ(store_->email().user_email_by_hash(hash_of(2)).value(), std::nullopt);
}

TEST_F(Email, AnAddressOnlyKeptAsItsHashIsFoundAgain) {
  // Without the plain address the hash is the only way to look the row up by address, and the hint
  // is what remains to display.
  ASSERT_TRUE(store_->email().put_user_email(4, std::nullopt, hash_of(4), "example.org", 100));
  EXPECT_EQ(store_->email().user_email_by_hash(hash_of(4)).value(),
            (EmailRow{4, std::nullopt, hash_of(4), "example.org", std::nullopt, 100}));
}

TEST_F(Email, OneAddressBelongsToOneUserOnly) {
  ASSERT_TRUE(store_->email().put_user_email(1, std::string("a@b.c"), hash_of(1), "b.c", 100));
  // User 2 offers the hash that user 1 already holds. The put must fail and leave the first row
  // alone, not move the address over.
  EXPECT_FALSE(store_->email().put_user_email(2, std::string("a@b.c"), hash_of(1), "b.c", 200));
  EXPECT_EQ(store_->email().user_email_by_hash(hash_of(1)).value()->user_id, 1u);
  EXPECT_EQ(store_->email().user_email(2).value(), std::nullopt);
}

TEST_F(Email, AStoredHashOfTheWrongLengthFailsTheRead) {
  // Written by SQL because the typed call takes a fixed 32-byte array and could not produce a
  // 31-byte hash.
  ASSERT_TRUE(conn().exec("INSERT INTO user_email (user_id, address_hash, hint) VALUES (3, zeroblob(31), 'h')"));
  auto row = store_->email().user_email(3);
  ASSERT_FALSE(row);
  // The last entry of the chain is the innermost cause, so this check does not depend on the
  // context wrapped around it.
  EXPECT_EQ(row.error().chain().back(), "a user_email row has an address_hash that is not 32 bytes");
}

TEST_F(Email, ClaimsAnswerInTheirFixedOrder) {
  // token byte, user, kind, expires_at, invalidated
  ASSERT_TRUE(store_->email().create_email_token(hash_of(1), 7, "verify", 1000, 10));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(2), 7, "recovery", 1000, 10));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(3), 8, "verify", 500, 10));
  // Spends token 3 by invalidation at time 20, before its expiry at 500, so it is later both used
  // and past its date.
  ASSERT_TRUE(store_->email().invalidate_email_tokens(8, "verify", 20));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(4), 9, "verify", 1000, 10));

  struct Case {
    std::uint8_t token;
    const char* kind;
    std::uint64_t now;
    ClaimOutcome expected;
  };
  // The cases share one store and run in sequence, so their order matters. An unknown token or
  // wrong kind is answered first, then a spent token, then an expired one. Token 1 expires at
  // 1000: a claim at 1000 is too late but does not spend it, so the claim at 999 still succeeds,
  // and after that even time 5000 answers Used, not Expired. The user id is 0 unless the claim
  // succeeds.
  const Case cases[] = {
      {2, "verify", 100, {ClaimOutcome::Kind::Unknown, 0}},  // the other kind
      {1, "recovery", 100, {ClaimOutcome::Kind::Unknown, 0}},
      {9, "verify", 100, {ClaimOutcome::Kind::Unknown, 0}},   // never issued
      {1, "verify", 1000, {ClaimOutcome::Kind::Expired, 0}},  // at expires_at
      {1, "verify", 999, {ClaimOutcome::Kind::Claimed, 7}},
      {1, "verify", 999, {ClaimOutcome::Kind::Used, 0}},
      {1, "verify", 5000, {ClaimOutcome::Kind::Used, 0}},  // spent and dead
      {3, "verify", 5000, {ClaimOutcome::Kind::Used, 0}},  // invalidated and dead
      {3, "recovery", 5000, {ClaimOutcome::Kind::Unknown, 0}},
      {2, "recovery", 100, {ClaimOutcome::Kind::Claimed, 7}},  // still live after the wrong-kind claim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->email().claim_email_token(hash_of(c.token), c.kind, c.now).value(), c.expected)
        << "token " << int(c.token) << " as " << c.kind << " at " << c.now;
  }
  // Token 1 was claimed at 999 and token 2 at 100, token 3 was invalidated at 20, and token 4 was
  // never presented. The refused and repeated claims changed none of these times.
  EXPECT_EQ(
      testing_support::joined(testing_support::rows(conn(), "SELECT used_at FROM email_token ORDER BY token_hash")),
      "999\n100\n20\nNULL\n");
}

TEST_F(Email, AHolderLookupSpendsNothing) {
  ASSERT_TRUE(store_->email().create_email_token(hash_of(1), 7, "recovery", 1000, 10));
  // The lookup follows the same rules as a claim, live at 999 and dead at 1000 with a matching
  // kind, but the claim further down still succeeds because looking leaves the token unspent.
  EXPECT_EQ(store_->email().email_token_holder(hash_of(1), "recovery", 999).value(), 7u);
  EXPECT_EQ(store_->email().email_token_holder(hash_of(1), "recovery", 1000).value(), std::nullopt);
  EXPECT_EQ(store_->email().email_token_holder(hash_of(1), "verify", 999).value(), std::nullopt);
  EXPECT_EQ(store_->email().claim_email_token(hash_of(1), "recovery", 999).value(),
            (ClaimOutcome{ClaimOutcome::Kind::Claimed, 7}));
  EXPECT_EQ(store_->email().email_token_holder(hash_of(1), "recovery", 999).value(), std::nullopt);
}

TEST_F(Email, InvalidationMarksOnlyTheUsersUnspentTokensOfThatKind) {
  ASSERT_TRUE(store_->email().create_email_token(hash_of(1), 7, "verify", 1000, 10));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(2), 7, "verify", 1000, 10));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(3), 7, "recovery", 1000, 10));
  ASSERT_TRUE(store_->email().create_email_token(hash_of(4), 8, "verify", 1000, 10));
  ASSERT_TRUE(store_->email().claim_email_token(hash_of(1), "verify", 50));
  // Only token 2 is marked: token 1 was already spent at 50, token 3 has another kind and token 4
  // another user. A second call finds nothing left and must not move the time from 60 to 70.
  EXPECT_EQ(store_->email().invalidate_email_tokens(7, "verify", 60).value(), 1u);
  EXPECT_EQ(store_->email().invalidate_email_tokens(7, "verify", 70).value(), 0u);
  EXPECT_EQ(
      testing_support::joined(testing_support::rows(conn(), "SELECT used_at FROM email_token ORDER BY token_hash")),
      "50\n60\nNULL\nNULL\n");
  // The count includes spent and invalidated tokens, so both of user 7's verify tokens still
  // appear.
  EXPECT_EQ(store_->email().email_token_count(7, "verify").value(), 2u);
  EXPECT_EQ(store_->email().email_token_count(7, "recovery").value(), 1u);
  EXPECT_EQ(store_->email().email_token_count(9, "verify").value(), 0u);
}

TEST_F(Email, ATokenHashIsStoredOnce) {
  ASSERT_TRUE(store_->email().create_email_token(hash_of(1), 7, "verify", 1000, 10));
  // The hash alone has to be unique. A different user, kind and expiry do not make room for a
  // second row, and the first one keeps its values.
  EXPECT_FALSE(store_->email().create_email_token(hash_of(1), 8, "recovery", 2000, 20));
  EXPECT_EQ(one(conn(), "SELECT user_id, kind FROM email_token"), "7|verify");
}

TEST_F(Email, AFarOffExpiryStaysInTheFuture) {
  // SQLite integers are signed 64-bit, so this value does not fit. Wrapped around it would be -1,
  // and the token would look expired at time 100.
  ASSERT_TRUE(store_->email().create_email_token(hash_of(1), 7, "verify", UINT64_MAX, 10));
  EXPECT_EQ(store_->email().claim_email_token(hash_of(1), "verify", 100).value(),
            (ClaimOutcome{ClaimOutcome::Kind::Claimed, 7}));
}

}  // namespace
}  // namespace harbek::server
