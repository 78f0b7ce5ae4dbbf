/*
 * Drives IDENT_SET from a claim to its answer and checks what it leaves behind. A test opens a
 * session in a given phase, `claim` sends an identity, and the frames that come back are checked
 * along with the session's state, the stored user row or the audit log. A refused claim is
 * answered with an error frame, while a failure in the store comes back as a failed result with
 * nothing sent. Moderation that lands during a claim is staged through a hook that runs inside it.
 */
#include "handlers/identity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "handlers/moderation.h"
#include "identity_test_support.h"
#include "limits/limits.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/channel_keys.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using testing_support::add_channel;
using testing_support::add_user;
using testing_support::break_table;
using testing_support::drain;
using testing_support::Drained;
using testing_support::error_of;
using testing_support::frames_of;
using testing_support::role_state_frames;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::state_of;
using testing_support::TestIdentity;
using testing_support::connect_holder;
using testing_support::register_identity;

constexpr std::uint64_t hour_ms = 3600000;

// Which proof `claim` sends: an empty field, a signature by the claimed identity, or 64 bytes of
// 0x42 that do not verify.
enum class Proof { none, good, wrong };

// Runs IDENT_SET for `id` and answers what the session was sent; the handler must not fail.
Drained claim(StateHarness& h, const std::shared_ptr<Session>& session, const TestIdentity& id,
                     Proof proof = Proof::good, std::string name = "Ada") {
  std::optional<core::Bytes64> signature;
  if (proof == Proof::good) {
    // Made from the live session, since the proof is signed over the nonce of its WELCOME, so it
    // cannot be prepared before the session exists.
    signature = id.proof(h.state(), *session);
  } else if (proof == Proof::wrong) {
    signature.emplace();
    signature->fill(0x42);
  }
  auto done = run_awaitable(handlers::handle_ident_set(
      h.state(), session,
      core::IdentSet{
          .display_name = std::move(name), .pubkey = id.x25519, .sign_pub = id.ed25519, .proof = signature}));
  // Holds for refused claims as well: they are answered with an error frame and a successful
  // result. A store failure is the case where the result itself fails, so the test of that calls
  // the handler directly.
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// `error_of` joins the code and the text with a colon. A known key gets this same answer with no
// proof and with a bad one; the audit detail tells the two apart.
const std::string kKnownKeyRefusal =
    "4: this Ed25519 key belongs to an existing user: send a proof of possession in IDENT_SET field 4, signed over "
    "the WELCOME nonce";

UserRecord user_row(Store& store, const Key32& ed25519) {
  auto row = store.users().user_by_ed25519(ed25519);
  // The read may fail and the row may be absent, so both layers are tested. The function returns a
  // value, which rules out ASSERT; it records the failure and hands back an empty record instead
  // of reading through an absent row.
  EXPECT_TRUE(row && *row) << "no user holds the key";
  return row && *row ? **row : UserRecord{};
}

std::vector<AuditLogRow> audit_rows(Store& store) {
  // A read that fails gives an empty list here, not a test failure.
  return store.moderation().audit_tail(100).value_or(std::vector<AuditLogRow>{});
}

TEST(IdentSet, a_first_claim_sends_the_whole_start_in_order_and_announces_the_arrival_to_others) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness h(config);
  Store& store = h.store();
  const TestIdentity owner_id = TestIdentity::make();
  const std::uint32_t owner = register_identity(store, owner_id, "Owner");
  ASSERT_TRUE(store.profiles().issue_badge(owner, "og", 5));
  ASSERT_TRUE(store.profiles().issue_badge(owner, "made_up", 6));
  add_channel(store, ChannelKind::text, "general");
  add_channel(store, ChannelKind::voice, "lounge");
  auto watcher = connect_holder(h, owner, owner_id.ed25519);
  auto greeted = h.connect({.phase = Phase::Greeted});

  const TestIdentity id = TestIdentity::make();
  auto session = h.connect({.phase = Phase::Greeted});
  // The spaces around the name are cut before it is stored.
  const Drained out = claim(h, session, id, Proof::good, "  Ada  ");

  const UserRecord user = user_row(store, id.ed25519);
  EXPECT_EQ(user.display_name, "Ada");
  const SessionState s = state_of(*session);
  EXPECT_EQ(s.phase, Phase::Authenticated);
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.user_id, user.id);
  EXPECT_EQ(s.role, user.role);
  EXPECT_EQ(s.ed25519_key, id.ed25519);
  EXPECT_EQ(s.x25519_key, id.x25519);
  EXPECT_EQ(s.proven_ed25519, id.ed25519);
  ASSERT_TRUE(s.media_token);
  {
    MediaState::Locked locked(h.state().media());
    EXPECT_TRUE(locked.registry().token_is_live(*s.media_token)) << "the media token was not registered";
  }

  // Read from the store after the claim, so that the newcomer's own roles are among them. AUTH_OK
  // and BADGE_LIST come first, hence the two extra frames and the offset `i + 2` below.
  std::vector<core::Frame> expected = role_state_frames(store);
  ASSERT_EQ(out.frames.size(), expected.size() + 2) << "frames beyond the start were sent";
  const auto* auth = out.frames[0].get<core::AuthOk>();
  ASSERT_NE(auth, nullptr) << "first frame: " << out.frames[0].debug();
  EXPECT_EQ(auth->you, user.id);
  EXPECT_EQ(auth->role, user.role);
  EXPECT_EQ(auth->session_media_token, *s.media_token);
  EXPECT_EQ(auth->custodian_pub, h.state().identity().x25519_public);
  EXPECT_EQ(auth->members.size(), 2u) << "the roster holds the watcher and the new member";
  EXPECT_EQ(auth->channels.size(), 2u);
  const auto* badges = out.frames[1].get<core::BadgeList>();
  ASSERT_NE(badges, nullptr) << "second frame: " << out.frames[1].debug();
  ASSERT_EQ(badges->badges.size(), 1u) << "only built-in badges are listed";
  EXPECT_EQ(badges->badges[0], (core::BadgeEntry{"og", "OG", "One of the first accounts (max 100)", owner, 5}));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.frames[i + 2], expected[i]) << "role state frame " << i << ": " << out.frames[i + 2].debug();
  }

  const Drained seen = drain(*watcher);
  ASSERT_EQ(seen.frames.size(), 1u) << "the watcher was sent " << seen.frames.size() << " frames";
  const auto* arrival = seen.frames[0].get<core::UserEvent>();
  ASSERT_NE(arrival, nullptr) << seen.frames[0].debug();
  EXPECT_EQ(arrival->op, 1u);
  ASSERT_TRUE(arrival->user);
  EXPECT_EQ(arrival->user->id, user.id);
  EXPECT_EQ(arrival->user->ed25519, id.ed25519);
  EXPECT_EQ(arrival->user->x25519, id.x25519);
  EXPECT_FALSE(arrival->user_id);
  EXPECT_FALSE(arrival->channel);
  EXPECT_FALSE(arrival->reason);
  EXPECT_TRUE(drain(*greeted).frames.empty()) << "a session that has not authenticated heard of the arrival";

  const auto audit = audit_rows(store);
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].action, "ident_set");
  EXPECT_EQ(audit[0].actor, user.id);
  EXPECT_EQ(user.role, 1u) << "a new member starts as a guest";
  EXPECT_EQ(audit[0].detail, std::optional<std::string>("guest"));
}

