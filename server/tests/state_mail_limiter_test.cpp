/*
 * Checks the limits on outgoing mail: one per address per minute, ten per address per hour and
 * thirty per source per hour. Each check takes an address key, a source and a time, and records a
 * mail under both keys only when it is allowed. A refusal names the limit and the seconds to wait,
 * and leaves no new keys in either map. Both maps are bounded: at the bound, keys idle for an hour
 * go first, and if there are none the oldest goes.
 */
#include "state/mail_limiter.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/abuse.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using Kind = MailDecision::Kind;

// A made-up time well past the clock's zero. The limiter is handed the time with each check, so
// the tests add offsets to this instead of sleeping.
const MonoTime kStart = MonoTime(1000h);

TEST(MailLimiter, allows_one_mail_per_address_per_minute) {
  struct Case {
    std::chrono::milliseconds after;
    MailDecision second;
  };
  // The wait is cut to whole seconds but is at least 1: after 20500 ms, 39.5 s remain and 39 is
  // reported, and after 59999 ms the last millisecond is reported as 1. At exactly 60 s the mail
  // is allowed.
  const Case cases[] = {
      {0ms, {Kind::AddressPerMinute, 60}},
      {20500ms, {Kind::AddressPerMinute, 39}},
      {59s, {Kind::AddressPerMinute, 1}},
      {59999ms, {Kind::AddressPerMinute, 1}},
      {60s, {}},
  };
  for (const auto& c : cases) {
    MailLimiter limiter;
    ASSERT_TRUE(limiter.check("key", "203.0.113.7", kStart).allowed());
    // The source differs from the first mail's, so the refusal can only come from the address.
    EXPECT_EQ(limiter.check("key", "203.0.113.8", kStart + c.after), c.second)
        << "a second mail " << c.after.count() << " ms after the first";
  }
}

TEST(MailLimiter, allows_ten_mails_per_address_per_hour) {
  MailLimiter limiter;
  for (int i = 0; i < 10; ++i) {
    // Mails exactly 60 s apart pass the minute limit, so only the hourly limit can stop the
    // eleventh.
    ASSERT_TRUE(limiter.check("key", "203.0.113.7", kStart + i * 60s).allowed()) << "mail " << i + 1;
  }
  const MonoTime eleventh = kStart + 10 * 60s;
  // The oldest mail leaves the window at 3600 s and it is now 600 s, which leaves 3000.
  EXPECT_EQ(limiter.check("key", "203.0.113.7", eleventh), (MailDecision{Kind::AddressPerHour, 3000}))
      << "the wait does not count from the oldest of the ten";
  EXPECT_TRUE(limiter.check("key", "203.0.113.7", kStart + 3600s).allowed())
      << "a mail exactly an hour old still counted";
}

TEST(MailLimiter, allows_thirty_mails_per_source_per_hour) {
  MailLimiter limiter;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(limiter.check("key-" + std::to_string(i), "203.0.113.7", kStart + i * 1s).allowed());
  }
  // The first of the thirty mails leaves the window at 3600 s, so 3570 s remain at 30 s.
  EXPECT_EQ(limiter.check("fresh", "203.0.113.7", kStart + 30s), (MailDecision{Kind::SourcePerHour, 3570}));
  EXPECT_TRUE(limiter.check("fresh", "198.51.100.4", kStart + 30s).allowed())
      << "the refusal recorded a mail to the fresh address";
}

TEST(MailLimiter, a_mail_refused_for_its_address_does_not_count_against_the_source) {
  MailLimiter limiter;
  // The first mail comes from a different source, so the one tested below starts without any mail
  // counted.
  ASSERT_TRUE(limiter.check("busy", "198.51.100.4", kStart).allowed());
  // Forty refusals are more than the source's hourly thirty. If they counted, the first mail of
  // the next loop would already be refused.
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(limiter.check("busy", "203.0.113.7", kStart + 1s).allowed());
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(limiter.check("key-" + std::to_string(i), "203.0.113.7", kStart + 2s).allowed())
        << "mail " << i + 1 << " from a source whose refused mails were counted";
  }
}

TEST(MailLimiter, refused_checks_leave_no_keys_behind) {
  MailLimiter limiter;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(limiter.check("key-" + std::to_string(i), "203.0.113.7", kStart).allowed());
  }
  ASSERT_EQ(limiter.address_count(), 30u);
  ASSERT_EQ(limiter.source_count(), 1u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(limiter.check("fresh-" + std::to_string(i), "203.0.113.7", kStart + 1s).kind, Kind::SourcePerHour);
  }
  EXPECT_EQ(limiter.address_count(), 30u) << "refused fresh addresses were kept";
  EXPECT_EQ(limiter.source_count(), 1u);
  // The opposite case: "key-0" was mailed two seconds ago, so the address refuses and the new
  // sources must not be stored.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(limiter.check("key-0", "198.51.100." + std::to_string(i), kStart + 2s).kind, Kind::AddressPerMinute);
  }
  EXPECT_EQ(limiter.source_count(), 1u) << "sources refused for their address were kept";
}

