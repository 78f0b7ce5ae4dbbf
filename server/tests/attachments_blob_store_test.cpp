/*
 * Exercises the storage of attachment blobs as files under a data folder, with the 16-byte id
 * giving the path. The first test compares computed paths and touches no disk; the others work on
 * real files in a temp folder of their own, so they can share one id. A blob has to be created
 * before it can be appended to, measured, hashed or read, and several tests check the failure that
 * comes without that step.
 */
#include "attachments/blob_store.h"

#include <fstream>

#include <gtest/gtest.h>

#include "crypto.h"
#include "temp_dir.h"

namespace harbek::server::attachments {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Sixteen different bytes, so a swapped or dropped one changes the expected path. The first, 00,
// names the fan-out folder and the other fifteen name the file.
constexpr BlobId kCounting{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Folds success and failure into one string, so a failed read cannot pass for an expected empty
// text.
std::string text_of(const Result<std::vector<std::uint8_t>>& r) {
  return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message();
}

TEST(AttachmentsBlobStore, names_blob_and_partial_download_by_the_hex_of_the_id) {
  const fs::path data = "/srv/harbek/data";
  EXPECT_EQ(dir(data), fs::path("/srv/harbek/data/attachments"));
  EXPECT_EQ(path_for(data, kCounting), fs::path("/srv/harbek/data/attachments/00/0102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(temp_path(data, kCounting),
            fs::path("/srv/harbek/data/attachments/.incoming/000102030405060708090a0b0c0d0e0f.part"));
  BlobId high{};
  high.fill(0xAB);
  EXPECT_EQ(path_for(data, high).parent_path().filename(), "ab") << "hex digits are lower case";
}

TEST(AttachmentsBlobStore, create_makes_the_folder_and_empties_an_existing_blob) {
  TempDir dir;
  {
    // The inner scope destroys the file object before the length is read back.
    auto file = create(dir.path(), kCounting);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_all(bytes_of("first upload")));
  }
  // The fallback of 99 keeps an error apart from both expected lengths, 12 here and 0 after the
  // second create.
  EXPECT_EQ(len(dir.path(), kCounting).value_or(99), 12u);
  auto again = create(dir.path(), kCounting);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(len(dir.path(), kCounting).value_or(99), 0u) << "a second create keeps old bytes";
}

TEST(AttachmentsBlobStore, append_grows_only_a_created_blob_and_reports_its_length) {
  TempDir dir;
  const auto missing = append(dir.path(), kCounting, bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::generic_category().message(ENOENT));
  EXPECT_FALSE(fs::exists(path_for(dir.path(), kCounting))) << "append created the missing blob";

  ASSERT_TRUE(create(dir.path(), kCounting));
  EXPECT_EQ(append(dir.path(), kCounting, bytes_of("hello ")).value_or(0), 6u);
  // Appending nothing succeeds and reports the unchanged length, 6.
  EXPECT_EQ(append(dir.path(), kCounting, {}).value_or(0), 6u);
  EXPECT_EQ(append(dir.path(), kCounting, bytes_of("world")).value_or(0), 11u);
  EXPECT_EQ(text_of(read_chunk(dir.path(), kCounting, 0, 64)), "hello world");
}

TEST(AttachmentsBlobStore, read_chunk_reads_at_the_offset_and_nothing_at_or_past_the_end) {
  TempDir dir;
  ASSERT_TRUE(create(dir.path(), kCounting));
  ASSERT_TRUE(append(dir.path(), kCounting, bytes_of("0123456789")));
  struct Case {
    std::uint64_t offset;
    std::size_t max;
    std::string read;
  };
  // The blob holds 10 bytes: offset 7 leaves three to read, 10 is exactly the end. With the
  // largest offset, adding 64 would wrap round to 63, inside 64 bits but before the end of many
  // blobs.
  const Case cases[] = {
      {0, 4, "0123"},
      {7, 64, "789"},
      {10, 64, ""},
      {11, 64, ""},
      {std::numeric_limits<std::uint64_t>::max(), 64, ""},
      {3, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(read_chunk(dir.path(), kCounting, c.offset, c.max)), c.read) << "offset " << c.offset;
  }
  // Differs in the last byte alone, so its folder exists and just the file is missing.
  BlobId other = kCounting;
  other[15] = 0xff;
  EXPECT_FALSE(read_chunk(dir.path(), other, 0, 4)) << "a missing blob read as empty";
}

TEST(AttachmentsBlobStore, len_and_sha256_of_missing_empty_and_large_blobs) {
  TempDir dir;
  EXPECT_FALSE(len(dir.path(), kCounting)) << "a missing blob has a length";
  EXPECT_FALSE(sha256(dir.path(), kCounting)) << "a missing blob has a digest";

  ASSERT_TRUE(create(dir.path(), kCounting));
  EXPECT_EQ(core::crypto::to_hex(sha256(dir.path(), kCounting).value_or(std::array<std::uint8_t, 32>{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Several hash buffers and a partial last one.
  std::vector<std::uint8_t> large(3 * 65536 + 100);
  // 65536 leaves 25 when divided by 251, so the pattern starts at another value in each 64 KiB
  // stretch and swapped or repeated buffers would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<std::uint8_t>(i % 251);
  }
  ASSERT_TRUE(append(dir.path(), kCounting, large));
  EXPECT_EQ(len(dir.path(), kCounting).value_or(0), large.size());
  EXPECT_EQ(sha256(dir.path(), kCounting).value_or(std::array<std::uint8_t, 32>{}), core::crypto::sha256({large}));
}

TEST(AttachmentsBlobStore, remove_deletes_and_ignores_a_missing_blob) {
  TempDir dir;
  // Nothing exists yet, not even the folder; the call must simply return.
  remove(dir.path(), kCounting);
  ASSERT_TRUE(create(dir.path(), kCounting));
  remove(dir.path(), kCounting);
  EXPECT_FALSE(fs::exists(path_for(dir.path(), kCounting)));
  EXPECT_TRUE(fs::exists(path_for(dir.path(), kCounting).parent_path())) << "the fan-out folder stays for the next";
}

TEST(AttachmentsBlobStore, a_written_file_reports_a_failed_write_after_close) {
  TempDir dir;
  auto file = WritableFile::create(dir.path() / "f");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(bytes_of("abc")));
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->write_all(bytes_of("d"))) << "a closed file took a write";
  // The plain file class expects its folder to be there, while the blob create above makes it.
  EXPECT_FALSE(WritableFile::create(dir.path() / "missing" / "f")) << "create made a missing folder";
}

}  // namespace
}  // namespace harbek::server::attachments