TEST(IdentSet, the_arrival_reaches_every_other_member_once_and_none_of_the_users_own_sessions) {
  StateHarness h;
  Store& store = h.store();
  const TestIdentity other_id = TestIdentity::make();
  const std::uint32_t other = register_identity(store, other_id, "Other");
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(store, id, "Ada");
  auto other_session = connect_holder(h, other, other_id.ed25519);
  // Ada is already online here. Her second session is still told to the other member, once, while
  // neither of her own sessions hears of it.
  auto own_session = connect_holder(h, user, id.ed25519);

  auto session = h.connect({.phase = Phase::Greeted});
  const Drained out = claim(h, session, id);
  ASSERT_FALSE(frames_of<core::AuthOk>(out).empty()) << error_of(out);
  EXPECT_TRUE(frames_of<core::UserEvent>(out).empty()) << "the claiming session heard of its own arrival";
  EXPECT_TRUE(frames_of<core::UserEvent>(drain(*own_session)).empty()) << "another session of the user heard of it";
  const auto seen = frames_of<core::UserEvent>(drain(*other_session));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user->id, user);
}

TEST(IdentSet, refuses_a_claim_before_the_handshake_and_a_name_that_does_not_fit) {
  struct Case {
    std::string label;
    Phase phase;
    bool join_gate;
    std::string name;
    std::string error;  // empty: accepted
  };
  // The limit counts bytes after trimming: 48 letters with three spaces around them make 51 bytes
  // and still pass, while 49 letters do not. Both accepted cases store the same 48 letters.
  const std::string longest(48, 'n');
  const Case cases[] = {
      {"before HELLO", Phase::New, false, "Ada", "3: send HELLO first"},
      {"join gate not passed", Phase::Greeted, true, "Ada", "4: join the server before identifying"},
      {"blank name", Phase::Greeted, false, " \t ", "8: display name must not be empty"},
      {"49 bytes", Phase::Greeted, false, longest + "n", "8: display name must be at most 48 bytes"},
      {"48 bytes", Phase::Greeted, false, longest, ""},
      {"48 bytes and spaces around", Phase::Greeted, false, "  " + longest + " ", ""},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.join.enabled = c.join_gate;
    StateHarness h(config);
    const TestIdentity id = TestIdentity::make();
    auto session = h.make_session({.phase = c.phase});
    const Drained out = claim(h, session, id, Proof::good, c.name);
    auto row = h.store().users().user_by_ed25519(id.ed25519);
    ASSERT_TRUE(row) << c.label;
    if (c.error.empty()) {
      EXPECT_EQ(frames_of<core::AuthOk>(out).size(), 1u) << c.label << ": " << error_of(out);
      ASSERT_TRUE(*row) << c.label;
      EXPECT_EQ((*row)->display_name, longest) << c.label;
    } else {
      EXPECT_EQ(error_of(out), c.error) << c.label;
      EXPECT_FALSE(*row) << c.label << ": a refused claim registered";
      EXPECT_EQ(state_of(*session).phase, c.phase) << c.label;
    }
  }
}

