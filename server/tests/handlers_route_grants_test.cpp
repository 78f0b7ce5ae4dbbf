/*
 * Sends route grants through the server's handler and checks which are kept, for how long and
 * which are turned away. A test looks in two places afterwards: the frames sent to the session,
 * where a stored grant leaves nothing and a refused server text or blocked peer leaves an error,
 * and the relay store's row for alice and one fixed peer key. Because that key never changes,
 * successive grants in one world compete for the same row, so tests either start a new world,
 * remove the row or rely on replacement.
 */
#include "handlers/route_grants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "handlers/dispatch.h"
#include "handlers_messages_support.h"
#include "limits/limits.h"
#include "store/friends.h"
#include "store/relay.h"

namespace harbek::server {
namespace {

using namespace std::string_literals;
using testing_support::drain;
using testing_support::MessageWorld;
using testing_support::run_awaitable;
using testing_support::run_ok;
using testing_support::sent_errors;
using testing_support::SentErrors;

core::Bytes32 peer_key() {
  core::Bytes32 k;
  k.fill(0x91);
  return k;
}

// Calls the handler directly, without dispatch. A refusal still has to complete normally here,
// since it is reported to the session as an error frame and not as a failed call.
void grant(MessageWorld& w, const std::shared_ptr<Session>& s, std::string server, std::uint64_t ttl_s) {
  run_ok(handlers::handle_route_grant(
      w.state(), s, core::RouteGrant{.peer_fp = peer_key(), .peer_server = std::move(server), .ttl_s = ttl_s}));
}

// A store error fails the test and then reads as no grant, so a caller expecting an empty result
// cannot pass because the lookup broke.
std::optional<RouteGrant> stored_grant(MessageWorld& w) {
  auto row = w.store().relay().route_grant(w.alice.ed25519(), peer_key(), 0);
  EXPECT_TRUE(row) << row.error().report();
  return row ? *row : std::nullopt;
}

TEST(RouteGrant, every_grant_expires_within_a_minute_to_ninety_days) {
  // Pairs of requested and stored lifetime in seconds: 0 selects 30 days, 5 is raised to 60, and
  // 100000000 is cut to 7776000, which is 90 days.
  const std::pair<std::uint64_t, std::uint64_t> lifetimes[] = {
      {0, 2592000}, {5, 60}, {60, 60}, {3600, 3600}, {7776000, 7776000}, {100000000, 7776000},
  };
  for (const auto& [ttl, lifetime] : lifetimes) {
    // A new world for each pair keeps a row from the previous lifetime from satisfying the check.
    MessageWorld w;
    auto alice = w.connect(w.alice);
    grant(w, alice, "peer.example:8443", ttl);
    EXPECT_TRUE(drain(*alice).frames.empty()) << "a stored grant was answered";
    const auto row = stored_grant(w);
    ASSERT_TRUE(row) << "ttl " << ttl;
    // Timestamps are in milliseconds while the request is in seconds, so a ttl of 5 must give a
    // difference of 60000.
    EXPECT_EQ(row->expires_at - row->created_at, lifetime * 1000) << "ttl " << ttl;
  }
}

TEST(RouteGrant, refuses_a_server_written_as_an_address_this_server_may_not_reach_unless_it_was_opened) {
  Config opened = Config::defaults();
  opened.friends.private_peers = {"10.0.0.0/8", "::1/128"};
  struct Case {
    std::string server;
    bool refused_by_default;
    bool refused_when_opened;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", true, true},
      {" 0x7F.1:8443 ", true, true},
      {"[::1]:8443", true, false},
      {"10.1.2.3:8443", true, false},
      {"012.1.2.3:8443", true, false},
      {"[::ffff:10.1.2.3]:8443", true, false},
      {"192.168.1.5:8443", true, true},
      {"192.0.2.2:8443", true, true},
      {"192.0.2.2:08443", true, true},
      {"[::ffff:192.0.2.2]:8443", true, true},
      {"198.51.100.7:8443", true, true},
      {"203.0.113.9:8443", true, true},
      {"[2001:db8::5]:8443", true, true},
      {"[2002:c000:202::1]:8443", true, true},
      {"[2002:a01:203::1]:8443", true, false},
      {"[fec0::1]:8443", true, true},
      {"8.8.8.8:8443", false, false},
      {"[2001:4860:4860::8888]:8443", false, false},
      {"[2002:808:808::1]:8443", false, false},
      {"localhost:8443", false, false},
      {"peer.example:8443", false, false},
  };
  for (const Config& config : {Config::defaults(), opened}) {
    // Tells the two configs apart by their list, which relies on the defaults leaving it empty.
    const bool is_opened = !config.friends.private_peers.empty();
    MessageWorld w(config);
    auto alice = w.connect(w.alice);
    for (const auto& c : cases) {
      grant(w, alice, c.server, 0);
      const bool refused = is_opened ? c.refused_when_opened : c.refused_by_default;
      const SentErrors expected =
          refused ? SentErrors{{8, "a friend's server must be a public address"}} : SentErrors{};
      EXPECT_EQ(sent_errors(*alice), expected)
          << c.server << (is_opened ? " with ranges opened" : "");
      const auto row = stored_grant(w);
      // An accepted server is stored as sent apart from outer whitespace; a refused one must leave
      // no row.
      EXPECT_EQ(row && row->peer_server == std::string(core::limits::trim_unicode_whitespace(c.server)), !refused)
          << c.server << (is_opened ? " with ranges opened" : "");
      // Clears the row so the next case cannot read this one's. It also runs after refusals, so
      // removing an absent grant has to succeed.
      ASSERT_TRUE(w.store().relay().remove_route_grant(w.alice.ed25519(), peer_key()));
    }
  }
}

TEST(RouteGrant, takes_a_host_port_trimmed_and_refuses_anything_else) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  grant(w, alice, " \tPeer.Example:8443  ", 0);
  EXPECT_TRUE(drain(*alice).frames.empty());
  auto row = stored_grant(w);
  ASSERT_TRUE(row);
  // Trimming covers the tab as well as spaces, and letter case is kept.
  EXPECT_EQ(row->peer_server, "Peer.Example:8443");

