/*
 * Publishes servers under public names through a Cloudflare tunnel, and takes those names away
 * again, against a mock of the provider's API. A test builds a panel on the mock's configuration
 * section, puts a row in the store and posts to the panel's routes. It then compares places that
 * have to agree: the row, the mock's ingress rules and DNS records, and in several tests the audit
 * entries. Faults and callbacks are set on the mock before the post, since they are picked by
 * method and by how many requests of that method came before. Creation, publication and
 * destruction share one gate, so many tests also check that it is free afterwards.
 */
#include "admin_web/publication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/containers.h"
#include "admin_web_support.h"
#include "container_panel_support.h"
#include "provider_mock.h"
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
using testing_support::ProviderMock;

// The host expected for the subdomain "alpha" under the default zone. Tests that set their own
// zone have to build the expected host themselves.
const std::string kHost = "alpha." + std::string(kDefaultPublicZone);
// What the CNAME record must point at: the tunnel's id as a label under the tunnel domain. A
// record of the same name with another target is not treated as the tunnel's own.
const std::string kTunnelsTarget = std::string(ProviderMock::kTunnel) + "." + std::string(kDefaultTunnelDomain);

// A panel whose [cloudflare] section points at the mock.
class PublicPanel : public ContainerPanel {
 public:
  // Both helpers are static because they run while the base is still being constructed, before
  // this object has anything of its own to use. The command matters to tests that create or
  // destroy a container; the deadline bounds the waits on the provider.
  PublicPanel(const ProviderMock& mock, const std::string& command = "true",
              std::chrono::milliseconds deadline = std::chrono::seconds(20))
      : ContainerPanel(config(mock, command), options(deadline)) {}

  // Public and static so that a test can take this configuration, blank or replace one field, and
  // build a different kind of panel from the result.
  static Config config(const ProviderMock& mock, const std::string& command) {
    Config c = testing_support::panel_config();
    c.admin_web.provision_cmd = command;
    c.cloudflare = mock.section();
    return c;
  }
  // Starts from the shared patient options and replaces the provider's limit alone, so a short
  // deadline here cuts off the provider without changing the other limits.
  static admin_web::AdminWeb::Options options(std::chrono::milliseconds deadline) {
    admin_web::AdminWeb::Options o = testing_support::patient_links();
    o.limits.provider = deadline;
    return o;
  }

  // A ready row with container 7 at 10.0.0.7:8443, public when asked.
  std::int64_t seed(const std::string& status, bool is_public, const std::string& subdomain = "alpha") {
    // This overload hides the base's seed, which also takes a container number. A test that needs
    // another number, such as 0 for no container, has to call ContainerPanel::seed by its
    // qualified name.
    return ContainerPanel::seed(status, 7, is_public, subdomain);
  }
  // A public creation a restart of the hub interrupted: failed, still asked to be public, no container.
  std::int64_t seed_failed_public() { return ContainerPanel::seed("failed", 0, true); }
  // A ready row with container 8 whose command reported a host but no ip.
  std::int64_t seed_without_ip(const std::string& subdomain) {
    // The row is walked through pending, started and settled, in that order, because the shared
    // seed helper gives its rows an address. The empty string after container 8 is the missing ip;
    // "alpha.lan" is the host that must not be used in its place.
    auto admin = store().admin();
    const auto id = admin.admin_server_pending("Alpha", subdomain, "join-pass", "admin-pass", false, 1).value_or(0);
    EXPECT_TRUE(admin.admin_server_started(id, 8, "", "alpha.lan", 8443, "fp", "sid", 2));
    EXPECT_TRUE(admin.admin_server_settle(id, "ready", "", "old log", 4));
    return id;
  }
};

const json kRule = {{"hostname", kHost},
                    {"service", "https://10.0.0.7:8443"},
                    {"originRequest", {{"noTLSVerify", true}}}};
// A rule without a hostname matches whatever reaches it, and a tunnel tries its rules from the
// top. It therefore has to stay last, and a new rule goes in front of it.
const json kCatchAll = {{"service", "http_status:404"}};

