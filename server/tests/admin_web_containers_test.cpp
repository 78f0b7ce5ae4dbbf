/*
 * Drives the panel's container routes inside the test process and compares the HTTP answer, the
 * registry row, the audit log and the processes left behind. The provisioning command is either
 * the fake, which starts a server that can be queried, or a shell one-liner that prints a chosen
 * report or exits with a chosen code. A request that starts a run answers with the row's id and ok
 * even if the run then fails; the outcome is in the row. The tests read that row straight after
 * the post, so they depend on the harness having let the run settle by then. Most cases get a
 * fresh panel, which is why the id 1 can be written out.
 */
#include "admin_web/containers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "admin_web_support.h"
#include "container_panel_support.h"
#include "net/https_client.h"
#include "provision_support.h"
#include "store/admin.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

using json = nlohmann::json;
using testing_support::answer_text;
using testing_support::ContainerPanel;
using testing_support::FakeProvision;
using testing_support::PanelHarness;
using testing_support::panel_config;
using testing_support::read_whole;
using testing_support::run_awaitable;

// A command of nothing but blanks counts as no command at all, which RoutesRefuseWithTheirOwnTexts
// relies on.
Config with_command(const std::string& command) {
  Config config = panel_config();
  config.admin_web.provision_cmd = command;
  return config;
}

// For a command that never ends; the others keep the real limit, so a slow start under load cannot cut them.
admin_web::AdminWeb::Options short_runs() {
  admin_web::AdminWeb::Options options;
  // The two-second limit also explains the odd sentence "did not finish within 0 minutes" expected
  // below: the message counts whole minutes, and two seconds make none.
  options.runner = admin_web::CommandRunner(std::chrono::seconds(2), std::chrono::seconds(1));
  return options;
}

// A panel with its provisioning command; every request signed in.
class Panel : public ContainerPanel {
 public:
  // The default options suit commands that end by themselves; a command that hangs needs
  // short_runs() instead.
  explicit Panel(const std::string& command, admin_web::AdminWeb::Options options = testing_support::patient_links())
      : ContainerPanel(with_command(command), std::move(options)) {}
};

// The status is the code with its reason, such as "409 Conflict", so comparisons must spell out
// both.
std::string status_of(const admin_web::Response& r) { return std::string(r.status); }

// The managed server's /api/info, or none when it does not answer.
std::optional<json> server_info(std::uint16_t port) {
  boost::asio::io_context io;
  std::optional<json> info;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Any certificate is accepted here because the caller compares the fingerprint with the
        // row's itself.
        auto client = net::HttpsClient::create({std::chrono::seconds(5), net::Trust::any_certificate()});
        if (!client) {
          co_return;
        }
        net::HttpRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(port) + "/api/info";
        auto reply = co_await client->send(std::move(request));
        if (reply && reply->head.status == 200) {
          // The last argument turns parse exceptions off: a malformed body gives a discarded value
          // rather than throwing inside the coroutine.
          info = json::parse(reply->body.begin(), reply->body.end(), nullptr, false);
        }
      },
      [](std::exception_ptr) {});
  io.run();
  return info;
}

