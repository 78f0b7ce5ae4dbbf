#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/response.h"

namespace harbek::server {
class BlockingPool;
}

// The panel's browser application: the operator's files in `[admin_web] client_dir`, read anew for every
// request, never a listing, never a file outside the directory and never a hidden one.
namespace harbek::server::admin_web {

// The file an answer streams as its body. Its size is fixed when it is opened; its bytes are read a bounded
// piece at a time while the answer is written, so a large file costs a connection no more than its buffer.
class FileBody {
 public:
  // The regular file at `path`, read later on `pool`; none when it is not one or cannot be opened.
  static std::shared_ptr<const FileBody> open(const std::filesystem::path& path, BlockingPool& pool);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Up to `into.size()` bytes from `offset`: how many (0 past the end), or none when the read fails. Blocks.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;
  // The same, on the pool.
  boost::asio::awaitable<std::optional<std::size_t>> read(std::uint64_t offset, std::span<std::uint8_t> into) const;

 private:
  FileBody(int fd, std::uint64_t size, BlockingPool& pool) : fd_(fd), size_(size), pool_(pool) {}
  const int fd_;
  const std::uint64_t size_;
  BlockingPool& pool_;
};

// The content type and Cache-Control of a file name, by the exact text after its last dot.
struct FileKind {
  std::string_view content_type;
  std::string_view cache_control;
};
FileKind file_kind(std::string_view name);

// The answer for a path under the directory, its file to be read on `pool`; reads the file system, so it
// runs off the network threads.
Response static_answer(const std::filesystem::path& client_dir, std::string_view path, BlockingPool& pool);
boost::asio::awaitable<Response> static_file(AdminWeb& web, std::string_view path);

}  // namespace harbek::server::admin_web