TEST(IdentSet, a_new_key_needs_no_proof_but_a_known_one_must_prove_itself) {
  struct Case {
    std::string label;
    bool known;
    Proof proof;
    std::string error;  // empty: accepted
    std::string audit;  // the refusal's audit detail
  };
  // A new key may come without a proof, but the session then holds no proven key. A proof that is
  // sent has to verify even for a new key. For a known key both failures are refused alike, and
  // each leaves one audit row under the stored user's id.
  const Case cases[] = {
      {"new key without a proof", false, Proof::none, "", ""},
      {"new key with a good proof", false, Proof::good, "", ""},
      {"new key with a bad proof", false, Proof::wrong, "4: the identity proof did not verify", ""},
      {"known key with a good proof", true, Proof::good, "", ""},
      {"known key without a proof", true, Proof::none, kKnownKeyRefusal, "no proof of possession"},
      {"known key with a bad proof", true, Proof::wrong, kKnownKeyRefusal, "signature did not verify"},
  };
  for (const Case& c : cases) {
    StateHarness h;
    const TestIdentity id = TestIdentity::make();
    std::optional<UserRecord> before;
    if (c.known) {
      register_identity(h.store(), id, "Stored");
      before = user_row(h.store(), id.ed25519);
    }
    auto session = h.make_session({.phase = Phase::Greeted});
    // Sends a changed X25519 key and name, so that a write made before the proof was checked would
    // show when the row is compared with `before`.
    const Drained out = claim(h, session, id.with_new_x25519(), c.proof, "Claimed");
    auto row = h.store().users().user_by_ed25519(id.ed25519);
    ASSERT_TRUE(row) << c.label;
    const SessionState s = state_of(*session);
    if (c.error.empty()) {
      EXPECT_EQ(frames_of<core::AuthOk>(out).size(), 1u) << c.label << ": " << error_of(out);
      EXPECT_EQ(s.proven_ed25519.has_value(), c.proof == Proof::good) << c.label;
      continue;
    }
    EXPECT_EQ(error_of(out), c.error) << c.label;
    EXPECT_EQ(s.phase, Phase::Greeted) << c.label;
    EXPECT_FALSE(s.user_id) << c.label;
    if (!c.known) {
      EXPECT_FALSE(*row) << c.label << ": registered";
      // No user exists to compare or to name in the audit log.
      continue;
    }
    EXPECT_EQ(**row, *before) << c.label << ": the stored user changed";
    const auto audit = audit_rows(h.store());
    ASSERT_EQ(audit.size(), 1u) << c.label;
    EXPECT_EQ(audit[0].action, "ident_proof_rejected") << c.label;
    EXPECT_EQ(audit[0].actor, before->id) << c.label;
    EXPECT_EQ(audit[0].detail, std::optional<std::string>(c.audit)) << c.label;
  }
}