// Follows one server through its whole life. Later steps depend on the earlier ones: the row, the
// container 101 and the process ids are carried from creation to restart to destroy.
TEST(PanelContainers, ACreatedServerRunsAndIsRestartedAndDestroyed) {
  FakeProvision fake;
  Panel panel(fake.command());
  // The blanks around the name are trimmed before it is stored, as the audit texts at the end
  // show. No passwords are sent, so both must be generated.
  const auto created = panel.post("/provision", R"({"name":"  Alpha  ","subdomain":"alpha"})");
  ASSERT_EQ(status_of(created), "200 OK") << answer_text(created);
  EXPECT_EQ(answer_text(created), R"({"id":1,"ok":true})");

  AdminServerRow row = panel.row(1);
  ASSERT_EQ(row.status, "ready") << row.error << "\n" << row.log_tail;
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.ctid, 101u);
  EXPECT_EQ(row.ip, "127.0.0.1");
  EXPECT_EQ(row.host, "127.0.0.1");
  EXPECT_TRUE(row.created_by_panel);
  // The fake writes the port it chose into the container's directory, so this compares the row
  // with what was really started.
  EXPECT_EQ(std::to_string(row.port), read_whole(fake.container(101) / "port"));
  EXPECT_NE(row.log_tail.find("fake-provision: done"), std::string::npos) << row.log_tail;
  const auto info = server_info(row.port);
  ASSERT_TRUE(info) << "the new server does not answer";
  // The "?" default makes a missing field fail the comparison; with an empty default it would
  // match a row that had recorded nothing.
  EXPECT_EQ(row.server_id, info->value("server_id", "?"));
  EXPECT_EQ(row.fingerprint, info->value("certificate_fingerprint", "?"));
  EXPECT_FALSE(row.fingerprint.empty());
  // request.json holds what the command was handed, which shows that the stored passwords are the
  // ones the server was set up with.
  const auto request = json::parse(read_whole(fake.container(101) / "request.json"));
  EXPECT_EQ(request.value("join_password", ""), row.join_password) << "the command was handed the row's passwords";
  EXPECT_EQ(request.value("admin_password", ""), row.admin_password);
  EXPECT_EQ(row.join_password.size(), admin_web::kGeneratedPasswordChars);

  // The registry reaches it: its information route, and a management link with the row's passwords.
  const auto probed = json::parse(answer_text(panel.post("/1/probe")), nullptr, false);
  EXPECT_EQ(probed.value("ok", false), true) << probed.dump();
  EXPECT_EQ(probed.value("server_id", ""), row.server_id) << probed.dump();
  const auto managed = json::parse(answer_text(panel.get("/1/manage")), nullptr, false);
  EXPECT_EQ(managed.value("ok", false), true) << managed.dump();
  EXPECT_TRUE(managed.contains("channels")) << managed.dump();

  // Taken before the restart, because the fake reports the new process afterwards. The old one
  // must be gone and the new one must have another pid.
  const pid_t first = fake.server_pid(101);
  const auto restarted = panel.post("/1/restart");
  ASSERT_EQ(answer_text(restarted), R"({"id":1,"ok":true})");
  row = panel.row(1);
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.error, "");
  EXPECT_TRUE(testing_support::process_gone(first)) << "the restart left the old server running";
  EXPECT_NE(fake.server_pid(101), first);
  EXPECT_TRUE(server_info(row.port)) << "the restarted server does not answer";

  const pid_t second = fake.server_pid(101);
  // "alpha" is the subdomain, while the name is "Alpha": the confirmation is case-sensitive and
  // has to be the name. The refusal must leave the server in place for the next request.
  const auto refused = panel.post("/1/destroy", R"({"confirm":"alpha"})");
  EXPECT_EQ(status_of(refused), "400 Bad Request");
  EXPECT_EQ(answer_text(refused), "the confirmation does not match this server's name");
  // Blanks around the confirmation are trimmed, just as they were for the name.
  const auto destroyed = panel.post("/1/destroy", R"({"confirm":"  Alpha "})");
  ASSERT_EQ(answer_text(destroyed), R"({"id":1,"ok":true})");
  EXPECT_FALSE(panel.exists(1)) << "a destroyed server's row goes";
  // The row itself is deleted, so its detail route answers as for an id that never existed.
  const auto gone = panel.get("/1");
  EXPECT_EQ(status_of(gone), "404 Not Found");
  EXPECT_EQ(answer_text(gone), "no such server");
  EXPECT_TRUE(testing_support::process_gone(second)) << "the destroyed server still runs";

  EXPECT_TRUE(panel.audited("admin_server_provision",
                            "started Alpha as alpha." + std::string(kDefaultPublicZone) + " from 127.0.0.1"));
  EXPECT_TRUE(panel.audited("admin_server_restart", "restarted container 101 of Alpha from 127.0.0.1"));
  // A destroy leaves two audit entries: one when it begins, with the requester's address, and one
  // when the container is gone, without it.
  EXPECT_TRUE(panel.audited("admin_server_destroying", "destroying container 101 of Alpha from 127.0.0.1"));
  EXPECT_TRUE(panel.audited("admin_server_destroy", "destroyed container 101 of Alpha"));
}

