#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "admin_web/admin_web.h"
#include "config/config.h"
#include "config/identity.h"
#include "crypto.h"
#include "log.h"
#include "net/memory_stream.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/store.h"
#include "utf8.h"

using namespace harbek::server;

namespace {

// The session the seeds sign in with: the cookie harbek_admin=1111...11 (64 digits).
constexpr std::uint8_t kTokenByte = 0x11;

harbek::Result<Verifier> cheap_derive(std::string_view password, const Salt& salt) {
  Verifier v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint8_t>(salt[i % salt.size()] + (password.empty() ? 0 : password[i % password.size()]));
  }
  return v;
}

// One hub for every input, its store and the panel's files in a temporary directory: the admin password
// is "x", and one session is open for the seeds.
std::shared_ptr<admin_web::AdminWeb> make_panel() {
  harbek::log::install(harbek::log::Filter::single(harbek::log::Level::off));
  char pattern[] = "/tmp/harbek-admin-fuzz-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::abort();
  }
  static const std::filesystem::path dir(made);
  // Each run of the fuzzer makes one; none is left behind.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  std::filesystem::create_directories(dir / "admin" / "fonts");
  std::ofstream(dir / "admin" / "index.html") << "<!doctype html>";
  std::ofstream(dir / "admin" / "fonts" / "a.woff2") << "font";
  std::ofstream(dir / "admin" / ".env") << "SECRET=1";
  Config config = Config::defaults();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.client_dir = (dir / "admin").string();
  config.data_dir = dir.string();
  if (!config.set_admin_password("x", cheap_derive)) {
    std::abort();
  }
  auto store = Store::open(dir / "harbek.db", 100);
  if (!store) {
    std::abort();
  }
  std::array<std::uint8_t, 32> token{};
  token.fill(kTokenByte);
  if (!(*store)->admin().admin_session_create(harbek::core::crypto::sha256({token}), "127.0.0.1", now_ms(),
                                              1000ULL * 3600 * 24 * 365)) {
    std::abort();
  }
  const AdminWebSection section = config.admin_web;
  auto created = ServerState::create(std::move(config), ServerIdentity::generate(), std::nullopt, *store);
  const std::shared_ptr<ServerState> state = created.first;
  static std::optional<WatchFlag::Watcher> kept;
  kept.emplace(std::move(created.second));
  boost::asio::io_context io;
  std::shared_ptr<admin_web::AdminWeb> web;
  auto build = [&]() -> boost::asio::awaitable<void> {
    auto built = co_await admin_web::AdminWeb::create(state, section, {{}, cheap_derive});
    if (built) {
      web = *built;
    }
  };
  boost::asio::co_spawn(io, build(), boost::asio::detached);
  io.run();
  if (!web) {
    std::abort();
  }
  return web;
}

// A refusal as the panel words it: one short line of UTF-8. The handlers compose many of them from what was
// sent, so the form is checked rather than a list that would have to follow every handler.
bool a_sentence(std::string_view text) {
  if (text.empty() || text.size() > 1024 || !harbek::core::utf8::valid(text)) {
    return false;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

// Whether the request line's path has a segment that starts with a dot: the operator's hidden files.
bool asks_for_a_dot_file(std::string_view input) {
  const auto start = input.find(' ');
  if (start == std::string_view::npos) {
    return false;
  }
  std::string_view target = input.substr(start + 1);
  target = target.substr(0, target.find_first_of(" ?#\r\n"));
  return target.starts_with('.') || target.find("/.") != std::string_view::npos;
}

}  // namespace

// Untrusted bytes as one panel connection from a private address: head, body, route and answer. Nothing
// crashes, nothing is a 500, every plain-text answer is one line of UTF-8, and no dot-file is served.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<admin_web::AdminWeb> web = make_panel();
  boost::asio::io_context io;
  http::MemoryStream stream(io.get_executor(), std::string(reinterpret_cast<const char*>(data), size));
  auto serve = [&]() -> boost::asio::awaitable<void> {
    (void)co_await admin_web::handle_io(*web, stream, PeerAddress{"10.0.0.1", 1});
  };
  boost::asio::co_spawn(io, serve(), boost::asio::detached);
  io.run();
  const std::string& out = stream.output();
  if (out.empty()) {
    return 0;
  }
  const auto head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos || out.starts_with("HTTP/1.1 500") || !out.starts_with("HTTP/1.1 ")) {
    std::abort();
  }
  if (out.starts_with("HTTP/1.1 200") &&
      asks_for_a_dot_file(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
  const std::string_view head = std::string_view(out).substr(0, head_end + 2);
  const std::string_view body = std::string_view(out).substr(head_end + 4);
  const bool head_only = std::string_view(reinterpret_cast<const char*>(data), size).starts_with("HEAD ");
  if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") == std::string_view::npos && !head_only) {
    std::abort();
  }
  if (head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n") != std::string_view::npos && !head_only &&
      !a_sentence(body)) {
    std::abort();
  }
  return 0;
}
