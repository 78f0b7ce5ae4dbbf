/*
 * Exercises the HELLO, join and admin-password handlers by driving them directly, with no network
 * traffic between client and server. Three helpers each run one handler to completion and drain
 * what the session was sent, so a test judges the reply frames, the close reason, the SessionState
 * left behind and the rows in the store. A session goes from New to Greeted to Authenticated, and
 * most tests create it already in the phase they need. The password gates share one scheme: the
 * configuration holds a verifier, and the client answers the session's nonce with a proof made
 * from it.
 */
#include "handlers/handshake.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "config/text.h"
#include "crypto.h"
#include "identity_test_support.h"
#include "people/invites.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/invite_verifiers.h"
#include "state/listeners.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/invites.h"
#include "store/moderation.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using testing_support::drain;
using testing_support::Drained;
using testing_support::error_of;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::state_of;
using testing_support::StateHarness;

// Role ids given to test sessions. The admin tests rely on the difference: both roles can reach
// the admin proof, but a new admin password is accepted from role 4 and refused from role 3.
constexpr std::uint64_t kSuperadmin = 4;
constexpr std::uint64_t kAdmin = 3;

// Builds a recognisable verifier without running a password derivation. Bytes count up from the
// seed, so verifier_of(2) starts 2, 3, 4, and two different seeds differ from the first byte on.
// The cast wraps past 255.
Verifier verifier_of(std::uint8_t seed) {
  Verifier v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint8_t>(seed + i);
  }
  return v;
}

// Enables a password gate whose verifier is known to the test. The salt is 32 hex digits, which is
// 16 bytes; the verifier is not derived from it, so a test can compute proofs straight from the
// verifier.
PasswordSection password_section(const Verifier& verifier) {
  PasswordSection section;
  section.enabled = true;
  section.salt_hex = std::string(32, '7');
  section.verifier_hex = config_text::hex_encode(verifier);
  return section;
}

// Sets the join password and leaves the admin section at its default. A test that needs both gates
// fills in config.admin itself.
Config join_config(const Verifier& verifier) {
  Config config = Config::defaults();
  config.join = password_section(verifier);
  return config;
}

Config admin_config(const Verifier& verifier) {
  Config config = Config::defaults();
  config.admin = password_section(verifier);
  return config;
}

// Copies the nonce out inside with(), so the caller holds its own value rather than a reference
// into the session's state.
Key32 nonce_of(Session& session) {
  return session.with([](SessionState& s) { return s.nonce; });
}

// What a client that knows the secret behind `verifier` sends.
core::Bytes32 proof_for(Session& session, const Verifier& verifier) {
  // The verifier is the HMAC key and the nonce is the message. A proof is therefore tied to one
  // session: the same password yields a different proof wherever the nonce differs.
  return crypto::hmac_sha256(verifier, {nonce_of(session)});
}

// A fixed value that stands for a client without the password. An HMAC-SHA256 result equal to it
// is too unlikely to matter, so tests can use it against any verifier and nonce.
const core::Bytes32 kWrongProof = [] {
  core::Bytes32 p{};
  p.fill(0xee);
  return p;
}();

