/*
 * Tests how a host name is published through a tunnel and taken down again. The first tests cover
 * plain functions that edit the ingress list and read the provider's JSON answers. The later ones
 * run `publish` and `unpublish` over MemoryTunnel, which holds configuration and DNS records in
 * memory, logs its calls in order and fails the ones a test names. The rule and the record are
 * changed by separate calls, so most cases check what is put back when a later step fails and what
 * the returned text says about it; an empty optional means success.
 */
#include "admin_web/cloudflare.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state_test_support.h"
#include "store/admin.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;
using testing_support::run_awaitable;

// The rule without a host name that ends an ingress list and answers whatever no earlier rule
// matched.
const json kCatchAll = {{"service", "http_status:404"}};

// Has the same members as the rule `merge_ingress` writes, since the tests compare whole rules; a
// member added there must be added here.
json rule_for(const std::string& host, const std::string& service = "https://10.0.0.7:8443") {
  return json{{"hostname", host}, {"service", service}, {"originRequest", {{"noTLSVerify", true}}}};
}

TEST(TunnelIngress, MergePutsTheRuleBeforeTheCatchAllOnly) {
  const std::string host = "alpha.zone";
  struct Case {
    json config;
    json ingress;  // expected
  };
  // Ingress rules are tried from the top and the first match wins, so a rule placed after the
  // catch-all would never be reached: [b, catch-all] must become [b, alpha, catch-all]. A missing
  // or empty list just receives the rule. One-element lists are spelled `json::array` because
  // braces round a single value can be taken for the value itself.
  const std::vector<Case> cases = {
      {json{{"ingress", {rule_for("b.zone"), kCatchAll}}}, json{rule_for("b.zone"), rule_for(host), kCatchAll}},
      {json{{"ingress", {kCatchAll}}}, json{rule_for(host), kCatchAll}},
      // A last rule with a host name, or a service too short to be the catch-all, is no catch-all.
      {json{{"ingress", {{{"hostname", "c.zone"}, {"service", "http_status:404"}}}}},
       json{{{"hostname", "c.zone"}, {"service", "http_status:404"}}, rule_for(host)}},
      {json{{"ingress", {{{"service", "http_status"}}}}}, json{{{"service", "http_status"}}, rule_for(host)}},
      {json{{"ingress", {{{"service", 404}}}}}, json{{{"service", 404}}, rule_for(host)}},
      {json::object(), json::array({rule_for(host)})},
      {json{{"ingress", json::array()}}, json::array({rule_for(host)})},
  };
  for (const Case& c : cases) {
    auto merged = merge_ingress(c.config, host, "https://10.0.0.7:8443");
    ASSERT_TRUE(merged) << c.config.dump() << ": " << merged.error();
    EXPECT_EQ((*merged)["ingress"], c.ingress) << c.config.dump();
  }
  const json others{{"ingress", {kCatchAll}}, {"warp-routing", {{"enabled", true}}}};
  EXPECT_EQ((*merge_ingress(others, host, "s"))["warp-routing"], others["warp-routing"]) << "other members stay";

  struct Refusal {
    json config;
    std::string text;
  };
  // The braces round "a" and 1 make an object, not a list, so that case is refused like the empty
  // object after it. A rule that already has the name is never overwritten, whatever service it
  // points to.
  const std::vector<Refusal> refusals = {
      {json::array(), "the tunnel configuration is not an object"},
      {json(nullptr), "the tunnel configuration is not an object"},
      {json{{"ingress", {{"a", 1}}}}, "the tunnel configuration's ingress is not a list"},
      {json{{"ingress", json::object()}}, "the tunnel configuration's ingress is not a list"},
      {json{{"ingress", {rule_for(host), kCatchAll}}}, "the tunnel already has a rule for alpha.zone"},
  };
  for (const Refusal& r : refusals) {
    auto merged = merge_ingress(r.config, host, "s");
    // A configuration accepted by mistake shows up as "merged" in the comparison, so `error()` is
    // not called on a success.
    EXPECT_EQ(merged ? "merged" : merged.error(), r.text) << r.config.dump();
  }
}

