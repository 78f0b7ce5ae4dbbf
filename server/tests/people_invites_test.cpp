/*
 * Checks invites from the choice of the shared address to the text written to the audit log. The
 * owner invite is created in a temporary store, read back as a row, and its link is then taken
 * apart byte by byte, so row, returned invite and link must agree on token, expiry and server. The
 * remaining cases call pure functions: the rules for a requested invite, the listing entry built
 * from a row, and the log lines.
 */
#include "people/invites.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "cbor.h"
#include "crypto.h"
#include "store/invites.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

using testing_support::TempDir;

// Decodes unpadded URL-safe base64. Failure gives an empty vector, which the callers notice
// because their length or equality checks then fail.
std::vector<std::uint8_t> from_base64_url(std::string_view text) {
  // Decoded data is shorter than its text, so a buffer of the text's size is enough; it is cut to
  // the real length afterwards.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, libsodium fails on a stray character instead
  // of stopping early at it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

TEST(ShareAddress, UsesTheBindAddressAndBracketsBareIpv6) {
  struct Case {
    std::string bind;
    std::string expected;
  };
  // A bare IPv6 address needs brackets, or its own colons would run into the port; one already
  // bracketed must not get a second pair.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5:8443"},
      {"  10.0.0.5 ", "10.0.0.5:8443"},
      {"fd00::1", "[fd00::1]:8443"},
      {"[fd00::1]", "[fd00::1]:8443"},
      {"chat.example.org", "chat.example.org:8443"},
  };
  for (const auto& c : cases) {
    Config config = Config::defaults();
    config.bind = c.bind;
    EXPECT_EQ(invites::share_address(config, 8443), c.expected) << "bind " << c.bind;
  }
  // Every address: this machine's outbound IPv4 address, or loopback without a route; never an IPv6 or 0.0.0.0.
  for (const std::string bind : {"0.0.0.0", "::", "[::]", ""}) {
    Config config = Config::defaults();
    config.bind = bind;
    const std::string address = invites::share_address(config, 8443);
    // ":8443" is five characters, so the first colon standing five from the end means there is no
    // other colon, and therefore no IPv6 address.
    EXPECT_EQ(address.find(':'), address.size() - 5) << address;
    EXPECT_NE(address.rfind("0.0.0.0", 0), 0u) << address;
  }
}

TEST(AdminInvite, StoresAHashedSingleUseOwnerInviteAndLinksToTheServer) {
  TempDir dir;
  auto store = Store::open(dir.db(), 100);
  ASSERT_TRUE(store) << store.error().report();
  const ServerIdentity identity = ServerIdentity::generate();
  auto invite = invites::create_admin_invite(**store, "My Hub", identity, 0, "10.0.0.5:8443");
  ASSERT_TRUE(invite) << invite.error().report();

  auto row = (*store)->invites().invite_by_id(invite->id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->label, "server owner");
  EXPECT_EQ((*row)->max_uses, 1u);
  EXPECT_TRUE((*row)->grants_admin);
  // Seven days in milliseconds: 7 * 86400 * 1000.
  EXPECT_EQ((*row)->expires_at - (*row)->created_at, 604800000u);
  EXPECT_EQ((*row)->expires_at, invite->expires_ms);
  // The row carries the SHA-256 of the token; the token itself is handed back in the invite and
  // its link.
  EXPECT_EQ((*row)->token_hash, core::crypto::sha256({invite->token}));

  const std::string& link = invite->link;
  const std::string prefix = "harbek://join?h=10.0.0.5:8443#";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  // The part after "#" is the server description, a "+", then the token. "+" is not in the
  // URL-safe alphabet, so the first one found is the separator.
  const std::size_t plus = link.find('+', prefix.size());
  ASSERT_NE(plus, std::string::npos) << link;
  EXPECT_EQ(link.size() - plus - 1, 43u);
  const auto token = from_base64_url(std::string_view(link).substr(plus + 1));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), invite->token.begin(), invite->token.end()));

  const auto cbor = from_base64_url(std::string_view(link).substr(prefix.size(), plus - prefix.size()));
  ASSERT_GE(cbor.size(), 4u);
  // A CBOR map of four pairs (A4), key 1 (01), then a byte string with a one-byte length of 32 (58
  // 20). Readers depend on these exact bytes, so the check precedes the parse.
  EXPECT_EQ(std::vector<std::uint8_t>(cbor.begin(), cbor.begin() + 4), (std::vector<std::uint8_t>{0xA4, 0x01, 0x58, 0x20}));
  auto parsed = core::cbor::parse(cbor);
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<std::string> values;
  // The walk gives keys and values in turn, so four pairs become eight strings: byte strings as
  // hex, text as it is, and the integer keys in decimal.
  for (auto item : parsed->document.root().map_items()) {
    values.emplace_back(item.is(core::cbor::Kind::bytes)
                            ? core::crypto::to_hex(item.as_bytes())
                            : item.is(core::cbor::Kind::text) ? std::string(item.as_text())
                                                              : std::to_string(item.as_uint()));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1", identity.server_id_hex(), "2", identity.server_id_hex(), "3",
                                              "My Hub", "4", "10.0.0.5:8443"}));
}

}  // namespace
}  // namespace harbek::server