TEST(IdentSet, keeps_a_chosen_name_against_a_placeholder_or_the_login_name) {
  struct Case {
    std::string stored, claimed, login, kept;
  };
  // A claimed name is taken unless it is a placeholder, such as `unnamed` or `web-ab12c`, or
  // equals the login name in any letter case. If it is not taken the stored name stays, trimmed;
  // if that is a placeholder too, the trimmed login name is used, so `unnamed`, `web-ab12c` and `
  // ada ` give `ada`. With no login name either, `unnamed` remains. `Adam` merely begins like
  // `ada`, so it is taken.
  const Case cases[] = {
      {"Captain", "ADA", "ada", "Captain"},
      {"Captain", "web-ab12c", "ada", "Captain"},
      {"Captain", "Grace", "ada", "Grace"},
      {"unnamed", "web-ab12c", "  ada ", "ada"},
      {"Unnamed", "Ada", "ada", "ada"},
      {"unnamed", "unnamed", "", "unnamed"},
      {"  Captain ", "unnamed", "ada", "Captain"},
      {"web-xyz12", "Adam", "ada", "Adam"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlers::account_display_name(c.stored, c.claimed, c.login), c.kept)
        << "stored \"" << c.stored << "\", claimed \"" << c.claimed << "\", login \"" << c.login << "\"";
  }

  StateHarness h;
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(h.store(), id, "Captain");
  ASSERT_TRUE(h.store().accounts().put_account(user, "ada", std::vector<std::uint8_t>(16, 1),
                                               std::vector<std::uint8_t>(48, 2), 1));
  auto session = h.make_session({.phase = Phase::Greeted});
  // `ADA` differs from the login name by case alone, so the stored `Captain` survives the claim,
  // as in the first row of the table.
  const Drained out = claim(h, session, id, Proof::good, "ADA");
  ASSERT_EQ(frames_of<core::AuthOk>(out).size(), 1u) << error_of(out);
  EXPECT_EQ(user_row(h.store(), id.ed25519).display_name, "Captain");
  EXPECT_EQ(frames_of<core::AuthOk>(out)[0].account, std::optional<std::string>("ada"));
}

TEST(IdentSet, a_full_server_refuses_a_new_key_and_still_lets_a_known_one_in) {
  Config config = Config::defaults();
  // With the one seat taken by the owner, a new key would need a second row and is refused. A
  // known key adds no row, so the limit does not keep it out.
  config.max_users = 1;
  StateHarness h(config);
  const TestIdentity owner = TestIdentity::make();
  register_identity(h.store(), owner, "Owner");

  auto newcomer = h.make_session({.phase = Phase::Greeted});
  EXPECT_EQ(error_of(claim(h, newcomer, TestIdentity::make())), "9: server is full: 1 of 1 users registered");
  auto returning = h.make_session({.phase = Phase::Greeted});
  const Drained out = claim(h, returning, owner);
  EXPECT_EQ(frames_of<core::AuthOk>(out).size(), 1u) << error_of(out);
}