// The handler must return success even when it refuses the client: a refusal shows up as an error
// frame or a close, while an error result fails the test here. Draining also empties the session's
// queue, so the next call's result holds only what that call caused.
Drained hello(StateHarness& h, const std::shared_ptr<Session>& session, std::uint64_t proto = 1,
              bool understands_categories = true) {
  auto done = run_awaitable(handle_hello(h.state(), session,
                                         core::Hello{.proto = proto,
                                                     .client_name = "harbek-test",
                                                     .client_version = "0.9",
                                                     .understands_looking = true,
                                                     .understands_categories = understands_categories}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// Without an invite the proof is checked against the join password. With one, it is checked
// against the verifier derived from the invite token, and failures are treated differently.
Drained join(StateHarness& h, const std::shared_ptr<Session>& session, const core::Bytes32& proof,
             std::optional<core::Bytes32> invite = std::nullopt) {
  auto done = run_awaitable(handle_join_auth(h.state(), session, core::JoinAuth{.proof = proof, .invite = invite}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// Leaving new_verifier empty only proves the password. Setting it asks for a password change in
// the same frame, which still has to carry a proof made from the current verifier.
Drained admin_auth(StateHarness& h, const std::shared_ptr<Session>& session, const core::Bytes32& proof,
                   std::optional<core::Bytes> new_verifier = std::nullopt) {
  auto done = run_awaitable(
      handle_admin_auth(h.state(), session, core::AdminAuth{.proof = proof, .new_verifier = std::move(new_verifier)}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// Turns the close into one comparable string, code first, such as "1000 proto mismatch". An open
// session gives "(open)", so a mismatch reads clearly in the test output.
std::string close_of(const Drained& drained) {
  if (!drained.close) {
    return "(open)";
  }
  return std::to_string(drained.close->first) + " " + drained.close->second;
}

// ---- HELLO

TEST(HandshakeHello, answers_with_welcome_and_greets_the_session) {
  Config config = Config::defaults();
  config.name = "Harbour";
  config.motd = "mind the gap";
  config.join = password_section(verifier_of(1));
  StateHarness h(config);
  auto session = h.make_session({.phase = Phase::New});
  // Read before HELLO on purpose: the session already has its nonce when it is created, and the
  // welcome must carry that one rather than a fresh one.
  const Key32 nonce = nonce_of(*session);

  // The helper sends understands_looking as true, so passing false for categories makes the two
  // flags differ. A handler that mixed them up or set both would fail the checks at the end.
  const Drained out = hello(h, session, 1, false);

  const auto welcomes = frames_of<core::Welcome>(out);
  ASSERT_EQ(welcomes.size(), 1u) << "frames sent: " << out.frames.size();
  const core::Welcome& w = welcomes[0];
  EXPECT_EQ(w.server_id, h.state().identity().server_id);
  EXPECT_EQ(w.sign_pub, h.state().identity().server_id);
  EXPECT_EQ(w.proto, 1u);
  EXPECT_EQ(w.salt, *h.state().config().server_salt()) << "the salt is not the server salt";
  EXPECT_EQ(w.nonce, nonce);
  EXPECT_TRUE(w.needs_join);
  EXPECT_EQ(w.name, "Harbour");
  EXPECT_EQ(w.motd, std::optional<std::string>("mind the gap"));
  EXPECT_FALSE(out.close);
  const SessionState s = state_of(*session);
  EXPECT_EQ(s.phase, Phase::Greeted);
  // The session keeps a copy of the salt it was sent, so both sides hold the same value after the
  // greeting.
  EXPECT_EQ(s.salt, w.salt);
  EXPECT_TRUE(s.understands_looking);
  EXPECT_FALSE(s.understands_categories);
}

// Both sessions belong to one server state. The shared salt lets a client derive its verifier once
// for the server, while the separate nonces keep a proof seen on one session from working on the
// other.
TEST(HandshakeHello, two_sessions_share_the_salt_but_not_the_nonce) {
  StateHarness h;
  auto a = h.make_session({.phase = Phase::New});
  auto b = h.make_session({.phase = Phase::New});
  const auto wa = frames_of<core::Welcome>(hello(h, a));
  const auto wb = frames_of<core::Welcome>(hello(h, b));
  ASSERT_EQ(wa.size(), 1u);
  ASSERT_EQ(wb.size(), 1u);
  EXPECT_EQ(wa[0].salt, wb[0].salt);
  EXPECT_NE(wa[0].nonce, wb[0].nonce);
}

TEST(HandshakeHello, ignores_a_repeated_hello_even_with_a_wrong_proto) {
  StateHarness h;
  auto session = h.make_session({.phase = Phase::New});
  // Moves the session to Greeted and discards the first welcome, so the loop sees only the replies
  // to the repeats.
  hello(h, session);
  // Proto 2 is the telling case. If the version were checked before the phase, the repeat would
  // draw an error and a close instead of silence.
  for (const std::uint64_t proto : {1u, 2u}) {
    const Drained again = hello(h, session, proto);
    EXPECT_TRUE(again.frames.empty()) << "proto " << proto << ": a repeated HELLO was answered";
    EXPECT_FALSE(again.close) << "proto " << proto << ": closed with " << close_of(again);
    EXPECT_EQ(state_of(*session).phase, Phase::Greeted);
  }
}

TEST(HandshakeHello, refuses_a_protocol_mismatch_and_closes) {
  struct Case {
    std::uint64_t proto;
    std::string error;
  };
  // One value on either side of the supported version 1, so both an older and a newer client are
  // refused. The message repeats the number the client sent.
  const Case cases[] = {
      {0, "2: this server speaks proto 1, you sent 0"},
      {2, "2: this server speaks proto 1, you sent 2"},
  };
  for (const Case& c : cases) {
    StateHarness h;
    auto session = h.make_session({.phase = Phase::New});
    const Drained out = hello(h, session, c.proto);
    EXPECT_EQ(error_of(out), c.error);
    EXPECT_TRUE(frames_of<core::Welcome>(out).empty()) << "proto " << c.proto << " was welcomed";
    EXPECT_EQ(close_of(out), "1000 proto mismatch");
    // The session must not advance on a refused HELLO, or it would count as greeted while it is
    // being closed.
    EXPECT_EQ(state_of(*session).phase, Phase::New);
  }
}

TEST(HandshakeHello, advertises_the_voice_port) {
  // Declared before the socket so that it is destroyed after it: an asio socket must not outlive
  // its io_context. The context is not run, since the test needs only the socket's local address.
  boost::asio::io_context io;
  auto socket = std::make_shared<boost::asio::ip::udp::socket>(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 lets the system pick a free port, so the actual number has to be read back
  // before the table can expect it.
  const std::uint16_t bound_port = socket->local_endpoint().port();
  struct Case {
    std::string name;
    std::uint16_t media_port;
    std::uint16_t voice_port;
    bool bound;
    std::uint64_t advertised;
  };
  // A configured voice port of 9100 is advertised even beside media port 8444 and a bound socket.
  // Without it, 8444 is advertised rather than the port the socket really has. With both at 0, the
  // bound port is the only usable answer.
  const Case cases[] = {
      {"media port 0: the bound socket's port", 0, 0, true, bound_port},
      {"media port 0, not yet bound: the configured voice port", 0, 9100, false, 9100},
      {"a configured media port and no voice port", 8444, 0, true, 8444},
      {"a configured voice port wins", 8444, 9100, true, 9100},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.media_port = c.media_port;
    config.voice_port = c.voice_port;
    StateHarness h(config);
    // The unbound row skips this, leaving the listeners without a UDP endpoint, as before the
    // voice socket has been opened.
    if (c.bound) {
      h.state().listeners().set_udp(socket, socket->local_endpoint());
    }
    auto session = h.make_session({.phase = Phase::New});
    const auto w = frames_of<core::Welcome>(hello(h, session));
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].voice_port, c.advertised) << c.name;
  }
}

TEST(HandshakeHello, offers_screen_share_only_where_livekit_can_serve) {
  struct Case {
    std::string name;
    bool hub;
    bool screen_share;
    bool managed;
    bool up;
    std::string url;
    std::uint32_t max_shares;
    std::optional<core::StreamCapability> offered;
  };
  // The first row is the working setup, and the refusals depart from it by a hub, the switch, a
  // blank URL or a managed child that is down. A URL of spaces counts as missing. The share limit
  // is held between 1 and 4, so 0 is offered as 1, 2 stays 2 and 9 becomes 4.
  const Case cases[] = {
      {"an outside server", false, true, false, false, "wss://lk.example", 2, core::StreamCapability{"720p30", 2}},
      {"on a hub", true, true, false, false, "wss://lk.example", 2, std::nullopt},
      {"screen share off", false, false, false, false, "wss://lk.example", 2, std::nullopt},
      {"an outside server without a URL", false, true, false, false, "  ", 2, std::nullopt},
      {"a managed child not answering", false, true, true, false, "", 2, std::nullopt},
      {"a managed child answering", false, true, true, true, "", 2, core::StreamCapability{"720p30", 2}},
      {"no shares taken as one", false, true, false, false, "wss://lk.example", 0, core::StreamCapability{"720p30", 1}},
      {"more than four taken as four", false, true, false, false, "wss://lk.example", 9,
       core::StreamCapability{"720p30", 4}},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.hub.enabled = c.hub;
    config.livekit.screen_share = c.screen_share;
    config.livekit.managed = c.managed;
    config.livekit.url = c.url;
    // Key and secret are filled in for every row, so a missing offer can only come from the fields
    // that the table varies.
    config.livekit.api_key = "key";
    config.livekit.api_secret = "secret";
    config.livekit.max_quality = "720p30";
    config.livekit.max_shares_per_channel = c.max_shares;
    StateHarness h(config);
    // This flag decides the outcome for a managed child, which has no URL in these rows. An
    // outside server is offered with the flag false, because its URL is what counts.
    h.state().services().set_livekit_up(c.up);
    auto session = h.make_session({.phase = Phase::New});
    const auto w = frames_of<core::Welcome>(hello(h, session));
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].stream, c.offered) << c.name;
  }
}

// ---- the join gate: password

TEST(HandshakeJoin, refuses_before_hello_and_ignores_after_authentication) {
  // A join password is set so that the wrong proof would be noticed: if either session got past
  // the phase check, it would show as a different error or a raised failure count.
  StateHarness h(join_config(verifier_of(1)));
  auto fresh = h.make_session({.phase = Phase::New});
  const Drained early = join(h, fresh, kWrongProof);
  EXPECT_EQ(error_of(early), "3: send HELLO first");
  EXPECT_FALSE(early.close);

  auto done = h.make_session({.user = 4, .phase = Phase::Authenticated});
  const Drained late = join(h, done, kWrongProof);
  EXPECT_TRUE(late.frames.empty()) << "an authenticated session was answered";
  EXPECT_EQ(state_of(*done).join_failures, 0u) << "a late JOIN_AUTH was counted";
}

TEST(HandshakeJoin, an_open_server_joins_silently_and_spends_no_invite) {
  StateHarness h;
  // The invite is valid, unexpired and has one use, so nothing but the open gate keeps it from
  // being spent. The store is given the hash of the token, not the token.
  crypto::Key32 token = crypto::random_32();
  auto id = h.store().invites().create_invite(0, "open", invites::token_hash(token), 0, now_ms() + 3600000, 1);
  ASSERT_TRUE(id);
  auto session = h.make_session({.phase = Phase::Greeted});
  // The proof is wrong as well, which shows that an open server does not check it before marking
  // the session joined.
  const Drained out = join(h, session, kWrongProof, token);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_TRUE(state_of(*session).joined);
  auto row = h.store().invites().invite_by_id(*id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->uses, 0u) << "an open server spent the invite";
}

TEST(HandshakeJoin, accepts_a_good_proof_and_resets_the_failures) {
  const Verifier verifier = verifier_of(3);
  StateHarness h(join_config(verifier));
  auto session = h.make_session({.phase = Phase::Greeted});
  // One failure comes first so that the later zero proves a reset; without it the counter would be
  // zero anyway.
  join(h, session, kWrongProof);
  ASSERT_EQ(state_of(*session).join_failures, 1u);

  const Drained out = join(h, session, proof_for(*session, verifier));
  EXPECT_TRUE(out.frames.empty()) << "a good join proof is answered with nothing; got " << error_of(out);
  const SessionState s = state_of(*session);
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.join_failures, 0u);
  EXPECT_EQ(s.phase, Phase::Greeted) << "the join gate is not the identity claim";
}

TEST(HandshakeJoin, the_fifth_wrong_proof_closes_the_session) {
  StateHarness h(join_config(verifier_of(5)));
  auto session = h.make_session({.phase = Phase::Greeted});
  // Attempts 1 to 4 leave the session open. The fifth gets the same error frame and then the
  // close, so the client still learns why it was refused.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const Drained out = join(h, session, kWrongProof);
    EXPECT_EQ(error_of(out), "4: join password proof did not verify") << "attempt " << attempt;
    EXPECT_EQ(close_of(out), attempt < 5 ? "(open)" : "1000 too many failed attempts") << "attempt " << attempt;
  }
  EXPECT_FALSE(state_of(*session).joined);
}

TEST(HandshakeJoin, twenty_failures_from_one_address_cool_it_off_join_and_admin_together) {
  const Verifier verifier = verifier_of(6);
  Config config = join_config(verifier);
  // The admin password differs from the join password, so each good proof further down is good for
  // its own gate only.
  config.admin = password_section(verifier_of(7));
  StateHarness h(config);
  // Ten join failures and ten admin failures from one address, over sessions that each stay below five.
  for (int round = 0; round < 5; ++round) {
    auto joining = h.make_session({.phase = Phase::Greeted});
    auto admin = h.make_session({.user = 9, .phase = Phase::Authenticated, .role = kAdmin});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(error_of(join(h, joining, kWrongProof)), "4: join password proof did not verify");
      EXPECT_EQ(error_of(admin_auth(h, admin, kWrongProof)), "4: admin proof did not verify");
    }
  }
  auto next = h.make_session({.phase = Phase::Greeted});
  // The proof is correct, so this refusal shows that the cool-off is checked before the proof and
  // that a right password does not lift it.
  const Drained out = join(h, next, proof_for(*next, verifier));
  EXPECT_EQ(error_of(out), "7: too many failed attempts, retry in 901 seconds");
  EXPECT_EQ(close_of(out), "1000 rate limited");
  EXPECT_FALSE(state_of(*next).joined) << "a good proof passed during the cool-off";

  // A fresh admin session has no failures of its own. It is refused because the address is shared
  // with the sessions above, whichever gate they failed at.
  auto admin = h.make_session({.user = 9, .phase = Phase::Authenticated, .role = kAdmin});
  const Drained admin_out = admin_auth(h, admin, proof_for(*admin, verifier_of(7)));
  EXPECT_EQ(error_of(admin_out), "7: too many failed attempts, retry in 901 seconds");
  EXPECT_EQ(close_of(admin_out), "1000 rate limited");
  EXPECT_FALSE(state_of(*admin).admin);
}

// ---- the join gate: invites

struct InviteSetup {
  // Milliseconds on the now_ms() clock. It has no default, so each test has to say when its invite
  // ends; an invite counts as expired once the clock reaches this value.
  std::uint64_t expires_at;
  std::uint64_t max_uses = 1;
  bool revoked = false;
  bool grants_admin = false;
  // Uses taken directly through the store before the test's session tries to join. Setting it
  // equal to max_uses gives a used-up invite.
  int spend_first = 0;
};

// Puts an invite into the store in the state a test asks for and returns its id. Uses are spent
// before the revocation, so a setup asking for both spends from an invite that is still valid.
std::int64_t add_invite(StateHarness& h, const crypto::Key32& token, const InviteSetup& setup) {
  const auto hash = invites::token_hash(token);
  auto id = setup.grants_admin
                ? h.store().invites().create_admin_invite(0, "owner", hash, 0, setup.expires_at, setup.max_uses)
                : h.store().invites().create_invite(0, "friends", hash, 0, setup.expires_at, setup.max_uses);
  EXPECT_TRUE(id) << (id ? "" : id.error().report());
  for (int i = 0; i < setup.spend_first; ++i) {
    EXPECT_TRUE(h.store().invites().spend_invite(*id, 0));
  }
  if (setup.revoked) {
    EXPECT_TRUE(h.store().invites().revoke_invite(*id, 1));
  }
  return *id;
}

TEST(HandshakeInvite, refuses_an_invite_that_cannot_be_used) {
  const std::uint64_t hour_ms = 3600000;
  struct Case {
    std::string name;
    std::optional<InviteSetup> invite;  // none: the token matches no invite
    std::string error;
  };
  const std::uint64_t now = now_ms();
  // Each row breaks one condition and has its own error code, so a client can tell the reasons
  // apart. The used-up row allows two uses and has both spent.
  const Case cases[] = {
      {"unknown token", std::nullopt, "15: that invite token is not known on this server"},
      {"revoked", InviteSetup{.expires_at = now + hour_ms, .revoked = true},
       "17: that invite was revoked, so it cannot be used"},
      // The handler reads the clock after this, so its now is at or past the end.
      {"expiring now", InviteSetup{.expires_at = now}, "16: that invite has expired"},
      {"expired", InviteSetup{.expires_at = now - 1}, "16: that invite has expired"},
      {"used up", InviteSetup{.expires_at = now + hour_ms, .max_uses = 2, .spend_first = 2},
       "18: that invite has no uses left"},
  };
  for (const Case& c : cases) {
    // The join password closes the gate; on an open server the token would not be looked at.
    StateHarness h(join_config(verifier_of(1)));
    const crypto::Key32 token = crypto::random_32();
    if (c.invite) {
      add_invite(h, token, *c.invite);
    }
    auto session = h.make_session({.phase = Phase::Greeted});
    // The proof is wrong too, yet the expected errors name the invite's state. The invite must
    // therefore be checked before the proof.
    const Drained out = join(h, session, kWrongProof, token);
    EXPECT_EQ(error_of(out), c.error) << c.name;
    EXPECT_FALSE(out.close) << c.name;
    EXPECT_FALSE(state_of(*session).joined) << c.name;
    // An empty cache shows that the password derivation did not run. It is deliberately costly
    // work, so an unusable token must be turned away before it.
    EXPECT_EQ(h.state().invite_verifiers().cached(), 0u) << c.name << ": derived for an unusable invite";
  }
}

TEST(HandshakeInvite, a_good_proof_spends_the_invite_once_derived_and_records_it) {
  // Both kinds of invite are redeemed the same way; they differ only in whether the session is
  // marked with a pending admin grant.
  for (const bool grants_admin : {false, true}) {
    StateHarness h(join_config(verifier_of(1)));
    const crypto::Key32 token = crypto::random_32();
    const std::int64_t id =
        add_invite(h, token, {.expires_at = now_ms() + 3600000, .max_uses = 3, .grants_admin = grants_admin});
    const Salt salt = *h.state().config().server_salt();
    // Does the client's side of the work: the token takes the place of a password and is derived
    // with the server's salt. One derivation serves both sessions, and only the nonce in the proof
    // changes.
    auto client = crypto::PasswordDerivation::from_password(token, salt);
    ASSERT_TRUE(client) << client.error().message();

    auto first = h.make_session({.phase = Phase::New});
    // HELLO goes through the handler here, rather than starting the session in Greeted, so the
    // session holds the salt sent in its welcome.
    hello(h, first);
    auto second = h.make_session({.phase = Phase::New});
    hello(h, second);
    for (auto* session : {&first, &second}) {
      const Drained out = join(h, *session, client->proof(nonce_of(**session)), token);
      EXPECT_TRUE(out.frames.empty()) << "admin " << grants_admin << ": " << error_of(out);
      const SessionState s = state_of(**session);
      EXPECT_TRUE(s.joined);
      EXPECT_EQ(s.admin_invite_pending, grants_admin);
    }
    // Two redemptions leave one cached verifier, because the second finds the entry that the first
    // one made.
    EXPECT_EQ(h.state().invite_verifiers().cached(), 1u) << "the derived verifier was not kept for the invite";
    auto row = h.store().invites().invite_by_id(id);
    ASSERT_TRUE(row && *row);
    // One use per successful join: two of the three are gone.
    EXPECT_EQ((*row)->uses, 2u);
    auto audit = h.store().moderation().audit_tail(10);
    ASSERT_TRUE(audit);
    // Each redemption writes its own audit entry. The actor is 0 because the session has joined
    // but not yet claimed an identity, so the peer address in the detail is what tells who came.
    ASSERT_EQ(audit->size(), 2u);
    EXPECT_EQ((*audit)[0].actor, 0u);
    EXPECT_EQ((*audit)[0].action, "invite_redeem");
    EXPECT_EQ((*audit)[0].detail, "invite " + std::to_string(id) + " redeemed from 127.0.0.1:40000");
  }
}

TEST(HandshakeInvite, wrong_invite_proofs_are_not_counted_anywhere) {
  StateHarness h(join_config(verifier_of(1)));
  const crypto::Key32 token = crypto::random_32();
  const std::int64_t id = add_invite(h, token, {.expires_at = now_ms() + 3600000});
  auto session = h.make_session({.phase = Phase::New});
  hello(h, session);
  // More than the session limit and the address limit together.
  for (int attempt = 1; attempt <= 21; ++attempt) {
    const Drained out = join(h, session, kWrongProof, token);
    ASSERT_EQ(error_of(out), "4: invite proof did not verify") << "attempt " << attempt;
    ASSERT_FALSE(out.close) << "attempt " << attempt << " closed with " << close_of(out);
  }
  EXPECT_EQ(state_of(*session).join_failures, 0u);
  // The address is given without a port, since the cool-off covers every connection from it. Zero
  // means no wait is in force.
  EXPECT_EQ(run_awaitable(h.state().abuse().auth_cool_off("127.0.0.1")), 0u)
      << "invite failures cooled the address off";
  // A wrong proof still leaves the derived verifier cached, so the 21 attempts cost one derivation
  // instead of one each.
  EXPECT_EQ(h.state().invite_verifiers().cached(), 1u);
  auto row = h.store().invites().invite_by_id(id);
  ASSERT_TRUE(row && *row);
  // A use is taken only after the proof verifies; otherwise someone holding a wrong proof could
  // use the invite up.
  EXPECT_EQ((*row)->uses, 0u);
}

// ---- the admin proof

TEST(HandshakeAdmin, refuses_before_authentication_and_without_an_admin_password) {
  {
    // The proof is correct, so the refusal comes from the phase alone: joining the server is not
    // enough, the identity must be claimed first.
    StateHarness h(admin_config(verifier_of(2)));
    auto session = h.make_session({.phase = Phase::Greeted});
    EXPECT_EQ(error_of(admin_auth(h, session, proof_for(*session, verifier_of(2)))),
              "3: authenticate before sending this frame");
    EXPECT_FALSE(state_of(*session).admin);
  }
  {
    // Even the superadmin is refused here. The role does not replace the password, and with none
    // set there is nothing to prove.
    StateHarness h;
    auto session = h.make_session({.user = 1, .phase = Phase::Authenticated, .role = kSuperadmin});
    EXPECT_EQ(error_of(admin_auth(h, session, kWrongProof)), "8: this server has no admin password set");
    EXPECT_FALSE(state_of(*session).admin);
  }
}

TEST(HandshakeAdmin, a_good_proof_grants_admin_and_sends_auth_ok_again) {
  const Verifier verifier = verifier_of(2);
  StateHarness h(admin_config(verifier));
  auto session = h.connect({.user = 7, .phase = Phase::Authenticated, .role = kAdmin});
  // A failure comes first so that the zero admin_failures at the end shows a reset by the good
  // proof.
  admin_auth(h, session, kWrongProof);

  const Drained out = admin_auth(h, session, proof_for(*session, verifier));
  EXPECT_TRUE(frames_of<core::Error>(out).empty()) << error_of(out);
  const auto auth = frames_of<core::AuthOk>(out);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].you, 7u);
  EXPECT_EQ(auth[0].role, kAdmin);
  EXPECT_EQ(auth[0].custodian_pub, h.state().identity().x25519_public);
  EXPECT_EQ(auth[0].session_media_token, core::Bytes32{}) << "a session without a media token sends zeros";
  // Must stop the test here if frames are missing, because the next lines index the first two.
  // Their order matters: AUTH_OK comes first and the role state follows it.
  ASSERT_GE(out.frames.size(), 2u);
  EXPECT_TRUE(out.frames[0].is<core::AuthOk>()) << out.frames[0].debug();
  EXPECT_TRUE(out.frames[1].is<core::Roles>()) << "the role state does not follow AUTH_OK: " << out.frames[1].debug();
  const SessionState s = state_of(*session);
  EXPECT_TRUE(s.admin);
  EXPECT_EQ(s.admin_failures, 0u);
}

TEST(HandshakeAdmin, the_fifth_wrong_proof_closes_the_session) {
  StateHarness h(admin_config(verifier_of(2)));
  auto session = h.make_session({.user = 7, .phase = Phase::Authenticated, .role = kAdmin});
  // The admin gate has the same limit of five as the join gate, though SessionState counts its
  // failures in a separate field.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const Drained out = admin_auth(h, session, kWrongProof);
    EXPECT_EQ(error_of(out), "4: admin proof did not verify") << "attempt " << attempt;
    EXPECT_EQ(close_of(out), attempt < 5 ? "(open)" : "1000 too many failed attempts") << "attempt " << attempt;
  }
}

