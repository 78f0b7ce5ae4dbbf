/*
 * Checks how requested paths turn into answers from a client directory. The serving tests lay out
 * files and links in a temporary folder, run serve_static through a fresh state pointed at it, and
 * compare status, content type and body. The extension table is checked straight through
 * content_type_for, with no files on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state_test_support.h"
#include "web/static_files.h"

namespace harbek::server::http {
namespace {

namespace fs = std::filesystem;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TempDir;

// Makes the parent folders first, since an output stream creates a file but no directory. The
// unnamed stream closes at the end of its statement, so the text is on disk before the caller goes
// on.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Builds a new state for each request, so no answer can depend on an earlier one.
Answer serve(const fs::path& client_dir, std::string_view path) {
  Config config = Config::defaults();
  config.client_dir = client_dir.string();
  StateHarness h(config);
  return run_awaitable(serve_static(h.state(), path));
}

TEST(StaticFiles, serves_the_client_directory_and_its_index_for_the_client_routes) {
  TempDir dir;
  const fs::path client = dir.path() / "client";
  write(client / "index.html", "INDEX");
  write(client / "APP.JS", "JS");
  write(client / "x.css", "CSS");
  write(client / "assets" / "logo.png", "PNG");
  write(client / "C:" / "x.txt", "DRIVE");
  write(client / "v1.2" / "notes", "NOTES");
  // This file sits beside the client directory, not in it, so both links made next point outside;
  // alias.css below points at a file inside and is served.
  write(dir.path() / "secret.txt", "SECRET");
  fs::create_symlink(dir.path() / "secret.txt", client / "leak.txt");
  fs::create_directory_symlink(dir.path(), client / "outside");
  fs::create_symlink(client / "x.css", client / "alias.css");

  struct Case {
    std::string path;
    std::string status;
    std::string content_type;
    std::string body;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::string traversal = "path traversal is not a feature\n";
  // A path that names no file gets the index when its last part has no extension, as with
  // /settings and /trailing., and a 404 when it has one. Two dots in a row are refused even inside
  // a name like a..b.txt. The explicit lengths keep the NUL in the strings: 11 + 1 + 3 = 15 for
  // the path, and 12 more for the message make 27.
  const std::vector<Case> cases = {
      {"/", "200 OK", html, "INDEX"},
      {"/settings", "200 OK", html, "INDEX"},
      {"/assets/", "200 OK", html, "INDEX"},
      {"/assets/logo.png", "200 OK", "image/png", "PNG"},
      {"/APP.JS", "200 OK", "text/javascript; charset=utf-8", "JS"},
      {"//x.css", "200 OK", "text/css; charset=utf-8", "CSS"},
      {"/C:/x.txt", "200 OK", plain, "DRIVE"},
      {"/v1.2/notes", "200 OK", "application/octet-stream", "NOTES"},
      {"/alias.css", "200 OK", "text/css; charset=utf-8", "CSS"},
      {"/missing.js", "404 Not Found", plain, "/missing.js: not found\n"},
      {"/trailing.", "200 OK", html, "INDEX"},
      {"/a..b.txt", "400 Bad Request", plain, traversal},
      {"/../x", "400 Bad Request", plain, traversal},
      {"/assets/..", "400 Bad Request", plain, traversal},
      // A NUL would end the name where the system reads it: index.html must not come back as a script.
      {std::string("/index.html\0.js", 15), "404 Not Found", plain, std::string("/index.html\0.js: not found\n", 27)},
      // A link in the client directory leads nowhere outside it.
      {"/leak.txt", "404 Not Found", plain, "/leak.txt: not found\n"},
      {"/outside/secret.txt", "404 Not Found", plain, "/outside/secret.txt: not found\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = serve(client, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.content_type, c.content_type) << c.path;
    // Building the string from the whole range keeps any NUL in the body, so the comparison does
    // not stop at one.
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), c.body) << c.path;
  }
}

TEST(StaticFiles, says_when_the_client_directory_is_missing) {
  TempDir dir;
  const std::string text =
      ": the client directory is not present; this server was started with --client-dir pointing at a missing path\n";
  // Even "/", which would otherwise give the index, must name the missing directory; the body
  // begins with the path as it was asked for.
  for (const std::string path : {"/x.js", "/"}) {
    const Answer answer = serve(dir.path() / "absent", path);
    EXPECT_EQ(answer.status, "404 Not Found") << path;
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), path + text) << path;
  }
}

TEST(StaticFiles, types_files_by_extension_without_case) {
  // Only the last part of the path counts: the dot in dir.js/file belongs to a folder, and a name
  // that is nothing but .js has no extension, so both get the generic type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.MJS", "text/javascript; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.Html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.webmanifest", "application/manifest+json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(content_type_for(name), type) << name;
  }
}

}  // namespace
}  // namespace harbek::server::http
