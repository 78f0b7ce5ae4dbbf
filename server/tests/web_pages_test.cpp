#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto.h"
#include "live_server.h"
#include "net/request.h"
#include "state_test_support.h"
#include "web/pages.h"
#include "web/routes.h"

namespace harbek::server::http {
namespace {

using testing_support::run_awaitable;
using testing_support::run_captured;
using testing_support::StateHarness;

// A function that returns a value cannot use ASSERT, so a target that does not parse is recorded
// as a failure and an empty request goes on in its place.
Request get(const std::string& target) {
  auto request = parse_request_head("GET " + target + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(request) << target;
  return request.value_or(Request{});
}

bool contains(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// Relay and sender are filled in too, so that `enabled` and `mode` are what differs between cases;
// the case with an unusable relay overwrites smtp_url afterwards.
Config mail_config(bool enabled, std::string_view mode) {
  Config config = Config::defaults();
  config.email.enabled = enabled;
  config.email.mode = std::string(mode);
  config.email.smtp_url = "smtp://relay.example.org";
  config.email.from = "server@example.org";
  return config;
}

// The page's last script run by node against a small stand-in for the browser: elements by id, the address's fragment
// and a fetch that answers `answer` (or fails when it is null). Gives the elements the script touched and the requests
// it sent; nothing when node is not on this machine.
std::optional<nlohmann::json> run_page_script(const std::string& page, const std::string& fragment,
                                              const nlohmann::json& answer) {
  // Searched from the end to get the last script. The 8 used below is the length of the opening
  // tag, so the cut starts right after it.
  const auto start = page.rfind("<script>");
  const auto end = page.rfind("</script>");
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no script in the page";
    return std::nullopt;
  }
  const std::string script = page.substr(start + 8, end - start - 8);
  // getElementById makes an element when it is first asked for, so a missing key proves that the
  // script left that element alone. The fragment and the answer go in through dump(), which quotes
  // them as JavaScript literals. The result is printed from a zero timeout because node runs
  // settled promise callbacks before timers, so the answer has been handled by then.
  const std::string program =
      "var elements = {};\nvar document = { getElementById: function (id) { if (!elements[id]) { elements[id] = {}; } "
      "return elements[id]; } };\nvar location = { hash: " +
      nlohmann::json(fragment.empty() ? "" : "#" + fragment).dump() +
      ", host: 'chat.example.org:8443' };\nvar sent = [];\nvar answer = " + answer.dump() +
      ";\nvar fetch = function (url, options) { sent.push({ url: url, method: options.method, type: "
      "options.headers['Content-Type'], body: JSON.parse(options.body) });\n  if (answer === null) { return "
      "Promise.reject(new Error('offline')); }\n  return Promise.resolve({ json: function () { return "
      "Promise.resolve(answer); } }); };\n" +
      script + "\nsetTimeout(function () { console.log(JSON.stringify({ elements: elements, sent: sent })); }, 0);\n";
  const auto run = run_captured({"node", "-e", program});
  // Exit code -1 is taken to mean that node could not be started, which says nothing about the
  // page; another non-zero code is a failure.
  if (run.exit_code == -1) {
    return std::nullopt;
  }
  EXPECT_EQ(run.exit_code, 0) << program;
  // With exceptions turned off, bad output gives a discarded value, and the check below can print
  // the output itself.
  auto parsed = nlohmann::json::parse(run.output, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << run.output;
  return parsed;
}

// Asked first so that a test can skip; otherwise the empty result of run_page_script would fail
// the ASSERT after it.
bool node_present() { return run_captured({"node", "--version"}).exit_code == 0; }

TEST(Pages, name_values_and_fingerprints_are_filled_in_escaped) {
  Config config = mail_config(true, "recovery");
  // The ampersand and the angle brackets would change the markup if they went in unescaped, so the
  // raw tag must not occur anywhere on the join page.
  config.name = "Tom & <Jerry>";
  config.join.enabled = true;
  StateHarness h(config);
  const std::string join = join_page(h.state());
  EXPECT_TRUE(contains(join, "<title>Tom &amp; &lt;Jerry&gt; - Harbek</title>"));
  EXPECT_TRUE(contains(join, "<small>Invite</small>Tom &amp; &lt;Jerry&gt;"));
  EXPECT_FALSE(contains(join, "<Jerry>"));
  EXPECT_TRUE(contains(join, core::crypto::format_fingerprint(h.state().identity().fingerprint)));
  EXPECT_TRUE(contains(join, core::crypto::to_hex(h.state().identity().server_id)));
  EXPECT_TRUE(contains(join, ">TLS is off on this server (local testing only)</code>"));
  EXPECT_TRUE(contains(join, "<code id=\"password-value\">required</code>"));
  EXPECT_TRUE(contains(join, "<meta name=\"theme-color\" content=\"#0B0D10\">"));
  EXPECT_FALSE(contains(join, "http-equiv")) << "the pages run inline scripts: no policy marker";

  const std::string verify = verify_page(h.state(), get("/verify"));
  EXPECT_TRUE(contains(verify, "<title>Verify your email - Tom &amp; &lt;Jerry&gt;</title>"));
  EXPECT_TRUE(contains(verify, "<h1>Tom &amp; &lt;Jerry&gt;</h1>"));
  const std::string recover = recover_page(h.state(), get("/recover"));
  EXPECT_TRUE(contains(recover, "<title>Recover your account - Tom &amp; &lt;Jerry&gt;</title>"));
  EXPECT_TRUE(contains(recover, "<h1>Recover your account on Tom &amp; &lt;Jerry&gt;</h1>"));

  StateHarness open;
  EXPECT_TRUE(contains(join_page(open.state()), "<code id=\"password-value\">not required</code>"));
}

TEST(Pages, the_state_text_follows_mail_settings_and_the_token) {
  const std::string no_token = "This link has no token in it. Open the link from the mail message, in full.";
  const std::string mail_off = "Email features are off on this server, so this link cannot be verified here.";
  const std::string unavailable =
      "Recovery is not available on this server. If email is enabled in verify-only mode, the server keeps only a hash "
      "of your address and cannot mail you a link at all.";
  // Verify needs mail turned on and a token; recover also needs recovery mode and a usable relay.
  // One configuration can therefore give two texts: in verify-only mode verify goes on to check
  // the link while recover is unavailable.
  struct Case {
    Config config;
    std::string target;
    std::string verify_state;
    std::string recover_state;
  };
  Config unusable = mail_config(true, "recovery");
  // A relay of one space counts as none for recovery, while the verify page still goes on to check
  // its link.
  unusable.email.smtp_url = " ";
  const std::vector<Case> cases = {
      {mail_config(true, "recovery"), "?token=T", "Checking this link...",
       "Checking whether an identity backup is stored for this account..."},
      {mail_config(true, "recovery"), "", no_token, no_token},
      {mail_config(true, "recovery"), "?token=", no_token, no_token},
      {mail_config(true, "verify-only"), "?token=T", "Checking this link...", unavailable},
      {mail_config(false, "recovery"), "?token=T", mail_off, unavailable},
      {unusable, "?token=T", "Checking this link...", unavailable},
  };
  for (const auto& c : cases) {
    StateHarness h(c.config);
    EXPECT_TRUE(
        contains(verify_page(h.state(), get("/verify" + c.target)), "<p id=\"state\">" + c.verify_state + "</p>"))
        << c.target << " mail " << c.config.email.enabled << " " << c.config.email.mode;
    // The empty span is expected in each of these states, because the page's script writes what it
    // learns about the backup there.
    EXPECT_TRUE(contains(recover_page(h.state(), get("/recover" + c.target)),
                         "<p id=\"state\">" + c.recover_state + "<span id=\"backup\"></span></p>"))
        << c.target << " mail " << c.config.email.enabled << " " << c.config.email.mode;
  }
}

TEST(Pages, a_token_goes_into_the_script_as_a_string_that_cannot_leave_it) {
  StateHarness h(mail_config(true, "recovery"));
  const std::string page = verify_page(h.state(), get(R"(/verify?token=a"b\c</script><b>&x&y=1)"));
  EXPECT_TRUE(contains(page, R"(var token = "a\"b\\c\u003c/script\u003e\u003cb\u003e";)")) << page;
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
}

TEST(Pages, routes_answer_the_three_pages_as_html_for_get_and_head) {
  StateHarness h;
  for (const std::string target : {"/join", "/join/", "/verify?token=x", "/recover"}) {
    // The lower-case method must be accepted like GET. For HEAD, route still gives the whole body,
    // so the check on how the page begins holds there too.
    for (const std::string method : {"GET", "HEAD", "get"}) {
      auto request = parse_request_head(method + " " + target + " HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(request);
      const Answer answer = run_awaitable(route(h.shared(), *request, {}, PeerAddress{"127.0.0.1", 1}));
      EXPECT_EQ(answer.status, "200 OK") << method << " " << target;
      EXPECT_EQ(answer.content_type, "text/html; charset=utf-8") << method << " " << target;
      EXPECT_TRUE(std::string(answer.body.begin(), answer.body.end()).starts_with("<!doctype html>"));
    }
  }
}

TEST(PageScripts, the_join_page_hands_the_fragment_to_both_clients) {
  if (!node_present()) {
    GTEST_SKIP() << "node is not on this machine";
  }
  StateHarness h;
  const std::string page = join_page(h.state());
  const auto empty = run_page_script(page, "", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["elements"]["payload"]["textContent"],
            "No invite payload in the link fragment. Use the address and the password the host gave you.");
  EXPECT_FALSE((*empty)["elements"].contains("open-browser")) << "both buttons keep their plain links";

  // 80 + 1 + 39 = 120 characters, the number the page has to show.
  const std::string with_token = std::string(80, 'a') + "+" + std::string(39, 'b');
  const auto invited = run_page_script(page, with_token, nullptr);
  ASSERT_TRUE(invited);
  const auto& e = (*invited)["elements"];
  EXPECT_EQ(e["payload"]["textContent"],
            "Invite payload present, 120 characters, with an invite token: no join password is needed.");
  EXPECT_EQ(e["password-value"]["textContent"], "not needed for this link");
  EXPECT_EQ(e["password-hint"]["textContent"], "This link carries its own invite token, which is the secret.");
  EXPECT_EQ(e["open-browser"]["href"], "/#" + with_token);
  // The host goes into the query percent-encoded, so its colon becomes %3A, while the fragment is
  // appended as it stands, plus sign included.
  EXPECT_EQ(e["open-app"]["href"], "harbek://join?h=chat.example.org%3A8443#" + with_token);

  const auto plain = run_page_script(page, "abc", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["elements"]["payload"]["textContent"],
            "Invite payload present, 3 characters. It stays in this browser.");
  // The script did not ask for this element, so the password line stays as the server rendered it.
  EXPECT_FALSE((*plain)["elements"].contains("password-value"));
}

TEST(PageScripts, the_mail_pages_post_their_token_and_show_the_answer) {
  if (!node_present()) {
    GTEST_SKIP() << "node is not on this machine";
  }
  // Mail is off, yet the page still posts its token: the script goes by the token, and the
  // server's answer decides the text shown.
  StateHarness h(mail_config(false, "recovery"));
  // The value is not percent-decoded on its way into the script: T%22k is posted as written, as
  // the comparison below requires.
  const std::string verify = verify_page(h.state(), get("/verify?token=T%22k"));
  struct Case {
    nlohmann::json answer;
    std::string shown;
  };
  const std::vector<Case> verify_cases = {
      {{{"ok", true}}, "Verified. This address is now proven for your account."},
      {{{"ok", false},
        {"code", 11},
        {"error", "email_disabled"},
        {"detail", "email features are turned off on this server"}},
       "Not verified: email features are turned off on this server (email_disabled)"},
      {{{"ok", false}}, "Not verified: the server refused this link"},
      {nullptr, "Could not reach the server: Error: offline"},
  };
  for (const auto& c : verify_cases) {
    const auto run = run_page_script(verify, "", c.answer);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["elements"]["state"]["textContent"], c.shown) << c.answer.dump();
    // The whole list is compared, so a second request fails the test just as a wrong one does.
    const nlohmann::json sent = {{{"url", "/api/email/verify"},
                                  {"method", "POST"},
                                  {"type", "application/json"},
                                  {"body", {{"token", "T%22k"}}}}};
    EXPECT_EQ((*run)["sent"], sent);
  }

  const std::string recover = recover_page(h.state(), get("/recover?token=R"));
  // The texts begin with a space because they follow the state sentence in the same paragraph.
  // no_identity_backup has its own sentence and ignores the detail, here x; the other error shows
  // its detail, and a refusal without one gets a general sentence.
  const std::vector<Case> recover_cases = {
      {{{"ok", true}, {"blob", "AAAA"}},
       " An identity backup is stored for this account, so once you recover you can decrypt it with your passphrase "
       "and read your history again."},
      {{{"ok", false}, {"error", "no_identity_backup"}, {"detail", "x"}},
       " No identity backup is stored for this account, so history will not come back."},
      {{{"ok", false}, {"error", "email_token"}, {"detail", "this recovery link is unknown, already used or expired"}},
       " this recovery link is unknown, already used or expired"},
      {{{"ok", false}}, " This link could not be checked."},
      {nullptr, " The backup could not be checked from here."},
  };
  for (const auto& c : recover_cases) {
    const auto run = run_page_script(recover, "", c.answer);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["elements"]["backup"]["textContent"], c.shown) << c.answer.dump();
    EXPECT_EQ((*run)["sent"][0]["url"], "/api/recovery/backup");
  }

  for (const std::string target : {"/verify", "/verify?token="}) {
    const auto silent = run_page_script(verify_page(h.state(), get(target)), "", {{"ok", true}});
    ASSERT_TRUE(silent);
    EXPECT_TRUE((*silent)["sent"].empty()) << target << " sends nothing";
  }
}

}  // namespace
}  // namespace harbek::server::http
