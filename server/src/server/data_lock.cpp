/*
 * Opens a lock file in the data directory and holds an flock on it through the returned object,
 * whose destructor closes the descriptor and so releases the lock.
 */
#include "server/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace harbek::server {

Result<DataDirLock> DataDirLock::take(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataLockName;
  // Not inherited: a child such as a managed LiveKit server must not keep the directory locked after us.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(Error(std::strerror(errno)).context("opening the lock file " + path.string()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // With LOCK_NB, a lock held elsewhere is reported this way instead of waited for.
    if (error == EWOULDBLOCK) {
      return fail("another harbek-server is already running on the data directory " + data_dir.string() +
                  " (it holds " + path.string() + ")");
    }
    return tl::unexpected(Error(std::strerror(error)).context("locking " + path.string()));
  }
  return DataDirLock(fd);
}

// The source keeps -1, so its destructor closes nothing and the lock survives the move.
DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace harbek::server
