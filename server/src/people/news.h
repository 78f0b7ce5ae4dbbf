#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace harbek::server {
class Store;
}

// The hub's news items and update notices.
namespace harbek::server::news {

inline constexpr std::size_t kTitleMaxChars = 120;
inline constexpr std::size_t kBodyMaxChars = 2000;
inline constexpr std::size_t kLinkMaxChars = 2048;
inline constexpr std::size_t kVersionMaxChars = 64;

// "news" or "update" exactly; anything else is refused with its text.
Result<std::string_view> parse_kind(std::string_view kind);

// The first rule the item breaks, or its kind.
Result<std::string_view> check_row(std::string_view kind, std::string_view title, std::string_view body,
                                   const std::optional<std::string>& link, const std::optional<std::string>& version);

bool is_https_link(std::string_view text);
bool is_semver(std::string_view text);

// Checks the item, then stores it trimmed; the new item's id.
Result<std::int64_t> add(Store& store, std::string_view kind, std::string_view title, std::string_view body,
                         const std::optional<std::string>& link, const std::optional<std::string>& version,
                         std::uint64_t published_at);

}  // namespace harbek::server::news
