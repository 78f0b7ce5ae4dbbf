#pragma once

// Column reads of fixed-width ids and nonces, for the row readers of the relay, fetch and soundboard tables.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "store/sqlite.h"

namespace harbek::server::store_sql {

// The blob in `column` as exactly N bytes; any other width fails with "{name} is not {N} bytes".
template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_column(const sqlite::Statement& row, int column, std::string_view name) {
  auto bytes = row.blob(column);
  if (!bytes) {
    return tl::unexpected(std::move(bytes.error()));
  }
  if (bytes->size() != N) {
    return fail(std::string(name) + " is not " + std::to_string(N) + " bytes");
  }
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace harbek::server::store_sql