  // The last ones only a request could not be sent to: a port out of range or signed, none, userinfo, an
  // interface's zone, a control character.
  const std::string refused[] = {"peer.example",
                                 "peer.example:8443/x",
                                 "peer example:1",
                                 "a:",
                                 "  :  ",
                                 "peer.example:0",
                                 "peer.example:65536",
                                 "peer.example:+443",
                                 "peer.example:-1",
                                 "peer.example:",
                                 "x@peer.example:443",
                                 "[fe80::1%lo]:443",
                                 "[fe80::1%25lo]:443",
                                 "[fe80::1%eth0]:443",
                                 "peer\0.example:443"s,
                                 "peer.example:443\0"s,
                                 "[2001:4860::1\0x]:443"s,
                                 "peer\x01.example:443",
                                 "peer.example\x7f:443",
                                 "peer.example:4\x1b" "43"};
  // The s suffix keeps embedded NULs in the strings above; without it "peer.example:443\0" would
  // shrink to a valid server. The split literal stops the escape \x1b from swallowing the digits
  // 43.
  for (const std::string& server : refused) {
    grant(w, alice, server, 60);
    EXPECT_EQ(sent_errors(*alice), (SentErrors{{8, "a friend's server is host:port"}})) << "\"" << server << "\"";
    row = stored_grant(w);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->peer_server, "Peer.Example:8443") << "a refused grant replaced the stored one: \"" << server << "\"";
  }

  // A later grant for the same peer replaces server and expiry.
  grant(w, alice, "other.example:1", 60);
  row = stored_grant(w);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->peer_server, "other.example:1");
  EXPECT_EQ(row->expires_at - row->created_at, 60000u);
}

// The text sent here is also malformed, so the error received shows which check ran first: the
// block message, not the host:port one.
TEST(RouteGrant, a_blocked_peer_is_refused_before_the_server_text_is_read) {
  MessageWorld w;
  ASSERT_TRUE(w.store().friends().block_friend(w.alice.ed25519(), peer_key(), std::nullopt, 1));
  auto alice = w.connect(w.alice);
  grant(w, alice, "not an address", 60);
  EXPECT_EQ(sent_errors(*alice), (SentErrors{{8, "that person is blocked on this server"}}));
  EXPECT_FALSE(stored_grant(w));
}

TEST(RouteGrant, needs_an_identity_and_the_friends_switch_but_not_the_hub) {
  MessageWorld w;
  // This session is set up with alice's user id but no key, and its grant is dropped without an
  // error.
  auto keyless = w.h.connect(testing_support::SessionSetup{.user = w.alice.id});
  grant(w, keyless, "peer.example:8443", 60);
  EXPECT_TRUE(drain(*keyless).frames.empty());
  EXPECT_FALSE(stored_grant(w));

  // The hub is off in both rounds, so only the friends switch can change the outcome.
  for (const bool friends : {true, false}) {
    Config config = Config::defaults();
    config.hub.enabled = false;
    config.friends.enabled = friends;
    MessageWorld plain(std::move(config));
    auto alice = plain.connect(plain.alice);
    // Goes through dispatch so that the switches are tested along the path a received frame takes.
    auto result = run_awaitable(
        handlers::dispatch(plain.state(), alice, core::Frame(core::RouteGrant{peer_key(), "peer.example:8443", 60})));
    ASSERT_TRUE(result);
    EXPECT_TRUE(drain(*alice).frames.empty());
    // Dispatch succeeds silently in both rounds, leaving the stored row as the only sign of
    // whether the grant was taken.
    EXPECT_EQ(stored_grant(plain).has_value(), friends) << "friends " << (friends ? "on" : "off");
  }
}

}  // namespace
}  // namespace harbek::server