// The first run of the fake fails and the second succeeds, so a single panel shows both the failed
// row and its retry.
TEST(PanelContainers, AFailedCreationRetriedReusesItsPasswords) {
  FakeProvision fake;
  Panel panel(fake.command("FAKE_PROVISION_FAIL_FIRST=1"));
  // The join password is given and the admin password is left to be generated; the retry has to
  // keep both kinds.
  ASSERT_EQ(answer_text(panel.post("/provision", R"({"name":"Alpha","subdomain":"alpha","join_password":"join-pass-1"})")),
            R"({"id":1,"ok":true})");
  AdminServerRow row = panel.row(1);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "the fake could not make that container");
  EXPECT_EQ(row.join_password, "join-pass-1");
  // Copied now because `row` is read anew after the retry.
  const std::string admin_password = row.admin_password;

  ASSERT_EQ(answer_text(panel.post("/1/retry")), R"({"id":1,"ok":true})");
  row = panel.row(1);
  ASSERT_EQ(row.status, "ready") << row.error;
  EXPECT_EQ(row.join_password, "join-pass-1");
  EXPECT_EQ(row.admin_password, admin_password);
  // Checks the command's input as well as the row: a retry that kept the row but handed over new
  // passwords would leave a server the panel could not sign in to.
  const auto request = json::parse(read_whole(fake.container(101) / "request.json"));
  EXPECT_EQ(request.value("join_password", ""), "join-pass-1");
  EXPECT_EQ(request.value("admin_password", ""), admin_password);
  EXPECT_TRUE(panel.audited("admin_server_retry", "retried server 1 from 127.0.0.1"));

  // The row is now ready and has a container. Another provisioning would replace the recorded id
  // and lose track of container 101, so the retry is refused and the id must stay.
  const auto again = panel.post("/1/retry");
  EXPECT_EQ(status_of(again), "409 Conflict");
  EXPECT_EQ(answer_text(again), "this run cannot be retried in its current state")
      << "a row with a container is not provisioned over";
  EXPECT_EQ(panel.row(1).ctid, 101u);
}

TEST(PanelContainers, EveryWayACreationFailsEndsInTheRow) {
  FakeProvision fake;
  struct Case {
    // Run through a shell, so the codes follow its rules: 127 for a program that is not found, and
    // 137 for a kill by signal 9, since 128 + 9 = 137.
    std::string command;
    // A report on stdout takes precedence over the exit code: {"ok":false,"error":"quota"} with
    // exit 3 gives "quota", while exit 3 without a report gives "the provision command exited 3".
    // Without an "error" the "detail" is used, and without either a general sentence.
    std::string error;
    std::string log;  // a part of the row's log; empty: not checked
    // Selects short_runs(), so that the sleeping command is cut after two seconds instead of
    // holding up the test.
    bool hangs = false;
  };
  // The reports that claim success test one field at a time. An address must not carry a port, a
  // container id of 7.0 is refused because it is not an integer, port 0 is refused, and 201
  // characters are too long for a server_id or a fingerprint. A control character in a fingerprint
  // is refused too. "ok" must be a real boolean: the string "true" counts as a failure.
  const std::vector<Case> cases = {
      {"exit 0", "the provision command did not print a JSON object on stdout", ""},
      {fake.command("FAKE_PROVISION_REPORT=none"), "the provision command did not print a JSON object on stdout", ""},
      {"echo '{\"ok\":false,\"error\":\"quota\"}'; exit 3", "quota", "quota"},
      {fake.command("FAKE_PROVISION_REPORT=fail FAKE_PROVISION_EXIT=3 FAKE_PROVISION_ERROR='no room'"), "no room", ""},
      {fake.command("FAKE_PROVISION_REPORT=none FAKE_PROVISION_EXIT=3"), "the provision command exited 3", ""},
      {"echo 'nothing useful'; exit 3", "the provision command exited 3", "nothing useful"},
      {"no-such-provision-program-here", "the provision command exited 127", "not found"},
      {"echo '{\"ok\":true,\"ctid\":5}'", "the provision command did not report an address", ""},
      {"echo '{\"ok\":true,\"ctid\":5,\"ip\":\"10.0.0.5:80\"}'",
       "the provision command reported an address that is not one", ""},
      {"echo '{\"ok\":true,\"ctid\":7.0,\"ip\":\"10.0.0.5\"}'", "the provision command did not report a container id", ""},
      {"echo '{\"ok\":true,\"ctid\":5,\"ip\":\"10.0.0.5\",\"control_port\":0}'",
       "the provision command reported a port that is not one", ""},
      {"echo '{\"ok\":\"true\"}'", "the provision command reported a failure", ""},
      {"echo '{\"ok\":false,\"detail\":\"disk full\"}'", "disk full", ""},
      {"echo '{\"ok\":true,\"ctid\":5,\"ip\":\"10.0.0.5\",\"fingerprint\":7,\"server_id\":\"" + std::string(201, 's') +
           "\"}'",
       "the provision command reported an unusable server_id", ""},
      {"echo waiting >&2; sleep 30", "the provision command did not finish within 0 minutes", "waiting", true},
      {"kill -9 $$", "the provision command exited 137", ""},
      {"printf '%s\\n' '{\"ok\":true,\"ctid\":5,\"ip\":\"10.0.0.5\",\"fingerprint\":\"" + std::string(201, 'f') +
           "\"}'",
       "the provision command reported an unusable fingerprint", ""},
      {"printf '%s\\n' '{\"ok\":true,\"ctid\":5,\"ip\":\"10.0.0.5\",\"fingerprint\":\"ab\\u0007cd\"}'",
       "the provision command reported an unusable fingerprint", ""},
      {"printf 'bad \\377 byte\\n' >&2; exit 1", "the provision command exited 1", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new panel for each case keeps the id at 1 and the subdomain free.
    Panel panel(c.command, c.hangs ? short_runs() : testing_support::patient_links());
    ASSERT_EQ(answer_text(panel.post("/provision", R"({"name":"Alpha","subdomain":"alpha"})")), R"({"id":1,"ok":true})");
    const AdminServerRow row = panel.row(1);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, c.error);
    // An empty `log` is found at position 0, so those cases pass unchecked. In the last case the
    // byte \377, which is not valid UTF-8, must come back as the three bytes of U+FFFD.
    EXPECT_NE(row.log_tail.find(c.log), std::string::npos) << row.log_tail;
    // Some of these reports name container 5, yet a report that is refused must not record it.
    EXPECT_EQ(row.ctid, 0u);
  }
}

