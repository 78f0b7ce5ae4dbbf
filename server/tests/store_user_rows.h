#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace harbek::server::testing_support {

// A `users` row written directly, for tests of tables that hang off a user; its Ed25519 key is 32
// bytes of `key_byte` (the id when none is given).
inline void insert_user(sqlite::Connection& conn, std::uint32_t id, int key_byte = -1) {
  const auto fill = static_cast<std::uint8_t>(key_byte < 0 ? id : static_cast<std::uint32_t>(key_byte));
  auto st = conn.prepare("INSERT INTO users (id, ed25519, x25519, display_name) VALUES (?1, ?2, ?3, 'user')");
  ASSERT_TRUE(st) << st.error().report();
  auto r = st->bind_all(id, std::vector<std::uint8_t>(32, fill), std::vector<std::uint8_t>(32, 0)).run();
  ASSERT_TRUE(r) << r.error().report();
}

}  // namespace harbek::server::testing_support
