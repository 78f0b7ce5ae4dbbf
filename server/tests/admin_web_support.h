#pragma once

// A panel over a fresh store and a fake clock, asked requests without sockets, with a cheap derivation in
// place of Argon2id unless a test asks for the real one.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "admin_web/static_files.h"
#include "config/config.h"
#include "fake_derive.h"
#include "net/request.h"
#include "state_test_support.h"

namespace harbek::server::testing_support {

inline constexpr std::string_view kPanelPassword = "correct horse";

// A hub's configuration with an admin password derived with `fake_derive`.
inline Config panel_config() {
  Config config = Config::defaults();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.port = 0;
  EXPECT_TRUE(config.set_admin_password(kPanelPassword, fake_derive));
  return config;
}

// The panel's own password derived cheaply, as `panel_config` stored it; every other with Argon2id, as the
// real servers the panel's links reach derived theirs.
inline Result<Verifier> cheap_panel_login(std::string_view password, const Salt& salt) {
  return password == kPanelPassword ? fake_derive(password, salt) : admin_web::argon2_verifier(password, salt);
}

// For a panel whose links reach a real server: there each login is a real Argon2id derivation, which on a
// loaded machine can outlast the production limits. The limits themselves are tested with fakes.
inline admin_web::AdminWeb::Options patient_links() {
  admin_web::AdminWeb::Options options;
  options.derive = cheap_panel_login;
  options.limits.probe = std::chrono::seconds(60);
  options.limits.manage = std::chrono::seconds(60);
  return options;
}

// The body, a file's read whole.
inline std::string answer_text(const admin_web::Response& r) {
  std::string text(r.body.begin(), r.body.end());
  if (r.file) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(r.file->size()));
    EXPECT_EQ(r.file->read_at(0, bytes), bytes.size());
    text.append(bytes.begin(), bytes.end());
  }
  return text;
}

inline std::optional<std::string> answer_header(const admin_web::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) {
      return v;
    }
  }
  return std::nullopt;
}

class PanelHarness {
 public:
  explicit PanelHarness(Config config = panel_config(), admin_web::AdminWeb::Options options = {})
      : harness_(config) {
    if (!options.derive) {
      options.derive = fake_derive;
    }
    auto web = run_awaitable(admin_web::AdminWeb::create(harness_.shared(), config.admin_web, std::move(options)));
    EXPECT_TRUE(web) << (web ? "" : web.error().report());
    web_ = web ? *web : nullptr;
  }

  StateHarness& harness() { return harness_; }
  ServerState& state() { return harness_.state(); }
  admin_web::AdminWeb& web() { return *web_; }

  // One request through the route table, as a connection hands it over.
  admin_web::Response ask(std::string_view method, std::string_view target, std::string_view body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          PeerAddress peer = PeerAddress{"127.0.0.1", 50000}) {
    std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    auto request = http::parse_request_head(head);
    EXPECT_TRUE(request) << head;
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    return run_awaitable(admin_web::route(*web_, peer, *request, bytes));
  }

  // Asks with the session cookie of `cookie`.
  admin_web::Response ask_signed(std::string_view method, std::string_view target, const std::string& cookie,
                                 std::string_view body = {}) {
    return ask(method, target, body, {{"Cookie", cookie}});
  }

  // Signs in and answers the cookie's "harbek_admin=<token>" part.
  std::string sign_in(std::string_view ip = "127.0.0.1") {
    const auto answer = ask("POST", "/api/admin/login", R"({"password":"correct horse"})", {}, PeerAddress{std::string(ip), 1});
    EXPECT_EQ(answer.status, "200 OK") << answer_text(answer);
    const auto cookie = answer_header(answer, "Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }

 private:
  StateHarness harness_;
  std::shared_ptr<admin_web::AdminWeb> web_;
};

}  // namespace harbek::server::testing_support