TEST(TunnelIngress, RemoveDropsEveryRuleOfTheName) {
  // The two rules of a.zone have different services, which shows that the host name alone decides
  // what is dropped.
  const json config{{"ingress", {rule_for("a.zone"), rule_for("b.zone"), rule_for("a.zone", "x"), kCatchAll}},
                    {"other", 1}};
  auto removed = remove_ingress(config, "a.zone");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->removed);
  EXPECT_EQ(removed->config, (json{{"ingress", {rule_for("b.zone"), kCatchAll}}, {"other", 1}}));

  // A name without a rule is no error. The flag says that nothing changed, which is how
  // `unpublish` can do without a PUT.
  auto none = remove_ingress(config, "c.zone");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->removed);
  EXPECT_EQ(none->config, config);
  auto empty = remove_ingress(json::object(), "a.zone");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->removed);
  EXPECT_EQ(remove_ingress(json{{"ingress", "x"}}, "a").error(), "the tunnel configuration's ingress is not a list");
  EXPECT_EQ(remove_ingress(json(5), "a").error(), "the tunnel configuration is not an object");
}

TEST(TunnelAnswers, ShapesAreReadAsTheyCome) {
  // Only the first error's message is used, and its code is left out. When the answer has no
  // readable message, the status stands alone.
  EXPECT_EQ(provider_error(403, json{{"errors", {{{"code", 9}, {"message", "denied"}}, {{"message", "later"}}}}}),
            "Cloudflare answered 403: denied");
  EXPECT_EQ(provider_error(500, json(nullptr)), "Cloudflare answered 500");
  EXPECT_EQ(provider_error(500, json{{"errors", json::array()}}), "Cloudflare answered 500");
  EXPECT_EQ(provider_error(500, json{{"errors", {{{"code", 9}}}}}), "Cloudflare answered 500");
  EXPECT_EQ(provider_error(301, json{{"errors", {"text"}}}), "Cloudflare answered 301");

  // The "success" member is not consulted. Record 2 has no content and record 3 has a number for
  // its id, so both are skipped without an error; 1 and 4 remain, as the type is not filtered
  // here.
  const json listed{{"success", false},
                    {"result",
                     {{{"id", "1"}, {"type", "CNAME"}, {"content", "t.example"}},
                      {{"id", "2"}, {"type", "A"}},
                      {{"id", 3}, {"type", "A"}, {"content", "1.2.3.4"}},
                      {{"id", "4"}, {"type", "TXT"}, {"content", "v"}}}}};
  EXPECT_EQ(read_dns_records(listed),
            (std::vector<DnsRecord>{{"1", "CNAME", "t.example"}, {"4", "TXT", "v"}}));
  EXPECT_TRUE(read_dns_records(json{{"success", true}}).empty());
  EXPECT_TRUE(read_dns_records(json(nullptr)).empty());

  EXPECT_EQ(read_created_id(json{{"result", {{"id", "rec"}}}}).value_or("?"), "rec");
  // The record may exist at the provider although no id came back, so the text says it was
  // created. `publish` handles this as a failed creation.
  EXPECT_EQ(read_created_id(json{{"result", {{"id", 5}}}}).error(),
            "the DNS record was created but Cloudflare answered no id");
  EXPECT_EQ(read_created_id(json(nullptr)).error(), "the DNS record was created but Cloudflare answered no id");

  // A missing "config" and one of the wrong type have different texts; null counts as present but
  // wrong.
  EXPECT_EQ(read_configuration(json{{"success", true}}).error(), "the tunnel configuration had no config object");
  EXPECT_EQ(read_configuration(json{{"result", json::object()}}).error(),
            "the tunnel configuration had no config object");
  EXPECT_EQ(read_configuration(json{{"result", {{"config", nullptr}}}}).error(),
            "the tunnel configuration was not an object");
  EXPECT_EQ(read_configuration(json{{"result", {{"config", {1}}}}}).error(),
            "the tunnel configuration was not an object");
  EXPECT_EQ(read_configuration(json{{"result", {{"config", {{"ingress", json::array()}}}}}}).value_or(json()),
            (json{{"ingress", json::array()}}));
  // Unlike a configuration that is read, the echo of a PUT may be of any type; only a missing one
  // is an error.
  EXPECT_EQ(read_put_answer(json{{"result", {{"config", 5}}}}).value_or(json()), json(5)) << "of any type";
  EXPECT_EQ(read_put_answer(json{{"result", nullptr}}).error(), "the tunnel PUT answered nothing");

  const std::string url = "https://api.example/client/v4/accounts/acct/cfd_tunnel/t/configurations";
  // The full URL is cut out, and so is its path when it appears alone, since the path names the
  // account and the tunnel. A bare host and port stay, as the next check shows.
  EXPECT_EQ(without_address("reading the address " + url + ": refused", url), "reading the address : refused");
  EXPECT_EQ(without_address("connecting to api.example:443: timed out", url), "connecting to api.example:443: timed out");
  EXPECT_EQ(without_address("bad /client/v4/accounts/acct/cfd_tunnel/t/configurations here", url), "bad  here");
}

