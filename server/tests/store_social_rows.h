#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace harbek::server::testing_support {

// A 32-byte key or thread id filled with one byte.
inline std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return k;
}

// A 16-byte message or attachment id filled with one byte.
inline std::array<std::uint8_t, 16> id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> id;
  id.fill(fill);
  return id;
}

// Runs SQL the store has no method for (rows of other tables, corrupt values).
inline void exec(sqlite::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().report();
}

// A direct-message channel with its `dm` row and members, as the direct-message code writes it.
inline void insert_dm(sqlite::Connection& conn, std::uint64_t channel, std::uint64_t created_at,
                      std::initializer_list<std::uint32_t> members) {
  const std::string id = std::to_string(channel);
  exec(conn, "INSERT INTO channels (id, kind, name) VALUES (" + id + ", 2, '')");
  exec(conn, "INSERT INTO dm (channel_id, created_at) VALUES (" + id + ", " + std::to_string(created_at) + ")");
  for (const std::uint32_t m : members) {
    exec(conn, "INSERT INTO dm_member (channel_id, user_id) VALUES (" + id + ", " + std::to_string(m) + ")");
  }
}

}  // namespace harbek::server::testing_support