// Follows one publication from the request to the row, the tunnel, the DNS record and the audit
// entry, then checks that later requests to the server use its new name.
TEST(PanelPublication, AReadyServerIsPublishedThroughTheTunnel) {
  ProviderMock mock;
  PublicPanel panel(mock);
  const std::int64_t id = panel.seed("ready", false);
  // The spaces around the subdomain are deliberate: the name is trimmed before it is used, so the
  // host comes out as "alpha." and the zone.
  const auto answer = panel.post("/" + std::to_string(id) + "/publish", R"({"subdomain":" alpha "})");
  // This answer says that the run was accepted, not that it succeeded. A publication that fails at
  // the provider gets the same answer, so the outcome has to be read from the row.
  ASSERT_EQ(answer_text(answer), R"({"id":1,"ok":true})");
  const AdminServerRow row = panel.row(id);
  EXPECT_EQ(row.status, "public") << row.error;
  EXPECT_TRUE(row.is_public);
  EXPECT_EQ(row.host, kHost);
  // The row now holds the public address, so its port goes from the container's 8443 to 443. The
  // container's own address lives on in the rule's service.
  EXPECT_EQ(row.port, 443);
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.log_tail, "old log");
  // Comparing the whole list checks the order too: the new rule must come before the catch-all, or
  // it would never be reached.
  EXPECT_EQ(mock.config()["ingress"], (json{kRule, kCatchAll}));
  EXPECT_EQ(mock.config()["warp-routing"], (json{{"enabled", false}})) << "the rest of the configuration stays";
  const auto records = mock.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "CNAME");
  EXPECT_EQ(records[0].name, kHost);
  EXPECT_EQ(records[0].content, kTunnelsTarget);
  const std::string zone = "/client/v4/zones/" + std::string(ProviderMock::kZone) + "/dns_records";
  const std::string tunnel = "/client/v4/accounts/" + std::string(ProviderMock::kAccount) + "/cfd_tunnel/" +
                             std::string(ProviderMock::kTunnel) + "/configurations";
  // The order matters. The name is looked up before anything is changed, and the rule is in the
  // tunnel before the record that sends visitors to it. The ordinals used for faults in the other
  // tests follow from this list: the first GET is the DNS lookup, the second GET is the tunnel
  // configuration, and a second PUT can only be a restore.
  EXPECT_EQ(mock.calls(), (std::vector<std::string>{"GET " + zone + "?name=" + kHost, "GET " + tunnel, "PUT " + tunnel,
                                                    "POST " + zone}));
  // Index 3 is the POST in the list of calls just checked, so this reads the body that created the
  // DNS record.
  EXPECT_EQ(mock.requests()[3].body,
            (json{{"type", "CNAME"}, {"name", kHost}, {"content", kTunnelsTarget}, {"proxied", true}, {"ttl", 1}}));
  EXPECT_TRUE(panel.audited("admin_server_publish", "publishing Alpha as " + kHost + " from 127.0.0.1"));
  EXPECT_TRUE(panel.web().provision_gate().try_enter()) << "the run frees the gate";

  // Probes and management now go through the public name, which does not resolve here.
  const auto probed = json::parse(answer_text(panel.post("/1/probe")), nullptr, false);
  // The parse is told not to throw, and the fallback for "ok" is the opposite of what is expected.
  // An answer without that member therefore fails the check instead of passing by default.
  EXPECT_EQ(probed.value("ok", true), false) << probed.dump();
  EXPECT_TRUE(probed.value("detail", "").starts_with("could not reach " + kHost)) << probed.dump();
  const auto managed = json::parse(answer_text(panel.get("/1/manage")), nullptr, false);
  EXPECT_EQ(managed.value("ok", true), false) << managed.dump();
  EXPECT_TRUE(managed.value("error", "").starts_with("could not reach " + kHost)) << managed.dump();
}