TEST(TunnelAnswers, NamesAndTargets) {
  EXPECT_EQ(CloudflareSection{}.public_name("alpha"), "alpha." + std::string(kDefaultPublicZone));
  CloudflareSection section;
  // The blanks round the id are trimmed before the domain is added.
  section.tunnel_id = "  tun  ";
  EXPECT_EQ(tunnel_target(section), "tun." + std::string(kDefaultTunnelDomain));
}

// The provider in memory, with a failure ready for any numbered call.
class MemoryTunnel final : public Tunnel {
 public:
  // The extra member "kept" shows whether a PUT sends back the whole configuration or just the
  // ingress list.
  json config{{"ingress", {kCatchAll}}, {"kept", true}};
  std::vector<std::pair<std::string, DnsRecord>> records;  // name, record
  // Each entry is a call's name and its number among calls of that name, such as "put 2", added
  // even when the call then fails.
  std::vector<std::string> calls;
  // Every body sent, including those of PUTs that fail.
  std::vector<json> puts;
  // "put 2" fails the second PUT with its text; "put echo" drops every rule from the PUT's echo.
  std::map<std::string, std::string> failing;
  // With this flag or the next, a PUT still succeeds and stores its body; only the echo is false.
  // This one answers a list without the new rule, as if it had been lost.
  bool echo_without_rules = false;
  // Answers the configuration from before the PUT, as if a removed rule were still there.
  bool echo_keeps_old = false;

  boost::asio::awaitable<Provided<std::vector<DnsRecord>>> dns_records(std::string name) override {
    // The failure check comes before any change, so a failed call leaves the records as they were.
    if (auto f = fail("lookup")) {
      co_return tl::unexpected(*f);
    }
    std::vector<DnsRecord> out;
    for (const auto& [n, r] : records) {
      if (n == name) {
        out.push_back(r);
      }
    }
    co_return out;
  }
  boost::asio::awaitable<Provided<std::string>> create_dns(std::string name, std::string content) override {
    if (auto f = fail("create")) {
      co_return tl::unexpected(*f);
    }
    records.push_back({name, {"new", "CNAME", content}});
    co_return std::string("new");
  }
  boost::asio::awaitable<Provided<bool>> delete_dns(std::string id) override {
    if (auto f = fail("delete")) {
      co_return tl::unexpected(*f);
    }
    // An id that matches nothing is still answered with success.
    std::erase_if(records, [&](const auto& r) { return r.second.id == id; });
    co_return true;
  }
  boost::asio::awaitable<Provided<json>> configuration() override {
    if (auto f = fail("get")) {
      co_return tl::unexpected(*f);
    }
    co_return config;
  }
  boost::asio::awaitable<Provided<json>> put_configuration(json next) override {
    // Noted before the failure check, so the tests can count attempts and not just successes.
    puts.push_back(next);
    if (auto f = fail("put")) {
      co_return tl::unexpected(*f);
    }
    // Copied before the overwrite, for the echo that pretends nothing changed.
    const json before = config;
    config = next;
    if (echo_without_rules) {
      co_return json{{"ingress", {kCatchAll}}};
    }
    co_return echo_keeps_old ? before : config;
  }

 private:
  std::map<std::string, int> counts_;
  std::optional<std::string> fail(const std::string& call) {
    // The count starts at zero and is raised first, so the first call is number 1. Each name has
    // its own count: "put 2" is the second PUT however many other calls came between.
    const int n = ++counts_[call];
    calls.push_back(call + " " + std::to_string(n));
    const auto found = failing.find(call + " " + std::to_string(n));
    if (found == failing.end()) {
      return std::nullopt;
    }
    return found->second;
  }
};

const std::string kHost = "alpha.zone";
const std::string kTarget = "tun.example";

// An empty result means published; otherwise it holds the text for the caller.
std::optional<std::string> publish_on(MemoryTunnel& tunnel) {
  return run_awaitable(publish(tunnel, kHost, "https://10.0.0.7:8443", kTarget));
}
std::optional<std::string> unpublish_on(MemoryTunnel& tunnel, std::string target = kTarget) {
  return run_awaitable(unpublish(tunnel, kHost, std::move(target)));
}

