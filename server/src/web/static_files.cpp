/*
 * Answers requests for the client's files from a directory on disk. A request is copied into a job
 * for the blocking pool, where the path is stripped and checked, resolved with its links followed,
 * compared with the real directory and only then read whole. A path that names no readable file
 * falls back to index.html when it has no extension, and otherwise ends in a 404. Nothing is
 * cached here, and failures of the file system come back as empty optionals, not as exceptions.
 */
#include "web/static_files.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/request.h"
#include "runtime/blocking_pool.h"
#include "state/server_state.h"

namespace harbek::server::http {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTraversal = "path traversal is not a feature\n";
constexpr std::string_view kNoClientDir =
    "the client directory is not present; this server was started with --client-dir pointing at a missing path";

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
}};

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a path of slashes alone gives an empty
// name.
std::string_view last_component(std::string_view path) {
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last dot of the last component; none when that dot is its first character or there is none. A
// trailing dot gives the empty extension.
std::optional<std::string_view> extension(std::string_view path) {
  // "app.min.js" gives "js", while ".env" has its only dot at the start and gives none.
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  return name.substr(dot + 1);
}

Answer text_answer(std::string_view status, std::string text) {
  return Answer{std::string(status), std::string(kPlainText), {text.begin(), text.end()}};
}

Answer serve_from(const fs::path& client_dir, std::string path) {
  std::string_view relative = path;
  // The leading slashes have to go: joining an absolute path to `client_dir` with `/` would
  // replace the directory instead of extending it.
  while (relative.starts_with('/')) {
    relative.remove_prefix(1);
  }
  const fs::path relative_path(relative);
  // The test is on the text, not on components, so a name such as "a..b.js" is refused too. Root
  // names and root directories are refused because they would also displace `client_dir` in the
  // join.
  if (relative.find("..") != std::string_view::npos || relative_path.has_root_name() ||
      relative_path.has_root_directory()) {
    return text_answer("400 Bad Request", std::string(kTraversal));
  }
  const std::string_view file_name = relative.empty() ? std::string_view("index.html") : relative;
  if (auto bytes = read_inside(client_dir, client_dir / file_name)) {
    return Answer{"200 OK", std::string(content_type_for(file_name)), std::move(*bytes)};
  }
  // A missing "/rooms/42" gets the client's index page, a missing "/app.js" goes on to the 404, so
  // a script request is not answered with HTML. A trailing dot counts as no extension here.
  const auto ext = extension(relative);
  if (!ext || ext->empty()) {
    if (auto bytes = read_inside(client_dir, client_dir / "index.html")) {
      return Answer{"200 OK", "text/html; charset=utf-8", std::move(*bytes)};
    }
  }
  // Looked up only to choose the text of the 404: a missing file, or a client directory that is
  // missing as a whole.
  std::error_code ec;
  const bool present = fs::exists(client_dir, ec);
  return text_answer("404 Not Found", path + ": " + std::string(present ? "not found" : kNoClientDir) + "\n");
}

}  // namespace

bool inside(const fs::path& dir, const fs::path& file) {
  // `dir` has to run out first: a `file` shorter than `dir` is outside, and a `file` equal to
  // `dir` counts as inside.
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (f == file.end() || *d != *f) {
      return false;
    }
  }
  return true;
}

// A link placed in the client directory must not hand out the rest of the machine. A NUL byte would cut the name
// short where the system reads it, so such a name names no file.
std::optional<fs::path> resolve_inside(const fs::path& dir, const fs::path& file) {
  if (file.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  // Both sides are made canonical, since a link in the directory's own path would otherwise make
  // its files look foreign. `canonical` fails for a path that does not exist, so a missing file
  // ends here as well.
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  fs::path real_file = fs::canonical(file, ec);
  if (ec || !inside(real_dir, real_file)) {
    return std::nullopt;
  }
  return real_file;
}

std::optional<std::vector<std::uint8_t>> read_inside(const fs::path& dir, const fs::path& file) {
  const auto real_file = resolve_inside(dir, file);
  if (!real_file) {
    return std::nullopt;
  }
  return read_file(*real_file);
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::error_code ec;
  // Directories, devices and pipes are turned away before the open, which for a pipe could block
  // the thread.
  if (!fs::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

std::string_view content_type_for(std::string_view file_name) {
  const auto ext = extension(file_name);
  if (ext) {
    const std::string lower = ascii_lowercase(*ext);
    for (const auto& [name, type] : kTypes) {
      if (lower == name) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

boost::asio::awaitable<Answer> serve_static(ServerState& state, std::string_view path) {
  // The job owns copies of the directory and the path, so the pool's thread touches neither
  // `state` nor the caller's view.
  auto serve = [client_dir = fs::path(state.config().client_dir), path = std::string(path)]() {
    return serve_from(client_dir, path);
  };
  co_return co_await state.blocking_pool().run(std::move(serve));
}

}  // namespace harbek::server::http