TEST(PanelPublication, TheConfiguredZoneAndTunnelDomainNameEverythingPublished) {
  struct Case {
    // Holds the zone first and the tunnel domain second. Without a value the configuration keeps
    // its defaults, and the expected names are the two constants of this file.
    std::optional<std::pair<std::string, std::string>> configured;
    std::string host;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, kHost, kTunnelsTarget},
      {std::make_pair("chat.example.org", "tunnels.example.org"), "alpha.chat.example.org",
       std::string(ProviderMock::kTunnel) + ".tunnels.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ProviderMock mock;
    // Destroying runs the provision command, so it has to print a JSON answer that reports success
    // for the second half of the test to get that far.
    Config config = PublicPanel::config(mock, "echo '{\"ok\":true}'");
    if (c.configured) {
      config.cloudflare.public_zone = c.configured->first;
      config.cloudflare.tunnel_domain = c.configured->second;
    }
    // The names are replaced before this call, so the configuration is checked in the form in
    // which the panel will use it.
    ASSERT_TRUE(config.validate());
    ContainerPanel panel(config, PublicPanel::options(std::chrono::seconds(20)));
    const std::int64_t id = panel.seed("ready", 7, false);
    // The empty object names no subdomain, so the one already in the row is used.
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/publish", "{}")), R"({"id":1,"ok":true})");
    EXPECT_EQ(panel.row(id).host, c.host) << panel.row(id).error;
    const auto records = mock.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, c.host);
    EXPECT_EQ(records[0].content, c.target);
    EXPECT_EQ(mock.config()["ingress"][0]["hostname"], c.host);
    EXPECT_TRUE(panel.audited("admin_server_publish", "publishing Alpha as " + c.host + " from 127.0.0.1"));
    const auto listed = json::parse(answer_text(panel.get("")), nullptr, false);
    // Drops the first label and its dot. For "alpha.chat.example.org" the dot is at index 5, so
    // the text from index 6 on is "chat.example.org".
    const std::string zone = c.host.substr(c.host.find('.') + 1);
    EXPECT_EQ(listed.value("zone", ""), zone) << listed.dump();
    EXPECT_EQ(listed["servers"][0].value("join_url", ""), "https://" + c.host + "/") << listed.dump();

    // Destroying it removes that same name, not one under another zone.
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/destroy", R"({"confirm":"Alpha"})")),
              R"({"id":1,"ok":true})");
    EXPECT_FALSE(panel.exists(id));
    EXPECT_TRUE(mock.records().empty());
    EXPECT_TRUE(
        panel.audited("admin_server_unpublish", "removed the public name " + c.host + " of server 1 from 127.0.0.1"));
  }
}