TEST(IdentSet, a_registration_that_fails_in_the_store_is_an_internal_error_without_its_text) {
  StateHarness h;
  // The first user of a server is given the Admin role, so its registration writes this table.
  break_table(h, "member_roles");
  auto session = h.make_session({.phase = Phase::Greeted});
  const TestIdentity id = TestIdentity::make();
  // Calls the handler without `claim`, which would count a failed result as a test failure.
  auto done = run_awaitable(handlers::handle_ident_set(
      h.state(), session,
      core::IdentSet{
          .display_name = "Ada", .pubkey = id.x25519, .sign_pub = id.ed25519, .proof = id.proof(h.state(), *session)}));
  // The store's error goes back to the caller and the client is sent nothing; the session stays in
  // its earlier phase and is not left half signed in.
  EXPECT_FALSE(done) << "a store failure was answered as a refusal";
  const Drained out = drain(*session);
  EXPECT_TRUE(out.frames.empty()) << "sent " << out.frames.size() << " frames; the first: "
                                  << (out.frames.empty() ? "" : out.frames[0].debug());
  EXPECT_EQ(state_of(*session).phase, Phase::Greeted);
}

TEST(IdentSet, a_banned_member_is_refused_before_its_row_is_touched) {
  struct Case {
    std::optional<std::string> reason;
    bool timed;
    std::string error;
  };
  const std::uint64_t until = now_ms() + hour_ms;
  // A reason is shown in preference to the end time, the end time is shown when there is no
  // reason, and a ban without an end, stored as 0, shows neither. The end is in milliseconds and
  // fixed once above, so that the stored ban and the expected text agree.
  const Case cases[] = {
      {"spamming", true, "5: banned: spamming"},
      {std::nullopt, true, "5: banned until " + std::to_string(until)},
      {std::nullopt, false, "5: banned"},
  };
  for (const Case& c : cases) {
    StateHarness h;
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Stored");
    ASSERT_TRUE(h.store().moderation().ban_user(user, c.reason, c.timed ? until : 0, 0, 1));
    const UserRecord before = user_row(h.store(), id.ed25519);
    auto session = h.make_session({.phase = Phase::Greeted});
    // The proof is good and the key and name are new, so the ban is the one thing left to stop the
    // row from being rewritten.
    const Drained out = claim(h, session, id.with_new_x25519(), Proof::good, "Renamed");
    EXPECT_EQ(error_of(out), c.error);
    ASSERT_TRUE(out.close) << c.error;
    EXPECT_EQ(*out.close, std::make_pair(std::uint16_t{1000}, std::string("banned")));
    EXPECT_EQ(user_row(h.store(), id.ed25519), before) << c.error << ": the banned member's row was rewritten";
    EXPECT_EQ(state_of(*session).phase, Phase::Greeted) << c.error;
  }
}

TEST(IdentSet, a_connection_keeps_the_identity_it_claimed) {
  StateHarness h;
  const TestIdentity first = TestIdentity::make();
  auto session = h.connect({.phase = Phase::Greeted});
  ASSERT_EQ(frames_of<core::AuthOk>(claim(h, session, first)).size(), 1u);
  const std::uint32_t user = *state_of(*session).user_id;
  session->with([](SessionState& s) { s.voice_channel = 7; });

  const TestIdentity second = TestIdentity::make();
  const Drained refused = claim(h, session, second);
  EXPECT_EQ(error_of(refused),
            "8: this connection already holds another identity; connect again to claim a different one");
  auto row = h.store().users().user_by_ed25519(second.ed25519);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row) << "the other identity was registered";
  const SessionState s = state_of(*session);
  EXPECT_EQ(s.user_id, user);
  EXPECT_EQ(s.ed25519_key, first.ed25519);

  // Copied before the second claim, which gives the session another token.
  const Key32 first_token = *s.media_token;
  const Drained again = claim(h, session, first, Proof::good, "Ada again");
  EXPECT_EQ(frames_of<core::AuthOk>(again).size(), 1u) << "the same identity may claim again: " << error_of(again);
  const SessionState after = state_of(*session);
  EXPECT_EQ(after.display_name, "Ada again");
  MediaState::Locked locked(h.state().media());
  // A repeated claim registers the new token and drops the old one, so the connection does not
  // gather live tokens.
  EXPECT_TRUE(locked.registry().token_is_live(*after.media_token));
  EXPECT_FALSE(locked.registry().token_is_live(first_token)) << "the connection's earlier media token still binds";
}

