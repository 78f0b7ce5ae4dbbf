/*
 * Checks which network addresses the server may connect to. A DestinationRule combines three
 * things: the test for public addresses, the ranges an operator opened, and the machine's own
 * addresses, which OwnAddresses supplies from a callback and keeps for a limited age. An opened
 * range wins over both other checks, and a public address passes only if it is known not to be the
 * machine's own. Most tests feed in made-up own addresses; one compares with the real interfaces,
 * and one runs a shared rule from several threads.
 */
#include "config/destinations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "own_address_support.h"

namespace harbek::server::net {
namespace {

// Returns a value, so it cannot use ASSERT: a bad text is recorded as a failure and the caller
// goes on with a default address.
IpAddress address_of(const std::string& text) {
  const auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

// A source of own addresses that answers `addresses`, read again at every check.
std::shared_ptr<OwnAddresses> own_of(std::vector<std::string> addresses) {
  // The callback holds its own copy of the list, so it stays valid after own_of returns.
  return std::make_shared<OwnAddresses>(
      [addresses] {
        std::vector<IpAddress> out;
        for (const auto& text : addresses) {
          out.push_back(address_of(text));
        }
        // An empty list is still a successful read. That differs from nullopt, with which a rule
        // would refuse even public addresses, so own_of({}) means "this machine has no addresses".
        return std::optional(out);
      },
      std::chrono::steady_clock::duration::zero());
}

TEST(Destinations, only_public_addresses_pass_at_the_edges_of_every_closed_range) {
  struct Case {
    std::string address;
    bool open;
  };
  const Case cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.0", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.1.255", true},
      {"192.0.2.0", false},
      {"192.0.2.2", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"100::", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::", true},
      {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001::", false},
      {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:200::", true},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::", false},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", true},
      {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:1::", false},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b:2::", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fc00::", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::", false},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fec0::", false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff00::", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:4860:4860::8888", true},
      // The IPv4 ranges again inside the IPv6 forms that carry an IPv4 address.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.0", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::192.168.1.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::c0a8:1", false},
      {"64:ff9b::808:808", true},
      {"::ffff:192.0.2.2", false},
      {"::ffff:198.51.100.7", false},
      {"64:ff9b::cb00:7109", false},
      // 6to4 carries its site's IPv4 address after the prefix.
      {"2002:808:808::1", true},
      {"2002:c000:202::1", false},
      {"2002:7f00:1::", false},
      {"2002:a01:203:4::5", false},
      {"2002:cb00:7109::", false},
      {"2002:e000:1::", false},
      {"2003::", true},
  };
  // With nothing opened and no own addresses, the rule must agree with is_public on every case.
  const DestinationRule closed = DestinationRule::public_only({}, own_of({}));
  for (const auto& c : cases) {
    const IpAddress address = address_of(c.address);
    EXPECT_EQ(is_public(address), c.open) << c.address;
    EXPECT_EQ(closed.allows(address), c.open) << c.address;
    EXPECT_TRUE(DestinationRule::anywhere().allows(address)) << c.address;
  }
}

TEST(Destinations, an_opened_range_lets_in_its_addresses_in_every_form_and_nothing_else) {
  struct Case {
    std::vector<std::string> opened;
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {{"127.0.0.0/8"}, "127.0.0.1", true},
      {{"127.0.0.0/8"}, "127.255.0.9", true},
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", true},
      {{"127.0.0.0/8"}, "64:ff9b::7f00:1", true},
      {{"127.0.0.0/8"}, "::1", false},
      {{"127.0.0.0/8"}, "10.0.0.1", false},
      {{"::1/128"}, "::1", true},
      {{"::1/128"}, "127.0.0.1", false},
      {{"100.64.0.0/10"}, "100.127.255.255", true},
      {{"100.64.0.0/10"}, "100.63.255.255", true},
      {{"100.64.0.0/10"}, "100.128.0.0", true},
      {{"100.96.0.0/11"}, "100.64.0.1", false},
      {{"fd00::/8"}, "fd12::1", true},
      {{"fd00::/8"}, "fc00::1", false},
      {{"::ffff:10.0.0.0/104"}, "10.1.2.3", false},
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true},
      {{"10.0.0.0/8", "192.168.7.0/24"}, "192.168.7.200", true},
      {{"10.0.0.0/8", "192.168.7.0/24"}, "192.168.8.1", false},
      {{"0.0.0.0/0"}, "169.254.1.1", true},
      {{"10.0.0.0/8"}, "2002:a01:203::1", true},
      {{"10.0.0.0/8"}, "2002:ac10:1::1", false},
      {{"192.0.2.0/24"}, "192.0.2.2", true},
      {{"192.0.2.0/24"}, "::ffff:192.0.2.2", true},
  };
  for (const auto& c : cases) {
    const auto rule = DestinationRule::for_peers(c.opened, own_of({}));
    // for_peers can fail, so the result is checked before the rule is used.
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->allows(address_of(c.address)), c.allowed) << c.address << " with " << c.opened[0];
  }
}

TEST(Destinations, an_address_of_this_machine_is_closed_in_every_form_unless_a_range_opens_it) {
  const auto own = own_of({"8.8.8.8", "2001:4860:4860::8888", "2002:909:909::1"});
  struct Case {
    std::vector<std::string> opened;
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "8.8.8.8", false},
      {{}, "::ffff:8.8.8.8", false},
      {{}, "::8.8.8.8", false},
      {{}, "64:ff9b::808:808", false},
      {{}, "2002:808:808::1", false},
      {{}, "2001:4860:4860::8888", false},
      {{}, "9.9.9.9", false},
      {{}, "2002:909:909:1::2", false},
      {{}, "8.8.4.4", true},
      {{}, "2001:4860:4860::8844", true},
      {{"127.0.0.0/8"}, "8.8.8.8", false},
      {{"8.8.8.0/24"}, "8.8.8.8", true},
      {{"8.8.8.0/24"}, "::ffff:8.8.8.8", true},
      {{"2001:4860::/32"}, "2001:4860:4860::8888", true},
  };
  for (const auto& c : cases) {
    const auto rule = DestinationRule::for_peers(c.opened, own);
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->allows(address_of(c.address)), c.allowed)
        << c.address << (c.opened.empty() ? "" : " with " + c.opened[0]);
  }
  EXPECT_TRUE(DestinationRule::anywhere().allows(address_of("8.8.8.8")));
}