// A publication that fails leaves a working container behind, so the row goes back to ready and is
// no longer marked public, with the reason in its error. Each case makes the provider fail at one
// step, and the last at two.
TEST(PanelPublication, ProviderFailuresEndTheRowReadyWithTheComposedText) {
  struct Case {
    std::vector<ProviderMock::Fault> faults;
    std::string error;  // after "the server is up, but publishing failed: "
    // True when a second PUT must have been sent to undo the first. It says nothing about whether
    // that PUT succeeded: in the last case it is answered with 500 and the flag is still true.
    bool restored;
  };
  // A fault gives the method, which request of that method it hits, and the status and body to
  // answer with. For example, {"PUT", 2, 500, ""} leaves the first PUT alone and fails the
  // restoring one. Of several provider errors only the first message is quoted, so "later" must
  // not appear, and without any message the status stands alone. A status of 200 is not enough
  // either: a missing config, an ingress that is no list, a rule that was not kept and a record
  // without an id all count as failures.
  const std::vector<Case> cases = {
      {{{"GET", 1, 403, R"({"success":false,"errors":[{"code":10000,"message":"denied"},{"message":"later"}]})"}},
       "Cloudflare answered 403: denied", false},
      {{{"GET", 1, 500, ""}}, "Cloudflare answered 500", false},
      {{{"GET", 1, 500, R"({"success":false,"errors":[]})"}}, "Cloudflare answered 500", false},
      {{{"GET", 1, 301, ""}}, "Cloudflare answered 301", false},
      {{{"GET", 2, 200, R"({"success":true})"}}, "the tunnel configuration had no config object", false},
      {{{"GET", 2, 200, R"({"success":true,"result":{"config":null}})"}}, "the tunnel configuration was not an object",
       false},
      {{{"GET", 2, 200, R"({"result":{"config":{"ingress":{"a":1}}}})"}},
       "the tunnel configuration's ingress is not a list", false},
      {{{"PUT", 1, 200, R"({"result":{"config":{"ingress":[]}}})"}},
       "the tunnel did not keep the rule for " + kHost + "; it was restored", true},
      {{{"POST", 1, 200, R"({"success":true,"result":{}})"}},
       "the DNS record was not created: the DNS record was created but Cloudflare answered no id; the rule was removed",
       true},
      {{{"POST", 1, 403, R"({"errors":[{"message":"not allowed"}]})"}},
       "the DNS record was not created: Cloudflare answered 403: not allowed; the rule was removed", true},
      {{{"POST", 1, 403, R"({"errors":[{"message":"not allowed"}]})"}, {"PUT", 2, 500, ""}},
       "the DNS record was not created: Cloudflare answered 403: not allowed; restoring the rule also failed: "
       "Cloudflare answered 500",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ProviderMock mock;
    // Taken before the panel touches the mock, because a restore has to bring back exactly this
    // document, including the parts that have nothing to do with ingress.
    const json first = mock.config();
    for (const auto& f : c.faults) {
      mock.fault(f);
    }
    PublicPanel panel(mock);
    const std::int64_t id = panel.seed("ready", false);
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/publish")), R"({"id":1,"ok":true})");
    const AdminServerRow row = panel.row(id);
    EXPECT_EQ(row.status, "ready");
    EXPECT_FALSE(row.is_public);
    EXPECT_EQ(row.error, "the server is up, but publishing failed: " + c.error);
    EXPECT_EQ(row.log_tail, "old log");
    const auto requests = mock.requests();
    if (c.restored) {
      ASSERT_GE(requests.size(), 2u);
      // Searches from the end because the first PUT carries the new rule and only the last one is
      // the restore. The lambda names a reference as its return type, so no request is copied, and
      // the reference stays valid because requests outlives it. If there were no PUT at all, the
      // first request is returned and the body comparison fails.
      const auto& last_put = [&]() -> const ProviderMock::Logged& {
        for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
          if (r->method == "PUT") {
            return *r;
          }
        }
        return requests.front();
      }();
      EXPECT_EQ(last_put.body, (json{{"config", first}})) << "the restoring PUT carries the configuration as first read";
    }
    // Holds for all the cases, including the one where the POST is answered with 200 but without
    // an id.
    EXPECT_TRUE(mock.records().empty());
  }
}

TEST(PanelPublication, AnAnswerTooSlowIsAFailureThatNamesNoIds) {
  ProviderMock mock;
  // The answer is held back for 1500 ms while the panel waits 300 ms, so the first lookup runs out
  // of time although its content would have been fine.
  mock.fault({"GET", 1, 200, R"({"result":[]})", std::chrono::milliseconds(1500)});
  PublicPanel panel(mock, "true", std::chrono::milliseconds(300));
  const std::int64_t id = panel.seed("ready", false);
  ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/publish")), R"({"id":1,"ok":true})");
  const AdminServerRow row = panel.row(id);
  EXPECT_EQ(row.status, "ready");
  EXPECT_TRUE(row.error.starts_with("the server is up, but publishing failed: could not reach Cloudflare: ")) << row.error;
  // The request path contains the zone's id, and the tunnel's path contains the account's. An
  // error text that quoted the address asked for would put them in the row.
  EXPECT_EQ(row.error.find(ProviderMock::kZone), std::string::npos) << row.error;
  EXPECT_EQ(row.error.find(ProviderMock::kAccount), std::string::npos) << row.error;
}

