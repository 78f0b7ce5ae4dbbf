/*
 * Starts whole servers with a hub and its admin panel on loopback, talks to them over real sockets
 * and checks what comes back, what is logged and what is stored. The usual path is a config from
 * panel_hub, a start that reports the panel's address, raw requests to it, and a shutdown before
 * the coroutine ends; on_a_panel wraps this for tests that need only the address. A test that
 * signs in has to pair the password verifier in the config with a panel that derives the same way,
 * or the right password is refused. Log captures are set up before the server starts, so that they
 * see its startup.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "config/identity.h"
#include "config/tls.h"
#include "crypto.h"
#include "fake_derive.h"
#include "http_test_support.h"
#include "live_server.h"
#include "log.h"
#include "net/https_client.h"
#include "panel_wire_support.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/admin.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using tcp = asio::ip::tcp;
using http::testing::split_response;
using testing_support::ask_raw;
using testing_support::ask_raw_from;
using testing_support::post;
using testing_support::rest_of;
using testing_support::run_awaitable;
using testing_support::TempDir;

constexpr std::string_view kRealPassword = "panel password";

// How the panel's admin password is derived: with Argon2id, or cheaply where a test is not about the derivation
// (a panel that signs in then derives the same way: `cheap_panel`).
enum class PanelDerivation { argon2id, cheap };

// A hub serving its panel on a loopback port the system picks.
Config panel_hub(const TempDir& dir, PanelDerivation derivation = PanelDerivation::cheap,
                 testing_support::Transport transport = testing_support::Transport::plain) {
  Config config = testing_support::loopback_config(dir, transport);
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  // Tests read the port actually bound from the started server, so they do not depend on a fixed
  // port being free.
  config.admin_web.port = 0;
  // The verifier made here must match the derivation of the panel that later checks the password:
  // argon2id goes with the build's own tasks, cheap with cheap_panel(). Both branches name
  // DeriveVerifier because a conditional expression needs one common type.
  const DeriveVerifier derive = derivation == PanelDerivation::argon2id ? DeriveVerifier(admin_web::argon2_verifier)
                                                                        : DeriveVerifier(testing_support::fake_derive);
  EXPECT_TRUE(config.set_admin_password(kRealPassword, derive));
  return config;
}

ServerTasks cheap_panel() {
  // Only the panel's task is replaced; the rest of the server runs as this build sets it up.
  ServerTasks tasks = ServerTasks::of_this_build();
  tasks.admin_panel = testing_support::panel_deriving_with(testing_support::fake_derive);
  return tasks;
}

// Sends no Host field, which the panel accepts for a read. Without a cookie the field is left out
// altogether, not sent empty.
std::string get(std::string_view target, std::string_view cookie = {}) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\n";
  if (!cookie.empty()) {
    request += "Cookie: " + std::string(cookie) + "\r\n";
  }
  return request + "\r\n";
}

// Binary mode keeps the bytes as they are on disk. A file that is not there gives an empty string,
// not an error.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The session cookie's "harbek_admin=<token>" part of a raw answer.
std::string cookie_of(const std::string& raw) {
  const auto at = raw.find("Set-Cookie: ");
  if (at == std::string::npos) {
    return {};
  }
  // "Set-Cookie: " is 12 characters long. Should no semicolon follow, find gives npos and the
  // length becomes larger than the rest of the text, so substr takes all that is left.
  const auto start = at + 12;
  return raw.substr(start, raw.find(';', start) - start);
}

// Starts `config` with `tasks`, runs `body` against its panel's address, then stops the server.
void on_a_panel(const Config& config, const std::function<asio::awaitable<void>(tcp::endpoint panel)>& body,
                const ServerTasks& tasks = cheap_panel()) {
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until the
  // end of this statement. The pattern used throughout these tests therefore relies on
  // run_awaitable finishing the coroutine before it returns.
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(config, tasks);
    EXPECT_TRUE(started && started->panel);
    // An EXPECT followed by co_return stands where ASSERT would otherwise be: gtest's ASSERT
    // macros use a plain return, which a coroutine must not contain.
    if (!started || !started->panel) {
      co_return false;
    }
    co_await body(*started->panel);
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

TEST(AdminWebEndToEnd, ARealHubSignsInServesAndSignsOutOverRawSockets) {
  TempDir dir;
  // The one raw-socket sign-in with the real derivation on both sides: an Argon2id verifier in the
  // config, and a start with the build's own tasks.
  const Config config = panel_hub(dir, PanelDerivation::argon2id);
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    EXPECT_TRUE(started->panel);
    if (!started->panel) {
      co_await RunningServer::shutdown(std::move(*started));
      co_return false;
    }
    const tcp::endpoint panel = *started->panel;

    const std::string refused = co_await ask_raw(panel, get("/api/admin/me"));
    // Compared as one whole text, so a header that is dropped, added or moved fails the test, not
    // only a changed status. The length 13 is that of "sign in first".
    EXPECT_EQ(refused,
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
              "Connection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
              "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; style-src "
              "'self'; img-src 'self' data:; connect-src 'self'; form-action 'none'; base-uri 'none'; "
              "frame-ancestors 'none'\r\nCache-Control: no-store\r\n\r\nsign in first");

    const std::string wrong = co_await ask_raw(panel, post("/api/admin/login", R"({"password":"not it"})"));
    EXPECT_EQ(split_response(wrong).value_or(http::testing::Response{}).body, "that password is not right");
    const std::string signed_in =
        co_await ask_raw(panel, post("/api/admin/login", R"({"password":"panel password"})"));
    const auto login = split_response(signed_in);
    EXPECT_TRUE(login && login->status_line == "HTTP/1.1 200 OK") << signed_in;
    const std::string cookie = cookie_of(signed_in);
    // "harbek_admin=" is 13 characters, and the token is 32 bytes written as 64 hex digits.
    EXPECT_EQ(cookie.size(), 13u + 64u) << signed_in;
    // This panel speaks plain HTTP, and browsers generally do not send a Secure cookie back over
    // that. The TLS test at the end expects the opposite.
    EXPECT_EQ(signed_in.find("Secure"), std::string::npos);

    const auto me = split_response(co_await ask_raw(panel, get("/api/admin/me", cookie)));
    EXPECT_TRUE(me && me->status_line == "HTTP/1.1 200 OK");
    if (me) {
      const auto body = nlohmann::json::parse(me->body);
      EXPECT_EQ(body["server"]["id"], started->state->identity().server_id_hex());
    }

    // The store holds the token's hash, never the token, in the database and its log alike.
    const std::string token_hex = cookie.substr(13);
    // Turns the hex text back into the token's 32 bytes, two digits at a time, because the stored
    // hash is taken over the bytes and not over their spelling.
    std::array<std::uint8_t, 32> token{};
    for (std::size_t i = 0; i < token.size(); ++i) {
      token[i] = static_cast<std::uint8_t>(std::stoi(token_hex.substr(2 * i, 2), nullptr, 16));
    }
    const std::string raw_token(token.begin(), token.end());
    const auto hash = crypto::sha256({token});
    const std::string raw_hash(hash.begin(), hash.end());
    std::string stored;
    // The server is still running, so a committed row may so far be only in the write-ahead log
    // next to the database. Searching one file alone could miss the session.
    for (const auto* suffix : {"", "-wal"}) {
      stored += file_bytes(config.database_path().string() + suffix);
    }
    // This positive match gives the three checks below their meaning: had the files come back
    // empty or the session not been written, not finding the token would prove nothing.
    EXPECT_NE(stored.find(raw_hash), std::string::npos) << "the session's hash is stored";
    EXPECT_EQ(stored.find(raw_token), std::string::npos);
    EXPECT_EQ(stored.find(token_hex), std::string::npos);
    EXPECT_EQ(stored.find(crypto::to_hex(hash)), std::string::npos) << "the hash is stored as bytes";

    const auto out = split_response(co_await ask_raw(panel, post("/api/admin/logout", "", cookie)));
    EXPECT_TRUE(out && out->body == R"({"ok":true})");
    // The client sends the very cookie it held before. It is refused because the server ended the
    // session, not because a browser dropped its copy.
    const auto after = split_response(co_await ask_raw(panel, get("/api/admin/me", cookie)));
    EXPECT_TRUE(after && after->body == "sign in first");

    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

// A request as a browser or a script would send it: `headers` as given, then the body's length.
std::string request_with(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& header : headers) {
    request += header + "\r\n";
  }
  // No length line is written for an empty body. That lets a caller put its own Content-Length
  // lines among the headers and append the body bytes afterwards.
  if (!body.empty()) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + std::string(body);
}

// A signed-in administrator's browser made to send a change by a page of another site, or of another port
// of the same host (which SameSite cookies let through), is refused before the change; so is a body that
// is not declared JSON, which is all a cross-site form can send without asking first. The rule judges by
// one copy of a field: a request with two copies is refused whole, whichever copy would have passed.
TEST(AdminWebEndToEnd, ChangesAreTakenOnlyFromThePanelsOwnPagesAndAsJson) {
  TempDir dir;
  on_a_panel(panel_hub(dir), [&](tcp::endpoint panel) -> asio::awaitable<void> {
    // The port belongs in both fields, as a browser would send them for a port that is not the
    // scheme's default. An Origin is the panel's own only when scheme, host and port all agree.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(panel.port());
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(panel.port());
    const std::string cookie =
        cookie_of(co_await ask_raw(panel, post("/api/admin/login", R"({"password":"panel password"})")));
    EXPECT_FALSE(cookie.empty());
    const std::string jar = "Cookie: " + cookie;
    const std::string json = "Content-Type: application/json";
    const std::string news = R"({"title":"t","body":"b"})";
    const std::string other_site = "the admin panel takes changes only from its own pages";
    const std::string not_json = "the body must be JSON, sent as application/json";
    // An empty body here means that the answer's body is not compared; the accepted requests are
    // judged by their status line alone.
    struct Case {
      std::string name;
      std::string request;
      std::string status_line;
      std::string body;
    };
    const auto add_news = [&](const std::vector<std::string>& headers) {
      return request_with("POST", "/api/admin/news", headers, news);
    };
    const std::string evil = "Origin: https://evil.example";
    const std::string port = std::to_string(panel.port());
    const std::string forbidden = "HTTP/1.1 403 Forbidden";
    const std::string unsupported = "HTTP/1.1 415 Unsupported Media Type";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string two_lengths = "the request has two different Content-Length values";
    // With the lengths the test gives.
    const auto add_news_sized = [&](const std::vector<std::string>& headers) {
      // The empty body keeps request_with from adding a correct length by itself; the news text is
      // then appended by hand, so the lengths on the wire are just those of the case.
      return request_with("POST", "/api/admin/news", headers, "") + news;
    };
    const std::string length = "Content-Length: " + std::to_string(news.size());
    // The origin rule is judged before the body's type: the text/plain form from another site gets
    // 403, not 415. Doubled fields are tried in both orders, so taking the first copy or the last
    // would each fail a case. Two equal lengths agree on where the body ends and pass. The logout
    // without a body gets as far as the session check and its 401, which shows that no
    // Content-Type was asked of it.
    const std::vector<Case> cases = {
        {"a text/plain form from another site",
         add_news({host, jar, "Content-Type: text/plain", evil, "Sec-Fetch-Site: cross-site"}), forbidden, other_site},
        {"JSON from another site", add_news({host, jar, json, evil}), forbidden, other_site},
        {"another port of the same host", add_news({host, jar, json, "Origin: http://127.0.0.1:1"}), forbidden,
         other_site},
        {"https where the panel is plain", add_news({host, jar, json, "Origin: https://127.0.0.1:" + port}), forbidden,
         other_site},
        {"an opaque origin", add_news({host, jar, json, "Origin: null"}), forbidden, other_site},
        {"an origin and no host", add_news({jar, json, own}), forbidden, other_site},
        {"same-site by the browser's word", add_news({host, jar, json, "Sec-Fetch-Site: same-site"}), forbidden,
         other_site},
        {"cross-site by the browser's word", add_news({host, jar, json, "Sec-Fetch-Site: Cross-Site"}), forbidden,
         other_site},
        {"a delete from another site", request_with("DELETE", "/api/admin/news/1", {host, jar, evil}, ""), forbidden,
         other_site},
        {"a login from another site",
         request_with("POST", "/api/admin/login", {host, json, evil}, R"({"password":"panel password"})"), forbidden,
         other_site},
        {"a text/plain body", add_news({host, jar, "Content-Type: text/plain"}), unsupported, not_json},
        {"a form body", add_news({host, jar, "Content-Type: application/x-www-form-urlencoded"}), unsupported,
         not_json},
        {"a body of no type", add_news({host, jar}), unsupported, not_json},
        {"a JSON-like type", add_news({host, jar, "Content-Type: application/json-seq"}), unsupported, not_json},
        {"a patch of no type", request_with("PATCH", "/api/admin/users/1", {host, jar}, R"({"display_name":"x"})"),
         unsupported, not_json},
        {"the panel's own page", add_news({host, jar, json, own, "Sec-Fetch-Site: same-origin"}), "HTTP/1.1 200 OK",
         ""},
        {"its own origin spelled in capitals, JSON with a charset",
         add_news({host, jar, "Content-Type: Application/JSON; charset=utf-8", "Origin: HTTP://127.0.0.1:" + port}),
         "HTTP/1.1 200 OK", ""},
        {"a script with no origin", add_news({host, jar, json}), "HTTP/1.1 200 OK", ""},
        {"a read asked by another site",
         request_with("GET", "/api/admin/news", {host, jar, evil, "Sec-Fetch-Site: cross-site"}, ""),
         "HTTP/1.1 200 OK", ""},
        {"its own origin, then another site's", add_news({host, jar, json, own, evil}), bad,
         "the request has two Origin fields"},
        {"another site's origin, then its own", add_news({host, jar, json, evil, own}), bad,
         "the request has two Origin fields"},
        {"its own origin twice", add_news({host, jar, json, own, own}), bad, "the request has two Origin fields"},
        {"same-origin, then cross-site",
         add_news({host, jar, json, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}), bad,
         "the request has two Sec-Fetch-Site fields"},
        {"JSON, then a form", add_news({host, jar, json, "Content-Type: text/plain"}), bad,
         "the request has two Content-Type fields"},
        {"a form, then JSON", add_news({host, jar, "Content-Type: text/plain", json}), bad,
         "the request has two Content-Type fields"},
        {"the body's length, then none", add_news_sized({host, jar, json, length, "Content-Length: 0"}), bad,
         two_lengths},
        {"no body, then the body's length", add_news_sized({host, jar, json, "Content-Length: 0", length}), bad,
         two_lengths},
        {"a read with two lengths",
         request_with("GET", "/api/admin/news", {jar, "Content-Length: 2", "Content-Length: 1"}, "") + "xy", bad,
         two_lengths},
        {"the same length twice", add_news_sized({host, jar, json, length, length, own}), "HTTP/1.1 200 OK", ""},
        {"a change without a body needs no type",
         request_with("POST", "/api/admin/logout", {"Cookie: harbek_admin=" + std::string(64, '0')}, ""),
         "HTTP/1.1 401 Unauthorized", "sign in first"},
    };
    for (const auto& c : cases) {
      const std::string raw = co_await ask_raw(panel, c.request);
      const auto answer = split_response(raw);
      EXPECT_TRUE(answer) << c.name << ": " << raw;
      // A missing answer is reported and skipped, so that one broken case does not hide the
      // results of those after it.
      if (!answer) {
        continue;
      }
      EXPECT_EQ(answer->status_line, c.status_line) << c.name << ": " << answer->body;
      if (!c.body.empty()) {
        EXPECT_EQ(answer->body, c.body) << c.name;
      }
    }
    // Only the four accepted posts added news.
    const auto listed = split_response(co_await ask_raw(panel, get("/api/admin/news", cookie)));
    EXPECT_TRUE(listed);
    if (listed) {
      const auto items = nlohmann::json::parse(listed->body, nullptr, false);
      // The four are the post from the panel's own page, the one with its origin in capitals, the
      // script without an origin, and the one with the same length twice. A refused post that had
      // been stored all the same would raise the count.
      EXPECT_EQ(items.value("news", nlohmann::json::array()).size(), 4u) << listed->body;
    }
  });
}

TEST(AdminWebEndToEnd, TheThirtyThirdConnectionIsRefusedAtOnceAndTheOthersKeepTheirPermits) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    // The verifier is cheap while the tasks are the build's own, which would not do for a sign-in.
    // This test never signs in; it needs only the 401.
    auto started = co_await start(panel_hub(dir));
    EXPECT_TRUE(started && started->panel);
    if (!started || !started->panel) {
      co_return false;
    }
    const tcp::endpoint panel = *started->panel;
    std::vector<tcp::socket> held;
    // The held connections send nothing. A permit is taken by the connection itself, not by a
    // request, so 32 silent clients fill the panel.
    for (int i = 0; i < 32; ++i) {
      held.emplace_back(co_await asio::this_coro::executor);
      co_await held.back().async_connect(panel, asio::use_awaitable);
    }
    // The second round checks the count after a refusal: if turning a connection away gave back a
    // permit it had never held, this one would be let in.
    for (int round = 0; round < 2; ++round) {
      const std::string refused = co_await ask_raw(panel, get("/api/admin/me"));
      EXPECT_EQ(refused, admin_web::kBusyAnswer) << round;
    }
    // One of the held connections is still served.
    const std::string late = get("/api/admin/me");
    co_await asio::async_write(held.front(), asio::buffer(late), asio::use_awaitable);
    std::string answer;
    std::array<char, 4096> buffer{};
    while (true) {
      // as_tuple hands the error over as a value, so the end of the stream ends the loop instead
      // of throwing. The panel closes after its answer, which makes that end certain to come.
      auto [ec, n] = co_await held.front().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      answer.append(buffer.data(), n);
      if (ec) {
        break;
      }
    }
    EXPECT_TRUE(answer.ends_with("sign in first")) << answer;
    held.clear();
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

TEST(AdminWebEndToEnd, HeadsWithAStrayLineBreakAreRefusedWith400) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(panel_hub(dir));
    EXPECT_TRUE(started && started->panel);
    if (!started || !started->panel) {
      co_return false;
    }
    for (const auto& c : http::testing::stray_line_break_heads("/api/admin/me")) {
      const auto answer = split_response(co_await ask_raw(*started->panel, c.head));
      // Status line and body are joined into one text, so that a missing answer shows up as a
      // readable mismatch and the empty optional is never dereferenced.
      EXPECT_EQ(answer ? answer->status_line + " " + answer->body : std::string("(no answer)"),
                "HTTP/1.1 400 Bad Request a line of the request head holds a bare CR, LF or NUL")
          << c.name;
    }
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

// A file many times the panel's buffer comes out whole, byte for byte, as one answer of the length its head
// announced; the operator's dot-files are not there to be found.
TEST(AdminWebEndToEnd, ServesALargeFileWholeAndNoDotFile) {
  TempDir dir;
  Config config = panel_hub(dir);
  const auto files = dir.path() / "admin";
  // Makes the admin directory and the .git directory inside it in one call.
  std::filesystem::create_directories(files / ".git");
  // The 7 bytes past one mebibyte make the size no multiple of a usual buffer, so the last piece
  // sent is a short one.
  std::string large(1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // i * 131 repeats every 256 bytes, so by itself it would make all blocks of 4096 bytes alike.
    // Adding i / 4096 shifts each block: byte 0 is 0 and byte 4096 is 1. A block sent twice, left
    // out or out of order then changes the comparison.
    large[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  }
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the server starts.
  std::ofstream(files / "large.png", std::ios::binary) << large;
  std::ofstream(files / "empty.css", std::ios::binary) << "";
  std::ofstream(files / ".env") << "SECRET=1";
  std::ofstream(files / ".git" / "config") << "[core]";
  config.admin_web.client_dir = files.string();
  on_a_panel(config, [&](tcp::endpoint panel) -> asio::awaitable<void> {
    struct Case {
      std::string request;
      std::string status_line;
      std::string length;
      std::string body;
    };
    // HEAD has to announce the length GET would send and then send no body, for a refused name as
    // well: 9 is the length of "not found".
    const std::vector<Case> cases = {
        {get("/large.png"), "HTTP/1.1 200 OK", std::to_string(large.size()), large},
        {"HEAD /large.png HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", std::to_string(large.size()), ""},
        {get("/empty.css"), "HTTP/1.1 200 OK", "0", ""},
        {get("/.env"), "HTTP/1.1 404 Not Found", "9", "not found"},
        {get("/.git/config"), "HTTP/1.1 404 Not Found", "9", "not found"},
        {"HEAD /.env HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "9", ""},
    };
    for (const auto& c : cases) {
      const std::string raw = co_await ask_raw(panel, c.request);
      const auto answer = split_response(raw);
      EXPECT_TRUE(answer) << c.request;
      if (!answer) {
        continue;
      }
      EXPECT_EQ(answer->status_line, c.status_line) << c.request;
      EXPECT_TRUE(answer->has_line("Content-Length: " + c.length)) << c.request << answer->head;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, here a
      // mebibyte of binary data. The size is printed instead.
      EXPECT_TRUE(answer->body == c.body) << c.request << ": " << answer->body.size() << " bytes";
    }
  });
}

// The panel of this build, with 127.0.0.2 standing for a public address: tests have only loopback.
ServerTasks with_a_public_loopback_address() {
  ServerTasks tasks = ServerTasks::of_this_build();
  tasks.admin_panel = [](std::shared_ptr<ServerState> state,
                         AdminWebSection section) -> asio::awaitable<Result<PanelLoop>> {
    admin_web::AdminWeb::Options options;
    options.peer_check = [](std::string_view ip) { return ip != "127.0.0.2" && admin_web::peer_allowed(ip); };
    auto web = co_await admin_web::AdminWeb::create(std::move(state), std::move(section), std::move(options));
    if (!web) {
      co_return tl::unexpected(std::move(web.error()));
    }
    // The loop takes the panel into its own capture, since the local variable is gone once this
    // coroutine returns.
    co_return PanelLoop([web = std::move(*web)](tcp::acceptor listener, WatchFlag::Watcher shutdown) {
      return admin_web::serve(std::move(listener), web, std::move(shutdown));
    });
  };
  return tasks;
}

asio::awaitable<tcp::socket> connect_from(std::string_view from, tcp::endpoint to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  co_await socket.async_connect(to, asio::use_awaitable);
  co_return socket;
}

// GET /api/admin/me from 127.0.0.1 over the panel's transport: the status, 0 when nothing came back.
asio::awaitable<unsigned> me_status(tcp::endpoint panel, bool secure) {
  if (!secure) {
    const auto answer = split_response(co_await ask_raw(panel, get("/api/admin/me")));
    // "HTTP/1.1 " takes 9 characters and the status the next three. The size check keeps substr
    // and stoul away from a cut-off line.
    const bool has_status = answer && answer->status_line.size() > 12;
    co_return has_status ? static_cast<unsigned>(std::stoul(answer->status_line.substr(9, 3))) : 0u;
  }
  // The panel's certificate is one the test generated, which no public authority vouches for. The
  // question here is who gets served, so any certificate will do.
  auto client = net::HttpsClient::create({std::chrono::seconds(30), net::Trust::any_certificate()});
  if (!client) {
    co_return 0u;
  }
  net::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(panel.port()) + "/api/admin/me";
  auto reply = co_await client->send(std::move(request));
  co_return reply ? reply->head.status : 0u;
}

// Connections from addresses that may not use the panel are closed at accept: they take no permit, so any
// number of them leaves the administrators their slots, and they cost no handshake. Past the limit, a TLS
// panel closes the connection rather than answer in plain text inside what the client takes for TLS.
TEST(AdminWebEndToEnd, RefusedPeersAreClosedAtAcceptAndTakeNoSlot) {
  // The pair is made once for both cases and its directory is declared outside the loop, because
  // the TLS panel's config points at files in it. No server runs for this config, so its data
  // directory is created by hand.
  TempDir pair_dir;
  Config pair_config = testing_support::loopback_config(pair_dir, testing_support::Transport::tls);
  std::filesystem::create_directories(pair_config.data_path());
  ASSERT_TRUE(tls::load_or_generate(pair_config, ServerIdentity::generate()));
  struct Case {
    std::string name;
    bool secure;
    // What the client past the limit sends: nothing, or the start of a TLS hello.
    std::string sent;
    std::string busy_answer;
  };
  // The length 10 has to be given: the text holds a NUL as its fourth byte, and a string built
  // from the bare literal would stop after three.
  const Case cases[] = {{"plain", false, "", std::string(admin_web::kBusyAnswer)},
                        {"TLS", true, std::string("\x16\x03\x01\x00\x05hello", 10), ""}};
  for (const auto& c : cases) {
    TempDir dir;
    Config config = panel_hub(dir);
    if (c.secure) {
      config.admin_web.tls_cert = pair_config.generated_cert_path().string();
      config.admin_web.tls_key = pair_config.generated_key_path().string();
    }
    log::Capture capture;
    on_a_panel(config, [&](tcp::endpoint panel) -> asio::awaitable<void> {
      std::vector<tcp::socket> public_peers;
      // 40 is more than the 32 permits. Had the refused peers taken any, the administrator's
      // request below would meet a full panel and not its 401.
      for (int i = 0; i < 40; ++i) {
        public_peers.push_back(co_await connect_from("127.0.0.2", panel));
      }
      EXPECT_EQ(co_await me_status(panel, c.secure), 401u) << c.name << ": an administrator is served meanwhile";
      for (auto& socket : public_peers) {
        EXPECT_EQ(co_await rest_of(socket), "") << c.name << ": closed without an answer";
      }

      std::vector<tcp::socket> held;
      // Now the permits are filled from an address that is allowed, so the connection after these
      // is turned away for want of a slot and not for where it comes from.
      for (int i = 0; i < 32; ++i) {
        held.push_back(co_await connect_from("127.0.0.1", panel));
      }
      tcp::socket late = co_await connect_from("127.0.0.1", panel);
      EXPECT_EQ(co_await rest_of(late, c.sent), c.busy_answer) << c.name;
    }, with_a_public_loopback_address());
    // One record for each refused peer: neither the administrator's connections nor the one past
    // the limit may add to the 40.
    EXPECT_EQ(capture.count("admin panel refused a connection from a non-private address"), 40u) << c.name;
  }
}

TEST(AdminWebEndToEnd, APanelThatCannotStartLeavesTheServerServingAndLogsTheWholeCause) {
  // Holds the port the second case's panel asks for.
  asio::io_context io;
  // Opening the acceptor already binds the port and listens on it, so the context never has to
  // run. It must live until both cases are done, or the port would be free again.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken_port = taken.local_endpoint().port();
  struct Case {
    std::string what;
    log::Level level;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"missing certificate", log::Level::error, {"loading the [admin_web] certificate"}},
      {"port in use",
       log::Level::warn,
       {"binding the admin panel to 127.0.0.1:" + std::to_string(taken_port) + ": ", "in use"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Config config = panel_hub(dir);
    // The expected level also selects the setup: error stands for the case with missing
    // certificate files, warn for the one with the port in use.
    if (c.level == log::Level::error) {
      config.admin_web.tls_cert = (dir.path() / "missing-cert.pem").string();
      config.admin_web.tls_key = (dir.path() / "missing-key.pem").string();
    } else {
      config.admin_web.port = taken_port;
    }
    log::Capture capture;
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto started = co_await start(config);
      EXPECT_TRUE(started) << started.error().report();
      if (!started) {
        co_return false;
      }
      EXPECT_FALSE(started->panel);
      // The control port still answers, so the start went through with everything but the panel.
      const std::string health = co_await ask_raw(started->bound.control, get("/health"));
      EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK")) << health;
      co_await RunningServer::shutdown(std::move(*started));
      co_return true;
    }());
    std::size_t logged = 0;
    for (const auto& record : capture.records()) {
      // The level is part of the match, so a record with the right message but the wrong level
      // leaves the count at 0 and fails the check below.
      if (record.message == "the admin panel did not start" && record.level == c.level) {
        ++logged;
        const std::string error = record.field("error").value_or("");
        for (const std::string& piece : c.pieces) {
          // Looks for pieces and not the whole text, since the system words its own part of the
          // error differently from one platform to another.
          EXPECT_NE(error.find(piece), std::string::npos) << error;
        }
      }
    }
    EXPECT_EQ(logged, 1u);
  }
}

TEST(AdminWebEndToEnd, AFloodOfWrongLoginsFromManyAddressesIsCutShortAndAFreshAddressStillSignsIn) {
  TempDir dir;
  Config config = testing_support::loopback_config(dir, testing_support::Transport::plain);
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.port = 0;
  ASSERT_TRUE(config.set_admin_password(kRealPassword, testing_support::fake_derive));
  ServerTasks tasks = ServerTasks::of_this_build();
  tasks.admin_panel = testing_support::panel_deriving_with(testing_support::fake_derive);
  // Twenty addresses with four tries each make 80 attempts. Four is below the five that one
  // address may make, so what cuts the flood short has to be a limit the addresses share.
  constexpr int kAddresses = 20;
  constexpr int kRounds = 4;
  std::map<std::string, int> answers;
  std::string fresh;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(config, tasks);
    EXPECT_TRUE(started && started->panel) << (started ? "no panel" : started.error().report());
    if (!started || !started->panel) {
      co_return false;
    }
    const tcp::endpoint panel = *started->panel;
    const std::string wrong = post("/api/admin/login", R"({"password":"not it"})");
    // Each address sends its wrong passwords one after the other; the addresses all at once.
    auto flood = [&](std::string source) -> asio::awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        const auto answer = split_response(co_await ask_raw_from(panel, source, wrong));
        // Counts the answers by their full text, so the checks after the run can tell the two
        // kinds of 429 apart and see a request that got nothing back.
        ++answers[answer ? answer->status_line + " " + answer->body : "no answer"];
      }
    };
    // One thread runs this context: the count and the answers need no lock.
    const auto executor = co_await asio::this_coro::executor;
    int running = kAddresses;
    // Serves as a signal, not a clock: the expiry lies at the end of time, and cancelling the
    // timer wakes whoever waits on it.
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    // Outlives every flood it starts: a coroutine lambda's captures live in the lambda.
    auto one = [&](std::string source) -> asio::awaitable<void> {
      co_await flood(std::move(source));
      if (--running == 0) {
        all_done.cancel();
      }
    };
    // From the first co_spawn to the wait below this coroutine does not suspend, and each flood
    // needs network answers that this same thread has to handle. The last one therefore cannot
    // finish, and cancel, before the wait has begun.
    for (int i = 1; i <= kAddresses; ++i) {
      asio::co_spawn(executor, one("127.0.5." + std::to_string(i)), asio::detached);
    }
    // The cancel arrives here as an error code. as_tuple takes it as a value; without it the
    // expected wake-up would be thrown as an exception.
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    // This address has sent nothing before, and it asks right after the flood has used up the
    // shared budget. The right password must still get through, or a flood could lock the
    // administrators out.
    fresh = co_await ask_raw_from(panel, "127.0.6.1", post("/api/admin/login", R"({"password":"panel password"})"));
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
  const std::string checked = "HTTP/1.1 401 Unauthorized that password is not right";
  int total = 0;
  for (const auto& [answer, count] : answers) {
    total += count;
    // Only these three answers may occur. A connection that was dropped is counted as "no answer"
    // and fails here.
    EXPECT_TRUE(answer == checked || answer == "HTTP/1.1 429 Too Many Requests too many attempts; wait and try again" ||
                answer == "HTTP/1.1 429 Too Many Requests too many logins are waiting; try again shortly")
        << answer;
  }
  // Every attempt is accounted for: 20 times 4 is 80.
  EXPECT_EQ(total, kAddresses * kRounds);
  // Each address alone may try five times; the budget of all addresses stops the flood after about twenty.
  EXPECT_LT(answers[checked], kAddresses * kRounds / 2) << "wrong passwords checked";
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200 OK")) << fresh;
}

TEST(AdminWebEndToEnd, ARunLeftInFlightByAStoppedHubHasFailedOnceThePanelIsBuilt) {
  TempDir dir;
  const Config config = panel_hub(dir);
  // The store is opened before any server has run in this directory, so the data directory has to
  // be made here.
  std::filesystem::create_directories(config.data_path());
  std::int64_t id = 0;
  {
    // Writes the unfinished run directly, in place of a hub that stopped halfway. The inner scope
    // closes this store before the server opens the same database.
    auto store = Store::open(config.database_path(), 100);
    ASSERT_TRUE(store) << store.error().report();
    auto pending = (*store)->admin().admin_server_pending("edge", "edge", "j", "a", true, 1);
    ASSERT_TRUE(pending);
    id = *pending;
  }
  log::Capture capture;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(config);
    EXPECT_TRUE(started && started->panel);
    if (!started) {
      co_return false;
    }
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
  std::optional<std::string> runs;
  for (const auto& record : capture.records()) {
    // The optional stays empty when the message was never logged, so the check below tells a
    // missing record from one with a wrong count.
    if (record.message == "closed the server runs a restart interrupted") {
      runs = record.field("runs");
    }
  }
  EXPECT_EQ(runs, "1");
  // Opened again once the server is down, so the failed status is read from what was written to
  // disk and not from the server's memory.
  auto store = Store::open(config.database_path(), 100);
  ASSERT_TRUE(store);
  auto row = (*store)->admin().admin_server(id);
  // Two things can be missing: the read may fail, and a read that worked may have found no row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ((*row)->error, "the hub restarted while this run was in flight");
}

TEST(AdminWebEndToEnd, AnAdminPasswordChangedOverTheControlPlaneOpensThePanel) {
  TempDir dir;
  // The real derivation is needed here, because the client below works out its keys with the
  // crypto library and they have to match the verifier in the config.
  Config config = panel_hub(dir, PanelDerivation::argon2id, testing_support::Transport::tls);
  const auto path = dir.path() / "harbek.toml";
  // Saved before the start, so that the path handed to the server names a file that exists.
  ASSERT_TRUE(config.save(path));
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start_with_config_path(config, path);
    EXPECT_TRUE(started && started->panel);
    if (!started || !started->panel) {
      co_return false;
    }
    auto client = co_await selftest::TestClient::connect_tls(started->bound.control,
                                                              started->cert_pem().value_or(""), "localhost");
    EXPECT_TRUE(client);
    if (client) {
      // The join comes first because its welcome carries the salt and the nonce that the password
      // change is built from.
      auto joined = co_await client->join("owner", std::nullopt);
      EXPECT_TRUE(joined) << joined.error().report();
      const auto& welcome = *client->welcome();
      // Both keys use the admin salt derived from the welcome's salt. The old one yields a proof
      // bound to this connection's nonce, which shows that the sender knows the current password;
      // the new one is sent as a bare verifier, so neither password crosses the wire as text.
      const crypto::Salt salt = crypto::admin_salt(welcome.salt);
      auto old_key = crypto::PasswordDerivation::from_password(crypto::text_bytes(kRealPassword), salt);
      auto new_key = crypto::PasswordDerivation::from_password(crypto::text_bytes("changed at run time"), salt);
      EXPECT_TRUE(old_key && new_key);
      const core::Frame change(core::AdminAuth{old_key->proof(welcome.nonce),
                                               core::Bytes(new_key->verifier.begin(), new_key->verifier.end())});
      EXPECT_TRUE(co_await client->send(change));
      // The panel is tried only after the server has confirmed the change. Without the wait the
      // logins below could overtake it and still meet the old password.
      auto answered = co_await client->wait_for(std::chrono::seconds(30), testing_support::frame_is<core::AuthOk>());
      EXPECT_TRUE(answered && *answered) << "the change was not accepted";
    }
    const tcp::endpoint panel = *started->panel;
    // The panel has been running since before the change, so it must judge by the current verifier
    // and not by one it kept from its start.
    const auto old_login = split_response(co_await ask_raw(panel, post("/api/admin/login", R"({"password":"panel password"})")));
    EXPECT_TRUE(old_login && old_login->body == "that password is not right");
    const auto new_login =
        split_response(co_await ask_raw(panel, post("/api/admin/login", R"({"password":"changed at run time"})")));
    EXPECT_TRUE(new_login && new_login->status_line == "HTTP/1.1 200 OK");
    // Putting an error in its place destroys the client and closes its connection, so it is gone
    // before the server shuts down.
    client = tl::unexpected(Error("done"));
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

TEST(AdminWebEndToEnd, WithItsOwnPairThePanelSpeaksTlsAndItsCookiesAreSecure) {
  TempDir pair_dir;
  Config pair_config = testing_support::loopback_config(pair_dir, testing_support::Transport::tls);
  std::filesystem::create_directories(pair_config.data_path());
  ASSERT_TRUE(tls::load_or_generate(pair_config, ServerIdentity::generate()));
  TempDir dir;
  Config config = panel_hub(dir);
  config.admin_web.tls_cert = pair_config.generated_cert_path().string();
  config.admin_web.tls_key = pair_config.generated_key_path().string();
  // The control port stays plain here; only the panel has a certificate. The panel's TLS thus
  // comes from its own pair and not from the server's transport.
  testing_support::LiveServer server(config, cheap_panel());
  ASSERT_TRUE(server.up());
  ASSERT_FALSE(server.panel_base().empty());
  const std::string base = "https://" + server.panel_base();
  const auto login = testing_support::curl_answer(
      base + "/api/admin/login",
      {"--request", "POST", "--header", "Content-Type: application/json", "--data",
       R"({"password":"panel password"})"});
  EXPECT_EQ(login.status_line, "HTTP/1.1 200 OK");
  const auto set_cookie = login.head.find("Set-Cookie: ");
  ASSERT_NE(set_cookie, std::string::npos);
  // Cuts out the one header line, without its line break, so that ends_with looks at the cookie's
  // last attribute and not at the end of the head.
  const std::string line = login.head.substr(set_cookie, login.head.find("\r\n", set_cookie) - set_cookie);
  EXPECT_TRUE(line.ends_with("; Secure")) << line;
  // Skips the 12 characters of "Set-Cookie: " and stops at the first semicolon, leaving the name
  // and the token as a browser would send them back.
  const std::string cookie = line.substr(12, line.find(';') - 12);
  const auto me = testing_support::curl_answer(base + "/api/admin/me", {"--header", "Cookie: " + cookie});
  EXPECT_EQ(me.status_line, "HTTP/1.1 200 OK");
  const auto plain = testing_support::run_curl({"http://" + server.panel_base() + "/api/admin/me"});
  EXPECT_EQ(plain.output, "") << "no answer in plain text on a TLS panel";
}

}  // namespace
}  // namespace harbek::server
