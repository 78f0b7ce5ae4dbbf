/*
 * Checks the store's two key-value maps and the settings cached on top of them. `load_settings`
 * fills the caches from stored values, falling back to the defaults passed in, and the setters
 * write to the database before they change the cache. Tests therefore load first, then change rows
 * through the store or by direct SQL, and load again to see what was really persisted.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::one;

class Settings : public testing_support::InMemoryStore {
 protected:
  // Retention is 30 days by default, and the final 0 leaves the direct-message lifetime unset so
  // that it follows retention.
  const SettingsDefaults defaults_{"tenor", "default-key", 30, 0};
};

TEST_F(Settings, MetaAndStateAreKeyValueMapsWithOneRowPerKey) {
  EXPECT_EQ(store_->meta_get("server_name").value(), std::nullopt);
  ASSERT_TRUE(store_->meta_set("server_name", "one"));
  ASSERT_TRUE(store_->meta_set("server_name", "two"));
  EXPECT_EQ(store_->meta_get("server_name").value(), "two");
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM server_meta"), "1");

  EXPECT_EQ(store_->state_get("auth_cool_off:127.0.0.1").value(), std::nullopt);
  ASSERT_TRUE(store_->state_set("auth_cool_off:127.0.0.1", "100"));
  // An empty string is a stored value of its own and reads back as such, unlike a missing key,
  // which gives `nullopt`.
  ASSERT_TRUE(store_->state_set("auth_cool_off:127.0.0.1", ""));
  EXPECT_EQ(store_->state_get("auth_cool_off:127.0.0.1").value(), "");
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM admin_state"), "1");
  EXPECT_EQ(store_->meta_get("auth_cool_off:127.0.0.1").value(), std::nullopt) << "the two maps are apart";
}

// Surrounding whitespace, Unicode spaces included, and one leading plus sign are accepted. The
// largest 64-bit value, 18446744073709551615, is kept, while one more overflows and gives the
// default of 30. A stored 0 is a valid number and does not fall back.
TEST_F(Settings, StoredRetentionIsReadAsAPlainNumberOrElseTheDefault) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 30},
      {" 45 ", 45},
      {"\t12\n", 12},
      {"\xC2\xA0" "9" "\xE3\x80\x80", 9},  // no-break and ideographic spaces
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 30},
      {"123456789012345678901", 30},
      {"-3", 30},
      {"", 30},
      {"+", 30},
      {"++7", 30},
      {"abc", 30},
      {"7 days", 30},
      {"4 5", 30},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, so the one without a stored value does not see the
    // previous case's row.
    ASSERT_TRUE(conn().exec("DELETE FROM server_meta"));
    if (c.stored) {
      ASSERT_TRUE(store_->meta_set("retention_days", *c.stored));
    }
    ASSERT_TRUE(store_->load_settings(defaults_));
    EXPECT_EQ(store_->retention_days(), c.expected) << "stored: \"" << c.stored.value_or("<missing>") << "\"";
  }
}

TEST_F(Settings, StoredGifSettingsWinEvenWhenEmpty) {
  ASSERT_TRUE(store_->load_settings(defaults_));
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"tenor", "default-key"}));

  ASSERT_TRUE(store_->meta_set("gif_provider", ""));
  ASSERT_TRUE(store_->load_settings(defaults_));
  // Provider and key fall back separately: the stored empty provider wins while the key, never
  // stored, still comes from the defaults.
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"", "default-key"}));
}

TEST_F(Settings, DmLifetimeFollowsRetentionUnlessSet) {
  ASSERT_TRUE(store_->load_settings(defaults_));
  // 30 days of 86400 seconds each.
  EXPECT_EQ(store_->dm_ttl_s(), 2592000u);
  EXPECT_EQ(store_->set_dm_ttl_s(60), 60u);
  EXPECT_EQ(store_->dm_ttl_s(), 60u);
  // Setting 0 clears the override, and the return value is the lifetime now in effect rather than
  // the argument.
  EXPECT_EQ(store_->set_dm_ttl_s(0), 2592000u);

  ASSERT_TRUE(store_->set_retention_days(0));
  EXPECT_EQ(store_->dm_ttl_s(), 0u);
  ASSERT_TRUE(store_->set_retention_days(std::numeric_limits<std::uint64_t>::max() / 1000));
  EXPECT_EQ(store_->dm_ttl_s(), std::numeric_limits<std::uint64_t>::max()) << "saturates instead of wrapping";

  // The lifetime is configuration only: a reload takes the default again, never a stored value.
  ASSERT_TRUE(store_->set_retention_days(1));
  ASSERT_TRUE(store_->meta_set("dm_ttl_s", "5"));
  store_->set_dm_ttl_s(99);
  ASSERT_TRUE(store_->load_settings(defaults_));
  EXPECT_EQ(store_->dm_ttl_s(), 86400u);
}

TEST_F(Settings, SettersPersistThenUpdateTheCache) {
  ASSERT_TRUE(store_->load_settings(defaults_));
  ASSERT_TRUE(store_->set_retention_days(90));
  ASSERT_TRUE(store_->set_gif_settings("giphy", "k2"));
  EXPECT_EQ(store_->retention_days(), 90u);
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"giphy", "k2"}));
  EXPECT_EQ(store_->meta_get("retention_days").value(), "90");

  // The defaults say 30 days and `tenor`, so getting 90 and `giphy` after a reload shows the
  // values came from the database.
  ASSERT_TRUE(store_->load_settings(defaults_));
  EXPECT_EQ(store_->retention_days(), 90u);
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"giphy", "k2"}));
}

TEST_F(Settings, FailedWritesLeaveTheCacheAsItWas) {
  ASSERT_TRUE(store_->load_settings(defaults_));
  // The trigger lets `gif_provider` through and aborts on `gif_key`, so the pair fails halfway and
  // the first write has to be rolled back.
  ASSERT_TRUE(conn().exec(
      "CREATE TRIGGER refuse_key BEFORE INSERT ON server_meta WHEN NEW.key IN ('gif_key', 'retention_days') "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

  auto gif = store_->set_gif_settings("giphy", "k2");
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().chain().back(), "refused");
  // Provider and key go together: a refused key leaves no provider behind, and the cache keeps the old pair.
  EXPECT_EQ(store_->meta_get("gif_provider").value(), std::nullopt);
  EXPECT_EQ(store_->meta_get("gif_key").value(), std::nullopt);
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"tenor", "default-key"}));

  EXPECT_FALSE(store_->set_retention_days(5));
  EXPECT_EQ(store_->retention_days(), 30u);

  // The failures released the connection: the next call proceeds.
  EXPECT_TRUE(store_->meta_set("other", "x"));
}

TEST_F(Settings, ReadFailureIsReturnedWithTheCachesFilledSoFar) {
  ASSERT_TRUE(store_->load_settings(defaults_));
  // A value of the wrong stored type fails the read rather than being coerced.
  ASSERT_TRUE(conn().exec(
      "INSERT INTO server_meta (key, value) VALUES ('retention_days', '8'), ('gif_provider', x'3432')"));
  // Retention is read before the provider, so 8 reaches the cache. The provider is a BLOB, which a
  // TEXT column stores unconverted, and the read stops there: the GIF pair stays from the earlier
  // load, not `x` and `y`.
  auto r = store_->load_settings(SettingsDefaults{"x", "y", 1, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(store_->retention_days(), 8u);
  EXPECT_EQ(store_->gif_settings(), (GifSettings{"tenor", "default-key"}));
}

}  // namespace
}  // namespace harbek::server