// Covers the refusals made before the provider is asked anything. They share one panel, so a
// single check at the end can show that no request left it.
TEST(PanelPublication, PublishRefusesWithItsExactTexts) {
  ProviderMock mock;
  PublicPanel panel(mock);
  // One row for each reason to refuse, each with its own subdomain, so that a clash can only come
  // from the case that asks for "beta" on purpose.
  const std::int64_t ready = panel.seed("ready", false);
  const std::int64_t published = panel.seed("public", true, "beta");
  const std::int64_t failed = panel.seed("failed", false, "gamma");
  const std::int64_t without_container = panel.ContainerPanel::seed("ready", 0, false, "delta");
  const std::int64_t without_ip = panel.seed_without_ip("epsilon");
  const std::int64_t without_subdomain = panel.seed("ready", false, "");
  struct Case {
    std::string target;
    std::string body;
    std::string status;
    std::string answer;
  };
  const auto at = [](std::int64_t id) { return "/" + std::to_string(id) + "/publish"; };
  // A missing body, or a null subdomain, falls back on the row's own subdomain; only when that is
  // empty too is one demanded. Three spaces are trimmed to nothing and count as empty. A row
  // without an address is refused even with the valid new name "zeta", and a row that has a host
  // but no ip is refused in the same way.
  const std::vector<Case> cases = {
      {"/99/publish", "", "404 Not Found", "no such server"},
      {at(published), "", "409 Conflict",
       "this server is already published at beta." + std::string(kDefaultPublicZone)},
      {at(failed), "", "409 Conflict", "only a ready server can be published; this one is not ready"},
      {at(ready), R"({"subdomain":5})", "400 Bad Request", "subdomain must be a string"},
      {at(ready), R"({"subdomain":"Www"})", "400 Bad Request",
       "a subdomain starts and ends with a lowercase letter or a digit"},
      {at(ready), R"({"subdomain":"beta"})", "409 Conflict", "another server already uses that subdomain"},
      {at(without_container), "", "409 Conflict", "this row has no address to publish"},
      {at(without_container), R"({"subdomain":"zeta"})", "409 Conflict", "this row has no address to publish"},
      {at(without_ip), "", "409 Conflict", "this row has no address to publish"},
      {at(without_subdomain), "", "400 Bad Request", "a subdomain is required"},
      {at(without_subdomain), R"({"subdomain":"   "})", "400 Bad Request", "a subdomain is required"},
      {at(without_subdomain), R"({"subdomain":null})", "400 Bad Request", "a subdomain is required"},
  };
  for (const Case& c : cases) {
    const auto answer = panel.post(c.target, c.body);
    EXPECT_EQ(std::string(answer.status), c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer_text(answer), c.answer) << c.target << " " << c.body;
  }
  {
    // The gate stays taken for as long as this object lives, so the inner block has to end before
    // the next request can get past it.
    auto held = panel.web().provision_gate().try_enter();
    const auto answer = panel.post(at(ready));
    EXPECT_EQ(answer_text(answer), "another run is already in flight; wait for it to finish");
  }
  // The panel was built while the file was still there, so this shows that the token is looked at
  // when a publication is asked for and not just at the start.
  std::filesystem::remove(mock.token_path());
  EXPECT_TRUE(answer_text(panel.post(at(ready))).starts_with("[cloudflare] is not usable: "));
  EXPECT_EQ(panel.row(ready).status, "ready");
  EXPECT_TRUE(mock.requests().empty()) << "a refusal talks to nobody";

  Config incomplete = testing_support::panel_config();
  incomplete.cloudflare = mock.section();
  // A blank value counts as missing, just like an empty one.
  incomplete.cloudflare.zone_id = " ";
  PanelHarness bare(incomplete);
  const std::string cookie = bare.sign_in();
  // This panel has no server 1, yet the answer is about the configuration and not about an unknown
  // server, so the section is checked before the row is looked up.
  const auto refused = bare.ask_signed("POST", "/api/admin/servers/1/publish", cookie);
  EXPECT_EQ(answer_text(refused), "this hub has no complete [cloudflare] section, so it cannot publish servers");
}

