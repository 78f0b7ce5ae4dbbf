/*
 * Turns a request path into a streamed file from the panel's directory. static_file moves the
 * whole job to the file pool, where static_answer checks the path segment by segment, resolves it
 * inside the directory and opens it as a FileBody. The answer shares ownership of that open file,
 * whose bytes are read later, piece by piece, on the same pool. A malformed path gets a 400; a
 * hidden, missing or unreadable file gets one and the same 404.
 */
#include "admin_web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "runtime/blocking_pool.h"
#include "state/server_state.h"
#include "web/static_files.h"

namespace harbek::server::admin_web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kTraversal = "path traversal is not a feature";

// Fonts may be cached for a day (24 * 3600 = 86400 seconds); the other kinds are fetched anew each
// time, so replaced files show at once.
constexpr std::array<std::pair<std::string_view, FileKind>, 6> kKinds = {{
    {"html", {"text/html; charset=utf-8", kNoStore}},
    {"js", {"text/javascript; charset=utf-8", kNoStore}},
    {"css", {"text/css; charset=utf-8", kNoStore}},
    {"svg", {"image/svg+xml", kNoStore}},
    {"png", {"image/png", kNoStore}},
    {"woff2", {"font/woff2", "public, max-age=86400"}},
}};

// An allow-list, so a percent sign, a backslash or a NUL is refused without being named. Empty
// segments fail too, which refuses `a//b` and a trailing slash.
bool plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return false;
  }
  for (const char c : segment) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const FileBody> FileBody::open(const fs::path& path, BlockingPool& pool) {
  // Non-blocking, so a FIFO in the directory cannot hold the open until a writer comes; it is then refused
  // as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return nullptr;
  }
  struct stat about {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const FileBody>(new FileBody(fd, static_cast<std::uint64_t>(about.st_size), pool));
}

FileBody::~FileBody() { ::close(fd_); }

// `pread` takes its own offset and moves no shared file position, so reads of one FileBody do not
// disturb each other. A signal only restarts the call.
std::optional<std::size_t> FileBody::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  while (true) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

boost::asio::awaitable<std::optional<std::size_t>> FileBody::read(std::uint64_t offset,
                                                                  std::span<std::uint8_t> into) const {
  // The closure holds `this` and the span without owning them: the caller keeps both the FileBody
  // and the buffer alive until the wait ends.
  co_return co_await pool_.run([this, offset, into] { return read_at(offset, into); });
}

// `app.min.js` counts as `js`. The match is case-sensitive, so `APP.JS` and a name without a dot
// both fall to the octet-stream default.
FileKind file_kind(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, kind] : kKinds) {
      if (extension == known) {
        return kind;
      }
    }
  }
  return FileKind{"application/octet-stream", kNoStore};
}

Response static_answer(const fs::path& client_dir, std::string_view path, BlockingPool& pool) {
  std::string_view relative = path;
  if (path == "/") {
    relative = "index.html";
  }
  // `//index.html` therefore serves `index.html`, while `//` leaves an empty segment and gets a
  // 400.
  while (relative.starts_with('/')) {
    relative.remove_prefix(1);
  }
  std::error_code ec;
  const fs::path dir = fs::canonical(client_dir, ec);
  if (ec) {
    return text(404, "the admin panel's files are not installed; see [admin_web] client_dir");
  }
  fs::path joined;
  std::string_view last;
  std::string_view rest = relative;
  // Only noted in the loop and answered after it, so a bad segment later in the path still gives
  // the 400.
  bool hidden = false;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!plain_segment(segment)) {
      return text(400, kTraversal);
    }
    // Dot-files are the operator's (.env, .git, .htpasswd), never the panel's.
    hidden = hidden || segment.starts_with('.');
    joined /= fs::path(std::string(segment));
    last = segment;
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  for (const auto& component : joined) {
    if (component.has_root_path() || component == "." || component == "..") {
      return text(400, kTraversal);
    }
  }
  if (hidden) {
    return text(404, "not found");
  }
  const auto real = http::resolve_inside(dir, dir / joined);
  auto file = real ? FileBody::open(*real, pool) : nullptr;
  if (!file) {
    return text(404, "not found");
  }
  // The requested name decides the type, not the resolved one, which can differ when the file is a
  // symbolic link.
  const FileKind kind = file_kind(last);
  Response answer{{}, {}, "200 OK", kind.content_type};
  answer.file = std::move(file);
  answer.headers.emplace_back("Cache-Control", std::string(kind.cache_control));
  return answer;
}

boost::asio::awaitable<Response> static_file(AdminWeb& web, std::string_view path) {
  // The file work runs with the attachment blobs' reads, not behind a password derivation.
  BlockingPool& pool = web.state().file_pool();
  auto serve = [dir = fs::path(web.config().client_dir), path = std::string(path), &pool] {
    return static_answer(dir, path, pool);
  };
  co_return co_await pool.run(std::move(serve));
}

}  // namespace harbek::server::admin_web