// The test holds the gate itself in place of a real run, so the refusals do not depend on timing.
TEST(PanelContainers, TheGateAllowsOneRunAtATime) {
  Panel panel("true");
  const std::int64_t ready = panel.seed("ready", 7);
  const std::int64_t failed = panel.seed("failed", 0);
  // While `held` exists the gate counts as taken; it must outlive the loop below.
  auto held = panel.web().provision_gate().try_enter();
  ASSERT_TRUE(held);
  struct Case {
    std::string target;
    std::string body;
    std::string refusal;
  };
  // Creation and retry share one refusal text, restart and destroy the other. The rows are in
  // states that would otherwise allow the request, so the gate is the reason for each refusal.
  const std::vector<Case> cases = {
      {"/provision", R"({"name":"Beta","subdomain":"beta"})",
       "a server is already being created; wait for that run to finish"},
      {"/" + std::to_string(failed) + "/retry", "", "a server is already being created; wait for that run to finish"},
      {"/" + std::to_string(ready) + "/restart", "", "another run is already in flight; wait for it to finish"},
      {"/" + std::to_string(ready) + "/destroy", R"({"confirm":"Alpha"})",
       "another run is already in flight; wait for it to finish"},
  };
  for (const Case& c : cases) {
    const auto refused = panel.post(c.target, c.body);
    EXPECT_EQ(status_of(refused), "409 Conflict") << c.target;
    EXPECT_EQ(answer_text(refused), c.refusal) << c.target;
  }
  // The two rows are the seeded ones: the gate has to be checked before a creation writes its row.
  EXPECT_EQ(panel.rows(), 2u) << "a refused creation makes no row";
  EXPECT_EQ(panel.row(ready).status, "ready");
  EXPECT_EQ(panel.row(failed).status, "failed");
  // The test's own hold must go first, or the next check would fail even if the refused requests
  // had left the gate alone.
  held.reset();
  EXPECT_TRUE(panel.web().provision_gate().try_enter()) << "a refusal leaves the gate free";
}