TEST(TunnelPublication, PublishesTheRuleThenTheRecord) {
  MemoryTunnel tunnel;
  EXPECT_EQ(publish_on(tunnel), std::nullopt);
  EXPECT_EQ(tunnel.config["ingress"], (json{rule_for(kHost), kCatchAll}));
  EXPECT_TRUE(tunnel.config["kept"]);
  ASSERT_EQ(tunnel.records.size(), 1u);
  EXPECT_EQ(tunnel.records[0].second.content, kTarget);
  // The name is looked up before anything is written, and the rule goes in before the record, so
  // the name does not point at the tunnel until the tunnel has a rule for it.
  EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"lookup 1", "get 1", "put 1", "create 1"}));
}

TEST(TunnelPublication, EveryFailureAfterTheReadRestoresTheConfiguration) {
  // Must equal the configuration a new MemoryTunnel starts with, because the restores are compared
  // with it.
  const json original{{"ingress", {kCatchAll}}, {"kept", true}};
  struct Case {
    std::map<std::string, std::string> failing;
    bool echo_without_rules;
    std::string error;
    std::size_t puts;  // how many PUTs, the last of them a restore when more than one
  };
  // Failures before the first PUT leave nothing to undo, hence 0 PUTs. From then on every failure
  // leads to a second one, even when the first PUT itself answered an error. An echo without the
  // rule counts as a failure too, although the PUT succeeded. When "put 2" fails as well, the text
  // has to report both errors.
  const std::vector<Case> cases = {
      {{{"lookup 1", "Cloudflare answered 403: denied"}}, false, "Cloudflare answered 403: denied", 0},
      {{{"get 1", "the tunnel configuration had no config object"}}, false,
       "the tunnel configuration had no config object", 0},
      {{{"put 1", "Cloudflare answered 500"}}, false,
       "the tunnel configuration was not updated: Cloudflare answered 500; it was restored", 2},
      {{{"put 1", "Cloudflare answered 500"}, {"put 2", "Cloudflare answered 502"}}, false,
       "the tunnel configuration was not updated: Cloudflare answered 500; restoring it also failed: Cloudflare "
       "answered 502",
       2},
      {{}, true, "the tunnel did not keep the rule for alpha.zone; it was restored", 2},
      {{{"put 2", "Cloudflare answered 502"}}, true,
       "the tunnel did not keep the rule for alpha.zone, and restoring it failed: Cloudflare answered 502", 2},
      {{{"create 1", "Cloudflare answered 400: bad record"}}, false,
       "the DNS record was not created: Cloudflare answered 400: bad record; the rule was removed", 2},
      {{{"create 1", "the DNS record was created but Cloudflare answered no id"}, {"put 2", "timeout"}}, false,
       "the DNS record was not created: the DNS record was created but Cloudflare answered no id; restoring the rule "
       "also failed: timeout",
       2},
  };
  for (const Case& c : cases) {
    MemoryTunnel tunnel;
    tunnel.failing = c.failing;
    tunnel.echo_without_rules = c.echo_without_rules;
    EXPECT_EQ(publish_on(tunnel).value_or("published"), c.error);
    ASSERT_EQ(tunnel.puts.size(), c.puts) << c.error;
    if (c.puts > 1) {
      EXPECT_EQ(tunnel.puts.back(), original) << "the restore writes the configuration as first read";
    }
  }

  MemoryTunnel taken;
  // A record of any type blocks the name, even a TXT record, and the refusal comes before any PUT.
  taken.records.push_back({kHost, {"r1", "TXT", "v=1"}});
  EXPECT_EQ(publish_on(taken), "a DNS record for alpha.zone already exists; nothing was changed");
  EXPECT_TRUE(taken.puts.empty());
  MemoryTunnel has_rule;
  has_rule.config = json{{"ingress", {rule_for(kHost), kCatchAll}}};
  EXPECT_EQ(publish_on(has_rule), "the tunnel already has a rule for alpha.zone");
  EXPECT_TRUE(has_rule.puts.empty());
}

TEST(TunnelPublication, UnpublishRemovesTheRuleAndTheRecords) {
  MemoryTunnel tunnel;
  tunnel.config = json{{"ingress", {rule_for(kHost), rule_for("b.zone"), kCatchAll}}};
  // The first target ends in one dot and the target asked for below ends in two, yet both must
  // match. Record r3 points at the same tunnel but has another name, so it has to survive.
  tunnel.records = {{kHost, {"r1", "CNAME", "tun.example."}}, {kHost, {"r2", "CNAME", kTarget}}, {"b.zone", {"r3", "CNAME", kTarget}}};
  EXPECT_EQ(unpublish_on(tunnel, kTarget + ".."), std::nullopt) << "trailing dots do not count";
  EXPECT_EQ(tunnel.config["ingress"], (json{rule_for("b.zone"), kCatchAll}));
  ASSERT_EQ(tunnel.records.size(), 1u);
  EXPECT_EQ(tunnel.records[0].first, "b.zone");

  MemoryTunnel gone;
  EXPECT_EQ(unpublish_on(gone), std::nullopt);
  EXPECT_TRUE(gone.puts.empty()) << "nothing there, nothing changed";
  // With no record and no rule both reads are still made, and neither a PUT nor a delete follows.
  EXPECT_EQ(gone.calls, (std::vector<std::string>{"lookup 1", "get 1"}));
}