TEST(Destinations, own_addresses_are_read_again_once_older_than_their_limit_and_kept_when_a_read_fails) {
  // Shared between the test and the callback, so the test can change the answer, make reads fail
  // and count them after OwnAddresses has been built.
  struct Listing {
    std::vector<std::string> addresses;
    bool fails = false;
    int reads = 0;
  };
  const auto source_of = [](const std::shared_ptr<Listing>& listing) {
    return [listing]() -> std::optional<std::vector<IpAddress>> {
      ++listing->reads;
      if (listing->fails) {
        return std::nullopt;
      }
      std::vector<IpAddress> out;
      for (const auto& text : listing->addresses) {
        out.push_back(address_of(text));
      }
      return out;
    };
  };
  const IpAddress added = address_of("8.8.8.8");

  auto listing = std::make_shared<Listing>();
  // A limit of zero makes each check read again.
  OwnAddresses fresh(source_of(listing), std::chrono::steady_clock::duration::zero());
  // holds answers with an optional: false means "read, and not ours", while nullopt means that no
  // list could be had. Comparing with false tells the two apart, which a plain truth test would
  // not.
  EXPECT_EQ(fresh.holds(added), false);
  listing->addresses = {"8.8.8.8"};
  EXPECT_EQ(fresh.holds(added), true) << "an address added since the last read was not seen";
  listing->fails = true;
  EXPECT_EQ(fresh.holds(added), true) << "a failed read forgot the addresses read before";
  // Three checks, three reads: the failed one counts, and building the object reads nothing.
  EXPECT_EQ(listing->reads, 3);

  auto slow = std::make_shared<Listing>();
  OwnAddresses kept(source_of(slow), std::chrono::hours(1));
  EXPECT_EQ(kept.holds(added), false);
  slow->addresses = {"8.8.8.8"};
  // The listing has changed, but the copy is far younger than an hour, so the old answer stands.
  EXPECT_EQ(kept.holds(added), false);
  EXPECT_EQ(slow->reads, 1) << "a copy younger than its limit was read again";

  // Fails from the first read on, so there is no earlier copy to fall back to.
  auto unreadable = std::make_shared<Listing>(Listing{{}, true, 0});
  auto never = std::make_shared<OwnAddresses>(source_of(unreadable), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(never->holds(added), std::nullopt);
  const auto rule = DestinationRule::for_peers({"10.0.0.0/8"}, never);
  ASSERT_TRUE(rule);
  EXPECT_FALSE(rule->allows(added)) << "a public address passed while the machine's own could not be read";
  EXPECT_TRUE(rule->allows(address_of("10.1.2.3")));
}

TEST(Destinations, this_machines_own_addresses_are_its_interfaces_and_the_rule_for_peers_reads_them) {
  const auto listed = interface_addresses();
  ASSERT_TRUE(listed);
  const auto has = [&](const IpAddress& a) { return std::find(listed->begin(), listed->end(), a) != listed->end(); };
  EXPECT_TRUE(has(address_of("127.0.0.1")));
  const auto machine = OwnAddresses::of_this_machine();
  EXPECT_EQ(machine->holds(address_of("127.0.0.1")), true);
  EXPECT_EQ(machine->holds(address_of("::ffff:127.0.0.1")), true);
  int outward = 0;
  for (const auto family : {IpAddress::Family::v4, IpAddress::Family::v6}) {
    const auto from = testing_support::outward_address(family);
    if (!from) {
      // A machine may lack a route for one family, so that family is left out instead of failing
      // the test.
      continue;
    }
    ++outward;
    EXPECT_TRUE(has(*from)) << from->text() << ", which this machine sends from, is not listed";
    EXPECT_EQ(machine->holds(*from), true) << from->text();
    // Called without a source, for_peers must use the real addresses of this machine.
    const auto closed = DestinationRule::for_peers({});
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->allows(*from)) << from->text();
  }
  if (outward == 0) {
    // Reached only when neither family had a route; the loopback checks above have run by then.
    GTEST_SKIP() << "this machine has no route outward to compare with";
  }
}

