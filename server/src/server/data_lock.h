#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace harbek::server {

// The lock file's name in the data directory.
inline constexpr std::string_view kDataLockName = "harbek.lock";

// An exclusive advisory lock on the data directory, held by one running server at a time: two servers on
// one directory would each keep their own view of what the other writes. The kernel drops it when the
// process ends, however it ends, so a killed server never leaves the directory locked.
class DataDirLock {
 public:
  // Fails naming the directory when another process holds it.
  static Result<DataDirLock> take(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace harbek::server
