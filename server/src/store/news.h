#pragma once

// The store's news queries (defined in store/news.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct NewsRow {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> version;
  std::uint64_t published_at = 0;

  bool operator==(const NewsRow&) const = default;
};

namespace store {

// The hub's news items.
class News : Family {
 public:
  Result<std::int64_t> insert_news(std::string_view kind, std::string_view title, std::string_view body,
                                   const std::optional<std::string>& link, const std::optional<std::string>& version,
                                   std::uint64_t published_at_ms);
  Result<bool> remove_news(std::int64_t id);
  // Newest first.
  Result<std::vector<NewsRow>> news(std::uint64_t limit);

 private:
  friend class harbek::server::Store;
  explicit News(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