TEST(IdentSet, a_proven_claim_with_a_new_x25519_key_reseals_the_cached_keys_to_it) {
  StateHarness h;
  Store& store = h.store();
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(store, id, "Ada");
  const std::uint64_t channel = add_channel(store, ChannelKind::text, "general");
  const Custodian custodian = Custodian::from_identity(h.state().identity());
  // Epoch 1 handed out plainly, epoch 2 cached with the rotation that made it, epoch 3 held by clients only.
  const auto first = custodian.mint_if_absent(store, channel, 1);
  const auto second = custodian.mint_if_absent(store, channel, 2);
  ASSERT_TRUE(first && *first && second && *second);
  ASSERT_TRUE(custodian.hand_out(store, channel, 1, user, 1));
  const core::Bytes64 rotation_proof = [] {
    core::Bytes64 p{};
    p.fill(0x33);
    return p;
  }();
  const Key32 key_hash = crypto::channel_key_hash(**second);
  // Sealed to the X25519 key the member had at registration, the one the claim below replaces.
  auto sealed_old = crypto::seal_key(**second, id.x25519);
  ASSERT_TRUE(sealed_old);
  // Stored with what the rotation left: old epoch 1, the hash of the new key and the proof.
  // Resealing has to rewrite the wrapped key and keep these three.
  ASSERT_TRUE(store.channel_keys().put_channel_key(channel, 2, user, *sealed_old,
                                                   std::span<const std::uint8_t>(rotation_proof), 1, key_hash, 1));
  // Filler for an epoch the custodian did not mint. The server cannot reseal it, so it has to
  // leave the row as it is.
  const std::vector<std::uint8_t> client_only(80, 0x44);
  ASSERT_TRUE(
      store.channel_keys().put_channel_key(channel, 3, user, client_only, std::nullopt, std::nullopt, std::nullopt, 1));

  // The same Ed25519 key with a fresh X25519 pair, so the claim is for the same user while the
  // keys sealed earlier no longer open for it.
  const TestIdentity reinstalled = id.with_new_x25519();
  auto session = h.make_session({.phase = Phase::Greeted});
  const Drained out = claim(h, session, reinstalled);
  const auto auth = frames_of<core::AuthOk>(out);
  ASSERT_EQ(auth.size(), 1u) << error_of(out);
  ASSERT_EQ(auth[0].keys.size(), 2u) << "the custodian's two epochs";
  for (const core::KeyBlob& blob : auth[0].keys) {
    auto opened = crypto::unseal_key(blob.wrapped, reinstalled.x25519, reinstalled.x25519_secret);
    ASSERT_TRUE(opened) << "epoch " << blob.epoch << " is not sealed to the new key";
    // The plain key comes out unchanged; just the sealing is new.
    EXPECT_EQ(*opened, blob.epoch == 1 ? **first : **second) << "epoch " << blob.epoch;
  }
  // Epochs arrive in ascending order, so index 1 is epoch 2.
  const core::KeyBlob& rotated = auth[0].keys[1];
  EXPECT_EQ(rotated.epoch, 2u);
  EXPECT_EQ(rotated.old_epoch, std::optional<std::uint64_t>(1));
  EXPECT_EQ(rotated.new_key_hash, std::optional<core::Bytes32>(key_hash));
  EXPECT_EQ(rotated.proof, std::optional<core::Bytes64>(rotation_proof)) << "the rotation proof was lost";
  auto kept = store.channel_keys().key_row_for(channel, 3, user);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->wrapped, client_only) << "an epoch the server cannot open was rewritten";
}

