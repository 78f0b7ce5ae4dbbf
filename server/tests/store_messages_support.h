/*
 * Gives tests ids made of one repeated byte together with the matching SQL literals, so that a row
 * written with SQL and an id passed to the store name the same thing. CappedStore holds the store
 * under test, writes rows through its connection and reads single results back as text. SetUp
 * opens it with a cap of 5000. A test that needs another cap calls open again before it writes
 * anything, because that replaces the store and the data in it.
 */
#pragma once

// Rows and ids for the message, direct-message, attachment, invite and moderation tests. Rows of other
// families (channels, shares, clips, fetch-queue entries) are written with plain SQL.

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server::testing_support {

// id16(n) equals the blob that blob_sql(n, 16) writes.
inline Id16 id16(std::uint8_t n) {
  Id16 id;
  id.fill(n);
  return id;
}

inline std::array<std::uint8_t, 64> sig64(std::uint8_t n) {
  std::array<std::uint8_t, 64> s;
  s.fill(n);
  return s;
}

inline std::array<std::uint8_t, 32> key32(std::uint8_t n) {
  std::array<std::uint8_t, 32> k;
  k.fill(n);
  return k;
}

// An SQL blob literal of `count` bytes of value n.
inline std::string blob_sql(std::uint8_t n, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string s = "X'";
  for (std::size_t i = 0; i < count; ++i) {
    // The high half of the byte comes first, so 0xa1 becomes a1.
    s += digits[n >> 4];
    s += digits[n & 15];
  }
  return s + "'";
}

// Drops the leading X' and the closing quote. The digits are lower case while SQLite's hex()
// returns upper case, so a comparison involving letters needs lower() in the query.
inline std::string hex_of(std::uint8_t n, std::size_t count) {
  const std::string s = blob_sql(n, count);
  return s.substr(2, s.size() - 3);
}

// A store of its own message cap, in memory, with an exec helper for the rows of other families.
class CappedStore : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this function alone, so after a failure here the calling test body
  // carries on.
  void open(std::uint64_t cap) {
    auto opened = Store::in_memory(cap);
    ASSERT_TRUE(opened) << opened.error().report();
    store_ = *opened;
  }
  void SetUp() override { open(5000); }
  sqlite::Connection& conn() { return StoreTestAccess::conn(*store_); }
  void sql(const std::string& text) {
    auto r = conn().exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().report();
  }
  void add_channel(std::uint64_t id, int kind = 0) {
    sql("INSERT INTO channels (id, kind, name) VALUES (" + std::to_string(id) + ", " + std::to_string(kind) +
        ", 'c" + std::to_string(id) + "')");
  }
  // An attachment row of `size` bytes in the given state.
  void add_attachment(std::uint8_t id, std::uint64_t channel, std::uint32_t uploader, int state,
                      std::uint64_t size = 10, std::uint64_t created_at = 0, int message = -1) {
    // The tests use state 0 for uploading, 1 for ready, 2 for linked to a message and 3 for
    // expired. A negative message stores NULL, and any other value becomes a 16-byte id of that
    // byte. The checksum is filler.
    sql("INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, message_id) "
        "VALUES (" +
        blob_sql(id, 16) + ", " + std::to_string(channel) + ", " + std::to_string(uploader) + ", " +
        std::to_string(size) + ", " + blob_sql(0xee, 32) + ", " + std::to_string(state) + ", " +
        std::to_string(created_at) + ", " +
        (message < 0 ? std::string("NULL") : blob_sql(static_cast<std::uint8_t>(message), 16)) + ")");
  }
  void add_share(std::uint8_t attachment) {
    sql("INSERT INTO dm_attachment_share (attachment, thread, peer, created_at) VALUES (" + blob_sql(attachment, 16) +
        ", " + blob_sql(1, 32) + ", 'peer.example', 0)");
  }
  void add_clip(std::uint8_t attachment, std::uint64_t channel) {
    sql("INSERT INTO soundboard (attachment, channel, uploader_id, name, duration_ms, key, nonce, sha256, size, "
        "created_at) VALUES (" +
        blob_sql(attachment, 16) + ", " + std::to_string(channel) + ", 1, 'clip', 100, " + blob_sql(2, 32) + ", " +
        blob_sql(3, 24) + ", " + blob_sql(4, 32) + ", 10, 0)");
  }
  // The row carries a message id and a channel, and the delete tests rely on both to tell whose
  // fetch it is.
  void add_fetch(std::uint8_t attachment, std::uint8_t msg, std::uint64_t channel) {
    sql("INSERT INTO dm_attachment_fetch (attachment, thread, msg_id, channel, user_id, origin, peer, to_fp, "
        "created_at) VALUES (" +
        blob_sql(attachment, 16) + ", " + blob_sql(1, 32) + ", " + blob_sql(msg, 16) + ", " +
        std::to_string(channel) + ", 1, 'o', 'p', " + blob_sql(5, 32) + ", 0)");
  }
  // Several columns come back joined by | and a null reads as NULL, the form the expected strings
  // take.
  std::string q(const std::string& text) { return one(conn(), text); }

  std::shared_ptr<Store> store_;
};

}  // namespace harbek::server::testing_support
