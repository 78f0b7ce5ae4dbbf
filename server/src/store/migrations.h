#pragma once

#include <span>
#include <string_view>

namespace harbek::server {

// One schema step: the step at position i (from 1) brings the database to `user_version` i.
struct Migration {
  std::string_view name;
  std::string_view sql;
};

std::span<const Migration> migrations();

}  // namespace harbek::server