// Each refusal happens before a run starts, so the command "true" is just a placeholder that makes
// the panel count as configured.
TEST(PanelContainers, RoutesRefuseWithTheirOwnTexts) {
  Panel panel("true");
  // The second argument of seed is the container id, and 0 stands for no container. The rows
  // differ in status, container and origin, so that each refusal below has a row that triggers it.
  const std::int64_t bare = panel.seed("ready", 0);
  const std::int64_t ready = panel.seed("ready", 7);
  const std::int64_t busy = panel.seed("restarting", 8);
  const std::int64_t failed_with_container = panel.seed("failed", 9);
  const std::int64_t by_hand = panel.seed_by_hand();
  const auto id = [](std::int64_t n) { return "/" + std::to_string(n); };
  struct Case {
    std::string target;
    std::string body;
    std::string status;
    std::string answer;
  };
  // The expected texts also fix the order of the checks. The state of the row comes before the
  // body: a hand-added row answers 409 to a destroy with "not json", while a ready row answers 400
  // to the same body. A null confirmation counts as missing, a number as the wrong type. For a
  // hand-added row, destroy names its origin but restart names the missing container.
  const std::vector<Case> cases = {
      {"/99/restart", "", "404 Not Found", "no such server"},
      {"/99/destroy", "", "404 Not Found", "no such server"},
      {"/99/retry", "", "404 Not Found", "no such server"},
      {id(bare) + "/restart", "", "409 Conflict", "this row has no container recorded, so there is nothing to restart"},
      {id(bare) + "/destroy", "", "409 Conflict", "this row has no container recorded, so there is nothing to destroy"},
      {id(busy) + "/restart", "", "409 Conflict", "a run is already in flight for this server"},
      {id(busy) + "/destroy", R"({"confirm":"Alpha"})", "409 Conflict", "a run is already in flight for this server"},
      {id(busy) + "/retry", "", "409 Conflict", "this run is still in flight"},
      {id(by_hand) + "/destroy", "not json", "409 Conflict",
       "this row was added by hand; remove it from the registry instead"},
      {id(by_hand) + "/restart", "", "409 Conflict", "this row has no container recorded, so there is nothing to restart"},
      {id(by_hand) + "/retry", "", "409 Conflict", "this row was recorded by hand; there is nothing to retry"},
      {id(ready) + "/retry", "", "409 Conflict", "this run cannot be retried in its current state"},
      {id(failed_with_container) + "/retry", "", "409 Conflict", "this run cannot be retried in its current state"},
      {id(ready) + "/destroy", "", "400 Bad Request", "type the server's name to confirm"},
      {id(ready) + "/destroy", R"({"confirm":null})", "400 Bad Request", "type the server's name to confirm"},
      {id(ready) + "/destroy", R"({"confirm":5})", "400 Bad Request", "confirm must be a string"},
      {id(ready) + "/destroy", "not json", "400 Bad Request", "the body is not JSON"},
      {id(ready) + "/destroy", R"({"confirm":"ALPHA"})", "400 Bad Request",
       "the confirmation does not match this server's name"},
      {"/provision", R"({"name":"Alpha","subdomain":"Www"})", "400 Bad Request",
       "a subdomain starts and ends with a lowercase letter or a digit"},
      {"/provision", R"({"name":"Alpha","subdomain":"alpha","public":"true"})", "400 Bad Request",
       "public must be true or false"},
  };
  for (const Case& c : cases) {
    const auto answer = panel.post(c.target, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer_text(answer), c.answer) << c.target << " " << c.body;
  }
  // None of the refused requests may have changed a row.
  EXPECT_EQ(panel.row(ready).status, "ready");
  EXPECT_EQ(panel.row(failed_with_container).ctid, 9u);

  // Blanks alone must be treated like a missing command, not handed to the shell, where they would
  // succeed and do nothing.
  Panel without("   ");
  const std::int64_t row = without.seed("ready", 7);
  for (const auto& [target, answer] : std::vector<std::pair<std::string, std::string>>{
           {"/provision", "this hub has no [admin_web] provision_cmd, so it cannot create servers"},
           {id(row) + "/retry", "this hub has no [admin_web] provision_cmd, so it cannot create servers"},
           {id(row) + "/restart", "this hub has no [admin_web] provision_cmd, so it cannot touch a container"},
           {id(row) + "/destroy", "this hub has no [admin_web] provision_cmd, so it cannot touch a container"}}) {
    // One body serves all four routes. It holds a valid name, subdomain and confirmation, so the
    // missing command is what gets the request refused.
    const auto refused = without.post(target, R"({"name":"Alpha","subdomain":"alpha","confirm":"Alpha"})");
    EXPECT_EQ(status_of(refused), "409 Conflict") << target;
    EXPECT_EQ(answer_text(refused), answer) << target;
  }
}

