#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

// Closes the descriptor and removes the half-written file, keeping the first failure's errno.
tl::unexpected<Error> abandon(int fd, const fs::path& path, int error_number) {
  ::close(fd);
  ::unlink(path.c_str());
  return tl::unexpected(io_error(error_number));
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
    mode = existing.st_mode & 07777;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Built by appends: g++ 12 warns falsely (-Wrestrict) on a string literal plus a string at -O3.
  std::string temp_name = ".";
  temp_name += target.filename().string();
  temp_name += ".tmp-";
  temp_name += hex8();
  const fs::path temp = dir / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(io_error(errno));
  }
  if (auto written = write_all(fd, bytes); !written) {
    return abandon(fd, temp, errno);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return abandon(fd, temp, errno);
  }
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(error_number));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(error_number));
  }
  // The rename itself is durable only once the directory is flushed.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<void> create_exclusive(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(io_error(errno).context("writing " + display(path)));
  }
  if (auto written = write_all(fd, bytes); !written || ::fsync(fd) != 0) {
    return tl::unexpected(abandon(fd, path, errno).value().context("writing " + display(path)));
  }
  if (::close(fd) != 0) {
    return tl::unexpected(io_error(errno).context("writing " + display(path)));
  }
  return {};
}

Result<void> create_parent_dirs(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path().empty()) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return tl::unexpected(Error(ec.message()).context("creating " + display(path.parent_path())));
  }
  return {};
}

}  // namespace harbek::server::files