TEST(HandshakeAdmin, a_new_verifier_needs_the_superadmin_and_32_bytes) {
  struct Case {
    std::uint64_t role;
    std::size_t length;
    std::string error;
  };
  // The admin with 31 bytes breaks both rules and gets the role error, so the role is checked
  // before the length. The lengths 31 and 33 sit on either side of the only accepted size.
  const Case cases[] = {
      {kSuperadmin, 31, "8: new verifier material must be 32 bytes"},
      {kSuperadmin, 33, "8: new verifier material must be 32 bytes"},
      {kAdmin, 31, "5: only the superadmin may change the admin password"},
      {kAdmin, 32, "5: only the superadmin may change the admin password"},
  };
  for (const Case& c : cases) {
    const Verifier verifier = verifier_of(2);
    StateHarness h(admin_config(verifier));
    // A recorded path and a loadable file make the change possible to write. The refusal can then
    // come only from the role or the length, not from a failed save.
    h.state().set_config_path(h.dir().path() / "harbek.toml");
    ASSERT_TRUE(h.state().config().save(h.dir().path() / "harbek.toml"));
    auto session = h.make_session({.user = 1, .phase = Phase::Authenticated, .role = c.role});
    const Drained out = admin_auth(h, session, proof_for(*session, verifier), core::Bytes(c.length, 0x5a));
    const std::string label = "role " + std::to_string(c.role) + ", " + std::to_string(c.length) + " bytes";
    EXPECT_EQ(error_of(out), c.error) << label;
    EXPECT_TRUE(frames_of<core::AuthOk>(out).empty()) << label;
    // The proof itself was good, but a refused change refuses the whole frame: the session does
    // not get admin rights as a partial result.
    EXPECT_FALSE(state_of(*session).admin) << label << ": the admin flag was granted";
    EXPECT_EQ(*h.state().admin_verifier(), verifier) << label << ": the password changed";
  }
}

