/*
 * Exercises the media registry, which ties a user to the tokens of their sessions, one UDP
 * address, rate buckets, a replay window, channel epochs and a whisper. Tests drive it directly
 * with a fake clock, so idle periods and bucket refills pass at once and at exact instants.
 * Table-driven tests replay steps through a model of one user's sessions, which tracks the tokens
 * that should be live or dead, and then compare the registry with each expected outcome. The last
 * two tests go through the whole server state instead, where taking a session out of the table has
 * to clean up the registry as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "session/session.h"
#include "state/media_registry.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::key32;
using testing_support::StateHarness;

// The ids ascend, and the relay target test relies on that: it expects Bob (20) listed before
// Carol (30) whatever order they registered in. They also serve as session ids in one test and so
// pass through the cast to one byte in Registry::bound, which they fit.
constexpr std::uint32_t kAlice = 10;
constexpr std::uint32_t kBob = 20;
constexpr std::uint32_t kCarol = 30;

// Returns the proof as a vector, the form user_for_proof is given here, so that a test can also
// shorten or lengthen it.
std::vector<std::uint8_t> proof_of(const Key32& token) {
  const auto proof = core::crypto::media_bind_proof(token);
  return {proof.begin(), proof.end()};
}

// The four addresses share one host and differ by port alone, so a comparison that ignored the
// port would make them equal and fail the tests.
const UdpAddress kHome = UdpAddress::v4({127, 0, 0, 1}, 5000);
const UdpAddress kAway = UdpAddress::v4({127, 0, 0, 1}, 5001);
const UdpAddress kThird = UdpAddress::v4({127, 0, 0, 1}, 5002);
const UdpAddress kMoved = UdpAddress::v4({127, 0, 0, 1}, 5003);
// One prefix serves every sequence check, so that only the user, the channel and the number tell
// the frames apart.
const core::media::NoncePrefix kPrefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Text for failure messages: each target is its user id followed by its address, or by "@ws" when
// it has none and is served over the WebSocket. An empty list reads "nobody" so that the message
// doesn't end in nothing.
std::string describe(const std::vector<RelayTarget>& targets) {
  std::string out;
  for (const auto& t : targets) {
    out += std::to_string(t.user) + (t.addr ? "@" + t.addr->to_string() : "@ws") + " ";
  }
  return out.empty() ? "nobody" : out;
}

// The clock stands before the registry because members are initialised in declaration order and
// the registry is built on the clock. Tests move time through the clock and see the effect in the
// registry.
struct Registry {
  FakeClock clock;
  MediaRegistry media{clock};

  // A session of the user registered and bound to `from`.
  void bound(std::uint32_t user, std::uint64_t session, const UdpAddress& from) {
    // The token is derived from the low byte of the session id, so ids must stay below 256 to be
    // distinct: session 257 would get the token of session 1.
    media.register_session(user, session, key32(static_cast<std::uint8_t>(session)));
    media.bind_udp(user, session, from);
  }
};

enum class Op : std::uint8_t { open, claim_again, close, bind, wait, idle };

// A step of Alice's sessions: one opens (authenticates), claims again with a new token, closes or binds
// `from`; or 20 seconds pass (a wait), or the idle period and then the expiry.
struct Step {
  Op op;
  // Left at 0 for wait and idle, which concern no session.
  std::uint64_t session = 0;
  // Must be set for a bind, because run dereferences it unchecked; the other operations ignore it.
  std::optional<UdpAddress> from = std::nullopt;
};

// Alice's sessions as the server registers and forgets them, each open one with its token: a claim again
// on the same connection replaces the token, a close forgets the session with it.
struct AliceSessions {
  FakeClock& clock;
  MediaRegistry& media;
  // Ordered by session id, so the loops that close whatever is left begin with the lowest id.
  std::map<std::uint64_t, Key32> open{};
  // Tokens replaced or closed, which must no longer be live. A case must not open the same session
  // twice or claim again twice on it: both would register a token already listed here.
  std::vector<Key32> retired{};

  // Serves both a first claim and a repeated one. An earlier token of the same session is
  // forgotten before the new one is registered, so a session holds one token at a time.
  void take(std::uint64_t session, const Key32& token) {
    if (auto earlier = open.find(session); earlier != open.end()) {
      // No user is passed, so the old token goes but the user's binding stays. Passing kAlice here
      // would announce the end of the session, and with it her address could go.
      media.forget_session(session, std::nullopt, earlier->second);
      retired.push_back(earlier->second);
    }
    open[session] = token;
    media.register_session(kAlice, session, token);
  }

  // Ends the session by naming the user as well as the token, which lets the registry release the
  // binding or hand it to another session. The session must be open, since at() throws otherwise,
  // and the entry is erased last because its token is still read before that.
  void close(std::uint64_t session) {
    media.forget_session(session, kAlice, open.at(session));
    retired.push_back(open.at(session));
    open.erase(session);
  }

  void run(const Step& step) {
    switch (step.op) {
      case Op::open:
        take(step.session, key32(static_cast<std::uint8_t>(step.session)));
        break;
      case Op::claim_again:
        // Adding 100 keeps the new token apart from the opening one: session 2 opens with key 2
        // and claims again with key 102. The sum has to stay below 256 to fit the byte.
        take(step.session, key32(static_cast<std::uint8_t>(100 + step.session)));
        break;
      case Op::close:
        close(step.session);
        break;
      case Op::bind:
        media.bind_udp(kAlice, step.session, *step.from);
        break;
      case Op::wait:
        // One wait is shorter than the idle period of 30 seconds, but two add up to 40. No expiry
        // runs here, so a wait alone drops no address.
        clock.advance(std::chrono::seconds(20));
        break;
      case Op::idle:
        // Time has to move before the expiry runs, because it is the expire call that drops the
        // address whose idle period is now over.
        clock.advance(MediaRegistry::kIdle);
        (void)media.expire();
        break;
    }
  }
};

// Follows one token from registration to the end of its session. Registration alone creates the
// binding, while the address waits for a bind.
TEST(MediaRegistry, a_token_and_its_proof_name_the_user_until_its_session_ends) {
  Registry r;
  const Key32 token = key32(1);
  r.media.register_session(kAlice, 1, token);
  EXPECT_TRUE(r.media.token_is_live(token));
  EXPECT_EQ(r.media.user_for_proof(proof_of(token)), kAlice);
  ASSERT_NE(r.media.binding(kAlice), nullptr) << "authentication makes a binding";
  EXPECT_FALSE(r.media.addr_of(kAlice)) << "a binding has no address before a bind";

  auto proof = proof_of(token);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The first two differ from the real proof in length alone, so a prefix match or a truncated
  // comparison would accept them. The third checks that the raw token doesn't pass for its own
  // proof.
  const Case unknown[] = {
      {"31 bytes of the proof", {proof.begin(), proof.end() - 1}},
      {"the proof and one byte more",
       [&] {
         auto longer = proof;
         longer.push_back(0);
         return longer;
       }()},
      {"the token itself", std::vector<std::uint8_t>(token.begin(), token.end())},
      {"nothing", {}},
  };
  for (const auto& c : unknown) {
    EXPECT_FALSE(r.media.user_for_proof(c.bytes)) << c.name << " named a user";
  }

  r.media.forget_session(1, kAlice, token);
  EXPECT_FALSE(r.media.token_is_live(token));
  EXPECT_FALSE(r.media.user_for_proof(proof_of(token))) << "the proof outlived its session";
  EXPECT_EQ(r.media.binding(kAlice), nullptr) << "the owning session ended but the binding stayed";
}

// A later registration takes over the existing binding, keeping its address and whisper, and
// changes only the session that holds it.
TEST(MediaRegistry, the_binding_follows_the_session_that_authenticated_last) {
  Registry r;
  const Key32 first = key32(1);
  const Key32 second = key32(2);
  r.media.register_session(kAlice, 1, first);
  r.media.bind_udp(kAlice, 1, kHome);
  ASSERT_TRUE(r.media.set_whisper(kAlice, 7, kBob));
  r.media.register_session(kAlice, 2, second);
  ASSERT_NE(r.media.binding(kAlice), nullptr);
  EXPECT_EQ(r.media.binding(kAlice)->session, 2u);
  EXPECT_EQ(r.media.addr_of(kAlice), kHome) << "taking the binding over kept no address";
  EXPECT_EQ(r.media.whisper_target(kAlice), (Whisper{kBob, 7})) << "taking the binding over lost the whisper";

  // Session 1 no longer holds the binding, so its end takes its own token and leaves what session
  // 2 holds.
  r.media.forget_session(1, kAlice, first);
  EXPECT_NE(r.media.binding(kAlice), nullptr) << "the first session's end removed the second's binding";
  EXPECT_TRUE(r.media.token_is_live(second));

  // The reverse of forgetting a token alone: the user is named but no token is, so the binding
  // goes with the last session while the token stays live for the steps below.
  r.media.forget_session(2, kAlice, std::nullopt);
  EXPECT_EQ(r.media.binding(kAlice), nullptr);
  EXPECT_TRUE(r.media.token_is_live(second)) << "a forget without a token removed one";

  // The token of a session that lost its binding still binds; the binding made for it starts afresh.
  const auto user = r.media.user_for_proof(proof_of(second));
  ASSERT_EQ(user, kAlice);
  // No binding exists at this point, so the bind itself has to create one. It takes the new
  // address, and nothing of the earlier binding, such as the whisper to Bob, may return with it.
  r.media.bind_udp(*user, 2, kAway);
  ASSERT_NE(r.media.binding(kAlice), nullptr);
  EXPECT_EQ(r.media.addr_of(kAlice), kAway);
  EXPECT_FALSE(r.media.whisper_target(kAlice)) << "a new binding inherited an old whisper";
}

// Alice's first session bound her media, whispers to Bob, has spoken at epoch 4 on channel 7 and spent two
// of three packet tokens. Whatever her other sessions do, the one binding stays hers as it was, with the
// session most recently registered of those still open, until the last of her sessions ends; only the
// address is the first session's, and goes when it ends.
TEST(MediaRegistry, another_session_of_the_user_coming_and_going_leaves_the_binding_as_it_was) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The session expected to hold the binding at the end. A claim again counts as a new
    // registration: after session 2 opens and session 1 claims again, session 1 holds it.
    std::uint64_t holder;
    // The first session's address, none once the first session closed.
    std::optional<UdpAddress> address;
  };
  const Case cases[] = {
      {"a second session opens and closes", {{Op::open, 2}, {Op::close, 2}}, 1, kHome},
      {"five sessions open and close one after another",
       {{Op::open, 2}, {Op::close, 2}, {Op::open, 3}, {Op::close, 3}, {Op::open, 4}, {Op::close, 4},
        {Op::open, 5}, {Op::close, 5}, {Op::open, 6}, {Op::close, 6}},
       1, kHome},
      {"a second session claims again with a new token, then closes",
       {{Op::open, 2}, {Op::claim_again, 2}, {Op::close, 2}},
       1, kHome},
      {"the first session claims again while a second is open, then the second closes",
       {{Op::open, 2}, {Op::claim_again, 1}, {Op::close, 2}},
       1, kHome},
      {"two more open and close in the order they opened",
       {{Op::open, 2}, {Op::open, 3}, {Op::close, 2}, {Op::close, 3}},
       1, kHome},
      {"two more open and close in the other order",
       {{Op::open, 2}, {Op::open, 3}, {Op::close, 3}, {Op::close, 2}},
       1, kHome},
      {"the first session closes while a second is open", {{Op::open, 2}, {Op::close, 1}}, 2, std::nullopt},
      {"the first closes while two more are open", {{Op::open, 2}, {Op::open, 3}, {Op::close, 1}}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // Rates of 0 mean that the buckets never refill, so any packet token that appears later can
    // only come from a bucket made anew. The byte burst is far above the few hundred bytes sent,
    // which leaves the packet bucket as the one limit.
    MediaRegistry media(clock, MediaBucketSettings{.packet_rate = 0, .packet_burst = 3, .byte_rate = 0,
                                                   .byte_burst = 100000});
    AliceSessions alice{clock, media};
    alice.take(1, key32(1));
    media.bind_udp(kAlice, 1, kHome);
    ASSERT_TRUE(media.set_whisper(kAlice, 7, kBob));
    media.note_progress(kAlice, 7, 4);
    // Checking a sequence number spends no packet token. The two datagrams below spend two of the
    // three, leaving exactly one for the check after the steps.
    ASSERT_TRUE(media.admit_sequence(kAlice, 7, kPrefix, 5));
    ASSERT_TRUE(media.admit_udp(kAlice, kHome, 100));
    ASSERT_TRUE(media.admit_udp(kAlice, kHome, 100));

    for (const Step& step : c.steps) {
      alice.run(step);
    }

    const MediaBinding* binding = media.binding(kAlice);
    if (binding == nullptr) {
      // Records the failure and goes on to the next case. An ASSERT would return from the whole
      // test, and carrying on without a check would dereference null.
      ADD_FAILURE() << "the binding went while a session of the user is open";
      continue;
    }
    EXPECT_EQ(binding->session, c.holder) << "the binding is held by another session";
    EXPECT_EQ(media.addr_of(kAlice), c.address) << "the address is not the first session's";
    EXPECT_EQ(media.whisper_target(kAlice), (Whisper{kBob, 7})) << "the whisper went";
    EXPECT_EQ(media.known_epoch(kAlice, 7, 0), 4) << "the epoch went";
    // Number 5 was admitted before the steps, so a surviving window refuses it. The refusal is
    // what raises the replay count to 1 in the next check, so the order of the two matters.
    EXPECT_FALSE(media.admit_sequence(kAlice, 7, kPrefix, 5)) << "the replay window forgot a sequence number";
    EXPECT_EQ(media.replayed(kAlice), 1u);
    // Exactly one token must be left: the first call would fail if the steps had spent it, and the
    // second would pass if they had refilled the bucket.
    EXPECT_TRUE(media.admit_control(kAlice, 100)) << "the third packet token";
    EXPECT_FALSE(media.admit_control(kAlice, 100)) << "the packet bucket was filled again";
    for (const auto& [session, token] : alice.open) {
      EXPECT_EQ(media.user_for_proof(proof_of(token)), kAlice) << "the proof of open session " << session;
    }
    for (const Key32& token : alice.retired) {
      EXPECT_FALSE(media.token_is_live(token)) << "a retired token binds";
    }

    // Only the last session of the user takes the binding away.
    while (!alice.open.empty()) {
      // Checked before each close. With sessions 2 and 3 left open, the binding must survive the
      // end of 2 and go with the end of 3.
      EXPECT_NE(media.binding(kAlice), nullptr) << alice.open.size() << " sessions still open";
      alice.close(alice.open.begin()->first);
    }
    EXPECT_EQ(media.binding(kAlice), nullptr) << "the binding outlived the user's last session";
    EXPECT_EQ(media.binding_count(), 0u);
  }
}

// Alice's first session sits in voice; her other sessions come and go, some binding sockets of their own
// (a wait lets 20 seconds pass). Her address is the latest bound by a session still open whose address has
// not idled out: a session that ends, or whose address idles out, takes it along, and the one bound before
// it comes back with a whole idle period before it. Nothing of Bob's voice goes to an address taken along.
TEST(MediaRegistry, an_address_goes_with_the_session_that_bound_it) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Alice's address after the steps, and once that one has idled out.
    std::optional<UdpAddress> address;
    std::optional<UdpAddress> after_idle;
  };
  const Step open2{Op::open, 2};
  const Step open3{Op::open, 3};
  const Step wait{Op::wait};
  const Step idle{Op::idle};
  const auto bind = [](std::uint64_t session, const UdpAddress& from) { return Step{Op::bind, session, from}; };
  const auto close = [](std::uint64_t session) { return Step{Op::close, session}; };
  // In the first case kHome is bound at 0 s, kAway at 20 s, and session 2 closes at 40 s. kHome is
  // then 40 seconds old but still returns, because an address covered by a later one doesn't age,
  // and it idles out at 70 s. In the last case kHome was the current address when it idled out, so
  // nothing is left to come back.
  const Case cases[] = {
      {"a second session binds its own and closes: the first's comes back",
       {bind(1, kHome), wait, open2, bind(2, kAway), wait, close(2)},
       kHome,
       std::nullopt},
      {"a second session binds and closes where the first never bound: none",
       {open2, bind(2, kAway), wait, close(2)},
       std::nullopt,
       std::nullopt},
      {"the second binds twice and closes: neither of its addresses stays",
       {bind(1, kHome), open2, bind(2, kAway), wait, bind(2, kThird), close(2)},
       kHome,
       std::nullopt},
      {"the first binds again after the second, which then closes",
       {bind(1, kHome), open2, bind(2, kAway), wait, bind(1, kMoved), close(2)},
       kMoved,
       std::nullopt},
      {"the second binds its own and then the first's, and closes",
       {bind(1, kHome), open2, bind(2, kAway), bind(2, kHome), close(2)},
       kHome,
       std::nullopt},
      {"a claim again keeps the second's address until it closes",
       {bind(1, kHome), open2, bind(2, kAway), {Op::claim_again, 2}, {Op::claim_again, 1}, wait, close(2)},
       kHome,
       std::nullopt},
      {"the first closes: the second's address stays", {bind(1, kHome), open2, bind(2, kAway), close(1)}, kAway,
       std::nullopt},
      {"the first bound last and closes: the second's own comes back",
       {open2, bind(2, kAway), wait, bind(1, kHome), close(1)},
       kAway,
       std::nullopt},
      {"the latest of three that bound closes, then the one before it",
       {bind(1, kHome), open2, bind(2, kAway), open3, bind(3, kThird), close(3), wait, close(2)},
       kHome,
       std::nullopt},
      {"the latest of three that bound closes: the one bound before comes back, then the first's",
       {bind(1, kHome), open2, bind(2, kAway), open3, bind(3, kThird), close(3)},
       kAway,
       kHome},
      {"the middle one of three closes: the latest stays, the first's after it",
       {bind(1, kHome), open2, bind(2, kAway), open3, bind(3, kThird), close(2)},
       kThird,
       kHome},
      {"one that never bound closes: nothing changes",
       {bind(1, kHome), open2, bind(2, kAway), open3, close(3)},
       kAway,
       kHome},
      {"the second's address idles out: the first's own comes back",
       {bind(1, kHome), open2, bind(2, kAway), idle},
       kHome,
       std::nullopt},
      {"the second's address idled out, then it closes",
       {bind(1, kHome), open2, bind(2, kAway), idle, close(2)},
       kHome,
       std::nullopt},
      {"the first's address idled out before the second bound: none comes back",
       {bind(1, kHome), idle, open2, bind(2, kAway), close(2)},
       std::nullopt,
       std::nullopt},
  };
  // Holds each address the steps can bind, so the loop below also proves that none but the
  // expected one admits datagrams.
  const UdpAddress everywhere[] = {kHome, kAway, kThird, kMoved};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    MediaRegistry media(clock);
    AliceSessions alice{clock, media};
    // Session 1 is open before the first step, which is why no case opens it.
    alice.take(1, key32(1));
    // Bob, unbound, speaks beside her.
    media.register_session(kBob, 9, key32(9));
    for (const Step& step : c.steps) {
      alice.run(step);
    }

    const auto show = [](const std::optional<UdpAddress>& a) { return a ? a->to_string() : std::string("none"); };
    EXPECT_EQ(media.addr_of(kAlice), c.address)
        << "Alice's address is " << show(media.addr_of(kAlice)) << ", not " << show(c.address);
    const std::vector<std::uint32_t> members{kAlice, kBob};
    // Bob is among the members but is the sender, so Alice is the single target. Without an
    // address she is still listed, with an empty one, and hears him over the WebSocket.
    EXPECT_EQ(media.targets(kBob, 7, 1, 1, members), (std::vector<RelayTarget>{{c.address, kAlice}}))
        << "Bob's voice goes to " << describe(media.targets(kBob, 7, 1, 1, members));
    for (const UdpAddress& from : everywhere) {
      // With no expected address the comparison is false for each source, so all must be refused.
      // The one datagram admitted restarts the idle time, but at the same instant as the last
      // step, so the expiry checks below count from here.
      EXPECT_EQ(media.admit_udp(kAlice, from, 100), c.address == from) << "a datagram from " << from.to_string();
    }
    EXPECT_TRUE(media.admit_control(kAlice, 100)) << "the WebSocket road needs no address";

    // Its life runs from the last step, however long ago its session bound it.
    clock.advance(MediaRegistry::kIdle - 100ms);
    EXPECT_EQ(media.expire(), 0u);
    EXPECT_EQ(media.addr_of(kAlice), c.address) << "the address idled out before its time";
    clock.advance(100ms);
    // An address that idles out counts as 1 even when an earlier one takes its place in the same
    // call, as kHome does for kAway; the count is 0 if there was none to drop.
    EXPECT_EQ(media.expire(), c.address ? 1u : 0u);
    EXPECT_EQ(media.addr_of(kAlice), c.after_idle)
        << "once it idled out Alice's address is " << show(media.addr_of(kAlice)) << ", not " << show(c.after_idle);

    while (!alice.open.empty()) {
      alice.close(alice.open.begin()->first);
    }
    EXPECT_EQ(media.binding(kAlice), nullptr) << "the binding outlived the user's last session";
  }
}

TEST(MediaRegistry, forgetting_only_a_token_keeps_the_binding) {
  Registry r;
  const Key32 token = key32(1);
  r.media.register_session(kAlice, 1, token);
  // The same call that AliceSessions::take makes before a repeated claim: without a user it must
  // not touch the binding, although no live token is left.
  r.media.forget_session(1, std::nullopt, token);
  EXPECT_FALSE(r.media.token_is_live(token));
  EXPECT_FALSE(r.media.user_for_proof(proof_of(token)));
  EXPECT_NE(r.media.binding(kAlice), nullptr);
}

TEST(MediaRegistry, admits_udp_only_from_the_bound_address_and_leaves_the_counters_alone_otherwise) {
  const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The last two arguments are the flow information and the scope. The cases below change one of
  // them at a time, and either change makes it another address.
  const UdpAddress bound6 = UdpAddress::v6(v6, 6000, 5, 2);
  struct Case {
    const char* name;
    UdpAddress bound;
    UdpAddress source;
    bool admitted;
  };
  const Case cases[] = {
      {"the bound IPv4 address", kHome, kHome, true},
      {"another port", kHome, kAway, false},
      {"another IPv4 host", kHome, UdpAddress::v4({127, 0, 0, 2}, 5000), false},
      {"the bound IPv6 address", bound6, bound6, true},
      {"IPv6 with other flow information", bound6, UdpAddress::v6(v6, 6000, 6, 2), false},
      {"IPv6 with another scope", bound6, UdpAddress::v6(v6, 6000, 5, 3), false},
      {"the IPv4-mapped form of an IPv4 address", kHome,
       UdpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 5000), false},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so the drop count checked below belongs to this one
    // datagram.
    Registry r;
    r.bound(kAlice, 1, c.bound);
    EXPECT_EQ(r.media.admit_udp(kAlice, c.source, 100), c.admitted) << c.name;
    EXPECT_EQ(r.media.dropped(kAlice), 0u) << c.name << ": an address refusal counted as dropped";
  }

  Registry r;
  // Registered but not bound, which separates the two roads: UDP needs a matching address, the
  // WebSocket needs just the binding.
  r.media.register_session(kAlice, 1, key32(1));
  EXPECT_FALSE(r.media.admit_udp(kAlice, kHome, 100)) << "a binding without an address admitted a datagram";
  EXPECT_FALSE(r.media.admit_udp(kBob, kHome, 100)) << "a user without a binding was admitted";
  EXPECT_EQ(r.media.dropped(kAlice), 0u);
  EXPECT_TRUE(r.media.admit_control(kAlice, 100)) << "the WebSocket road needs no address";
  EXPECT_FALSE(r.media.admit_control(kBob, 100));
}

TEST(MediaRegistry, a_new_bind_moves_the_address_at_once) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  // The same session binds again, so kHome is replaced rather than kept to fall back on, as it
  // would be under another session's address.
  r.media.bind_udp(kAlice, 1, kAway);
  EXPECT_FALSE(r.media.admit_udp(kAlice, kHome, 100)) << "the old address still admitted";
  EXPECT_TRUE(r.media.admit_udp(kAlice, kAway, 100));
}

TEST(MediaRegistry, buckets_admit_a_burst_and_refuse_the_next_datagram) {
  {
    Registry r;
    r.bound(kAlice, 1, kHome);
    // 1000 datagrams of 256 bytes make 256000 bytes, so the packet bucket and the byte bucket run
    // empty together. Larger datagrams would hit the byte limit before the packet limit.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(r.media.admit_udp(kAlice, kHome, 256)) << "datagram " << i + 1 << " of a full packet bucket";
    }
    EXPECT_FALSE(r.media.admit_udp(kAlice, kHome, 1)) << "datagram 1001 at the same instant";
    EXPECT_EQ(r.media.dropped(kAlice), 1u);
    r.clock.advance(1ms);
    EXPECT_TRUE(r.media.admit_udp(kAlice, kHome, 1)) << "a millisecond refills one packet token";
  }
  {
    Registry r;
    r.bound(kAlice, 1, kHome);
    // 64 datagrams of 4000 bytes also make 256000 but spend just 64 packet tokens, so the refusal
    // that follows can only come from the byte bucket.
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(r.media.admit_control(kAlice, 4000)) << "byte bucket, datagram " << i + 1;
    }
    EXPECT_FALSE(r.media.admit_control(kAlice, 1)) << "one byte past 256000";
    EXPECT_EQ(r.media.dropped(kAlice), 1u);
  }
}

// The packet bucket is charged before the byte bucket and gets nothing back on a refusal, so a
// sender over the byte limit still uses up its packet allowance.
TEST(MediaRegistry, a_byte_refusal_still_spends_the_packet_token) {
  FakeClock clock;
  MediaRegistry media(clock,
                      MediaBucketSettings{.packet_rate = 0, .packet_burst = 2, .byte_rate = 0, .byte_burst = 100});
  media.register_session(kAlice, 1, key32(1));
  EXPECT_TRUE(media.admit_control(kAlice, 100));
  EXPECT_FALSE(media.admit_control(kAlice, 1)) << "the byte bucket is empty";
  // Zero bytes would pass the empty byte bucket, so this refusal comes from the packet bucket: of
  // its two tokens the first went to the admitted datagram and the second to the refused one.
  EXPECT_FALSE(media.admit_control(kAlice, 0)) << "the refused datagram's packet token was handed back";
  EXPECT_EQ(media.dropped(kAlice), 2u);
}

TEST(MediaRegistry, a_replayed_sequence_number_is_refused_and_counted) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  EXPECT_TRUE(r.media.admit_sequence(kAlice, 7, kPrefix, 5));
  EXPECT_FALSE(r.media.admit_sequence(kAlice, 7, kPrefix, 5));
  // The window is kept per channel, so number 5 is new on channel 8, and the replay count stays at
  // the single repeat on channel 7.
  EXPECT_TRUE(r.media.admit_sequence(kAlice, 8, kPrefix, 5)) << "another channel is another stream";
  EXPECT_EQ(r.media.replayed(kAlice), 1u);
  EXPECT_FALSE(r.media.admit_sequence(kBob, 7, kPrefix, 5)) << "a user without a binding";
}

TEST(MediaRegistry, epochs_never_fall_but_the_last_channel_follows_every_frame) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  EXPECT_EQ(r.media.known_epoch(kAlice, 7, 99), 99) << "no frame yet: the fallback";
  r.media.note_progress(kAlice, 7, 4);
  r.media.note_progress(kAlice, 8, 1);
  // A late frame at epoch 3 leaves the known epoch of channel 7 at 4 but still makes 7 the last
  // channel, which had moved to 8 with the frame before.
  r.media.note_progress(kAlice, 7, 3);
  EXPECT_EQ(r.media.known_epoch(kAlice, 7, 0), 4);
  EXPECT_EQ(r.media.known_epoch(kAlice, 8, 0), 1);
  EXPECT_EQ(r.media.binding(kAlice)->last_channel, 7);
}

TEST(MediaRegistry, remembers_epochs_of_a_bounded_number_of_channels) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  // Notes ten channels more than the limit. The narrowing cast needs the highest number to fit 16
  // bits, or channels would repeat and the map might not fill.
  for (std::uint32_t c = 1; c <= MediaRegistry::kEpochChannelsMax + 10; ++c) {
    r.media.note_progress(kAlice, static_cast<std::uint16_t>(c), 2);
  }
  EXPECT_EQ(r.media.binding(kAlice)->epochs.size(), MediaRegistry::kEpochChannelsMax);
  // Channel 1 was noted first, at epoch 2, and this update meets a full map. The limit is on
  // adding channels, not on raising one already there.
  r.media.note_progress(kAlice, 1, 3);
  EXPECT_EQ(r.media.known_epoch(kAlice, 1, 0), 3) << "a remembered channel still rises when the map is full";
}

TEST(MediaRegistry, targets_are_the_members_that_reached_the_frame_epoch_in_user_order) {
  Registry r;
  // Carol is registered before Alice and Bob so that the expected order can't be mere registration
  // order.
  r.bound(kCarol, 3, kAway);
  r.bound(kAlice, 1, kHome);
  r.media.register_session(kBob, 2, key32(2));  // no address: served over the WebSocket
  const std::vector<std::uint32_t> members{kAlice, kBob, kCarol};

  // The third argument is the epoch of the frame and the fourth the floor. A member with no epoch
  // noted on the channel counts as having reached the floor, so at 5 and 5 both Bob and Carol
  // qualify, and the sender is left out.
  auto got = r.media.targets(kAlice, 7, 5, 5, members);
  const std::vector<RelayTarget> expected{{std::nullopt, kBob}, {kAway, kCarol}};
  EXPECT_EQ(got, expected) << "got " << describe(got);

  r.media.note_progress(kBob, 7, 4);  // Bob has sent at epoch 4 only
  got = r.media.targets(kAlice, 7, 5, 5, members);
  EXPECT_EQ(got, (std::vector<RelayTarget>{{kAway, kCarol}})) << "got " << describe(got);
  // Bob stands at 4 and Carol, with nothing noted, at the floor of 5, so neither has reached epoch
  // 6.
  got = r.media.targets(kAlice, 7, 6, 5, members);
  EXPECT_TRUE(got.empty()) << "an epoch above the floor reached " << describe(got);
  got = r.media.targets(kAlice, 7, 5, 5, std::vector<std::uint32_t>{});
  EXPECT_TRUE(got.empty()) << "an empty member set reached " << describe(got);
}

TEST(MediaRegistry, a_receiver_that_left_the_channel_is_no_target_whatever_it_sent_there_last) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  r.bound(kBob, 2, kAway);
  // Bob's latest frame was on channel 7, then his sessions left it.
  r.media.note_progress(kBob, 7, 1);
  // Bob is absent from the member list, which decides alone who may hear: neither his noted epoch
  // nor his last channel brings him back.
  const std::vector<std::uint32_t> members{kAlice};
  const auto got = r.media.targets(kAlice, 7, 1, 1, members);
  EXPECT_TRUE(got.empty()) << "a user who left the channel still hears it: " << describe(got);
}

TEST(MediaRegistry, whispers_live_in_the_binding) {
  Registry r;
  EXPECT_FALSE(r.media.set_whisper(kAlice, 7, kBob)) << "no binding, no whisper";
  r.bound(kAlice, 1, kHome);
  // User 0 is a valid whisper aimed at no single user and is stored as such, which differs from
  // having no whisper at all.
  EXPECT_TRUE(r.media.set_whisper(kAlice, 7, 0));
  // Mind the order: set_whisper takes the channel before the target, while Whisper holds the
  // target before the channel.
  EXPECT_EQ(r.media.whisper_target(kAlice), (Whisper{0, 7}));
  EXPECT_TRUE(r.media.set_whisper(kAlice, 8, kBob));
  EXPECT_EQ(r.media.whisper_target(kAlice), (Whisper{kBob, 8})) << "a new whisper replaces the old";
  r.media.clear_whisper(kAlice);
  EXPECT_FALSE(r.media.whisper_target(kAlice));
  // Bob has no binding, so this call just has to return without harm.
  r.media.clear_whisper(kBob);
}

// Alice whispers into channel 7 from wherever she sits, Bob into 8 at Carol, Carol into 7 at Bob; each sent on
// 7 and 8. A channel that goes takes its whispers and the epochs reached there; a user erased, the whispers
// aimed at it.
TEST(MediaRegistry, a_channel_or_a_user_that_goes_takes_the_whispers_and_epochs_kept_under_its_id) {
  struct Case {
    const char* name;
    std::function<void(MediaRegistry&)> forget;
    std::optional<Whisper> alice, bob, carol;
    // The epochs expected of all three users alike, 0 meaning forgotten, since the checks below
    // pass 0 as the fallback.
    std::uint16_t epoch_7, epoch_8;
  };
  // Channel 9 is the control: nobody used it, so nothing may change. Erasing Bob ends Carol's
  // whisper to him, yet his own whisper and epochs stay, so forget_user clears what points at a
  // user and not the user's binding.
  const Case cases[] = {
      {"channel 7 gone", [](MediaRegistry& m) { m.forget_channel(7); }, std::nullopt, Whisper{kCarol, 8}, std::nullopt,
       0, 3},
      {"channel 8 gone", [](MediaRegistry& m) { m.forget_channel(8); }, Whisper{0, 7}, std::nullopt, Whisper{kBob, 7},
       5, 0},
      {"channel 9 gone", [](MediaRegistry& m) { m.forget_channel(9); }, Whisper{0, 7}, Whisper{kCarol, 8},
       Whisper{kBob, 7}, 5, 3},
      {"Bob erased", [](MediaRegistry& m) { m.forget_user(kBob); }, Whisper{0, 7}, Whisper{kCarol, 8}, std::nullopt, 5,
       3},
      {"Carol erased", [](MediaRegistry& m) { m.forget_user(kCarol); }, Whisper{0, 7}, std::nullopt, Whisper{kBob, 7},
       5, 3},
  };
  for (const Case& c : cases) {
    Registry r;
    for (const std::uint32_t user : {kAlice, kBob, kCarol}) {
      // The user id doubles as the session id, which gives three distinct tokens. All three share
      // kHome, which does no harm because no datagram is sent here.
      r.bound(user, user, kHome);
      r.media.note_progress(user, 7, 5);
      r.media.note_progress(user, 8, 3);
    }
    ASSERT_TRUE(r.media.set_whisper(kAlice, 7, 0));
    ASSERT_TRUE(r.media.set_whisper(kBob, 8, kCarol));
    ASSERT_TRUE(r.media.set_whisper(kCarol, 7, kBob));
    c.forget(r.media);
    EXPECT_EQ(r.media.whisper_target(kAlice), c.alice) << c.name << ": Alice's whisper";
    EXPECT_EQ(r.media.whisper_target(kBob), c.bob) << c.name << ": Bob's whisper";
    EXPECT_EQ(r.media.whisper_target(kCarol), c.carol) << c.name << ": Carol's whisper";
    for (const std::uint32_t user : {kAlice, kBob, kCarol}) {
      EXPECT_EQ(r.media.known_epoch(user, 7, 0), c.epoch_7) << c.name << ": user " << user << " on 7";
      EXPECT_EQ(r.media.known_epoch(user, 8, 0), c.epoch_8) << c.name << ": user " << user << " on 8";
    }
  }
}

TEST(MediaRegistry, expire_drops_addresses_idle_for_thirty_seconds_and_keeps_the_bindings) {
  Registry r;
  r.bound(kAlice, 1, kHome);
  r.bound(kBob, 2, kAway);
  ASSERT_TRUE(r.media.set_whisper(kAlice, 7, kBob));
  r.clock.advance(29900ms);
  // Bob's idle time restarts at 29.9 s, so at 30 s he has been idle for 0.1 s while Alice, silent
  // since 0 s, has reached the limit.
  ASSERT_TRUE(r.media.admit_udp(kBob, kAway, 100)) << "an admitted datagram refreshes the address";
  EXPECT_EQ(r.media.expire(), 0u) << "29.9 seconds idle";
  r.clock.advance(100ms);
  EXPECT_EQ(r.media.expire(), 1u) << "exactly 30 seconds idle";
  EXPECT_FALSE(r.media.addr_of(kAlice));
  EXPECT_EQ(r.media.addr_of(kBob), kAway);
  EXPECT_EQ(r.media.whisper_target(kAlice), (Whisper{kBob, 7})) << "expiry took more than the address";
  EXPECT_EQ(r.media.expire(), 0u) << "an address is counted once";
}

// Alice binds at 0 s, then sends once a second as each case says, for a minute, while the expiry runs after
// every second. Only what arrives from the address keeps it: the WebSocket road counts in the buckets and the
// replay window, never in the address's life.
TEST(MediaRegistry, only_what_arrives_from_the_address_keeps_it_alive) {
  enum class Sends : std::uint8_t { nothing, udp, udp_elsewhere, websocket };
  struct Case {
    const char* name;
    Sends first;
    // From this second on, `then`.
    int switch_at;
    Sends then;
    // The second at which the address went, none when it stayed.
    std::optional<int> gone_at;
  };
  // An address goes 30 seconds after the last datagram admitted from it. With UDP up to second 20
  // and the WebSocket from 21 on, that is 20 + 30 = 50.
  const Case cases[] = {
      {"nothing", Sends::nothing, 0, Sends::nothing, 30},
      {"over the WebSocket", Sends::websocket, 0, Sends::websocket, 30},
      {"over UDP from the bound address", Sends::udp, 0, Sends::udp, std::nullopt},
      {"over UDP from another address", Sends::udp_elsewhere, 0, Sends::udp_elsewhere, 30},
      {"over UDP, then over the WebSocket from 21 s", Sends::udp, 21, Sends::websocket, 50},
      {"over the WebSocket, then over UDP from 21 s", Sends::websocket, 21, Sends::udp, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    r.bound(kAlice, 1, kHome);
    std::optional<int> gone_at;
    for (int second = 1; second <= 60; ++second) {
      r.clock.advance(1s);
      const auto seq = static_cast<std::uint32_t>(second);
      // Seconds start at 1, so a switch_at of 0 selects `then` for the whole minute.
      switch (second < c.switch_at ? c.first : c.then) {
        case Sends::nothing:
          break;
        case Sends::udp:
          // Once the address has gone a datagram would be refused each second. Skipping it leaves
          // the loss to be reported once, by the gone_at check.
          if (r.media.addr_of(kAlice)) {
            EXPECT_TRUE(r.media.admit_udp(kAlice, kHome, 100)) << "second " << second;
          }
          break;
        case Sends::udp_elsewhere:
          EXPECT_FALSE(r.media.admit_udp(kAlice, kAway, 100)) << "second " << second;
          break;
        case Sends::websocket:
          EXPECT_TRUE(r.media.admit_control(kAlice, 100)) << "second " << second;
          // The second number gives a new sequence number each time round, so the first call must
          // pass and the repeat right after it must not.
          EXPECT_TRUE(r.media.admit_sequence(kAlice, 7, kPrefix, seq)) << "second " << second;
          EXPECT_FALSE(r.media.admit_sequence(kAlice, 7, kPrefix, seq)) << "the window let a WebSocket repeat by";
          break;
      }
      (void)r.media.expire();
      // Keeps the first second at which the address is found gone and ignores the later ones.
      if (!gone_at && !r.media.addr_of(kAlice)) {
        gone_at = second;
      }
    }
    const auto show = [](const std::optional<int>& s) { return s ? std::to_string(*s) + " s" : std::string("never"); };
    EXPECT_EQ(gone_at, c.gone_at) << "the address went at " << show(gone_at) << ", not " << show(c.gone_at);
    // Neither a datagram from another address nor a replayed sequence number counts as dropped;
    // that count belongs to the buckets, which one message a second doesn't exhaust.
    EXPECT_EQ(r.media.dropped(kAlice), 0u);
  }
}

TEST(MediaRegistry, a_removed_session_takes_its_token_and_binding_out_of_the_server_state) {
  StateHarness h;
  auto session = h.connect({.user = kAlice});
  const Key32 token = key32(9);
  // The test does by hand what an authentication leaves behind: the token in the session's own
  // state and its registration in the registry.
  session->with([&](SessionState& s) { s.media_token = token; });
  {
    // The guard gets its own block so that it is released before take_session, which has to change
    // the same registry.
    MediaState::Locked locked(h.state().media());
    locked.registry().register_session(kAlice, session->id(), token);
  }
  // Bob's session comes and goes first, to show that the cleanup is confined to the session taken.
  auto other = h.connect({.user = kBob});
  h.state().take_session(other->id());
  {
    MediaState::Locked locked(h.state().media());
    EXPECT_TRUE(locked.registry().token_is_live(token)) << "another session's end touched this one";
  }
  h.state().take_session(session->id());
  MediaState::Locked locked(h.state().media());
  EXPECT_FALSE(locked.registry().token_is_live(token));
  EXPECT_FALSE(locked.registry().user_for_proof(proof_of(token)));
  EXPECT_EQ(locked.registry().binding(kAlice), nullptr);
}

// Through the server state: a session's end leaves the binding with another session of its user still in
// the table, and a registration that comes after its session left the table (an authentication racing a
// kick) leaves no token and no binding behind.
TEST(MediaRegistry, the_server_state_keeps_the_binding_while_a_session_of_its_user_is_in_the_table) {
  StateHarness h;
  // Connects before registering, since the session must be in the table by then: a registration
  // for one no longer there is expected to leave nothing behind.
  const auto open = [&h](std::uint8_t n) {
    auto session = h.connect({.user = kAlice});
    session->with([&](SessionState& s) { s.media_token = key32(n); });
    h.state().media().register_session(kAlice, session->id(), key32(n), std::nullopt);
    return session;
  };
  auto in_voice = open(1);
  {
    MediaState::Locked locked(h.state().media());
    locked.registry().bind_udp(kAlice, in_voice->id(), kHome);
  }
  auto other = open(2);
  h.state().take_session(other->id());
  {
    MediaState::Locked locked(h.state().media());
    EXPECT_EQ(locked.registry().addr_of(kAlice), kHome) << "the other session's end took the binding";
    EXPECT_FALSE(locked.registry().token_is_live(key32(2)));
  }

  // Takes the session out of the table first and registers it afterwards, the order that a kick
  // during authentication can produce.
  auto late = h.connect({.user = kAlice});
  h.state().take_session(late->id());
  h.state().media().register_session(kAlice, late->id(), key32(3), std::nullopt);
  // Ends the last session still in the table. Had the late registration been kept, it would count
  // as another open session and hold the binding past this point.
  h.state().take_session(in_voice->id());
  MediaState::Locked locked(h.state().media());
  EXPECT_FALSE(locked.registry().token_is_live(key32(3))) << "a session gone from the table was registered";
  EXPECT_EQ(locked.registry().binding(kAlice), nullptr) << "the binding outlived the user's last session";
}

}  // namespace
}  // namespace harbek::server
