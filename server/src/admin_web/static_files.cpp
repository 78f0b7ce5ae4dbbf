#include "admin_web/static_files.h"

#include <array>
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

constexpr std::array<std::pair<std::string_view, FileKind>, 6> kKinds = {{
    {"html", {"text/html; charset=utf-8", kNoStore}},
    {"js", {"text/javascript; charset=utf-8", kNoStore}},
    {"css", {"text/css; charset=utf-8", kNoStore}},
    {"svg", {"image/svg+xml", kNoStore}},
    {"png", {"image/png", kNoStore}},
    {"woff2", {"font/woff2", "public, max-age=86400"}},
}};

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

Response static_answer(const fs::path& client_dir, std::string_view path) {
  std::string_view relative = path;
  if (path == "/") {
    relative = "index.html";
  }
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
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!plain_segment(segment)) {
      return text(400, kTraversal);
    }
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
  auto bytes = http::read_inside(dir, dir / joined);
  if (!bytes) {
    return text(404, "not found");
  }
  const FileKind kind = file_kind(last);
  Response answer{std::move(*bytes), {}, "200 OK", kind.content_type};
  answer.headers.emplace_back("Cache-Control", std::string(kind.cache_control));
  return answer;
}

boost::asio::awaitable<Response> static_file(AdminWeb& web, std::string_view path) {
  // The file work runs with the attachment blobs' reads, not behind a password derivation.
  auto serve = [dir = fs::path(web.config().client_dir), path = std::string(path)] { return static_answer(dir, path); };
  co_return co_await web.state().file_pool().run(std::move(serve));
}

}  // namespace harbek::server::admin_web
