/*
 * Turns a blob's id into a path under the data directory and does the file work there through raw
 * POSIX descriptors. The `OpenFile` classes own a descriptor that is handed on by moving, with -1
 * standing for none, while `append` and `len` go to the system themselves. Failures travel up as a
 * `Result`, passed on by `HARBEK_TRY` where one call builds on another. The functions share no
 * state beyond the files, so ordering two calls on the same blob is up to the caller.
 */
#include "attachments/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "crypto.h"

namespace harbek::server::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashBuffer = 64 * 1024;

Error system_error(int error_number) { return Error(std::generic_category().message(error_number)); }

Error last_error() { return system_error(errno); }

// `write` may take fewer bytes than offered, so the span shrinks by what went out: if 4 of 10
// bytes are taken, the next round offers the last 6. After EINTR the same span is tried again. An
// empty span succeeds without touching the descriptor.
Result<void> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The source is left at -1, so its destructor has nothing to close.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { (void)close(); }

Result<void> OpenFile::close() {
  if (fd_ < 0) {
    return {};
  }
  // The member gives up the number before the close, so a second `close` or the destructor cannot
  // hit a file that has since been given the same number. EINTR counts as closed: Linux frees the
  // descriptor even then, and a retry could close another thread's file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return tl::unexpected(last_error());
  }
  return {};
}

Result<WritableFile> WritableFile::create(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(last_error());
  }
  return WritableFile(fd);
}

Result<void> WritableFile::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    return tl::unexpected(system_error(EBADF));
  }
  return write_fd(fd_, bytes);
}

Result<ReadableFile> ReadableFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(last_error());
  }
  return ReadableFile(fd);
}

Result<std::size_t> ReadableFile::read(std::span<std::uint8_t> into) {
  ssize_t n = 0;
  do {
    n = ::read(fd_, into.data(), into.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return tl::unexpected(last_error());
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> ReadableFile::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
  // No file is that long: an offset beyond what the system can seek to is past the end.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::size_t{0};
  }
  ssize_t n = 0;
  do {
    n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return tl::unexpected(last_error());
  }
  return static_cast<std::size_t>(n);
}

fs::path dir(const fs::path& data_dir) { return data_dir / "attachments"; }

fs::path path_for(const fs::path& data_dir, const BlobId& id) {
  const std::string hex = core::crypto::to_hex(id);
  return dir(data_dir) / hex.substr(0, 2) / hex.substr(2);
}

fs::path temp_path(const fs::path& data_dir, const BlobId& id) {
  return dir(data_dir) / ".incoming" / (core::crypto::to_hex(id) + ".part");
}

Result<WritableFile> create(const fs::path& data_dir, const BlobId& id) {
  const fs::path path = path_for(data_dir, id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return tl::unexpected(Error(ec.message()));
  }
  return WritableFile::create(path);
}

Result<std::uint64_t> append(const fs::path& data_dir, const BlobId& id, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path_for(data_dir, id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(last_error());
  }
  // The length is asked of the same descriptor once the bytes are out. A failed write skips this
  // step, yet both ways reach the close below.
  Result<std::uint64_t> out = write_fd(fd, bytes).and_then([fd]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return tl::unexpected(last_error());
    }
    return static_cast<std::uint64_t>(st.st_size);
  });
  ::close(fd);
  return out;
}

Result<std::vector<std::uint8_t>> read_chunk(const fs::path& data_dir, const BlobId& id, std::uint64_t offset,
                                             std::size_t max_len) {
  auto file = HARBEK_TRY(ReadableFile::open(path_for(data_dir, id)));
  // The full `max_len` is allocated before the read, even near the end of a blob; `resize` then
  // cuts it to what came.
  std::vector<std::uint8_t> out(max_len);
  auto n = HARBEK_TRY(file.read_at(offset, out));
  out.resize(n);
  return out;
}

Result<std::uint64_t> len(const fs::path& data_dir, const BlobId& id) {
  struct stat st {};
  if (::stat(path_for(data_dir, id).c_str(), &st) != 0) {
    return tl::unexpected(last_error());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

void remove(const fs::path& data_dir, const BlobId& id) {
  std::error_code ignored;
  fs::remove(path_for(data_dir, id), ignored);
}

Result<std::array<std::uint8_t, 32>> sha256(const fs::path& data_dir, const BlobId& id) {
  return sha256_of_file(path_for(data_dir, id));
}

Result<std::array<std::uint8_t, 32>> sha256_of_file(const fs::path& path) {
  auto file = HARBEK_TRY(ReadableFile::open(path));
  core::crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  // A 100 KiB file may come as 64 KiB, 36 KiB and then 0, which ends the loop. `first(n)` keeps
  // out bytes left over from a fuller read before. An empty file gives the digest of no input.
  while (true) {
    auto n = HARBEK_TRY(file.read(buffer));
    if (n == 0) {
      return hash.finish();
    }
    hash.update(std::span(buffer).first(n));
  }
}

}  // namespace harbek::server::attachments
