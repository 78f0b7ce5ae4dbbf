/*
 * Checks the rules for the panel's list of servers, first as plain functions and then through the
 * HTTP routes. The early tests feed tables of input to the host check, the body parser and the
 * function that decides which actions a row allows. The later ones each build a RegistryPanel,
 * which signs in once and sends that cookie with its requests. They add rows through the route,
 * set up further state straight in the store, and compare the answer, the stored row and the
 * newest audit entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/servers.h"
#include "admin_web_support.h"
#include "store/admin.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

using nlohmann::json;
using testing_support::answer_text;
using testing_support::PanelHarness;

// The span only points into the text, so the text has to outlive it.
std::span<const std::uint8_t> registry_body(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// json::parse throws on a body that is not JSON, so a plain-text refusal ends the test here
// instead of being read as an empty object.
json registry_json(const admin_web::Response& answer) { return json::parse(answer_text(answer)); }

// A panel with one session, the registry reached through its routes.
class RegistryPanel {
 public:
  // Signing in needs a built panel, so panel_ must stay declared before cookie_: members are
  // initialised in the order of their declaration.
  RegistryPanel() : cookie_(panel_.sign_in()) {}

  admin_web::Response ask(std::string_view method, std::string_view target, std::string_view body = {}) {
    return panel_.ask_signed(method, target, cookie_, body);
  }
  std::int64_t add(std::string_view body) {
    const auto answer = ask("POST", "/api/admin/servers", body);
    EXPECT_EQ(answer.status, "200 OK") << answer_text(answer);
    // An answer without an id gives 0, which AddListAndDetail rules out before it uses the number.
    return registry_json(answer).value("id", std::int64_t{0});
  }
  PanelHarness& panel() { return panel_; }
  Store& store() { return panel_.harness().store(); }
  // The newest row comes first, so front() is the entry for the latest audited action. The tail is
  // limited to 100 rows, more than a test here writes.
  std::vector<AuditLogRow> audit() { return store().moderation().audit_tail(100).value(); }

 private:
  PanelHarness panel_;
  std::string cookie_;
};

TEST(AdminWebServers, CheckHostTrimsAndKeepsToItsCharacters) {
  const std::string longest(253, 'a');
  // The length limit is 253 characters, and one more gets the same refusal as an empty host.
  // Surrounding spaces are dropped before the check, so a host of spaces alone counts as missing.
  // An IPv6 address passes with or without its brackets.
  const struct {
    std::string host;
    std::string expected;  // the host, or the refusal
    bool ok;
  } cases[] = {
      {"  example.test  ", "example.test", true},
      {longest, longest, true},
      {std::string(254, 'a'), "a host is required", false},
      {"   ", "a host is required", false},
      {"", "a host is required", false},
      {"under_score.test", "a host is a name, an address, or a bracketed IPv6 literal", false},
      {"caf\xc3\xa9.test", "a host is a name, an address, or a bracketed IPv6 literal", false},
      {"[fd00::5]", "[fd00::5]", true},
      {"fd00::5", "fd00::5", true},
  };
  for (const auto& c : cases) {
    const auto checked = admin_web::check_host(c.host);
    ASSERT_EQ(checked.has_value(), c.ok) << c.host;
    // The assertion above has made has_value() equal to c.ok, so each branch reads the side that
    // is really there.
    EXPECT_EQ(c.ok ? *checked : checked.error(), c.expected) << c.host;
  }
}

TEST(AdminWebServers, ParseServerTargetReadsPortWithItsDefault) {
  // A port left out becomes 8443, but a port of 0 is refused as missing and does not take the
  // default. The largest value is 65535, and 65536 gets the range message. A port in quotes is
  // refused for its type, even though its digits would be a valid port.
  const struct {
    std::string_view body;
    std::string expected;  // "host:port", or the refusal
  } cases[] = {
      {R"({"host":"a.test"})", "a.test:8443"},
      {R"({"host":" a.test ","port":9000})", "a.test:9000"},
      {R"({"host":"a.test","port":0})", "a port is required"},
      {R"({"host":"a.test","port":65535})", "a.test:65535"},
      {R"({"host":"a.test","port":65536})", "a port is 1 to 65535"},
      {R"({"host":"a.test","port":"8443"})", "port must be a whole number"},
      {R"({"port":8443})", "a host is required"},
      {R"({"host":7})", "host must be a string"},
      {R"(not json)", "the body is not JSON"},
  };
  for (const auto& c : cases) {
    const auto target = admin_web::parse_server_target(registry_body(c.body));
    EXPECT_EQ(target ? target->host + ":" + std::to_string(target->port) : target.error(), c.expected) << c.body;
  }
}

TEST(AdminWebServers, ActionsFollowStatusContainerAndAddress) {
  AdminServerRow hand;
  hand.name = "hand";
  hand.host = "a.test";
  hand.port = 8443;
  hand.status = "ready";
  AdminServerRow made = hand;
  made.created_by_panel = true;
  made.ctid = 101;
  made.ip = "10.0.0.5";
  // With no host, the container's ip is the only address left, so the cases built on this row show
  // that manage and the join address can work from ip alone.
  made.host.clear();

  // The row is taken by value, so each case changes its own copy and hand and made stay as they
  // are for the next one.
  const auto with = [](AdminServerRow row, auto change) {
    change(row);
    return row;
  };
  // Whole objects are compared, so an action that is added or missing fails the case as surely as
  // a wrong flag. In these rows manage needs an address and a port, destroy and restart need a
  // container, and all three stop while publishing. Publish needs a ready panel-made row and
  // can_publish. Retry needs a failed row with a subdomain, and remove is for hand-recorded rows
  // alone.
  const struct {
    std::string what;
    AdminServerRow row;
    bool can_publish;
    json expected;
  } cases[] = {
      {"hand-recorded",
       hand,
       true,
       {{"credentials", true}, {"destroy", false}, {"manage", true}, {"probe", true}, {"publish", false},
        {"remove", true}, {"restart", false}, {"retry", false}}},
      {"hand-recorded without a port", with(hand, [](AdminServerRow& r) { r.port = 0; }), true,
       {{"credentials", true}, {"destroy", false}, {"manage", false}, {"probe", true}, {"publish", false},
        {"remove", true}, {"restart", false}, {"retry", false}}},
      {"hand-recorded with a blank host", with(hand, [](AdminServerRow& r) { r.host = "  "; }), true,
       {{"credentials", true}, {"destroy", false}, {"manage", false}, {"probe", true}, {"publish", false},
        {"remove", true}, {"restart", false}, {"retry", false}}},
      {"panel-made and ready", made, true,
       {{"credentials", true}, {"destroy", true}, {"manage", true}, {"probe", true}, {"publish", true},
        {"remove", false}, {"restart", true}, {"retry", false}}},
      {"panel-made without cloudflare", made, false,
       {{"credentials", true}, {"destroy", true}, {"manage", true}, {"probe", true}, {"publish", false},
        {"remove", false}, {"restart", true}, {"retry", false}}},
      {"public", with(made, [](AdminServerRow& r) {
         r.status = "public";
         r.is_public = true;
       }),
       true,
       {{"credentials", true}, {"destroy", true}, {"manage", true}, {"probe", true}, {"publish", false},
        {"remove", false}, {"restart", true}, {"retry", false}}},
      {"publishing", with(made, [](AdminServerRow& r) { r.status = "publishing"; }), true,
       {{"credentials", true}, {"destroy", false}, {"manage", false}, {"probe", true}, {"publish", false},
        {"remove", false}, {"restart", false}, {"retry", false}}},
      {"failed with a subdomain and no container", with(made, [](AdminServerRow& r) {
         r.status = "failed";
         r.ctid = 0;
         r.subdomain = "blue";
       }),
       true,
       {{"credentials", true}, {"destroy", false}, {"manage", true}, {"probe", true}, {"publish", false},
        {"remove", false}, {"restart", false}, {"retry", true}}},
      {"failed without a subdomain", with(made, [](AdminServerRow& r) {
         r.status = "failed";
         r.ctid = 0;
       }),
       true,
       {{"credentials", true}, {"destroy", false}, {"manage", true}, {"probe", true}, {"publish", false},
        {"remove", false}, {"restart", false}, {"retry", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin_web::registry_actions(c.row, c.can_publish), c.expected) << c.what;
  }
  // The summary is what the list shows, so it must not carry the passwords or the log. Those
  // belong to the answer for a single server, as AddListAndDetail checks.
  const json summary = admin_web::registry_summary(made, {true});
  for (const char* secret : {"join_password", "admin_password", "log_tail"}) {
    EXPECT_FALSE(summary.contains(secret)) << secret;
  }
  // The host is empty here, so the address is built from the ip and the port.
  EXPECT_EQ(summary.at("join_url"), "https://10.0.0.5:8443/");
}

TEST(AdminWebServers, AddListAndDetail) {
  RegistryPanel panel;
  // 64 characters, two bytes each, with spaces around them that do not count.
  std::string name;
  for (int i = 0; i < 64; ++i) {
    name += "\xc3\xa9";
  }
  // Two spaces, 496 letters and two spaces make exactly 500 characters, the longest notes allowed.
  // Unlike the name and the host, notes keep their outer spaces, and the list below must return
  // them unchanged.
  const std::string notes = "  " + std::string(496, 'n') + "  ";
  const std::int64_t id =
      panel.add(R"({"name":"  )" + name + R"(  ","host":" 127.0.0.1 ","port":9443,"notes":")" + notes + R"("})");
  ASSERT_GT(id, 0);

  // The first case adds one x to the 64 characters above. That the same name passed without it, at
  // 128 bytes, shows that the limit counts characters and not bytes. The body with a number for a
  // name has no host either, yet the answer is about the name, so the name is checked first.
  const struct {
    std::string body;
    std::string refusal;
  } refused[] = {
      {R"({"name":")" + name + R"(x","host":"a.test"})", "a name is 1 to 64 characters"},
      {R"({"name":"   ","host":"a.test"})", "a name is 1 to 64 characters"},
      {R"({"host":"a.test"})", "a name is required"},
      {R"({"name":5})", "name must be a string"},
      {R"({"name":"n","host":"a_b"})", "a host is a name, an address, or a bracketed IPv6 literal"},
      {R"({"name":"n","host":"a.test","notes":")" + std::string(501, 'n') + R"("})",
       "notes are at most 500 characters"},
  };
  for (const auto& c : refused) {
    const auto answer = panel.ask("POST", "/api/admin/servers", c.body);
    EXPECT_EQ(answer.status, "400 Bad Request") << c.body;
    EXPECT_EQ(answer_text(answer), c.refusal) << c.body;
  }

  const json listed = registry_json(panel.ask("GET", "/api/admin/servers"));
  EXPECT_EQ(listed.at("ok"), true);
  EXPECT_EQ(listed.at("zone"), std::string(kDefaultPublicZone));
  EXPECT_EQ(listed.at("can_create"), false);
  EXPECT_EQ(listed.at("can_publish"), false);
  // One row, the first add: none of the refused bodies left anything behind.
  ASSERT_EQ(listed.at("servers").size(), 1u);
  const json& summary = listed.at("servers")[0];
  EXPECT_EQ(summary.at("name"), name);
  EXPECT_EQ(summary.at("host"), "127.0.0.1");
  EXPECT_EQ(summary.at("port"), 9443);
  EXPECT_EQ(summary.at("notes"), notes);
  EXPECT_EQ(summary.at("status"), "ready");
  EXPECT_EQ(summary.at("created_by_panel"), false);
  EXPECT_EQ(summary.at("join_url"), "https://127.0.0.1:9443/");
  EXPECT_FALSE(summary.contains("admin_password"));

  // Written straight to the store, so this change adds no audit row and the add is still the
  // newest entry below.
  ASSERT_TRUE(panel.store().admin().admin_server_credentials(id, "join me", "admin me", 5).value());
  const json detail = registry_json(panel.ask("GET", "/api/admin/servers/" + std::to_string(id)));
  EXPECT_EQ(detail.at("join_password"), "join me");
  EXPECT_EQ(detail.at("admin_password"), "admin me");
  EXPECT_EQ(detail.at("log_tail"), "");
  // On this server the two addresses are the same.
  EXPECT_EQ(detail.at("admin_url"), detail.at("join_url"));
  EXPECT_EQ(detail.at("actions").at("manage"), true);

  const auto missing = panel.ask("GET", "/api/admin/servers/999");
  EXPECT_EQ(missing.status, "404 Not Found");
  EXPECT_EQ(answer_text(missing), "no such server");

  const auto audit = panel.audit();
  ASSERT_FALSE(audit.empty());
  // Still the first add: the refused bodies, the reads and the lookup of server 999 put no newer
  // entry in front of it.
  EXPECT_EQ(audit.front().action, "admin_server_add");
  EXPECT_EQ(audit.front().detail.value_or(""),
            "added server " + std::to_string(id) + " 127.0.0.1:9443 from 127.0.0.1");
}

TEST(AdminWebServers, PasswordChangesNameWhatChangedAndNeverTheValues) {
  RegistryPanel panel;
  const std::int64_t id = panel.add(R"({"name":"one","host":"a.test"})");
  const std::string path = "/api/admin/servers/" + std::to_string(id);
  ASSERT_TRUE(panel.store().admin().admin_server_credentials(id, "first join", "first admin", 5).value());

  // The cases run in order on one server, and join and admin are the stored values expected after
  // each. A refusal must leave both as they were. An empty join password is accepted, but an admin
  // password of spaces alone is not. Outer spaces are part of a password, so " j2 " is stored with
  // them and survives the last case, which sends only the admin password.
  const struct {
    std::string_view body;
    std::string_view status;
    std::string answer;  // the refusal, or the audit detail
    std::string join;
    std::string admin;
  } cases[] = {
      {"{}", "400 Bad Request", "send join_password, admin_password or both", "first join", "first admin"},
      {R"({"admin_password":"   "})", "400 Bad Request",
       "an admin password is needed: the panel cannot manage a server without one", "first join", "first admin"},
      {R"({"join_password":7})", "400 Bad Request", "join_password must be a string", "first join", "first admin"},
      {R"({"join_password":""})", "200 OK", "changed the join password of server " + std::to_string(id) + " from 127.0.0.1",
       "", "first admin"},
      {R"({"join_password":" j2 ","admin_password":" a2 "})", "200 OK",
       "changed the join password and admin password of server " + std::to_string(id) + " from 127.0.0.1", " j2 ",
       " a2 "},
      {R"({"admin_password":"a3"})", "200 OK",
       "changed the admin password of server " + std::to_string(id) + " from 127.0.0.1", " j2 ", "a3"},
  };
  for (const auto& c : cases) {
    const auto answer = panel.ask("PATCH", path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.status == "200 OK") {
      // A successful change is judged by its audit entry, a refused one by the text of the answer.
      EXPECT_EQ(panel.audit().front().detail.value_or(""), c.answer) << c.body;
    } else {
      EXPECT_EQ(answer_text(answer), c.answer) << c.body;
    }
    const auto row = panel.store().admin().admin_server(id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->join_password, c.join) << c.body;
    EXPECT_EQ(row->admin_password, c.admin) << c.body;
  }

  // One character over the limit of 128 for both passwords; the 128 letters sent afterwards are
  // accepted.
  const std::string long_password(129, 'p');
  EXPECT_EQ(answer_text(panel.ask("PATCH", path, R"({"join_password":")" + long_password + R"("})")),
            "a join password is at most 128 characters");
  EXPECT_EQ(answer_text(panel.ask("PATCH", path, R"({"admin_password":")" + long_password + R"("})")),
            "an admin password is at most 128 characters");
  EXPECT_EQ(panel.ask("PATCH", path, R"({"admin_password":")" + std::string(128, 'p') + R"("})").status, "200 OK");

  // Either status means a run is under way, and a password change must then be refused with 409.
  // The row is set back to ready at the end of each pass.
  for (const std::string_view status : {"publishing", "provisioning"}) {
    ASSERT_TRUE(panel.store().admin().admin_server_settle(id, status, "", "", 9));
    const auto busy = panel.ask("PATCH", path, R"({"admin_password":"x"})");
    EXPECT_EQ(busy.status, "409 Conflict") << status;
    EXPECT_EQ(answer_text(busy), "a run is already in flight for this server") << status;
    ASSERT_TRUE(panel.store().admin().admin_server_settle(id, "ready", "", "", 10));
  }
  EXPECT_EQ(panel.ask("PATCH", "/api/admin/servers/999", R"({"admin_password":"x"})").status, "404 Not Found");

  for (const AuditLogRow& row : panel.audit()) {
    const std::string detail = row.detail.value_or("");
    // Fragments of the passwords sent or stored above: "first" covers both starting values and
    // "ppp" the long ones. The details name only the kind of password, so none of these may turn
    // up in any row.
    for (const std::string_view secret : {"first", "j2", "a2", "a3", "ppp"}) {
      EXPECT_EQ(detail.find(secret), std::string::npos) << detail;
    }
  }
}

TEST(AdminWebServers, RemoveKeepsPanelMadeRows) {
  RegistryPanel panel;
  const std::int64_t hand = panel.add(R"({"name":"hand","host":"a.test"})");
  // The row is made in the store, as a panel-made server whose creation is still pending, so no
  // provision command has to run.
  const std::int64_t made = panel.store().admin().admin_server_pending("made", "", "j", "a", false, 5).value();

  const auto refused = panel.ask("DELETE", "/api/admin/servers/" + std::to_string(made));
  EXPECT_EQ(refused.status, "409 Conflict");
  EXPECT_EQ(answer_text(refused), "this server was made by the panel; destroy it instead");
  // The refusal must also leave the row in place.
  EXPECT_TRUE(panel.store().admin().admin_server(made).value());

  EXPECT_EQ(panel.ask("DELETE", "/api/admin/servers/" + std::to_string(hand)).status, "200 OK");
  EXPECT_FALSE(panel.store().admin().admin_server(hand).value());
  EXPECT_EQ(panel.audit().front().detail.value_or(""), "removed server " + std::to_string(hand) + " from 127.0.0.1");

  // Removing the same server twice is not a silent success: the second request finds no row.
  const auto missing = panel.ask("DELETE", "/api/admin/servers/" + std::to_string(hand));
  EXPECT_EQ(missing.status, "404 Not Found");
  EXPECT_EQ(answer_text(missing), "no such server");
  // This is 2^64 - 1, too large for the signed 64-bit ids used here. It has to answer like an
  // unknown server and not wrap round to -1 or fail in another way.
  EXPECT_EQ(panel.ask("DELETE", "/api/admin/servers/18446744073709551615").status, "404 Not Found");
}

}  // namespace
}  // namespace harbek::server