TEST(HandshakeAdmin, the_superadmin_changes_the_password_in_the_file_and_in_force) {
  const Verifier old_verifier = verifier_of(2);
  const Verifier new_verifier = verifier_of(90);
  Config running = admin_config(old_verifier);
  StateHarness h(running);
  const auto path = h.dir().path() / "harbek.toml";
  // The operator renamed the server in the file since start: only [admin] may change.
  Config on_disk = running;
  // Makes the file differ from the running configuration. If the handler saved its in-memory copy
  // instead of updating the file, this name would be lost.
  on_disk.name = "Renamed on disk";
  ASSERT_TRUE(on_disk.save(path));
  h.state().set_config_path(path);
  auto session = h.make_session({.user = 1, .phase = Phase::Authenticated, .role = kSuperadmin});

  const Drained out =
      admin_auth(h, session, proof_for(*session, old_verifier), core::Bytes(new_verifier.begin(), new_verifier.end()));
  EXPECT_TRUE(frames_of<core::Error>(out).empty()) << error_of(out);
  EXPECT_EQ(frames_of<core::AuthOk>(out).size(), 1u);
  EXPECT_TRUE(state_of(*session).admin);

  auto saved = Config::load(path);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(saved->admin.verifier_hex, config_text::hex_encode(new_verifier));
  EXPECT_TRUE(saved->admin.enabled);
  // The salt stays, so the new verifier has to belong to the existing salt; the change replaces
  // verifier_hex and nothing else in the section.
  EXPECT_EQ(saved->admin.salt_hex, running.admin.salt_hex) << "the admin salt changed";
  EXPECT_EQ(saved->name, "Renamed on disk") << "a key outside [admin] was written back";

  auto audit = h.store().moderation().audit_tail(1);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].actor, 1u);
  EXPECT_EQ((*audit)[0].action, "admin_password_changed");
  EXPECT_EQ((*audit)[0].detail, std::optional<std::string>("by superadmin session"));

  // A new session shows that the change holds for the server and not just for the session that
  // made it. The old proof costs one failure, well below five, so the same session can go on to
  // try the new one.
  auto next = h.make_session({.user = 1, .phase = Phase::Authenticated, .role = kSuperadmin});
  EXPECT_EQ(error_of(admin_auth(h, next, proof_for(*next, old_verifier))), "4: admin proof did not verify");
  const Drained with_new = admin_auth(h, next, proof_for(*next, new_verifier));
  EXPECT_TRUE(frames_of<core::Error>(with_new).empty()) << "the new password: " << error_of(with_new);
  EXPECT_TRUE(state_of(*next).admin);
}