// Seeds a row with container 7, runs one restart or destroy with a fixed report, and checks where
// the row comes to rest.
TEST(PanelContainers, LifecycleRunsSettleTheRow) {
  struct Case {
    std::string command;
    std::string from;
    bool is_public;
    std::string action;
    std::string status;  // empty: the row is gone
    std::string error;
  };
  // A restart settles on "ready" or "public" even when the command fails, with the failure in the
  // error; a row that was "failed" becomes "ready" too. A destroy that fails puts back the status
  // it started from. A report may leave out the container id, but if it gives one it must match: 8
  // for container 7 is an error despite "ok":true, and for a destroy it keeps the row.
  const std::vector<Case> cases = {
      {"echo '{\"ok\":true,\"ctid\":7}'", "failed", false, "restart", "ready", ""},
      {"echo '{\"ok\":false,\"error\":\"no such container\"}'; exit 1", "failed", false, "restart", "ready",
       "no such container"},
      {"echo '{\"ok\":true,\"ctid\":8}'", "failed", false, "restart", "ready",
       "the provision command answered about container 8, not 7"},
      {"echo '{\"ok\":true}'", "public", true, "restart", "public", ""},
      {"exit 2", "ready", false, "restart", "ready", "the provision command exited 2"},
      {"echo '{\"ok\":true}'", "ready", false, "restart", "ready", ""},
      {"echo done", "ready", false, "restart", "ready", "the provision command did not print a JSON object on stdout"},
      {"echo '{\"ok\":true,\"ctid\":7}'", "failed", false, "destroy", "", ""},
      {"echo '{\"ok\":true,\"ctid\":8}'", "ready", false, "destroy", "ready",
       "the provision command answered about container 8, not 7"},
      {"exit 5", "failed", false, "destroy", "failed", "the provision command exited 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " from " + c.from + " with " + c.command);
    Panel panel(c.command);
    const std::int64_t id = panel.seed(c.from, 7, c.is_public);
    // The confirmation is needed by destroy; restart is sent the same body and goes through with
    // it.
    const auto answer = panel.post("/" + std::to_string(id) + "/" + c.action, R"({"confirm":"Alpha"})");
    ASSERT_EQ(answer_text(answer), R"({"id":1,"ok":true})");
    // A finished destroy has no row left to compare, so the case ends here.
    if (c.status.empty()) {
      EXPECT_FALSE(panel.exists(id));
      EXPECT_EQ(answer_text(panel.get("/" + std::to_string(id))), "no such server");
      continue;
    }
    const AdminServerRow row = panel.row(id);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.error, c.error);
    // Neither outcome may lose the public flag or the container id, or the server could no longer
    // be managed from its row.
    EXPECT_EQ(row.is_public, c.is_public);
    EXPECT_EQ(row.ctid, 7u);
  }
}

// A shell that cannot be found: each kind of run ends with the sentence and leaves the row where it settles.
TEST(PanelContainers, ARunThatCannotStartEndsInTheRow) {
  struct Case {
    std::string from;  // empty: a creation
    std::string action;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"", "provision", "failed"},
      {"ready", "restart", "ready"},
      {"ready", "destroy", "ready"},
      {"failed", "destroy", "failed"},
  };
  // The value is copied into `saved` because setenv may invalidate the pointer getenv returned. A
  // PATH that was not set is put back as an empty one.
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " from " + c.from);
    Panel panel("true");
    // A creation makes its own row, which is the first in a fresh panel; the other cases need a
    // seeded one with container 7.
    const std::int64_t id = c.from.empty() ? 1 : panel.seed(c.from, 7);
    const std::string target = c.from.empty() ? "/provision" : "/" + std::to_string(id) + "/" + c.action;
    ::setenv("PATH", "/nonexistent-directory", 1);
    // PATH is broken just for this request, since it belongs to the whole test process. It is
    // restored before the first ASSERT, so that a failing case cannot leave it broken for later
    // tests.
    const auto answer = panel.post(target, R"({"name":"Alpha","subdomain":"alpha","confirm":"Alpha"})");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(answer_text(answer), R"({"id":1,"ok":true})");
    // The outcome is read through the detail route, so this also covers how the panel shows such
    // an error.
    const json detail = json::parse(answer_text(panel.get("/" + std::to_string(id))), nullptr, false);
    ASSERT_TRUE(detail.is_object()) << answer_text(panel.get("/" + std::to_string(id)));
    EXPECT_EQ(detail.value("status", ""), c.status);
    EXPECT_TRUE(detail.value("error", "").starts_with("the provision command could not be started: "))
        << detail.value("error", "");
    // The prefix must be followed by a reason. Its wording comes from the system, so only its
    // presence is checked.
    EXPECT_GT(detail.value("error", "").size(), std::string("the provision command could not be started: ").size());
    EXPECT_EQ(detail.value("ctid", 0u), c.from.empty() ? 0u : 7u);
    // A run that never got a process must still release the gate, or each later run would be
    // refused as already in flight.
    EXPECT_TRUE(panel.web().provision_gate().try_enter()) << "the failed run let the gate go";
  }
}

}  // namespace
}  // namespace harbek::server