// A rule is shared by the network threads, and its copy of the own addresses is read again under them.
TEST(Destinations, own_addresses_are_checked_from_many_threads_while_they_are_read_again) {
  std::atomic<int> reads{0};
  auto own = std::make_shared<OwnAddresses>(
      [&reads]() -> std::optional<std::vector<IpAddress>> {
        if (++reads % 2 == 0) {
          return std::vector<IpAddress>{IpAddress::v4({8, 8, 8, 8})};
        }
        return std::vector<IpAddress>{IpAddress::v4({8, 8, 8, 8}), IpAddress::v4({8, 8, 8, 9})};
      },
      std::chrono::steady_clock::duration::zero());
  const auto rule = DestinationRule::for_peers({"10.0.0.0/8"}, own);
  ASSERT_TRUE(rule);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Covers the three outcomes that must hold during any read: an own address is refused, a
        // public one passes and an opened one passes.
        if (rule->allows(IpAddress::v4({8, 8, 8, 8})) || !rule->allows(IpAddress::v4({8, 8, 4, 4})) ||
            !rule->allows(IpAddress::v4({10, 0, 0, 1}))) {
          ++wrong;
        }
        // Ours in every other read: either answer is right, the read is what races.
        (void)rule->allows(IpAddress::v4({8, 8, 8, 9}));
      }
    });
  }
  for (auto& thread : threads) {
    // All threads must be finished before the counters are judged, and destroying a thread that is
    // still joinable would end the process.
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  // More reads than threads shows that the list really was replaced during the run.
  EXPECT_GT(reads, 4);
}

TEST(Destinations, a_host_written_as_an_address_in_any_spelling_is_read_as_one) {
  const std::pair<std::string, std::string> numeric[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& [text, address] : numeric) {
    const auto parsed = IpAddress::parse_numeric_host(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->text(), address) << text;
  }
  // Near misses: hex digits without a prefix, a prefix without digits, text after a valid address,
  // and an IPv6 address still in its URL brackets, which a caller has to strip first.
  for (const std::string name : {"localhost", "peer.example", "127.0.0.1 x", "1e", "0x", "", "[::1]"}) {
    EXPECT_FALSE(IpAddress::parse_numeric_host(name)) << "\"" << name << "\" was read as an address";
  }
}

}  // namespace
}  // namespace harbek::server::net