// The change has to reach the file before anything else happens. If it took effect in memory
// first, a failed save would leave a password that is gone after a restart.
TEST(HandshakeAdmin, a_change_that_cannot_be_written_keeps_the_old_password) {
  struct Case {
    std::string name;
    // Arranges the file; answers the path to record, or none.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& dir, const Config& running)>
        arrange;
  };
  const Case cases[] = {
      {"no configuration path recorded", [](const auto&, const Config&) { return std::nullopt; }},
      {"a path under a regular file",
       [](const std::filesystem::path& dir, const Config& running) -> std::optional<std::filesystem::path> {
         // The file itself is valid; the path below it cannot work because a regular file is used
         // where a directory is needed.
         EXPECT_TRUE(running.save(dir / "blocker"));
         return dir / "blocker" / "harbek.toml";
       }},
      {"a file that no longer loads",
       [](const std::filesystem::path& dir, const Config&) -> std::optional<std::filesystem::path> {
         // An unclosed array is not valid TOML. The handler has to load the file to change only
         // its admin section, so it fails here before writing anything.
         EXPECT_TRUE(write_private(dir / "harbek.toml", "name = [unclosed"));
         return dir / "harbek.toml";
       }},
  };
  for (const Case& c : cases) {
    const Verifier old_verifier = verifier_of(2);
    const Verifier new_verifier = verifier_of(90);
    StateHarness h(admin_config(old_verifier));
    // An empty answer skips the call and leaves the state without a configuration path, which is
    // the condition the first row tests.
    if (auto path = c.arrange(h.dir().path(), h.state().config())) {
      h.state().set_config_path(*path);
    }
    auto session = h.make_session({.user = 1, .phase = Phase::Authenticated, .role = kSuperadmin});
    const Drained out = admin_auth(h, session, proof_for(*session, old_verifier),
                                   core::Bytes(new_verifier.begin(), new_verifier.end()));
    // The three causes share one error text, so the client learns that saving failed but not how.
    EXPECT_EQ(error_of(out), "8: could not persist the new admin password") << c.name;
    EXPECT_FALSE(state_of(*session).admin) << c.name;
    EXPECT_EQ(*h.state().admin_verifier(), old_verifier) << c.name << ": the password changed";
    // Since the store is new for each case, an empty log also proves that no entry was written
    // before the save was attempted.
    auto audit = h.store().moderation().audit_tail(1);
    ASSERT_TRUE(audit);
    EXPECT_TRUE(audit->empty()) << c.name << ": a change that did not happen was audited";
  }
}

}  // namespace
}  // namespace harbek::server
