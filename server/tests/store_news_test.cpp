/*
 * Checks how the store orders, limits, reads back and removes news items, using an in-memory
 * store. The fixture fixes the kind and body so tests vary time and title, and reads lists back as
 * titles alone.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/news.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

class News : public testing_support::InMemoryStore {
 protected:
  std::int64_t insert(std::uint64_t published_at, const char* title) {
    auto id = store_->news().insert_news("news", title, "body", std::nullopt, std::nullopt, published_at);
    EXPECT_TRUE(id) << id.error().report();
    return id.value_or(-1);
  }
  std::vector<std::string> titles(std::uint64_t limit) {
    auto items = store_->news().news(limit);
    EXPECT_TRUE(items) << items.error().report();
    std::vector<std::string> out;
    for (const auto& n : items.value_or(std::vector<NewsRow>{})) {
      out.push_back(n.title);
    }
    return out;
  }
};

TEST_F(News, NewestPublicationFirstThenNewestInsertion) {
  insert(200, "b");
  insert(300, "c");
  insert(200, "b2");
  // Inserted last but published earliest, so ordering by insertion alone would wrongly put it
  // first.
  insert(100, "older, added last");
  EXPECT_EQ(titles(10), (std::vector<std::string>{"c", "b2", "b", "older, added last"}));
  EXPECT_EQ(titles(1), std::vector<std::string>{"c"});
  EXPECT_EQ(titles(0), std::vector<std::string>{});
}

TEST_F(News, ItemsReadBackAsStoredAndIdsAreNeverReused) {
  auto update = store_->news().insert_news("update", "1.2", "new client", std::string("https://example.org/dl"),
                                           std::string("1.2.0"), 50);
  ASSERT_TRUE(update);
  const std::int64_t plain = insert(60, "plain");
  auto items = store_->news().news(5);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (NewsRow{plain, "news", "plain", "body", std::nullopt, std::nullopt, 60}));
  EXPECT_EQ((*items)[1],
            (NewsRow{*update, "update", "1.2", "new client", "https://example.org/dl", "1.2.0", 50}));

  EXPECT_TRUE(store_->news().remove_news(plain).value_or(false));
  // The fallback is the opposite of the expected value, so an error fails the check too.
  EXPECT_FALSE(store_->news().remove_news(plain).value_or(true));
  // The removed row was the last one inserted, so a table numbering from its highest remaining id
  // would hand the same id out again.
  EXPECT_GT(insert(70, "next"), plain);

  auto bad = store_->news().insert_news("gossip", "t", "b", std::nullopt, std::nullopt, 1);
  EXPECT_FALSE(bad) << "the kind is checked by the table";
  // The update and "next" are left, so the refused item stored nothing.
  EXPECT_EQ(titles(10).size(), 2u);
}

}  // namespace
}  // namespace harbek::server
