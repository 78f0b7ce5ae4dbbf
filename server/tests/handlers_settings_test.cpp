/*
 * Exercises reading and changing the server settings, deriving TURN credentials and listing the
 * audit log. The fixture's set method runs one change as a given session and returns the state it
 * was answered with; the tests hold that answer against the store and the audit rows, which must
 * all agree. Derived TURN credentials are checked against an HMAC computed here with OpenSSL,
 * keyed by the secret over the user name.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlers/settings.h"
#include "handlers_roles_support.h"
#include "net/upgrade.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::Audited;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::refusals;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// What a TURN server computes for the user name: written apart from the code under test.
std::string independent_hmac_sha1_base64(const std::string& key, const std::string& message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  // HMAC reports how many bytes it wrote, and only those are encoded: 20 for SHA-1, which Base64
  // turns into 28 characters with padding.
  return http::base64_encode(std::span<const std::uint8_t>(digest.data(), length));
}

// A derived user name is the expiry in Unix seconds, a colon and the user id, so 1700000000 +
// 86400 for user 7 gives 1700086400:7. The credential is the keyed hash of that whole name, which
// is why the expected value repeats it as the message.
TEST(TurnCredentials, derive_a_time_limited_pair_from_the_secret_or_hand_out_the_configured_one) {
  struct Case {
    const char* what;
    RtcSection rtc;
    handlers::TurnCredentials want;
  };
  RtcSection derived;
  derived.turn = "turn:turn.example:3478";
  derived.turn_secret = "s3cret";
  derived.turn_ttl_s = 86400;
  RtcSection one_second = derived;
  one_second.turn_ttl_s = 0;
  // No secret is set here, so the name and password must come back exactly as configured, with no
  // expiry in front.
  RtcSection fixed;
  fixed.turn = "turn:turn.example:3478";
  fixed.turn_username = "alice";
  fixed.turn_password = "pw";
  // Without a server address both the secret and the configured name are ignored, and the pair
  // stays empty.
  RtcSection none;
  none.turn_secret = "unused without a server";
  none.turn_username = "unused";
  const std::uint64_t now = 1'700'000'000;
  const Case cases[] = {
      {"a day from the secret", derived, {"1700086400:7", independent_hmac_sha1_base64("s3cret", "1700086400:7")}},
      {"a lifetime of 0 is one second",
       one_second,
       {"1700000001:7", independent_hmac_sha1_base64("s3cret", "1700000001:7")}},
      {"the configured pair", fixed, {"alice", "pw"}},
      {"no TURN server", none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const handlers::TurnCredentials got = handlers::turn_credentials(c.rtc, now, 7);
    EXPECT_EQ(got, c.want);
    // Only a derived credential has this fixed length; the configured password is two characters
    // long and would fail the check.
    if (!c.rtc.turn_secret.empty() && !c.rtc.turn.empty()) {
      EXPECT_EQ(got.credential.size(), 28u) << "the Base64 of 20 bytes";
    }
  }
  // Adding 86400 to a time 5 below the 64-bit maximum would wrap round to 86394, an expiry long
  // past, so the sum has to stop at the maximum.
  EXPECT_EQ(handlers::turn_credentials(derived, std::numeric_limits<std::uint64_t>::max() - 5, 7).username,
            "18446744073709551615:7")
      << "the expiry saturates";
}

class SettingsFrames : public testing_support::RoleWorld {
 protected:
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    mod_ = add_person(2, role::admin);
    reload();
  }
  // Draining takes the frames off the session, so a test that expects a refusal calls the handler
  // itself and reads the refusals. When no answer came, an empty state is returned so that front()
  // is not called on an empty vector.
  core::SettingsState set(const std::shared_ptr<Session>& caller, core::SettingsSet frame) {
    EXPECT_TRUE(run_awaitable(handlers::handle_settings_set(state(), caller, std::move(frame))));
    const auto got = frames_of<core::SettingsState>(drain(*caller));
    EXPECT_EQ(got.size(), 1u) << "one SETTINGS_STATE answers";
    return got.empty() ? core::SettingsState{} : got.front();
  }
  testing_support::Person owner_, mod_;
};

TEST_F(SettingsFrames, a_change_is_stored_capped_trimmed_and_recorded_without_the_key) {
  auto owner = connect(owner_);
  struct Case {
    const char* what;
    core::SettingsSet frame;
    std::uint64_t retention;
    std::string provider;
    std::string key;
    std::optional<std::string> audit;
  };
  // The cases run in order on one store and build on each other: a field left as nullopt must keep
  // what an earlier case stored. Thus klipy from the third case and the 30 days from the fourth
  // are still expected in the last. When either GIF field is sent, the audit text names both, and
  // it says set or off in place of the key itself.
  const Case cases[] = {
      {"a retention past ten years", {99999, std::nullopt, std::nullopt}, 3650, "", "", "retention_days=3650"},
      {"a retention of 0", {0, std::nullopt, std::nullopt}, 0, "", "", "retention_days=0"},
      {"both GIF fields, trimmed",
       {std::nullopt, " klipy ", " k1 "},
       0,
       "klipy",
       "k1",
       "gif_provider=klipy gif_key=set"},
      {"only the key keeps the provider",
       {30, std::nullopt, "k2"},
       30,
       "klipy",
       "k2",
       "retention_days=30 gif_provider=klipy gif_key=set"},
      {"a key of spaces is off",
       {std::nullopt, std::nullopt, "   "},
       30,
       "klipy",
       "",
       "gif_provider=klipy gif_key=off"},
      {"no field", {}, 30, "klipy", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows from earlier cases stay in the store, so each case is measured by the growth and not by
    // the total.
    const std::size_t rows_before = audited().size();
    const core::SettingsState got = set(owner, c.frame);
    EXPECT_EQ(got.retention_days, c.retention);
    EXPECT_EQ(got.gif_provider, c.provider);
    EXPECT_EQ(got.gif_key, c.key);
    // The store is read as well, since an answer built from the frame alone would match even if
    // nothing had been written.
    EXPECT_EQ(store().retention_days(), c.retention);
    EXPECT_EQ(store().gif_settings(), (GifSettings{c.provider, c.key}));
    const std::vector<Audited> rows = audited();
    if (c.audit) {
      ASSERT_EQ(rows.size(), rows_before + 1);
      // Here the newest row is the last one, the reverse of the order the audit listing sends.
      EXPECT_EQ(rows.back(), (Audited{owner_.id, "settings", c.audit}));
    } else {
      EXPECT_EQ(rows.size(), rows_before) << "nothing changed, nothing recorded";
    }
  }
}

// The frame pairs a retention that an admin may set with a provider that an admin may not. The
// refusal covers the whole frame, so the permission check must come before the first write.
TEST_F(SettingsFrames, a_gif_field_from_below_the_superadmin_tier_applies_nothing) {
  auto admin_session = connect(mod_, SessionSetup{.admin = true});
  ASSERT_TRUE(run_awaitable(
      handlers::handle_settings_set(state(), admin_session, core::SettingsSet{12, "klipy", std::nullopt})));
  EXPECT_EQ(refusals(drain(*admin_session)),
            (SentErrors{{5, "only the superadmin may change the GIF provider or its key"}}));
  EXPECT_NE(store().retention_days(), 12u) << "not even the retention";
  EXPECT_TRUE(audited().empty());

  // The same retention goes through once the provider is left out, which shows that the GIF field
  // alone stopped the first frame.
  EXPECT_EQ(set(admin_session, core::SettingsSet{12, std::nullopt, std::nullopt}).retention_days, 12u);
}

TEST(SettingsState, carries_the_stores_values_and_the_rtc_table) {
  Config config = Config::defaults();
  config.rtc.stun = {"stun:one.example:3478", "stun:two.example:3478"};
  config.rtc.turn = "turn:turn.example:3478";
  config.rtc.turn_secret = "s3cret";
  config.rtc.turn_ttl_s = 86400;
  StateHarness h(config, 300);
  auto session = h.connect(SessionSetup{.user = 7});
  // The handler reads the clock itself, so the expiry cannot be known exactly; the times taken
  // before and after the call bound it.
  const std::uint64_t before = now_unix_secs();
  ASSERT_TRUE(run_awaitable(handlers::handle_settings_get(h.state(), session, core::SettingsGet{})));
  const std::uint64_t after = now_unix_secs();
  const auto got = frames_of<core::SettingsState>(drain(*session));
  ASSERT_EQ(got.size(), 1u);
  const core::SettingsState& s = got[0];
  EXPECT_EQ(s.messages_per_channel, 300u);
  EXPECT_EQ(s.retention_days, h.store().retention_days());
  EXPECT_EQ(s.dm_ttl_s, h.store().dm_ttl_s());
  // Two STUN servers are configured but the state has a single address, which takes the first.
  EXPECT_EQ(s.stun_url, "stun:one.example:3478");
  EXPECT_EQ(s.turn_url, "turn:turn.example:3478");
  EXPECT_EQ(s.turn_ttl_s, 86400u);
  const std::size_t colon = s.turn_username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(s.turn_username.substr(colon), ":7");
  const std::uint64_t expiry = std::stoull(s.turn_username.substr(0, colon));
  EXPECT_GE(expiry, before + 86400);
  EXPECT_LE(expiry, after + 86400);
  // The hash is computed over the user name as received, so it can be checked without knowing
  // which second the handler saw.
  EXPECT_EQ(s.turn_credential, independent_hmac_sha1_base64("s3cret", s.turn_username));

  StateHarness plain;
  auto other = plain.connect(SessionSetup{.user = 7});
  // With no TURN server configured, the lifetime is reported as 0 along with the empty address and
  // pair.
  const core::SettingsState without = handlers::settings_state(plain.state(), 7);
  EXPECT_EQ(without.turn_url, "");
  EXPECT_EQ(without.turn_username, "");
  EXPECT_EQ(without.turn_credential, "");
  EXPECT_EQ(without.turn_ttl_s, 0u);
}

// With 205 rows and a limit of 200, rows 205 down to 6 are listed and the oldest five are left
// out.
TEST_F(SettingsFrames, the_audit_listing_gives_the_newest_200_rows_newest_first_to_holders_of_its_permission) {
  for (std::uint64_t i = 1; i <= 205; ++i) {
    ASSERT_TRUE(store().moderation().audit(mod_.id, "row", "row " + std::to_string(i), i));
  }
  auto owner = connect(owner_);
  ASSERT_TRUE(run_awaitable(handlers::handle_audit_list(state(), owner, core::AuditList{})));
  const auto got = frames_of<core::Audit>(drain(*owner));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].entries.size(), 200u);
  EXPECT_EQ(got[0].entries.front(), (core::AuditRow{205, mod_.id, "row", "row 205"}));
  EXPECT_EQ(got[0].entries.back(), (core::AuditRow{6, mod_.id, "row", "row 6"}));

  // A plain member lacks the permission and must get the refusal instead of a listing.
  const testing_support::Person member = add_person(3, role::member);
  reload();
  auto plain = connect(member);
  ASSERT_TRUE(run_awaitable(handlers::handle_audit_list(state(), plain, core::AuditList{})));
  EXPECT_EQ(refusals(drain(*plain)), (SentErrors{{5, "this action needs the view the audit log permission"}}));
}

}  // namespace
}  // namespace harbek::server