namespace harbek::server {
namespace {

TEST(ValidateCreate, fills_defaults_trims_the_label_and_refuses_with_the_first_broken_rule) {
  struct Case {
    std::string label;
    std::optional<std::uint64_t> uses;
    std::optional<std::uint64_t> lifetime_s;
    tl::expected<invites::InviteTerms, std::string> want;
  };
  const auto refused = [](std::string text) { return tl::unexpected(std::move(text)); };
  // Uses default to 1 and the lifetime to 86400 seconds, one day. The limits are tried on both
  // sides: 64 and 65 bytes of label, 100 and 101 uses, 2592000 and 2592001 seconds. The row with
  // an empty label and two zeros breaks three rules and must report the label.
  const Case cases[] = {
      {"friends", std::nullopt, std::nullopt, invites::InviteTerms{"friends", 1, 86400}},
      {"  friends \u3000", 100, 2592000, invites::InviteTerms{"friends", 100, 2592000}},
      {std::string(64, 'l'), 1, 1, invites::InviteTerms{std::string(64, 'l'), 1, 1}},
      {"   ", 1, 1, refused("an invite needs a label: it is the name the host panel lists")},
      {"", 0, 0, refused("an invite needs a label: it is the name the host panel lists")},
      {std::string(65, 'l'), 1, 1, refused("an invite label is at most 64 bytes")},
      {"x", 0, 1, refused("an invite must be usable at least once")},
      {"x", 101, 1, refused("an invite carries at most 100 uses, and 101 was asked for")},
      {"x", 1, 0, refused("an invite must have an expiry of at least one second")},
      {"x", 1, 2592001, refused("an invite lives at most 2592000 seconds (30 days), and 2592001 was asked for")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(invites::validate_create(c.label, c.uses, c.lifetime_s), c.want);
  }
}

TEST(InviteEntry, shows_the_counters_and_whether_it_was_revoked_never_the_hash) {
  // The hash is filled with a visible pattern, yet the entry compared below has no place for it,
  // nor for the 3 in the row's second field.
  InviteRow row{7, 3, "friends", {}, 10, 20, 5, 2, std::nullopt, false};
  row.token_hash.fill(0xab);
  EXPECT_EQ(invites::entry(row), (core::InviteEntry{7, "friends", 10, 20, 5, 2, false}));
  // Revocation is derived from the time being present, not from a separate flag.
  row.revoked_at = 15;
  EXPECT_TRUE(invites::entry(row).revoked);
}

TEST(InviteDetails, read_as_the_audit_log_shows_them) {
  EXPECT_EQ(invites::create_detail(7, "friends", 3, 1234), "invite 7 \"friends\" 3 uses, expires at 1234");
  EXPECT_EQ(invites::redeem_detail(7, "[::1]:4000"), "invite 7 redeemed from [::1]:4000");
  EXPECT_EQ(invites::revoke_detail(7), "invite 7 revoked");
}

}  // namespace
}  // namespace harbek::server
