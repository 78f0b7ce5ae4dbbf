#include "config/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "crypto.h"

namespace harbek::server::files {

namespace fs = std::filesystem;

namespace {

Error io_error(int error_number) { return Error(std::strerror(error_number)); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(io_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string hex8() {
  std::array<std::uint8_t, 8> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return core::crypto::to_hex(nonce);
}

// The type is asked of the open descriptor, so what is read is what was checked.
Result<std::string> read_regular(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return tl::unexpected(io_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(display(path) + " is not a regular file");
  }
  std::string out;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(io_error(errno));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > kMaxReadBytes) {
      return fail(display(path) + " is larger than " + std::to_string(kMaxReadBytes >> 20) + " MiB");
    }
  }
}

std::atomic<BeforeMove> before_move_hook{nullptr};

enum class Existing { replace, keep };

fs::path dir_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// Temporary files are ".{name}.tmp-" and 16 hex digits, beside the file they become.
std::string temp_prefix(const fs::path& target) {
  // Built by appends: g++ 12 warns falsely (-Wrestrict) on a string literal plus a string at -O3.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A killed writer's temporary file may hold every secret of the file it was writing. A live writer holds a lock
// on its own, so only the dead ones' are removed.
void remove_leftovers(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp_name(it->path().filename().string(), prefix)) {
      continue;
    }
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

// The temporary file of one write: removed on every way out until it has been moved into place.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool moved = false;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) {
      if (!moved) {
        ::unlink(path.c_str());
      }
      ::close(fd);
    }
  }
};

// Opens a fresh locked temporary file; returns the errno of a failure, 0 on success.
int open_temp(TempFile& temp, const fs::path& dir, const std::string& prefix) {
  // A clean-up running between our create and our lock may remove the file; it is then unlinked and we retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp.path = dir / (prefix + hex8());
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp.fd < 0) {
      return errno;
    }
    struct stat st {};
    if (::flock(temp.fd, LOCK_EX) != 0 || ::fstat(temp.fd, &st) != 0) {
      return errno;
    }
    if (st.st_nlink > 0) {
      return 0;
    }
    ::close(temp.fd);
    temp.fd = -1;
  }
  return ENOENT;
}

// Moves `from` to `to` unless something is at `to`; returns the errno of a failure, 0 on success.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return errno;
  }
  // Some filesystems refuse the flag; a hard link never replaces either, and the temporary name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// Writes `bytes` to a temporary file beside `target`, flushes it, moves it into place and flushes the folder, so
// the target is either absent, the old file or the whole new one.
Result<Placed> write_through_temp(const fs::path& target, std::string_view bytes, mode_t mode, Existing existing) {
  const fs::path dir = dir_of(target);
  const std::string prefix = temp_prefix(target);
  remove_leftovers(dir, prefix);
  TempFile temp;
  if (const int error_number = open_temp(temp, dir, prefix); error_number != 0) {
    return tl::unexpected(io_error(error_number));
  }
  if (auto written = write_all(temp.fd, bytes); !written) {
    return tl::unexpected(written.error());
  }
  if (::fchmod(temp.fd, mode) != 0 || ::fsync(temp.fd) != 0) {
    return tl::unexpected(io_error(errno));
  }
  if (const BeforeMove hook = before_move_hook.load(); hook != nullptr) {
    if (auto ready = hook(temp.path); !ready) {
      return tl::unexpected(ready.error());
    }
  }
  if (existing == Existing::replace) {
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
      return tl::unexpected(io_error(errno));
    }
  } else if (const int error_number = rename_without_replacing(temp.path, target); error_number != 0) {
    if (error_number == EEXIST) {
      return Placed::target_exists;
    }
    return tl::unexpected(io_error(error_number));
  }
  temp.moved = true;
  // The move itself is durable only once the folder is flushed.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Placed::written;
}

}  // namespace

std::string display(const fs::path& path) { return path.string(); }

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<std::string> read_text(const fs::path& path) {
  const std::string context = "reading " + display(path);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; on a regular file it changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return tl::unexpected(io_error(errno).context(context));
  }
  auto text = read_regular(fd, path);
  ::close(fd);
  if (!text) {
    return tl::unexpected(std::move(text.error()).context(context));
  }
  return text;
}

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  mode_t mode = 0600;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0600;
  }
  auto placed = write_through_temp(target, bytes, mode, Existing::replace);
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  return {};
}

Result<Placed> move_without_replacing(const fs::path& from, const fs::path& to) {
  const int error_number = rename_without_replacing(from, to);
  if (error_number == EEXIST) {
    return Placed::target_exists;
  }
  if (error_number != 0) {
    return tl::unexpected(io_error(error_number));
  }
  return Placed::written;
}

Result<Placed> create_exclusive(const fs::path& path, std::string_view bytes) {
  auto placed = write_through_temp(path, bytes, 0600, Existing::keep);
  if (!placed) {
    return tl::unexpected(std::move(placed.error()).context("writing " + display(path)));
  }
  return placed;
}

Result<void> create_parent_dirs(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path().empty()) {
    return {};
  }
  return create_private_dirs(path.parent_path());
}

Result<void> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty() && !fs::is_directory(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  // Shallowest first. A folder another process made meanwhile is fine; a file in the way fails the next level.
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(io_error(errno).context("creating " + display(dir)));
    }
  }
  if (!missing.empty() && !fs::is_directory(dir, ec)) {
    return tl::unexpected(io_error(ENOTDIR).context("creating " + display(dir)));
  }
  return {};
}

Result<void> tighten_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Result<void>{} : tl::unexpected(io_error(errno).context("reading " + display(path)));
  }
  const mode_t tight = st.st_mode & 0600;
  if ((st.st_mode & 07777) != tight && ::chmod(path.c_str(), tight) != 0) {
    return tl::unexpected(io_error(errno).context("restricting " + display(path)));
  }
  return {};
}

std::string mode_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return "unknown";
  }
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%o", static_cast<unsigned>(st.st_mode & 0777));
  return text.data();
}

void set_before_move(BeforeMove hook) { before_move_hook.store(hook); }

}  // namespace harbek::server::files