TEST(IdentSet, an_admin_invite_makes_the_member_the_owner_once) {
  // Runs once for a newcomer and once for the member who owns the server already. The first to
  // register holds the top role, so the invite has nothing to change for it.
  for (const bool already_owner : {false, true}) {
    StateHarness h;
    const TestIdentity owner = TestIdentity::make();
    register_identity(h.store(), owner, "Owner");
    const TestIdentity id = already_owner ? owner : TestIdentity::make();
    auto session = h.make_session({.phase = Phase::Greeted});
    // Set by hand in place of redeeming an invite. The claim has to clear it in both runs, or a
    // later claim on the same connection could use the grant again.
    session->with([](SessionState& s) { s.admin_invite_pending = true; });
    const Drained out = claim(h, session, id);
    const auto auth = frames_of<core::AuthOk>(out);
    ASSERT_EQ(auth.size(), 1u) << error_of(out);
    EXPECT_EQ(auth[0].role, core::limits::role::superadmin) << "already owner: " << already_owner;
    const SessionState s = state_of(*session);
    EXPECT_EQ(s.role, core::limits::role::superadmin);
    EXPECT_FALSE(s.admin_invite_pending) << "the invite's grant was not taken";
    EXPECT_EQ(user_row(h.store(), id.ed25519).role, core::limits::role::superadmin);
    // Counts audit rows for the change of role: one when the newcomer is raised, none when the
    // role was held before. The member itself is named as the actor.
    std::size_t promotions = 0;
    for (const AuditLogRow& row : audit_rows(h.store())) {
      if (row.action == "role_set") {
        ++promotions;
        EXPECT_EQ(row.detail, std::optional<std::string>("server owner from an admin invite"));
        EXPECT_EQ(row.actor, s.user_id.value_or(0));
      }
    }
    EXPECT_EQ(promotions, already_owner ? 0u : 1u) << "already owner: " << already_owner;
  }
}

TEST(IdentSet, a_running_timeout_follows_the_member_into_the_session) {
  StateHarness h;
  const TestIdentity id = TestIdentity::make();
  const std::uint32_t user = register_identity(h.store(), id, "Ada");
  const std::uint64_t end = now_ms() + hour_ms;
  // The stored end has to turn up unchanged in three places: the session, the server's abuse state
  // and the member's entry in the AUTH_OK roster.
  ASSERT_TRUE(h.store().moderation().set_user_timeout(user, end, 0, 1));
  auto session = h.connect({.phase = Phase::Greeted});
  const Drained out = claim(h, session, id);
  const auto auth = frames_of<core::AuthOk>(out);
  ASSERT_EQ(auth.size(), 1u) << error_of(out);
  EXPECT_EQ(state_of(*session).timeout_until, end);
  EXPECT_EQ(h.state().abuse().timeout_until(user, now_ms()), end);
  ASSERT_EQ(auth[0].members.size(), 1u);
  EXPECT_EQ(auth[0].members[0].timeout_until, end);
}

// What the claim's gap lands: a USER_BAN or a USER_TIMEOUT of the claiming member by `moderator`.
struct GapModeration {
  std::shared_ptr<Session> moderator;
  bool ban = false;
  std::uint64_t timeout_s = 0;
  // Set by the hook when it runs, so the test can tell a claim that met the moderation from one
  // that did not reach the gap.
  bool landed = false;
};
// The hook is a plain function and is handed no case data, so it finds its case through this
// pointer. It must point at a live object for as long as the hook is set.
GapModeration* gap_moderation = nullptr;

// Runs inside the claim, after it has read the member's standing, and lands the moderation through
// the real handlers, so that the store and the server's state change just as they do for a
// moderator's own frame.
boost::asio::awaitable<void> moderate_in_the_gap(ServerState& state, std::uint32_t user) {
  GapModeration& m = *gap_moderation;
  m.landed = true;
  // Named before the awaits: g++ 12 destroys a temporary inside co_await twice.
  const core::UserBan ban{user, "raid", 3600};
  const core::UserTimeout timeout{user, m.timeout_s};
  Result<void> done{};
  if (m.ban) {
    done = co_await handlers::handle_user_ban(state, m.moderator, ban);
  } else {
    done = co_await handlers::handle_user_timeout(state, m.moderator, timeout);
  }
  // EXPECT, since ASSERT leaves with a plain `return`, which a coroutine does not allow.
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
}

