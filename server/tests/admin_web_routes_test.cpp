/*
 * Checks how the admin API picks a route and how it reads path ids and JSON bodies. The route
 * tests send requests through a PanelHarness and compare status and text, which shows the order of
 * the checks: the session comes first, then the ids, then the handler's own lookup. The reader
 * tests call the parsing functions directly, without a panel. One list of routes serves both the
 * test without a session and the test after logout, so it has to grow together with the route
 * table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/readers.h"
#include "admin_web/routes.h"
#include "admin_web_support.h"

namespace harbek::server {
namespace {

using testing_support::answer_text;
using testing_support::PanelHarness;

// A method and a path, with no expected answer, because all entries of the list must be refused in
// the same way.
struct PanelRoute {
  std::string method;
  std::string target;
};

// Every route but login, each id written as something no id reader accepts: the session is asked first.
const std::vector<PanelRoute>& session_routes() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the loops that use it.
  static const std::vector<PanelRoute> routes = {
      {"POST", "/api/admin/logout"},
      {"GET", "/api/admin/me"},
      {"GET", "/api/admin/overview"},
      {"GET", "/api/admin/users"},
      {"POST", "/api/admin/users"},
      {"GET", "/api/admin/users/abc"},
      {"PATCH", "/api/admin/users/abc"},
      {"DELETE", "/api/admin/users/abc"},
      {"POST", "/api/admin/users/abc/ban"},
      {"DELETE", "/api/admin/users/abc/ban"},
      {"POST", "/api/admin/users/abc/kick"},
      {"POST", "/api/admin/users/abc/badges"},
      {"DELETE", "/api/admin/users/abc/badges/og"},
      {"POST", "/api/admin/users/abc/recovery-email"},
      {"GET", "/api/admin/bans"},
      {"GET", "/api/admin/news"},
      {"POST", "/api/admin/news"},
      {"DELETE", "/api/admin/news/abc"},
      {"GET", "/api/admin/audit"},
      {"GET", "/api/admin/servers"},
      {"POST", "/api/admin/servers"},
      {"POST", "/api/admin/servers/probe"},
      {"POST", "/api/admin/servers/provision"},
      {"GET", "/api/admin/servers/abc"},
      {"PATCH", "/api/admin/servers/abc"},
      {"DELETE", "/api/admin/servers/abc"},
      {"POST", "/api/admin/servers/abc/probe"},
      {"POST", "/api/admin/servers/abc/retry"},
      {"POST", "/api/admin/servers/abc/restart"},
      {"POST", "/api/admin/servers/abc/destroy"},
      {"POST", "/api/admin/servers/abc/publish"},
      {"GET", "/api/admin/servers/abc/manage"},
      {"POST", "/api/admin/servers/abc/channels"},
      {"PATCH", "/api/admin/servers/abc/channels/x"},
      {"DELETE", "/api/admin/servers/abc/channels/x"},
      {"POST", "/api/admin/servers/abc/roles"},
      {"PATCH", "/api/admin/servers/abc/roles/x"},
      {"DELETE", "/api/admin/servers/abc/roles/x"},
      {"POST", "/api/admin/servers/abc/roles/order"},
      {"POST", "/api/admin/servers/abc/invites"},
      {"DELETE", "/api/admin/servers/abc/invites/x"},
  };
  return routes;
}

TEST(AdminWebRoutes, EveryRouteButLoginAsksForASessionBeforeItsIds) {
  // The table holds the 41 routes listed here and login. A new route breaks this count until it is
  // added to the list, where its session check is then tested.
  EXPECT_EQ(admin_web::route_table().size(), 42u);
  ASSERT_EQ(session_routes().size(), 41u);
  PanelHarness panel;
  // A cookie with the right name and a value that belongs to no session of this new panel. It must
  // be treated just like no cookie at all.
  const std::string stale = "harbek_admin=" + std::string(64, 'a');
  for (const auto& r : session_routes()) {
    // Each route is asked twice, without headers and with the stale cookie. The first element
    // spells out its type because the element type of the list is deduced from it; the bare braces
    // of the second could not supply it.
    for (const std::vector<std::pair<std::string, std::string>>& headers :
         {std::vector<std::pair<std::string, std::string>>{}, {{"Cookie", stale}}}) {
      const auto answer = panel.ask(r.method, r.target, R"({"password":"x"})", headers);
      EXPECT_EQ(answer.status, "401 Unauthorized") << r.method << " " << r.target;
      EXPECT_EQ(answer_text(answer), "sign in first") << r.method << " " << r.target;
    }
  }
}

// The cookie is shown to work before the logout, so the refusals afterwards can only come from the
// session having ended.
TEST(AdminWebRoutes, AfterLogoutTheOldCookieGetsUnauthorisedEverywhere) {
  PanelHarness panel;
  const std::string cookie = panel.sign_in();
  ASSERT_EQ(panel.ask_signed("GET", "/api/admin/me", cookie).status, "200 OK");
  const auto out = panel.ask_signed("POST", "/api/admin/logout", cookie);
  EXPECT_EQ(answer_text(out), R"({"ok":true})");
  // An empty value with Max-Age=0 tells the browser to drop the cookie. That alone would not stop
  // a client that kept a copy, which is why the loop goes on sending the old one.
  EXPECT_EQ(testing_support::answer_header(out, "Set-Cookie"),
            "harbek_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  for (const auto& r : session_routes()) {
    const auto answer = panel.ask_signed(r.method, r.target, cookie);
    EXPECT_EQ(answer.status, "401 Unauthorized") << r.method << " " << r.target;
  }
}

TEST(AdminWebRoutes, RoutingAnswersByMethodPathAndIds) {
  struct Case {
    std::string method;
    std::string target;
    // Chooses between a request with the signed-in cookie and one without. The first two cases
    // send the same bad id both ways: 401 without a session, 400 with one.
    bool signed_in;
    std::string status;
    std::string text;
  };
  // The number 4294967296 is 2^32, one too many for a user id but fine for a server id, so the
  // first is a bad request and the second an unknown server. Words such as "probe" or "order" are
  // fixed path parts for their own method only; with another method they are read as ids and
  // refused. Empty segments and the query are dropped before matching, while upper and lower case
  // count in both method and path. A miss under /api/admin says "no such endpoint", a miss
  // elsewhere "not found".
  const std::vector<Case> cases = {
      {"GET", "/api/admin/users/abc", false, "401 Unauthorized", "sign in first"},
      {"GET", "/api/admin/users/abc", true, "400 Bad Request", "id must be a number"},
      {"GET", "/api/admin/users/4294967296", true, "400 Bad Request", "id must be a number"},
      {"GET", "/api/admin/users/-7", true, "400 Bad Request", "id must be a number"},
      // A trailing slash makes no id: this is DELETE /api/admin/users, which no row serves.
      {"DELETE", "/api/admin/users/", true, "404 Not Found", "no such endpoint"},
      // Valid ids reach their handler, which answers for the row it does not find.
      {"GET", "/api/admin/users/+7", true, "404 Not Found", "no such user"},
      {"GET", "/api/admin/servers/4294967296", true, "404 Not Found", "no such server"},
      {"GET", "/api/admin/servers/18446744073709551616", true, "400 Bad Request", "id must be a number"},
      {"GET", "/api/admin/servers/probe", true, "400 Bad Request", "id must be a number"},
      {"PATCH", "/api/admin/servers/provision", true, "400 Bad Request", "id must be a number"},
      {"DELETE", "/api/admin/servers/1/roles/order", true, "400 Bad Request", "id and role must be numbers"},
      {"PATCH", "/api/admin/servers/x/roles/1", true, "400 Bad Request", "id and role must be numbers"},
      {"PATCH", "/api/admin/servers/1/channels/x", true, "400 Bad Request", "id and channel must be numbers"},
      {"DELETE", "/api/admin/servers/1/invites/+", true, "400 Bad Request", "id and invite must be numbers"},
      {"DELETE", "/api/admin/users/x/badges/og", true, "400 Bad Request", "id must be a number"},
      {"GET", "/api/admin/servers/7/channels", true, "404 Not Found", "no such endpoint"},
      {"PUT", "/api/admin/users", true, "404 Not Found", "no such endpoint"},
      {"HEAD", "/api/admin/me", true, "404 Not Found", "no such endpoint"},
      {"get", "/api/admin/me", true, "404 Not Found", "no such endpoint"},
      {"GET", "/api/other", true, "404 Not Found", "not found"},
      {"GET", "/apidocs", true, "404 Not Found", "not found"},
      {"GET", "/api", true, "404 Not Found", "not found"},
      {"PUT", "/index.html", true, "405 Method Not Allowed", "GET only"},
      {"OPTIONS", "/", false, "405 Method Not Allowed", "GET only"},
      {"POST", "/index.html", true, "404 Not Found", "not found"},
      {"GET", "/api//admin/me/", false, "401 Unauthorized", "sign in first"},
      // Only a path that begins with "/api" is the API for GET; this one is a file name.
      {"GET", "api/admin/me", false, "404 Not Found",
       "the admin panel's files are not installed; see [admin_web] client_dir"},
      {"POST", "api/admin/logout", false, "401 Unauthorized", "sign in first"},
      {"GET", "/api/admin/me?x=/y", false, "401 Unauthorized", "sign in first"},
      {"GET", "/api/Admin/me", true, "404 Not Found", "not found"},
  };
  PanelHarness panel;
  const std::string cookie = panel.sign_in();
  for (const auto& c : cases) {
    const auto answer = c.signed_in ? panel.ask_signed(c.method, c.target, cookie) : panel.ask(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer_text(answer), c.text) << c.method << " " << c.target;
    // The refusals are plain text and not JSON, so a client has to look at the status before it
    // parses a body.
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.method << " " << c.target;
  }
}

TEST(AdminWebRoutes, PostRoutesMatchOnSegmentsOutsideApiToo) {
  PanelHarness panel;
  // The doubled slash leaves an empty first segment, which is ignored, so the login is found and
  // the session cookie is set.
  const auto answer = panel.ask("POST", "//api/admin/login", R"({"password":"correct horse"})");
  EXPECT_EQ(answer.status, "200 OK") << answer_text(answer);
  EXPECT_TRUE(testing_support::answer_header(answer, "Set-Cookie"));
}

using admin_web::Body;

// Views the characters as bytes and passes the length along, so an empty text gives a body of size
// zero. The calls below use the result within the same expression or loop step, while the text is
// still alive.
Body body_of(const std::string& text) { return Body(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

TEST(AdminWebReaders, PathIdsAreDecimalWithAnOptionalPlusWithinTheirWidth) {
  // The largest accepted value is 2^64 - 1; one more is refused rather than wrapped round to 0.
  // Leading zeros are allowed and do not mean octal, so "007" is 7. A single plus is allowed, but
  // spaces, a minus sign, hex and exponents are not.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> ids = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-7", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"order", std::nullopt},
  };
  for (const auto& [text, id] : ids) {
    EXPECT_EQ(admin_web::parse_id(text), id) << text;
  }
  EXPECT_EQ(admin_web::parse_user_id("+7"), 7u);
  // User ids are 32 bits wide: 4294967295 is the last that fits, and the next is refused instead
  // of being cut down to 0.
  EXPECT_EQ(admin_web::parse_user_id("4294967295"), 4294967295u);
  EXPECT_EQ(admin_web::parse_user_id("4294967296"), std::nullopt);
  EXPECT_EQ(admin_web::parse_user_id("-7"), std::nullopt);
}

TEST(AdminWebReaders, BodyMembersReadByTypeWithFixedTexts) {
  struct Case {
    std::string body;
    std::string u64;  // what json_u64 of "n" gives: a number, "none" or the error text
  };
  // Three outcomes are kept apart. A missing or null member, an empty body and a body that is not
  // an object give no value. A member of the wrong type is an error that names it, and 5.0 and 1e3
  // belong here because JSON reads them as floating point. Text that does not parse, has something
  // after the document or is not valid UTF-8 is an error about the body.
  const std::vector<Case> cases = {
      {R"({"n":5})", "5"},
      {R"({"n":0})", "0"},
      {R"({"n":18446744073709551615})", "18446744073709551615"},
      {R"({"n":-1})", "n must be a whole number"},
      {R"({"n":1.5})", "n must be a whole number"},
      {R"({"n":5.0})", "n must be a whole number"},
      {R"({"n":1e3})", "n must be a whole number"},
      {R"({"n":"5"})", "n must be a whole number"},
      {R"({"n":true})", "n must be a whole number"},
      {R"({"n":null})", "none"},
      {R"({"m":5})", "none"},
      {"", "none"},
      {"[5]", "none"},
      {"5", "none"},
      {"{", "the body is not JSON"},
      {"{} x", "the body is not JSON"},
      {"\xff", "the body is not JSON"},
  };
  for (const auto& c : cases) {
    const auto read = admin_web::json_u64(body_of(c.body), "n");
    // The result is wrapped twice: the outer layer holds a value or an error text, the inner one a
    // number or nothing. The error is tested first because the second dereference is valid only
    // once both layers hold something.
    const std::string seen = !read ? read.error() : *read ? std::to_string(**read) : "none";
    EXPECT_EQ(seen, c.u64) << c.body;
  }

  EXPECT_EQ(admin_web::json_str(body_of(R"({"s":"caf\u00e9"})"), "s").value(), "caf\xc3\xa9");
  EXPECT_EQ(admin_web::json_str(body_of(R"({"s":1})"), "s").error(), "s must be a string");
  EXPECT_EQ(admin_web::json_str(body_of(R"({"s":null})"), "s").value(), std::nullopt);
  // A false that was sent must come back as false and not as a missing member. The number 0 is not
  // accepted in its place.
  EXPECT_EQ(admin_web::json_bool(body_of(R"({"b":false})"), "b").value(), false);
  EXPECT_EQ(admin_web::json_bool(body_of(R"({"b":0})"), "b").error(), "b must be true or false");
  EXPECT_EQ(admin_web::json_bool(body_of("[true]"), "b").value(), std::nullopt);
  EXPECT_EQ(admin_web::json_list(body_of(R"({"hidden_badges":["og","dev"]})")).value(),
            (std::vector<std::string>{"og", "dev"}));
  // One item of the wrong type rejects the whole list; the good items before it are not returned.
  EXPECT_EQ(admin_web::json_list(body_of(R"({"hidden_badges":["og",1]})")).error(),
            "hidden_badges must be a list of strings");
  EXPECT_EQ(admin_web::json_list(body_of(R"({"hidden_badges":"og"})")).error(),
            "hidden_badges must be a list of strings");
  EXPECT_EQ(admin_web::json_list(body_of(R"({"hidden_badges":[]})")).value(), std::vector<std::string>{});
  EXPECT_EQ(admin_web::json_value(body_of("{")).error(), "the body is not JSON");
  // Unlike the member readers, this one hands back the whole document, so an array at the top is
  // an ordinary result here.
  EXPECT_TRUE(admin_web::json_value(body_of("[1]")).value().is_array());
  // Each byte becomes two lowercase digits, so a zero byte gives "00" and the text is always twice
  // as long as the input.
  EXPECT_EQ(admin_web::hex(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
}

}  // namespace
}  // namespace harbek::server
