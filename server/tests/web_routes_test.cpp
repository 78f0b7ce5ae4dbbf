/*
 * Sends requests through the HTTP route table and compares status, content type and body. Most of
 * the work is done in process: a test completes a Config, builds a StateHarness from it, fills the
 * store and calls ask, which parses a request head and runs route to its end. JSON is largely
 * compared as text, so the order of keys is part of what is checked. The final test starts a TLS
 * server and uses curl, because lines such as Content-Length and the security headers are looked
 * at on the wire.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "http_test_support.h"
#include "live_server.h"
#include "log.h"
#include "people/accounts.h"
#include "server_test_support.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/email.h"
#include "store/rows.h"
#include "store/users.h"
#include "web/favicons.h"
#include "web/routes.h"

namespace harbek::server::http {
namespace {

using testing_support::add_user;
using testing_support::curl_answer;
using testing_support::LiveServer;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::StateHarness;
using testing_support::TempDir;
using testing::text_of;


// One request through the route table, as the connection host hands it over.
Answer ask(StateHarness& h, const std::string& request_line, const std::string& headers = {},
           const std::string& body = {}) {
  // Adds the line end after the request line and the blank line that closes the head. Every entry
  // in headers therefore has to bring its own "\r\n".
  auto request = parse_request_head(request_line + "\r\n" + headers + "\r\n");
  EXPECT_TRUE(request) << request_line;
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned. The
  // empty answer avoids dereferencing a request that was not parsed.
  if (!request) {
    return {};
  }
  return run_awaitable(route(h.shared(), *request, as_bytes(body), PeerAddress{"127.0.0.1", 50000}));
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// For a small number this must equal the key add_user gives the user of that number, since the
// profile test finds users by it. Elsewhere it is just a 32-byte value that differs by its first
// byte.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  key[0] = seed;
  key[1] = 0;
  key[2] = 0x77;
  return key;
}

// The name goes in without JSON escaping, so this fits only names that need none. There is no
// closing comma; the tails appended to it begin with one.
std::string info_prefix(const ServerState& state) {
  return "{\"name\":\"" + state.config().name + "\",\"server_id\":\"" + hex(state.identity().server_id) +
         "\",\"identity_fingerprint\":\"" + core::crypto::format_fingerprint(state.identity().fingerprint) + "\"";
}

TEST(Routes, server_information_keeps_its_keys_in_order) {
  Config config = Config::defaults();
  // A quote and a backslash, to show that the name is escaped in the body: each of the two arrives
  // with a backslash before it.
  config.name = "Quote \" and back\\slash";
  StateHarness h(config);
  const Answer answer = ask(h, "GET /api/info HTTP/1.1");
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.content_type, "application/json");
  const std::string expected =
      "{\"name\":\"Quote \\\" and back\\\\slash\",\"server_id\":\"" + hex(h.state().identity().server_id) +
      "\",\"identity_fingerprint\":\"" + core::crypto::format_fingerprint(h.state().identity().fingerprint) +
      "\",\"email_enabled\":false,\"email_mode\":\"recovery\",\"email_usable\":false,\"recovery_enabled\":false,\"og_"
      "limit\":100,\"proto\":1,\"voice\":true,\"join_password\":false,\"auto_share_keys\":true,\"stream\":null}";
  EXPECT_EQ(text_of(answer), expected) << "no certificate key without TLS, no screen share without keys";
}

TEST(Routes, server_information_tells_mail_and_screen_share_as_configured) {
  struct Case {
    const char* what;
    std::function<void(Config&)> arrange;
    // Whether the managed media server runs is a runtime flag on the services, not part of the
    // config.
    bool livekit_up;
    std::string tail;  // the body from "email_enabled" on
  };
  const auto keys = [](Config& c) {
    c.livekit.api_key = "k";
    c.livekit.api_secret = "s";
  };
  // Stops right after the "stream" key, so each case adds either null or an object and then the
  // closing brace.
  const std::string mail_off =
      ",\"email_enabled\":false,\"email_mode\":\"recovery\",\"email_usable\":false,\"recovery_enabled\":false,\"og_"
      "limit\":100,\"proto\":1,\"voice\":true,\"join_password\":false,\"auto_share_keys\":true,\"stream\":";
  // Screen share needs the keys, the switch on, a server that is no hub, and either an outside url
  // or a managed media server that is up. The first case is offered with livekit_up false, so that
  // flag matters only for a managed server.
  const std::vector<Case> cases = {
      {"an outside media server with its url and keys",
       [&](Config& c) {
         keys(c);
         c.livekit.url = "wss://media.example.org";
         c.livekit.max_quality = "720p30";
         // Nine is asked for but four is announced, the upper limit of max_shares.
         c.livekit.max_shares_per_channel = 9;
       },
       false, mail_off + "{\"quality_max\":\"720p30\",\"max_shares\":4}}"},
      {"a blank url",
       [&](Config& c) {
         keys(c);
         // Blanks alone count as no url.
         c.livekit.url = "  ";
       },
       false, mail_off + "null}"},
      {"a hub never offers screen share",
       [&](Config& c) {
         keys(c);
         c.livekit.url = "wss://m";
         c.hub.enabled = true;
       },
       false, mail_off + "null}"},
      {"screen share switched off",
       [&](Config& c) {
         keys(c);
         c.livekit.url = "wss://m";
         c.livekit.screen_share = false;
       },
       false, mail_off + "null}"},
      {"a managed media server that is down",
       [&](Config& c) {
         keys(c);
         // No url is set here; a managed server is judged by the livekit_up flag alone, as this
         // case and the next one show.
         c.livekit.managed = true;
       },
       false, mail_off + "null}"},
      {"a managed media server that is up",
       [&](Config& c) {
         keys(c);
         c.livekit.managed = true;
         // Zero is raised to one. The quality is left alone, so the answer shows the default of
         // 1440p60.
         c.livekit.max_shares_per_channel = 0;
       },
       true, mail_off + "{\"quality_max\":\"1440p60\",\"max_shares\":1}}"},
      {"usable mail in verify-only mode with a join password",
       [&](Config& c) {
         c.email.enabled = true;
         // Trimmed and lowered before use, so it is reported as "verify-only". Mail is usable in
         // this mode, yet recovery stays off.
         c.email.mode = " Verify-Only ";
         c.email.smtp_url = "smtp://relay";
         c.email.from = "a@b.c";
         c.join.enabled = true;
         c.auto_share_keys = false;
         c.badges.og_limit = 7;
       },
       false,
       ",\"email_enabled\":true,\"email_mode\":\"verify-only\",\"email_usable\":true,\"recovery_enabled\":false,\"og_"
       "limit\":7,\"proto\":1,\"voice\":true,\"join_password\":true,\"auto_share_keys\":false,\"stream\":null}"},
      {"usable mail in recovery mode",
       [&](Config& c) {
         // The mode keeps its default, recovery. With usable mail, that turns recovery_enabled on.
         c.email.enabled = true;
         c.email.smtp_url = "smtp://relay";
         c.email.from = "a@b.c";
       },
       false,
       ",\"email_enabled\":true,\"email_mode\":\"recovery\",\"email_usable\":true,\"recovery_enabled\":true,\"og_"
       "limit\":100,\"proto\":1,\"voice\":true,\"join_password\":false,\"auto_share_keys\":true,\"stream\":null}"},
  };
  for (const auto& c : cases) {
    Config config = Config::defaults();
    // Has to happen before the harness is built, as the harness is constructed from this config.
    c.arrange(config);
    StateHarness h(config);
    // Set after construction, because the flag lives in the running state.
    h.state().services().set_livekit_up(c.livekit_up);
    EXPECT_EQ(text_of(ask(h, "GET /api/info HTTP/1.1")), info_prefix(h.state()) + c.tail) << c.what;
  }
}

TEST(Routes, methods_match_without_case_and_paths_with_case) {
  // Holds the client page. The stream that writes it is a temporary, so the file is flushed and
  // closed before the first request.
  TempDir client;
  { std::ofstream(client.path() / "index.html") << "<p>client</p>"; }
  Config config = Config::defaults();
  config.client_dir = client.path().string();
  StateHarness h(config);
  struct Case {
    std::string request_line;
    std::string status;
    std::string content_type;
    std::string body_start;  // empty: not compared
  };
  const std::string info = "{\"name\":";
  const std::string not_allowed = "only GET, HEAD and the documented POST routes are served\n";
  // A path in other letter case is not the API route and falls through to the client page, still
  // with status 200. HEAD gets the full body at this level; the HTTPS test shows that it is left
  // off on the wire. A voice path without a clip is a plain 404, not the client page.
  const std::vector<Case> cases = {
      {"get /api/info HTTP/1.1", "200 OK", "application/json", info},
      {"HEAD /api/info HTTP/1.1", "200 OK", "application/json", info},
      {"GET /api/info?x=1 HTTP/1.1", "200 OK", "application/json", info},
      {"Get /health HTTP/1.1", "200 OK", "application/json", "{\"status\":\"ok\""},
      {"GET /API/INFO HTTP/1.1", "200 OK", "text/html; charset=utf-8", "<p>client</p>"},
      {"POST /api/info HTTP/1.1", "405 Method Not Allowed", "text/plain; charset=utf-8", not_allowed},
      {"OPTIONS /api/info HTTP/1.1", "405 Method Not Allowed", "text/plain; charset=utf-8", not_allowed},
      {"DELETE /api/info HTTP/1.1", "405 Method Not Allowed", "text/plain; charset=utf-8", not_allowed},
      {"POST /api/profile/x HTTP/1.1", "405 Method Not Allowed", "text/plain; charset=utf-8", not_allowed},
      {"options /api/relay/dm HTTP/1.1", "204 No Content", "application/json", ""},
      {"GET /favicon.ico HTTP/1.1", "200 OK", "image/x-icon", ""},
      {"GET /favicon.svg HTTP/1.1", "200 OK", "image/svg+xml", "<svg"},
      {"GET /voice/ HTTP/1.1", "404 Not Found", "text/plain; charset=utf-8", "no voice clip\n"},
      {"HEAD /voice/4-7-join.mp3?x=1 HTTP/1.1", "404 Not Found", "text/plain; charset=utf-8", "no voice clip\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(h, c.request_line);
    EXPECT_EQ(answer.status, c.status) << c.request_line;
    EXPECT_EQ(answer.content_type, c.content_type) << c.request_line;
    // An empty body_start matches any text, so those rows check only status and content type.
    EXPECT_TRUE(text_of(answer).starts_with(c.body_start)) << c.request_line << " answered " << text_of(answer);
  }
  // Needed on its own because the prefix comparison above cannot prove that a body is empty.
  EXPECT_TRUE(ask(h, "OPTIONS /api/relay/dm HTTP/1.1").body.empty());
}

TEST(Routes, health_counts_channels_and_clients_and_names_a_hub) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness h(config);
  testing_support::add_channel(h.store(), ChannelKind::text, "one");
  testing_support::add_channel(h.store(), ChannelKind::voice, "two");
  // A connection that has no user and is still in its first phase counts as a client all the same.
  h.connect(SessionSetup{.user = std::nullopt, .phase = Phase::New});
  const Answer answer = ask(h, "GET /health HTTP/1.1");
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(text_of(answer), "{\"status\":\"ok\",\"server_id\":\"" + hex(h.state().identity().server_id) +
                                 "\",\"proto\":1,\"uptime_s\":" + std::to_string(h.state().uptime_s()) +
                                 ",\"channels\":2,\"clients\":1,\"hub\":true}");
}

TEST(Routes, health_reports_a_store_it_cannot_read) {
  StateHarness h;
  // Makes the channel count fail, so the route has to answer with an error and not with a count of
  // zero.
  testing_support::break_table(h, "channels");
  const Answer answer = ask(h, "GET /health HTTP/1.1");
  EXPECT_EQ(answer.status, "500 Internal Server Error");
  // Only the beginning is compared; what follows the colon is left open.
  EXPECT_TRUE(text_of(answer).starts_with(
      "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"the server could not read its own state: "))
      << text_of(answer);
}

TEST(Routes, a_hub_answers_profiles_by_key) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness h(config);
  const auto ann = add_user(h.store(), 1);
  const auto bob = add_user(h.store(), 2);
  // Only ann gets an account and a voice name. Bob has neither, which shows the two empty forms:
  // an empty username and a null voice_name.
  ASSERT_TRUE(h.store().accounts().put_account(ann, "ann", std::vector<std::uint8_t>(16, 1),
                                               std::vector<std::uint8_t>(8, 2), 5));
  ASSERT_TRUE(h.store().users().set_voice_name(ann, "Ann \"A\" Lee", 6));
  // The outer value is the lookup and the inner one the row. The rows are read back because the
  // creation times go into the expected bodies.
  const auto ann_row = h.store().users().user_by_id(ann).value().value();
  const auto bob_row = h.store().users().user_by_id(bob).value().value();

  struct Case {
    std::string key;
    std::string status;
    std::string body;
  };
  std::string upper = hex(key_of(1));
  for (char& c : upper) {
    // Converted to unsigned char first, since std::toupper is undefined for negative values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A key is 64 hex digits in either letter case. A wrong length, a letter outside hex or an
  // encoded blank in front gives 400, while a well-formed key that nobody has gives 404.
  const std::vector<Case> cases = {
      {upper, "200 OK",
       "{\"display_name\":\"user 1\",\"member_since\":" + std::to_string(ann_row.created_at) +
           ",\"username\":\"ann\",\"voice_name\":\"Ann \\\"A\\\" Lee\"}"},
      {"%20" + hex(key_of(2)), "400 Bad Request",
       "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"a profile is asked for by key\"}"},
      {hex(key_of(2)), "200 OK",
       "{\"display_name\":\"user 2\",\"member_since\":" + std::to_string(bob_row.created_at) +
           ",\"username\":\"\",\"voice_name\":null}"},
      {hex(key_of(3)), "404 Not Found",
       "{\"ok\":false,\"code\":6,\"error\":\"not_found\",\"detail\":\"no such profile\"}"},
      {"", "400 Bad Request",
       "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"a profile is asked for by key\"}"},
      {hex(key_of(1)).substr(2), "400 Bad Request",
       "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"a profile is asked for by key\"}"},
      {std::string(64, 'g'), "400 Bad Request",
       "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"a profile is asked for by key\"}"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(h, "GET /api/profile/" + c.key + " HTTP/1.1");
    EXPECT_EQ(answer.status, c.status) << "key " << c.key;
    EXPECT_EQ(answer.content_type, "application/json") << "key " << c.key;
    EXPECT_EQ(text_of(answer), c.body) << "key " << c.key;
  }
}

TEST(Routes, only_a_hub_has_profiles_and_a_failed_lookup_is_logged) {
  StateHarness plain;
  // On a hub an empty key is answered with 400. Here it is 404, so the hub setting is checked
  // before the key.
  const Answer elsewhere = ask(plain, "GET /api/profile/ HTTP/1.1");
  EXPECT_EQ(elsewhere.status, "404 Not Found");
  EXPECT_EQ(text_of(elsewhere), "{\"ok\":false,\"code\":6,\"error\":\"not_found\",\"detail\":\"no such profile\"}");

  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness hub(config);
  testing_support::break_table(hub, "users");
  // Started after the table is broken and before the request, so it sees the line the failed
  // lookup logs.
  log::Capture capture;
  const Answer failed = ask(hub, "HEAD /api/profile/" + hex(key_of(1)) + " HTTP/1.1");
  EXPECT_EQ(failed.status, "500 Internal Server Error");
  // The caller gets a fixed text without the cause, and the failure is noted in the log.
  EXPECT_EQ(text_of(failed), "{\"ok\":false,\"code\":8,\"error\":\"invalid\",\"detail\":\"the lookup failed\"}");
  EXPECT_EQ(capture.count("a profile lookup failed"), 1u);
}

TEST(Routes, email_state_answers_only_for_an_authenticated_session_by_its_media_token) {
  StateHarness h;
  const auto user = add_user(h.store(), 1);
  const Key32 token{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // Tokens shorter than 32 entries are filled up with zero bytes; the first byte is enough to tell
  // these two apart.
  const Key32 early_token{9};
  const Key32 anonymous_token{7};
  h.connect(SessionSetup{.user = user})->with([&](SessionState& s) { s.media_token = token; });
  // This session has a token but has not gone past the greeting. Its token is treated like an
  // unknown one.
  h.connect(SessionSetup{.user = std::nullopt, .phase = Phase::Greeted})->with([&](SessionState& s) {
    s.media_token = early_token;
  });
  // Here the phase is left at its default and only the user is missing. The token is found, and
  // the answer says that the session is not authenticated.
  h.connect(SessionSetup{.user = std::nullopt})->with([&](SessionState& s) { s.media_token = anonymous_token; });

  const std::string wanted =
      "{\"ok\":false,\"code\":3,\"error\":\"auth_required\",\"detail\":\"this route answers for the caller's own "
      "session: send the session media token from AUTH_OK field 3 as ?token= or as an Authorization: Bearer header\"}";
  const std::string disabled =
      "{\"state\":\"disabled\",\"hint\":\"\",\"detail\":\"this server does not send email: the host has not enabled "
      "it\"}";
  struct Case {
    std::string target;
    std::string headers;
    std::string body;
  };
  // A token is taken as hex or as URL base64. The query goes before the header: an empty token= is
  // refused even though the header holds a good token. The word Bearer has to be written with its
  // capital, and a token one byte short matches no session.
  const std::vector<Case> cases = {
      {"/api/email/state", "", wanted},
      {"/api/email/state?token=" + hex(token), "", disabled},
      {"/api/email/state?token=" + accounts::base64_url(token), "", disabled},
      {"/api/email/state", "Authorization: Bearer " + hex(token) + "\r\n", disabled},
      {"/api/email/state", "Authorization: bearer " + hex(token) + "\r\n", wanted},
      {"/api/email/state?token=", "Authorization: Bearer " + hex(token) + "\r\n", wanted},
      {"/api/email/state?token=" + hex(token).substr(2), "", wanted},
      {"/api/email/state?token=" + hex(early_token), "", wanted},
      {"/api/email/state?token=" + hex(anonymous_token), "",
       "{\"ok\":false,\"code\":3,\"error\":\"auth_required\",\"detail\":\"that session is not authenticated\"}"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(h, "GET " + c.target + " HTTP/1.1", c.headers);
    // Refusals also come with status 200, so only the body tells them from a real state.
    EXPECT_EQ(answer.status, "200 OK") << c.target << " " << c.headers;
    EXPECT_EQ(text_of(answer), c.body) << c.target << " " << c.headers;
  }
}

TEST(Routes, email_state_follows_the_stored_address) {
  Config config = Config::defaults();
  // Switch, SMTP url and sender address together make mail usable; without them the answer would
  // be "disabled" for all three users.
  config.email.enabled = true;
  config.email.smtp_url = "smtp://relay";
  config.email.from = "a@b.c";
  StateHarness h(config);
  const auto ann = add_user(h.store(), 1);
  const auto bob = add_user(h.store(), 2);
  const auto cy = add_user(h.store(), 3);
  // Stored but never verified, hence pending. The hint in the answer is the stored one, not
  // something worked out from the address.
  ASSERT_TRUE(h.store().email().put_user_email(ann, std::string("ann@x.org"), key_of(41), "a*n@x.org", 10));
  // No address text is kept for this user, only a key and a hint. Once verified, the state is
  // "verified" all the same.
  ASSERT_TRUE(h.store().email().put_user_email(bob, std::nullopt, key_of(42), "x.org", 10));
  ASSERT_TRUE(h.store().email().set_email_verified(bob, 20));
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {ann, "{\"state\":\"pending\",\"hint\":\"a*n@x.org\"}"},
      {bob, "{\"state\":\"verified\",\"hint\":\"x.org\"}"},
      {cy, "{\"state\":\"unset\",\"hint\":\"\"}"},
  };
  for (const auto& [user, body] : cases) {
    // The user id is the first byte, so each of these few users gets a different token and the
    // sessions cannot be mixed up.
    const Key32 token{static_cast<std::uint8_t>(user), 0xee};
    h.connect(SessionSetup{.user = user})->with([&](SessionState& s) { s.media_token = token; });
    EXPECT_EQ(text_of(ask(h, "GET /api/email/state?token=" + hex(token) + " HTTP/1.1")), body) << "user " << user;
  }
}

TEST(Routes, carries_both_icons) {
  const auto ico = favicon_ico();
  ASSERT_EQ(ico.size(), 6032u);
  // The six-byte icon header in little-endian pairs: zero, type 1 for an icon, and three images.
  const std::vector<std::uint8_t> icon_head{0, 0, 1, 0, 3, 0};
  EXPECT_TRUE(std::equal(icon_head.begin(), icon_head.end(), ico.begin())) << "a Windows icon file of three images";
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  for (std::size_t i = 0; i < 3; ++i) {
    // Directory entries are 16 bytes each and follow the six-byte header, so the third one starts
    // at byte 38.
    const std::uint8_t* entry = ico.data() + 6 + 16 * i;
    EXPECT_EQ(entry[0], std::vector<std::uint8_t>({16, 32, 48})[i]);
    // Bytes 12 to 15 of an entry hold the image's position in the file, lowest byte first.
    const std::uint32_t offset = entry[12] | entry[13] << 8 | entry[14] << 16 | entry[15] << 24;
    // Stops here if the position is out of range, because the next line reads four bytes from it.
    ASSERT_LT(offset + 4, ico.size());
    EXPECT_TRUE(std::equal(png.begin(), png.end(), ico.begin() + offset)) << "image " << i << " is a PNG";
  }
  const auto svg = favicon_svg();
  const std::string mark(svg.begin(), svg.end());
  EXPECT_EQ(mark.size(), 1143u);
  EXPECT_NE(mark.find("viewBox=\"0 0 100 100\""), std::string::npos);
  // The drawing carries rules for both colour schemes, so both have to be present.
  EXPECT_NE(mark.find("prefers-color-scheme: light"), std::string::npos);
  EXPECT_NE(mark.find("prefers-color-scheme: dark"), std::string::npos);
}

// What a user's HTTP client sees of the same routes on a running TLS server.
TEST(RoutesOverHttps, a_user_agent_gets_heads_bodies_and_headers_as_written) {
  // Declared before the server, so the directory is removed only after the server is gone.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "client");
  {
    // The page names a content policy in a meta tag. The header count at the end relies on it,
    // since this page is expected to have one security line more than /join.
    std::ofstream(dir.path() / "client" / "index.html")
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\"><p>app</p>";
  }
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  config.client_dir = (dir.path() / "client").string();
  LiveServer server(config);
  ASSERT_TRUE(server.up());
  const std::string base = server.base();

  const auto info = curl_answer(base + "/api/info");
  EXPECT_EQ(info.status_line, "HTTP/1.1 200 OK");
  // This key is present only with TLS; the in-process test expects the same body without it.
  EXPECT_NE(info.body.find(",\"certificate_fingerprint\":\"" + server.state().tls()->cert_sha256_hex + "\","),
            std::string::npos)
      << info.body;
  EXPECT_TRUE(info.has_line("Content-Length: " + std::to_string(info.body.size())));
  EXPECT_TRUE(info.has_line("Cache-Control: no-store"));

  // HEAD has to announce the length of the body that GET sends while sending none itself.
  const auto head = curl_answer(base + "/api/info", {"--head"});
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(head.has_line("Content-Length: " + std::to_string(info.body.size()))) << head.head;
  EXPECT_EQ(head.body, "");

  // curl sends the method exactly as it is given, so small letters reach the server.
  const auto lower = curl_answer(base + "/api/info", {"--request", "get"});
  EXPECT_EQ(lower.body, info.body) << "a method in small letters is the same method";

  // Giving curl data turns the request into a POST.
  const auto posted = curl_answer(base + "/api/info", {"--data", "{}"});
  EXPECT_EQ(posted.status_line, "HTTP/1.1 405 Method Not Allowed");

  const auto options = curl_answer(base + "/api/relay/dm", {"--request", "OPTIONS"});
  EXPECT_EQ(options.status_line, "HTTP/1.1 204 No Content");
  EXPECT_TRUE(options.has_line("Access-Control-Allow-Origin: *")) << options.head;
  EXPECT_TRUE(options.has_line("Access-Control-Allow-Methods: POST, OPTIONS")) << options.head;
  EXPECT_EQ(options.body, "");

  // No route has this path, so the client page is served for it.
  const auto settings = curl_answer(base + "/settings");
  EXPECT_EQ(settings.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(settings.body.ends_with("<p>app</p>")) << settings.body;

  // Two dots inside a file name are enough for a refusal, even though they are not a path segment
  // of their own.
  const auto traversal = curl_answer(base + "/a..b.txt");
  EXPECT_EQ(traversal.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(traversal.body, "path traversal is not a feature\n");
  // curl folds "/../" out of a path unless told to keep it, so this relies on the helper sending
  // the path as written.
  const auto escape = curl_answer(base + "/../x");
  EXPECT_EQ(escape.body, "path traversal is not a feature\n");

  const auto icon = curl_answer(base + "/favicon.ico");
  // Icons may be cached for 604800 seconds, which is seven days, unlike the server information
  // above, which is not to be stored.
  EXPECT_TRUE(icon.has_line("Cache-Control: public, max-age=604800")) << icon.head;
  EXPECT_EQ(icon.body.size(), 6032u);

  // The security lines: two on every answer, four on an HTML page, five where the page names a policy.
  const auto security_lines = [](const testing::Response& r) {
    int n = 0;
    for (const char* name : {"X-Content-Type-Options:", "Referrer-Policy:", "X-Frame-Options:", "Permissions-Policy:",
                             "Content-Security-Policy:"}) {
      // A name counts only at the start of a line, so one that appears inside another header's
      // value is not taken for a header. The condition covers both tests and adds at most one per
      // name.
      n += r.head.find(std::string("\r\n") + name) != std::string::npos || r.head.starts_with(name) ? 1 : 0;
    }
    return n;
  };
  const auto join = curl_answer(base + "/join");
  EXPECT_EQ(join.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(security_lines(info), 2) << info.head;
  // An HTML page whose markup names no policy, so the Content-Security-Policy line is the one
  // missing from the five.
  EXPECT_EQ(security_lines(join), 4) << join.head;
  EXPECT_EQ(security_lines(settings), 5) << settings.head;
}

}  // namespace
}  // namespace harbek::server::http