TEST(TunnelPublication, UnpublishFailuresSayWhatWasPutBack) {
  const json original{{"ingress", {rule_for(kHost), kCatchAll}}};
  struct Case {
    std::vector<DnsRecord> records;
    std::map<std::string, std::string> failing;
    bool echo_keeps_old;
    std::string error;
    std::size_t puts;
  };
  // A record that is not a CNAME to this tunnel stops everything before the first PUT. Later
  // failures put the rule back, but records already deleted are not created again, so the text
  // counts them: a failing "delete 2" reports one, a failing "delete 3" reports 2. In the first
  // case with the old echo, the restoring PUT is answered with a list that lacks the rule and
  // still counts as restored, so its echo is not checked.
  const std::vector<Case> cases = {
      {{{"r1", "A", "1.2.3.4"}}, {}, false,
       "alpha.zone is a A record pointing at 1.2.3.4, not at this tunnel; it was left alone", 0},
      {{{"r1", "CNAME", "other.example"}}, {}, false,
       "alpha.zone is a CNAME record pointing at other.example, not at this tunnel; it was left alone", 0},
      {{{"r1", "CNAME", kTarget}}, {{"put 1", "e1"}}, false,
       "the tunnel rule for alpha.zone was not removed: e1; it was restored", 2},
      {{{"r1", "CNAME", kTarget}}, {{"put 1", "e1"}, {"put 2", "e2"}}, false,
       "the tunnel rule for alpha.zone was not removed: e1; restoring it also failed: e2", 2},
      {{{"r1", "CNAME", kTarget}}, {}, true, "the tunnel did not drop the rule for alpha.zone; it was restored", 2},
      {{{"r1", "CNAME", kTarget}}, {{"put 2", "e2"}}, true,
       "the tunnel did not drop the rule for alpha.zone, and restoring it failed: e2", 2},
      {{{"r1", "CNAME", kTarget}, {"r2", "CNAME", kTarget}}, {{"delete 2", "Cloudflare answered 500"}}, false,
       "the DNS record for alpha.zone was not removed; one record of that name had already been removed: Cloudflare "
       "answered 500; the tunnel rule was put back",
       2},
      {{{"r1", "CNAME", kTarget}, {"r2", "CNAME", kTarget}, {"r3", "CNAME", kTarget}},
       {{"delete 3", "e"}, {"put 2", "e2"}}, false,
       "the DNS record for alpha.zone was not removed; 2 records of that name had already been removed: e; putting "
       "the tunnel rule back also failed: e2",
       2},
      {{{"r1", "CNAME", kTarget}}, {{"delete 1", "e"}}, false,
       "the DNS record for alpha.zone was not removed: e; the tunnel rule was put back", 2},
  };
  for (const Case& c : cases) {
    MemoryTunnel tunnel;
    tunnel.config = original;
    for (const auto& r : c.records) {
      tunnel.records.push_back({kHost, r});
    }
    tunnel.failing = c.failing;
    tunnel.echo_keeps_old = c.echo_keeps_old;
    EXPECT_EQ(unpublish_on(tunnel).value_or("removed"), c.error);
    // Stops the test on a wrong count, so `back()` below is not called on an empty list.
    ASSERT_EQ(tunnel.puts.size(), c.puts) << c.error;
    if (c.puts > 1) {
      EXPECT_EQ(tunnel.puts.back(), original) << c.error;
    }
  }
  // Without a rule to take out, a failed delete has nothing to put back.
  MemoryTunnel no_rule;
  // The starting configuration holds only the catch-all, so no PUT is made before the delete
  // fails, and the text ends without a word about a rule.
  no_rule.records = {{kHost, {"r1", "CNAME", kTarget}}};
  no_rule.failing = {{"delete 1", "e"}};
  EXPECT_EQ(unpublish_on(no_rule), "the DNS record for alpha.zone was not removed: e");
  EXPECT_TRUE(no_rule.puts.empty());
}

}  // namespace
}  // namespace harbek::server::admin_web