TEST(PanelPublication, APublicCreationEndsPublicOrReadyWithTheFailure) {
  // Shared by the blocks, while each block has its own panel. Container numbers therefore run on,
  // 101 and then 102, although the row's id is 1 both times.
  FakeProvision fake;
  {
    ProviderMock mock;
    PublicPanel panel(mock, fake.command());
    ASSERT_EQ(answer_text(panel.post("/provision", R"({"name":"Alpha","subdomain":"alpha","public":true})")),
              R"({"id":1,"ok":true})");
    const AdminServerRow row = panel.row(1);
    EXPECT_EQ(row.status, "public") << row.error;
    EXPECT_EQ(row.host, kHost);
    EXPECT_EQ(row.port, 443);
    EXPECT_EQ(row.ip, "127.0.0.1");
    EXPECT_NE(row.log_tail.find("fake-provision: done"), std::string::npos);
    ASSERT_EQ(mock.config()["ingress"].size(), 2u);
    // The fake writes the port it used into a file of its container, so the expected service is
    // put together from there rather than from a fixed number.
    EXPECT_EQ(mock.config()["ingress"][0]["service"],
              "https://127.0.0.1:" + testing_support::read_whole(fake.container(101) / "port"));
    EXPECT_TRUE(panel.web().provision_gate().try_enter());
  }
  {
    ProviderMock mock;
    // Fails the creation of the DNS record, the last step. By then the container exists and the
    // rule is in place, so the rule has to be taken out and the container kept.
    mock.fault({"POST", 1, 500, ""});
    PublicPanel panel(mock, fake.command());
    ASSERT_EQ(answer_text(panel.post("/provision", R"({"name":"Beta","subdomain":"beta","public":true})")),
              R"({"id":1,"ok":true})");
    const AdminServerRow row = panel.row(1);
    EXPECT_EQ(row.status, "ready");
    EXPECT_EQ(row.ctid, 102u) << "the container stays with the row";
    EXPECT_EQ(row.error,
              "the server is up, but publishing failed: the DNS record was not created: Cloudflare answered 500; the "
              "rule was removed");
    EXPECT_TRUE(panel.web().provision_gate().try_enter());
    // A row with a container is published again, not provisioned again.
    EXPECT_EQ(answer_text(panel.post("/1/retry")), "this run cannot be retried in its current state");
  }
  {
    ProviderMock mock;
    Config config = PublicPanel::config(mock, fake.command());
    // Unlike a provider failure, a missing setting is known before any work starts, so the
    // creation is refused outright instead of ending as a ready row with an error.
    config.cloudflare.tunnel_id = "";
    PanelHarness bare(config);
    const std::string cookie = bare.sign_in();
    const auto refused = bare.ask_signed("POST", "/api/admin/servers/provision", cookie,
                                         R"({"name":"Gamma","subdomain":"gamma","public":true})");
    EXPECT_EQ(answer_text(refused),
              "this hub cannot publish: [cloudflare] needs token_file, account_id, zone_id and tunnel_id");
    // If the store could not be read, the fallback is a list with one row in it, which makes the
    // check fail. An empty fallback would hide the error.
    EXPECT_TRUE(bare.harness().store().admin().admin_servers().value_or(std::vector<AdminServerRow>{AdminServerRow{}}).empty()) << "no row is made";
  }
}

