#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"

namespace harbek::server {

namespace sqlite {
class Connection;
}

// One schema step: the step at position i (from 1) brings the database to `user_version` i.
struct Migration {
  std::string_view name;
  std::string_view sql;
};

std::span<const Migration> migrations();

// The database's schema version; a version newer than this build's last step is refused.
Result<std::int64_t> known_schema_version(sqlite::Connection& conn);

}  // namespace harbek::server