TEST(IdentSet, a_ban_or_a_timeout_stored_while_the_claim_is_under_way_still_reaches_its_session) {
  struct Case {
    const char* what;
    bool ban;
    std::uint64_t timeout_s;
    // A timeout the member already had when the claim read its standing.
    bool timed_out_before;
    std::string error;
    // Seconds the session and the server hold the member timed out for: 0, or about this many.
    std::uint64_t timed_out_for_s;
  };
  // In each case the standing the claim has read is out of date before it finishes. A ban has to
  // turn the claim into a refusal, with the session closed and gone from the table. A new timeout
  // has to reach the session, and a lifted one, sent as 0 seconds, must not be written back from
  // the earlier reading of an hour.
  const Case cases[] = {
      {"a ban", true, 0, false, "5: banned: raid", 0},
      {"a timeout", false, 600, false, "(0 errors)", 600},
      {"the lift of a running timeout", false, 0, true, "(0 errors)", 0},
  };
  // Clears the hook on each way out, a failed ASSERT included. Left set, it would run in later
  // tests through a pointer to a `landing` that is gone.
  struct Unhook {
    ~Unhook() {
      handlers::set_claim_gap(nullptr);
      gap_moderation = nullptr;
    }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateHarness h;
    const TestIdentity owner = TestIdentity::make();
    const std::uint32_t moderator = register_identity(h.store(), owner, "Owner");
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t user = register_identity(h.store(), id, "Ada");
    if (c.timed_out_before) {
      ASSERT_TRUE(h.store().moderation().set_user_timeout(user, now_ms() + hour_ms, moderator, 1));
    }
    GapModeration landing{h.connect({.user = moderator, .role = core::limits::role::superadmin, .admin = true}),
                          c.ban, c.timeout_s};
    gap_moderation = &landing;
    handlers::set_claim_gap(moderate_in_the_gap);
    auto session = h.connect({.phase = Phase::Greeted});
    const Drained out = claim(h, session, id);
    handlers::set_claim_gap(nullptr);
    ASSERT_TRUE(landing.landed) << "the claim never reached its gap";

    EXPECT_EQ(error_of(out), c.error);
    EXPECT_EQ(out.close.has_value(), c.ban) << "closed: " << (out.close ? out.close->second : "no");
    EXPECT_EQ(frames_of<core::AuthOk>(out).size(), c.ban ? 0u : 1u);
    EXPECT_EQ(h.state().sessions().of(user).empty(), c.ban) << "a banned member's session stayed in the table";
    const std::uint64_t now = now_ms();
    const std::uint64_t session_end = state_of(*session).timeout_until;
    const std::uint64_t server_end = h.state().abuse().timeout_until(user, now);
    if (c.timed_out_for_s == 0) {
      EXPECT_EQ(session_end, 0u) << "the session holds a timeout the member does not have";
      EXPECT_EQ(server_end, 0u) << "the server holds a timeout the member does not have";
    } else {
      // Five seconds are allowed for the run: of 600 s more than 595,000 ms must be left from now.
      // The session and the server must then agree to the millisecond.
      EXPECT_GT(session_end, now + (c.timed_out_for_s - 5) * 1000) << "the session does not hold the timeout";
      EXPECT_EQ(server_end, session_end);
    }
  }
}

TEST(IdentSet, a_start_longer_than_the_queue_bound_arrives_whole) {
  StateHarness h;
  for (std::uint32_t i = 1; i <= 300; ++i) {
    // One user gives one MEMBER_ROLES frame, so the 300 made here and the claimer account for the
    // 301 expected below.
    add_user(h.store(), i);
  }
  auto session = h.connect({.phase = Phase::Greeted});
  // The queue already holds all that other tasks may put in it.
  std::size_t waiting = 0;
  // Fills the queue until `send` refuses, which shows that the bound is reached before the claim
  // begins.
  while (session->send(core::Ping{waiting})) {
    ++waiting;
  }
  ASSERT_EQ(waiting, Session::kQueueCapacity);

  const Drained out = claim(h, session, TestIdentity::make());
  EXPECT_EQ(frames_of<core::AuthOk>(out).size(), 1u) << error_of(out);
  EXPECT_EQ(frames_of<core::Ping>(out).size(), waiting);
  EXPECT_EQ(frames_of<core::MemberRoles>(out).size(), 301u) << "member frames were dropped";
  // The start is 3 + 301 = 304 frames on top of a full queue. It has to go in past the bound and
  // push out none of the waiting pings; cut short, it would leave the client without the roles of
  // some members.
  EXPECT_EQ(out.frames.size(), waiting + 3 + 301) << "AUTH_OK, BADGE_LIST, ROLES and one MEMBER_ROLES per user";
}

}  // namespace
}  // namespace harbek::server
