/*
 * Exercises the soundboard table through the store: the clip limit, one clip per attachment, ids
 * that are not reused, and width checks on reading. Clips come from one template that varies only
 * in attachment and channel, so whole rows can be compared. Direct SQL supplies rows the store
 * would not write itself.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/soundboard.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::id_of;
using testing_support::key_of;
using testing_support::one;

SoundboardRow clip(std::uint8_t attachment, std::uint64_t channel) {
  SoundboardRow c;
  c.attachment = id_of(attachment);
  c.channel = channel;
  c.uploader_id = 4;
  c.name = "airhorn";
  c.duration_ms = 1500;
  c.key = key_of(0x0c);
  c.nonce.fill(0x0d);
  c.sha256 = key_of(0x0e);
  c.size = 2048;
  c.created_at = 700;
  return c;
}

class Soundboard : public testing_support::InMemoryStore {
 protected:
  // Adds with a limit of 10 clips. An empty result means the store refused the clip; a database
  // error also gives an empty result but fails the test first, so the two are not confused.
  std::optional<std::int64_t> add(std::uint8_t attachment, std::uint64_t channel) {
    auto r = store_->soundboard().soundboard_add(clip(attachment, channel), 10);
    EXPECT_TRUE(r) << r.error().report();
    return r ? *r : std::nullopt;
  }
};

TEST_F(Soundboard, TheBoardHoldsTenClipsAcrossChannels) {
  // The fallback has one element, so a failed read cannot pass as an empty board.
  EXPECT_EQ(store_->soundboard().soundboard_clips().value_or(std::vector<SoundboardRow>(1)).size(), 0u);
  for (std::uint8_t a = 1; a <= 9; ++a) {
    // `a % 3` spreads the clips over channels 0, 1 and 2, so a limit counted per channel would not
    // be reached at ten.
    ASSERT_TRUE(add(a, a % 3)) << "clip " << int(a);
  }
  const auto tenth = add(10, 99);
  ASSERT_TRUE(tenth) << "the tenth clip fits";
  EXPECT_FALSE(add(11, 5)) << "a full board refuses, whichever channel";
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM soundboard"), "10");

  auto read = store_->soundboard().soundboard_row(static_cast<std::uint64_t>(*tenth));
  ASSERT_TRUE(read && *read);
  SoundboardRow expected = clip(10, 99);
  expected.id = static_cast<std::uint64_t>(*tenth);
  EXPECT_EQ(**read, expected);
  auto listed = store_->soundboard().soundboard_clips();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 10u);
  EXPECT_EQ(listed->back(), expected) << "in the order of adding";
}

TEST_F(Soundboard, AnAttachmentIsOneClipAndIdsAreNeverReused) {
  const auto first = add(1, 2);
  ASSERT_TRUE(first);
  SoundboardRow again = clip(1, 3);
  again.name = "other";
  // A refused duplicate is an empty optional, not an error. The fallback holds a value so that an
  // error fails the check.
  EXPECT_FALSE(store_->soundboard().soundboard_add(again, 10).value_or(std::optional<std::int64_t>(1)));
  auto kept = store_->soundboard().soundboard_row_for_attachment(id_of(1));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->name, "airhorn") << "the existing clip is unchanged";

  exec(conn(), "INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state) "
               "VALUES (zeroblob(16), 2, 4, 2048, zeroblob(32), 1)");
  const auto last = add(2, 2);
  ASSERT_TRUE(last);
  EXPECT_TRUE(store_->soundboard().soundboard_delete(static_cast<std::uint64_t>(*last)).value_or(false));
  // Deleting a clip that is gone succeeds with false; the fallback of true makes an error fail
  // instead.
  EXPECT_FALSE(store_->soundboard().soundboard_delete(static_cast<std::uint64_t>(*last)).value_or(true));
  EXPECT_TRUE(store_->soundboard().soundboard_delete(static_cast<std::uint64_t>(*first)).value_or(false));
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM attachments"), "1") << "the attachment stays";
  const auto next = add(3, 2);
  ASSERT_TRUE(next);
  // The board is empty by now, so only a remembered highest id can give a larger one.
  EXPECT_GT(*next, *last);
}

TEST_F(Soundboard, AClipWithAWrongWidthNonceFailsTheRead) {
  exec(conn(), "INSERT INTO soundboard (attachment, channel, uploader_id, name, duration_ms, key, nonce, sha256, "
               "size, created_at) VALUES (zeroblob(16), 1, 1, 'x', 1, zeroblob(32), zeroblob(12), zeroblob(32), 1, 1)");
  // SQLite accepts the 12-byte nonce because a BLOB column has no width; the length is checked on
  // reading, and one bad row fails the whole list.
  auto read = store_->soundboard().soundboard_clips();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().back(), "nonce is not 24 bytes");
}

}  // namespace
}  // namespace harbek::server
