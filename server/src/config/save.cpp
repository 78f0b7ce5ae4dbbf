#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sodium.h>

#include "config/config.h"
#include "config/text.h"

namespace harbek::server {

namespace {

namespace fs = std::filesystem;

// Saves of this process go one at a time, so two writers never interleave their renames.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

Error io_error(int error_number) { return Error(std::strerror(error_number)); }

std::string display(const fs::path& path) { return path.string(); }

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

// Writes the temporary file beside the target and renames it over; returns the errno-based failure.
Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  mode_t mode = 0600;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::array<std::uint8_t, 8> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  const fs::path temp = dir / ("." + target.filename().string() + ".tmp-" + config_text::hex_encode(nonce));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(io_error(errno));
  }
  auto cleanup = [&](int error_number) {
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(error_number));
  };
  if (auto written = write_all(fd, bytes); !written) {
    return cleanup(errno);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return cleanup(errno);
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

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (!in) {
    return tl::unexpected(io_error(errno).context("reading " + display(path)));
  }
  content << in.rdbuf();
  if (in.bad()) {
    return tl::unexpected(io_error(errno).context("reading " + display(path)));
  }
  return content.str();
}

bool is_utf8_error(const Error& error) { return error.message() == "stream did not contain valid UTF-8"; }

// Reads and parses without settling the salt or validating.
Result<Config> read_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    return tl::unexpected(text.error());
  }
  auto config = parse_config(*text);
  if (!config) {
    const std::string context = is_utf8_error(config.error()) ? "reading " : "parsing ";
    return tl::unexpected(std::move(config.error()).context(context + display(path)));
  }
  return config;
}

// A save reports every failure under "writing {path}"; write_private already names its own write that way.
Result<void> with_save_context(Result<void> written, const fs::path& path) {
  const std::string context = "writing " + display(path);
  if (!written && written.error().message() != context) {
    written.error().context(context);
  }
  return written;
}

}  // namespace

Result<void> write_private(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  // Saving through a symlink replaces the file it points to, not the link.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    if (const auto resolved = fs::canonical(path, ec); !ec) {
      target = resolved;
    }
  }
  if (target.has_parent_path() && !target.parent_path().empty()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return tl::unexpected(Error(ec.message()).context("creating " + display(target.parent_path())));
    }
  }
  if (auto replaced = replace_file(target, bytes); !replaced) {
    return tl::unexpected(std::move(replaced.error()).context("writing " + display(path)));
  }
  return {};
}

Result<Config> Config::load(const fs::path& path) {
  auto config = read_file(path);
  if (!config) {
    return config;
  }
  config->ensure_server_salt();
  if (auto valid = config->validate(); !valid) {
    return tl::unexpected(valid.error());
  }
  return config;
}

Result<void> Config::save(const fs::path& path) const {
  const std::string text = to_toml();
  std::lock_guard guard(save_lock());
  return with_save_context(write_private(path, text), path);
}

Result<void> save_admin_password(const fs::path& path, const Config& running, std::string_view password,
                                 const DeriveVerifier& derive) {
  // Derive outside the lock: the derivation is slow and needs only the running salt, the one clients were sent.
  Config edited = running;
  if (auto set = edited.set_admin_password(password, derive); !set) {
    return set;
  }
  std::lock_guard guard(save_lock());
  auto on_disk = read_file(path);
  if (!on_disk) {
    return tl::unexpected(std::move(on_disk.error()).context("the configuration file no longer loads"));
  }
  if (!on_disk->server_salt()) {
    on_disk->server_salt_hex = edited.server_salt_hex;
  } else if (*on_disk->server_salt() != *edited.server_salt()) {
    return fail("the server salt in " + display(path) + " changed since start; restart the server first");
  }
  on_disk->admin = edited.admin;
  if (auto valid = on_disk->validate(); !valid) {
    return tl::unexpected(std::move(valid.error()).context("the configuration file no longer loads"));
  }
  return with_save_context(write_private(path, on_disk->to_toml()), path);
}

}  // namespace harbek::server