TEST(MailLimiter, a_list_the_hour_has_emptied_goes_with_its_key) {
  MailLimiter limiter;
  ASSERT_TRUE(limiter.check("old", "198.51.100.4", kStart).allowed());
  // An hour on, "old" is checked again from a source that is at its limit.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(limiter.check("k" + std::to_string(i), "192.0.2.1", kStart + 3600s).allowed());
  }
  ASSERT_EQ(limiter.address_count(), 31u);
  // The mail to "old" is exactly an hour old and no longer counts, which empties its list. The
  // source then refuses, so nothing new goes into the list and the key is removed: 31 becomes 30.
  EXPECT_EQ(limiter.check("old", "192.0.2.1", kStart + 3600s).kind, Kind::SourcePerHour);
  EXPECT_EQ(limiter.address_count(), 30u) << "the emptied list of \"old\" stayed";
}

TEST(MailLimiter, says_why_it_refused) {
  struct Case {
    MailDecision decision;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{Kind::AddressPerMinute, 39}, "only one mail per address per minute: try again in 39 seconds"},
      {{Kind::AddressPerHour, 3000}, "no more than 10 mails per address per hour: try again in 3000 seconds"},
      {{Kind::SourcePerHour, 7}, "no more than 30 mails per source per hour: try again in 7 seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decision.detail(), c.detail) << "decision " << static_cast<int>(c.decision.kind);
  }
}

TEST(MailLimiter, at_the_bound_drops_only_keys_without_a_mail_in_the_last_hour) {
  MailLimiter limiter;
  // Stops one short of the bound, so that "recent" fills the last place in both maps.
  for (std::size_t i = 0; i + 1 < kLimitMapBound; ++i) {
    ASSERT_TRUE(limiter.check("old-" + std::to_string(i), "src-" + std::to_string(i), kStart).allowed());
  }
  ASSERT_TRUE(limiter.check("recent", "recent-src", kStart + 3590s).allowed());
  ASSERT_EQ(limiter.address_count(), kLimitMapBound);
  ASSERT_EQ(limiter.source_count(), kLimitMapBound);

  // At 3600 s the "old-" mails are exactly an hour old and therefore idle. Dropping them leaves
  // "recent" and "new", hence 2.
  EXPECT_TRUE(limiter.check("new", "new-src", kStart + 3600s).allowed());
  EXPECT_EQ(limiter.address_count(), 2u) << "idle address keys were kept at the bound";
  EXPECT_EQ(limiter.source_count(), 2u) << "idle sources were kept at the bound";
  // The recent mail was sent 10 s ago, so 50 s of its minute remain. Any other answer would mean
  // that its record was lost.
  EXPECT_EQ(limiter.check("recent", "other", kStart + 3600s), (MailDecision{Kind::AddressPerMinute, 50}))
      << "the recent mail was dropped with the idle keys";
}

TEST(MailLimiter, at_the_bound_with_no_idle_key_the_oldest_goes_and_the_others_stay_limited) {
  MailLimiter limiter;
  for (std::size_t i = 0; i < kLimitMapBound; ++i) {
    // One millisecond between the mails makes "addr-0" the single oldest key, so it is certain
    // which one has to go.
    const auto at = kStart + std::chrono::milliseconds(i);
    ASSERT_TRUE(limiter.check("addr-" + std::to_string(i), "src-" + std::to_string(i), at).allowed());
  }
  EXPECT_TRUE(limiter.check("new", "new-src", kStart + 10s).allowed());
  EXPECT_EQ(limiter.address_count(), kLimitMapBound) << "the address keys grew past the bound";
  EXPECT_EQ(limiter.source_count(), kLimitMapBound) << "the sources grew past the bound";
  // This has to come before the check of "addr-0". A refusal stores nothing, while allowing
  // "addr-0" adds a key to a full map and would push out the next oldest, "addr-1".
  EXPECT_EQ(limiter.check("addr-1", "other", kStart + 20s).kind, Kind::AddressPerMinute)
      << "an address other than the oldest lost its limit";
  EXPECT_TRUE(limiter.check("addr-0", "other", kStart + 20s).allowed()) << "the oldest address was kept";
}

}  // namespace
}  // namespace harbek::server