// While the provider is being asked, the run holds the gate: every other run is refused with the gate's
// text, and the gate opens only once the row has its public name.
TEST(PanelPublication, TheGateIsHeldUntilThePublicationEnds) {
  // Filled in by the callback and checked after the request is over. gate_free starts as true so
  // that the test fails if the callback never runs.
  struct Seen {
    bool gate_free = true;
    std::string status;
    std::vector<std::string> refusals;
  };
  FakeProvision fake;
  {
    ProviderMock mock;
    PublicPanel panel(mock, fake.command());
    Seen seen;
    // The CNAME is the publication's last request.
    mock.before_answering("POST", 1, [&] {
      // Only the result of the attempt is kept. If the gate were free, the entry would be given up
      // at the end of this statement and would not cause the refusals recorded next.
      seen.gate_free = panel.web().provision_gate().try_enter().has_value();
      seen.status = panel.row(1).status;
      seen.refusals.push_back(answer_text(panel.post("/provision", R"({"name":"Beta","subdomain":"beta"})")));
      seen.refusals.push_back(answer_text(panel.post("/1/restart")));
    });
    ASSERT_EQ(answer_text(panel.post("/provision", R"({"name":"Alpha","subdomain":"alpha","public":true})")),
              R"({"id":1,"ok":true})");
    EXPECT_FALSE(seen.gate_free) << "the creation let the gate go before its publication ended";
    EXPECT_EQ(seen.status, "ready") << "a creation publishes from ready";
    // A second creation has a text of its own, while the restart gets the gate's general one.
    EXPECT_EQ(seen.refusals, (std::vector<std::string>{"a server is already being created; wait for that run to finish",
                                                       "another run is already in flight; wait for it to finish"}));
    EXPECT_EQ(panel.rows(), 1u) << "the refused creation made no row";
    EXPECT_EQ(panel.row(1).status, "public");
    EXPECT_TRUE(panel.web().provision_gate().try_enter());
  }
  {
    ProviderMock mock;
    PublicPanel panel(mock);
    const std::int64_t id = panel.seed("ready", false);
    Seen seen;
    mock.before_answering("POST", 1, [&] {
      seen.gate_free = panel.web().provision_gate().try_enter().has_value();
      seen.status = panel.row(id).status;
      seen.refusals.push_back(answer_text(panel.post("/provision", R"({"name":"Beta","subdomain":"beta"})")));
      seen.refusals.push_back(answer_text(panel.post("/" + std::to_string(id) + "/publish")));
    });
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/publish")), R"({"id":1,"ok":true})");
    EXPECT_FALSE(seen.gate_free);
    // Publishing an existing row changes its status first, whereas a creation publishes while its
    // row is ready. That is why the second publish is turned away for the row's status and not
    // with the gate's text.
    EXPECT_EQ(seen.status, "publishing");
    EXPECT_EQ(seen.refusals, (std::vector<std::string>{"a server is already being created; wait for that run to finish",
                                                       "only a ready server can be published; this one is not ready"}));
    EXPECT_EQ(panel.row(id).status, "public");
    EXPECT_TRUE(panel.web().provision_gate().try_enter());
  }
}

