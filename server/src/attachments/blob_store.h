#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error.h"

// Where attachment blobs live on disk and how their files are made, grown, read, measured, hashed and
// deleted. The database row is the record of a blob; the file holds only its bytes. Every call opens and
// closes its file itself and blocks its thread for the file access: the server calls these from its
// blocking pool. Failures are the system's I/O errors, without added context.
namespace harbek::server::attachments {

using BlobId = std::array<std::uint8_t, 16>;

// One open file, closed when it goes.
class OpenFile {
 public:
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // Closes now, reporting what the system reports; a closed file takes no more reads or writes.
  Result<void> close();

 protected:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class WritableFile : public OpenFile {
 public:
  // Creates the file, or truncates the one there.
  static Result<WritableFile> create(const std::filesystem::path& path);
  // Every byte, a short write retried.
  Result<void> write_all(std::span<const std::uint8_t> bytes);

 private:
  using OpenFile::OpenFile;
};

class ReadableFile : public OpenFile {
 public:
  static Result<ReadableFile> open(const std::filesystem::path& path);
  // One read from where the last one ended; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::uint8_t> into);
  // One read at `offset`, leaving the position alone.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into);

 private:
  using OpenFile::OpenFile;
};

// "attachments" under the data directory.
std::filesystem::path dir(const std::filesystem::path& data_dir);
// "attachments/<first 2 hex digits>/<other 30>": the id's first byte spreads blobs over 256 folders.
std::filesystem::path path_for(const std::filesystem::path& data_dir, const BlobId& id);
// "attachments/.incoming/<32 hex digits>.part": a blob being fetched from a peer; the dot keeps the
// folder apart from the two-digit ones.
std::filesystem::path temp_path(const std::filesystem::path& data_dir, const BlobId& id);

// The blob's file, its folder made first, empty whatever was there before.
Result<WritableFile> create(const std::filesystem::path& data_dir, const BlobId& id);
// Adds the bytes at the end of an existing blob (a missing one is an error and is not created) and gives
// its length afterwards. Bytes a failed call wrote stay.
Result<std::uint64_t> append(const std::filesystem::path& data_dir, const BlobId& id,
                             std::span<const std::uint8_t> bytes);
// One read of at most `max_len` bytes at `offset`: fewer than asked is no end, none is the end.
Result<std::vector<std::uint8_t>> read_chunk(const std::filesystem::path& data_dir, const BlobId& id,
                                             std::uint64_t offset, std::size_t max_len);
Result<std::uint64_t> len(const std::filesystem::path& data_dir, const BlobId& id);
// Deletes the blob's file; a failure, a missing file included, is not reported.
void remove(const std::filesystem::path& data_dir, const BlobId& id);
// The digest of the whole file, read through one 64 KiB buffer.
Result<std::array<std::uint8_t, 32>> sha256(const std::filesystem::path& data_dir, const BlobId& id);
Result<std::array<std::uint8_t, 32>> sha256_of_file(const std::filesystem::path& path);

}  // namespace harbek::server::attachments
