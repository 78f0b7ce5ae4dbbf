/*
 * Runs the news handler on a test server state and reads back the frames it queues for the calling
 * session. The first test fills the store and checks order, the cut at 20 items and the optional
 * fields. The second checks the refusal where the hub setting is off, then the rate limit where it
 * is on. A drain takes what is queued, so each check sees just the frames sent since the one
 * before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlers/news_frames.h"
#include "state_test_support.h"
#include "store/news.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

Config hub_config() {
  Config config = Config::defaults();
  config.hub.enabled = true;
  return config;
}

TEST(NewsGet, the_hub_answers_the_20_newest_items_before_authentication_too) {
  StateHarness h(hub_config());
  // 25 items; the last two share a time, and the higher id comes first.
  for (std::uint64_t i = 1; i <= 25; ++i) {
    // Only item 25 has a link and a version, so items 25 and 24 compare filled and empty optional
    // fields.
    const std::optional<std::string> link =
        i == 25 ? std::optional<std::string>("https://example.org/r") : std::nullopt;
    const std::optional<std::string> version = i == 25 ? std::optional<std::string>("1.2.3") : std::nullopt;
    // The last argument is the item's time: item 25 gets 24, the same as item 24, which leaves the
    // id to decide between them.
    ASSERT_TRUE(h.store().news().insert_news(i == 25 ? "update" : "news", "title " + std::to_string(i), "body", link,
                                             version, i == 25 ? 24 : i));
  }
  auto session = h.connect(SessionSetup{.phase = Phase::Greeted});
  ASSERT_TRUE(run_awaitable(handlers::handle_news_get(h.state(), session, core::NewsGet{})));
  const auto got = frames_of<core::News>(drain(*session));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].items.size(), 20u);
  EXPECT_EQ(got[0].items[0], (core::NewsItem{25, "update", "title 25", "body", "https://example.org/r", "1.2.3", 24}));
  EXPECT_EQ(got[0].items[1], (core::NewsItem{24, "news", "title 24", "body", std::nullopt, std::nullopt, 24}));
  // Ids 25 down to 6 make 20 items, so index 19 holds 25 - 19 = 6 and items 1 to 5 are left out.
  EXPECT_EQ(got[0].items[19].id, 6u);
}

TEST(NewsGet, is_refused_off_the_hub_and_past_a_burst_of_20) {
  StateHarness elsewhere;
  auto off_hub = elsewhere.connect();
  ASSERT_TRUE(run_awaitable(handlers::handle_news_get(elsewhere.state(), off_hub, core::NewsGet{})));
  EXPECT_EQ(testing_support::sent_errors(*off_hub), (SentErrors{{5, "only the hub has news"}}));

  StateHarness hub(hub_config());
  auto reader = hub.connect();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run_awaitable(handlers::handle_news_get(hub.state(), reader, core::NewsGet{})));
  }
  EXPECT_EQ(frames_of<core::News>(drain(*reader)).size(), 20u);
  ASSERT_TRUE(run_awaitable(handlers::handle_news_get(hub.state(), reader, core::NewsGet{})));
  EXPECT_EQ(testing_support::sent_errors(*reader), (SentErrors{{7, "news reads are limited to 60 per minute"}}));
  // At 60 reads a minute one second earns one read, so exactly one more request is answered.
  hub.clock().advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_awaitable(handlers::handle_news_get(hub.state(), reader, core::NewsGet{})));
  EXPECT_EQ(frames_of<core::News>(drain(*reader)).size(), 1u) << "a token a second comes back";
}

}  // namespace
}  // namespace harbek::server