TEST(PanelPublication, DestroyingAPublicServerRemovesItsNameFirst) {
  FakeProvision fake;
  {
    ProviderMock mock;
    // Seeding writes only the row, so the rule and the record that a real publication would have
    // left are added to the mock by hand.
    mock.set_config(json{{"ingress", {kRule, kCatchAll}}});
    mock.add_record("CNAME", kHost, kTunnelsTarget);
    PublicPanel panel(mock, "echo '{\"ok\":true}'");
    const std::int64_t id = panel.seed("public", true);
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/destroy", R"({"confirm":"Alpha"})")),
              R"({"id":1,"ok":true})");
    EXPECT_FALSE(panel.exists(id));
    // Written with json::array because braces around a single json value can be taken as a copy of
    // that value instead of a list holding it.
    EXPECT_EQ(mock.config()["ingress"], json::array({kCatchAll}));
    EXPECT_TRUE(mock.records().empty());
    EXPECT_TRUE(panel.audited("admin_server_unpublish", "removed the public name " + kHost + " of server 1 from 127.0.0.1"));
  }
  {
    // The name is gone already: nothing to change, and the destroy goes on, failing afterwards.
    ProviderMock mock;
    PublicPanel panel(mock, "exit 4");
    const std::int64_t id = panel.seed("public", true);
    ASSERT_EQ(answer_text(panel.post("/" + std::to_string(id) + "/destroy", R"({"confirm":"Alpha"})")),
              R"({"id":1,"ok":true})");
    const AdminServerRow row = panel.row(id);
    EXPECT_EQ(row.status, "failed");
    // The error names both facts, the failed command and the name that is already gone, so the
    // reader knows that only the container is left to remove.
    EXPECT_EQ(row.error, "the provision command exited 4; the public name " + kHost +
                             " was already removed, so only the container remains");
    for (const auto& call : mock.calls()) {
      EXPECT_TRUE(call.starts_with("GET ")) << "no change was asked: " << call;
    }
  }
  {
    ProviderMock mock;
    // The name exists but is an address record, not a CNAME to this tunnel. The destroy must
    // refuse before it touches the record or the container, and the row stays public.
    mock.add_record("A", kHost, "192.0.2.1");
    PublicPanel panel(mock, "echo '{\"ok\":true}'");
    const std::int64_t id = panel.seed("public", true);
    const auto refused = panel.post("/" + std::to_string(id) + "/destroy", R"({"confirm":"Alpha"})");
    EXPECT_EQ(std::string(refused.status), "409 Conflict");
    EXPECT_EQ(answer_text(refused), kHost + " is a A record pointing at 192.0.2.1, not at this tunnel; it was left alone");
    EXPECT_EQ(panel.row(id).status, "public");
    EXPECT_EQ(mock.records().size(), 1u);
    EXPECT_TRUE(panel.web().provision_gate().try_enter()) << "a refusal frees the gate";
  }
  {
    ProviderMock mock;
    mock.set_config(json{{"ingress", {kRule, kCatchAll}}});
    mock.add_record("CNAME", kHost, kTunnelsTarget);
    // The same target with a trailing dot, the fully qualified way to write it. It has to be
    // recognised as the tunnel's own, which gives the destroy two records to delete.
    mock.add_record("CNAME", kHost, kTunnelsTarget + ".");
    // The first delete succeeds and the second fails. The answer must then admit that one record
    // is gone, while the tunnel rule is put back and the row stays public.
    mock.fault({"DELETE", 2, 500, R"({"errors":[{"message":"try later"}]})"});
    PublicPanel panel(mock, "echo '{\"ok\":true}'");
    const std::int64_t id = panel.seed("public", true);
    const auto refused = panel.post("/" + std::to_string(id) + "/destroy", R"({"confirm":"Alpha"})");
    EXPECT_EQ(answer_text(refused), "the DNS record for " + kHost +
                                        " was not removed; one record of that name had already been removed: "
                                        "Cloudflare answered 500: try later; the tunnel rule was put back");
    EXPECT_EQ(mock.config()["ingress"], (json{kRule, kCatchAll}));
    EXPECT_EQ(panel.row(id).status, "public");
  }
  {
    ProviderMock mock;
    Config config = PublicPanel::config(mock, "true");
    // Two of the settings are made unusable, one empty and one blank. The refusal lists just these
    // two, unlike the creation's text, which names all four that are needed.
    config.cloudflare.account_id = "";
    config.cloudflare.tunnel_id = " ";
    PanelHarness bare(config);
    const std::string cookie = bare.sign_in();
    auto admin = bare.harness().store().admin();
    const auto id = admin.admin_server_pending("Alpha", "alpha", "j", "a", true, 1).value_or(0);
    // The row has to be started before it is published: the first call gives it container 7 and
    // its address, the second replaces host and port with the public ones.
    ASSERT_TRUE(admin.admin_server_started(id, 7, "10.0.0.7", "10.0.0.7", 8443, "", "", 2));
    ASSERT_TRUE(admin.admin_server_published(id, kHost, 443, 3));
    const auto refused =
        bare.ask_signed("POST", "/api/admin/servers/" + std::to_string(id) + "/destroy", cookie, R"({"confirm":"Alpha"})");
    EXPECT_EQ(answer_text(refused), "this server is public, so its route must be removed before the container, and "
                                    "[cloudflare] is incomplete: set account_id, tunnel_id");
  }
}

TEST(PanelPublication, RetryingAFailedPublicRowNeedsItsToken) {
  ProviderMock mock;
  PublicPanel panel(mock, "true");
  // A public creation a restart of the hub interrupted: failed, still asked to be public, no container.
  const std::int64_t id = panel.seed_failed_public();
  // With the token gone, the retry is refused before a run begins. The row stays failed, its error
  // becomes the text of the refusal and the old log is kept.
  std::filesystem::remove(mock.token_path());
  const auto refused = panel.post("/" + std::to_string(id) + "/retry");
  EXPECT_EQ(std::string(refused.status), "409 Conflict");
  EXPECT_TRUE(answer_text(refused).starts_with("[cloudflare] is not usable: ")) << answer_text(refused);
  const AdminServerRow row = panel.row(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, answer_text(refused));
  EXPECT_EQ(row.log_tail, "old log");
  EXPECT_TRUE(panel.web().provision_gate().try_enter());
}

}  // namespace
}  // namespace harbek::server
