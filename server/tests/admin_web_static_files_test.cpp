/*
 * Checks how the panel serves its own files from a directory on disk, and what it refuses.
 * ClientDir builds a real directory with ordinary files and awkward entries, and the first test
 * asks static_answer for a table of paths, comparing status, body, type and cache header. The
 * other two go through a whole panel: one with its directory missing, one whose index page changes
 * between two requests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin_web/static_files.h"
#include "admin_web_support.h"
#include "runtime/blocking_pool.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace fs = std::filesystem;
using testing_support::answer_header;
using testing_support::answer_text;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk when the
  // function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// The operator's files, with the traps a directory can hold: links out of it, a sibling whose name extends
// its own, a FIFO and a subdirectory.
struct ClientDir {
  testing_support::TempDir root;
  // Built from root, which must therefore stay declared first.
  fs::path dir = root.path() / "admin";

  ClientDir() {
    write_file(dir / "index.html", "<!doctype html>");
    write_file(dir / "fonts" / "inter.woff2", "wOF2");
    // This and app.js below are two files only where the file system tells upper from lower case.
    // The type goes by the exact ending, so .JS is served as plain bytes.
    write_file(dir / "app.JS", "js");
    write_file(dir / "app.js", "ok();");
    write_file(dir / "style.css", "p{}");
    write_file(dir / "logo.svg", "<svg/>");
    write_file(dir / "logo.png", "png");
    write_file(dir / "LICENSE", "text");
    write_file(dir / ".env", "SECRET=1");
    write_file(dir / ".git" / "config", "[core]");
    write_file(dir / "fonts" / ".inter.woff2", "hidden");
    write_file(root.path() / "secret", "secret");
    write_file(root.path() / "admin-evil" / "x.html", "evil");
    fs::create_symlink(root.path() / "secret", dir / "out.html");
    // The target's path begins with the very text of dir, so a check that merely compares leading
    // characters would let it through.
    fs::create_symlink(root.path() / "admin-evil" / "x.html", dir / "evil.html");
    // A link whose target stays inside the directory is served, unlike the two above.
    fs::create_symlink(dir / "app.js", dir / "alias.js");
    // Opening a FIFO for reading normally blocks until a writer comes, so it has to be recognised
    // without such an open. An ASSERT cannot be used here because it returns a value-less result,
    // which a constructor does not allow.
    EXPECT_EQ(::mkfifo((dir / "pipe.html").c_str(), 0600), 0);
    fs::create_directories(dir / "sub");
  }
};

TEST(AdminWebStaticFiles, ServesPlainNamesInsideTheDirectoryOnly) {
  ClientDir files;
  struct Case {
    std::string path;
    std::string status;
    std::string body;
    std::string type;
    std::string cache;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string traversal = "path traversal is not a feature";
  // A malformed path gets 400 before any lookup: /assets/ does not exist, yet its trailing slash
  // decides, and /.git/../index.html is refused for its dots and not as a hidden file. Extra
  // slashes are accepted at the front but not in the middle. A well-formed path that may not be
  // served gets the same 404 as a missing one, so the answer does not tell them apart. Only the
  // font may be cached, for 86,400 seconds, which is one day.
  const std::vector<Case> cases = {
      {"/", "200 OK", "<!doctype html>", "text/html; charset=utf-8", "no-store"},
      {"//index.html", "200 OK", "<!doctype html>", "text/html; charset=utf-8", "no-store"},
      {"/fonts/inter.woff2", "200 OK", "wOF2", "font/woff2", "public, max-age=86400"},
      {"/app.JS", "200 OK", "js", "application/octet-stream", "no-store"},
      {"/app.js", "200 OK", "ok();", "text/javascript; charset=utf-8", "no-store"},
      {"/alias.js", "200 OK", "ok();", "text/javascript; charset=utf-8", "no-store"},
      {"/style.css", "200 OK", "p{}", "text/css; charset=utf-8", "no-store"},
      {"/logo.svg", "200 OK", "<svg/>", "image/svg+xml", "no-store"},
      {"/logo.png", "200 OK", "png", "image/png", "no-store"},
      {"/LICENSE", "200 OK", "text", "application/octet-stream", "no-store"},
      {"/../secret", "400 Bad Request", traversal, plain, ""},
      {"/a/./b", "400 Bad Request", traversal, plain, ""},
      {"/assets/", "400 Bad Request", traversal, plain, ""},
      {"/a//b", "400 Bad Request", traversal, plain, ""},
      {"/%2e%2e/x", "400 Bad Request", traversal, plain, ""},
      {"/a b", "400 Bad Request", traversal, plain, ""},
      {"/caf\xc3\xa9.html", "400 Bad Request", traversal, plain, ""},
      {"/missing.html", "404 Not Found", "not found", plain, ""},
      {"/out.html", "404 Not Found", "not found", plain, ""},
      {"/evil.html", "404 Not Found", "not found", plain, ""},
      {"/pipe.html", "404 Not Found", "not found", plain, ""},
      {"/sub", "404 Not Found", "not found", plain, ""},
      {"/fonts", "404 Not Found", "not found", plain, ""},
      {"/.env", "404 Not Found", "not found", plain, ""},
      {"/.git/config", "404 Not Found", "not found", plain, ""},
      {"/fonts/.inter.woff2", "404 Not Found", "not found", plain, ""},
      {"/.git/../index.html", "400 Bad Request", traversal, plain, ""},
  };
  BlockingPool pool(1);
  for (const auto& c : cases) {
    const auto answer = admin_web::static_answer(files.dir, c.path, pool);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer_text(answer), c.body) << c.path;
    EXPECT_EQ(answer.content_type, c.type) << c.path;
    if (c.cache.empty()) {
      // Refusals carry no extra header at all, not even a cache rule.
      EXPECT_TRUE(answer.headers.empty()) << c.path;
    } else {
      EXPECT_EQ(answer.headers.size(), 1u) << c.path;
      EXPECT_EQ(answer_header(answer, "Cache-Control"), c.cache) << c.path;
    }
  }
}

TEST(AdminWebStaticFiles, AMissingDirectoryIsNotInstalledWhileTheApiWorks) {
  Config config = testing_support::panel_config();
  config.admin_web.client_dir = "/nonexistent/admin";
  testing_support::PanelHarness panel(config);
  // The missing directory is noticed before the path is judged: /../x and /a//b get this 404 here,
  // not the 400 they get when the directory exists.
  for (const std::string path : {"/", "/index.html", "/../x", "/a//b"}) {
    const auto answer = panel.ask("GET", path);
    EXPECT_EQ(answer.status, "404 Not Found") << path;
    EXPECT_EQ(answer_text(answer), "the admin panel's files are not installed; see [admin_web] client_dir") << path;
  }
  const std::string cookie = panel.sign_in();
  EXPECT_EQ(panel.ask_signed("GET", "/api/admin/me", cookie).status, "200 OK");
}

TEST(AdminWebStaticFiles, ARelativeDirectoryIsTheWorkingDirectorysAndReadAnewEachTime) {
  ClientDir files;
  Config config = testing_support::panel_config();
  config.admin_web.client_dir = files.dir.string();
  testing_support::PanelHarness panel(config);
  EXPECT_EQ(answer_text(panel.ask("GET", "/index.html")), "<!doctype html>");
  // The same panel keeps running while the file changes, so the second answer is right only if the
  // content is read again. It also shows that / and /index.html lead to the same file.
  write_file(files.dir / "index.html", "<!doctype html><p>new</p>");
  EXPECT_EQ(answer_text(panel.ask("GET", "/")), "<!doctype html><p>new</p>");
}

}  // namespace
}  // namespace harbek::server
