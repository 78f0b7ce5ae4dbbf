/*
 * Runs the channel key handlers against a real store and server state, and checks who may get,
 * publish and rotate the key of each epoch. A fixture builds one small server for each test;
 * helpers write to the store, run a handler to its end and drain the frames it left on a session.
 * Tests then compare those frames with the stored rows, the denials, the channel's epoch and the
 * audit log. The later tests let a delete, an erasure or a lost view land after a chosen store
 * call of a running handler. Store writes bypass the permission view, so a test reloads it before
 * code that judges by it, unless the stale view is the point.
 */
#include "handlers/channel_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_end_support.h"
#include "crypto.h"
#include "handlers/voice_frames.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channel_keys.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using handlers::MaskEntry;
using handlers::MaskSnapshot;
using handlers::ReconcileCounts;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// The one permission bit the fixture takes away, and the one the mask tests look at.
constexpr std::uint64_t kView = Permission::VIEW_CHANNELS;
// The largest 32-bit epoch, 4294967295, held in 64 bits so that kLastEpoch + 1 is a real number a
// test can send instead of wrapping to 0.
constexpr std::uint64_t kLastEpoch = std::numeric_limits<std::uint32_t>::max();

// A client identity: its Ed25519 seed gives both the signing key and the X25519 key keys are sealed to.
struct KeyPerson {
  // The order of the two fields matters: tests build people in place as seed, then id, such as a
  // newcomer who takes over an erased member's id.
  crypto::Seed seed{};
  // Stays 0 until registration gives an id, and after a registration that failed.
  std::uint32_t id = 0;

  // Both public keys are derived from the seed at each call, so the seed must be filled before
  // either is asked for.
  crypto::PublicKey ed25519() const { return crypto::ed25519_public(seed); }
  crypto::PublicKey x25519() const { return crypto::ed25519_to_x25519_public(seed); }
};

// A key or seed of 32 equal bytes: two different values give two different identities or keys, and
// the same value gives the same one again.
crypto::Key32 filled(std::uint8_t v) {
  crypto::Key32 k{};
  k.fill(v);
  return k;
}

// Text for failure messages: one error of code 6 reads "[6 no channel with id 777777]", several
// are joined without a space, and an empty list reads "nothing" so the message is never blank.
std::string describe(const std::vector<core::Error>& errors) {
  std::string out;
  for (const auto& e : errors) {
    out += "[" + std::to_string(e.code) + " " + e.detail.value_or("") + "]";
  }
  return out.empty() ? "nothing" : out;
}

// A server with an owner (the superadmin, who sees everything), four members and one channel of each
// kind:
//   room    text, custodian epochs 1 and 2, current epoch 2; dave may not view it
//   hidden  text, custodian epoch 1; bob may not view it
//   cat     a category, custodian epoch 1
//   dm      alice and the owner, custodian epoch 1
class ChannelKeysWorld : public ::testing::Test {
 protected:
  // The order counts: people come before the DM that names their ids, channels before the keys and
  // overrides that point at them, and the reload last, so that the permission view starts out with
  // both denials.
  void SetUp() override {
    owner_ = add_person(0x10);
    alice_ = add_person(0x11);
    bob_ = add_person(0x12);
    carol_ = add_person(0x13);
    dave_ = add_person(0x14);
    room_ = add_channel(ChannelKind::text, "room");
    hidden_ = add_channel(ChannelKind::text, "hidden");
    cat_ = add_channel(ChannelKind::category, "cat");
    const std::vector<std::uint32_t> members = {alice_.id, owner_.id};
    auto dm = store().dm().create_dm(alice_.id, members, 1);
    ASSERT_TRUE(dm) << dm.error().report();
    dm_ = *dm;
    // room_keys_[n] is the key of epoch n + 1. A braced list is evaluated from left to right, so
    // epoch 1 is minted before epoch 2.
    room_keys_ = {mint(room_, 1), mint(room_, 2)};
    // The channel's current epoch is a value of its own beside the minted keys, so it is set here
    // to match the newer of the two.
    ASSERT_TRUE(store().channels().set_channel_epoch(room_, 2));
    mint(hidden_, 1);
    mint(cat_, 1);
    mint(dm_, 1);
    deny_view(room_, dave_.id);
    deny_view(hidden_, bob_.id);
    reload();
  }

  Store& store() { return h_.store(); }
  ServerState& state() { return h_.state(); }
  // Made anew from the server's identity at each call. A key minted through one instance is loaded
  // through another, so what the tests read back comes from the store and not from a custodian's
  // memory.
  Custodian custodian() { return Custodian::from_identity(state().identity()); }

  // Each tag must be used once per test, as it fills the seed and an equal seed is an equal
  // identity. The seed is filled before register_user because both registered keys derive from it.
  // A failed registration is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value.
  KeyPerson add_person(std::uint8_t tag) {
    KeyPerson p;
    p.seed.fill(tag);
    auto user = store().users().register_user(p.ed25519(), p.x25519(), "person " + std::to_string(tag), 1000, 1);
    EXPECT_TRUE(user.has_value()) << "registering person " << int(tag);
    p.id = user ? user->id : 0;
    return p;
  }

  // Returns 0 after a failed creation, with the failure already recorded, so the test runs on and
  // later checks on the id may fail as well.
  std::uint64_t add_channel(ChannelKind kind, const std::string& name) {
    auto id = store().channels().create_channel(static_cast<std::uint64_t>(kind), name, 0, 0, 1, 1000, 1);
    EXPECT_TRUE(id.has_value()) << name;
    return id.value_or(0);
  }

  // Writes a member override whose last mask takes bits away. With may_view true that mask is 0:
  // the override then denies nothing, but it grants nothing either, so the view falls back to what
  // the member has by other means. Only the store changes here; the permission view learns of it
  // at the next reload.
  void set_view(std::uint64_t channel, std::uint32_t user, bool may_view) {
    auto set = store().permissions().set_channel_override(channel, static_cast<std::uint64_t>(OverrideKind::member),
                                                          user, 0, may_view ? 0 : kView);
    ASSERT_TRUE(set.has_value()) << "override on channel " << channel << " for user " << user;
  }
  void deny_view(std::uint64_t channel, std::uint32_t user) { set_view(channel, user, false); }
  // Brings the permission view in the server state up to date with overrides written straight to
  // the store. As with the other void helpers, a failing ASSERT here leaves the helper and not the
  // test that called it.
  void reload() { ASSERT_TRUE(run_awaitable(state().permissions().reload())) << "the permission view did not load"; }

  // The result has two layers, the store call and the key it may hold, and both are checked before
  // `**key` unwraps them. Where either is missing the test has already failed, and a default key
  // lets it run to its end.
  crypto::Key32 mint(std::uint64_t channel, std::uint64_t epoch) {
    auto key = custodian().mint_if_absent(store(), channel, epoch);
    EXPECT_TRUE(key && *key) << "minting " << channel << "/" << epoch;
    return key && *key ? **key : crypto::Key32{};
  }
  // The member is given the custodian's key of the epoch, as a KEY_REQ would give it.
  void give(std::uint64_t channel, std::uint64_t epoch, const KeyPerson& p) {
    // Being handed the key is what later lets p publish: the handler refuses a rotation or
    // publication by a member who was not given the epoch. The epoch must be minted first, as
    // there is nothing to hand out otherwise. No session is needed.
    auto handed = custodian().hand_out(store(), channel, epoch, p.id, 1);
    ASSERT_TRUE(handed && *handed) << "handing " << channel << "/" << epoch << " to " << p.id;
  }

  // The harness makes a session from the user id alone. The Ed25519 key is added here because a
  // rotation proof is checked against the session's own identity; passing false leaves it out, for
  // the case that must be told to authenticate first.
  std::shared_ptr<Session> connect(const KeyPerson& p, bool with_identity = true) {
    auto session = h_.connect(SessionSetup{p.id});
    if (with_identity) {
      session->with([&](SessionState& s) { s.ed25519_key = p.ed25519(); });
    }
    return session;
  }

  // Unseals with the recipient's key pair, the secret half derived from the same seed as the
  // public one. A blob sealed to somebody else fails here with the channel and epoch named, and
  // the default key returned then fails the caller's comparison with the real key as well.
  crypto::Key32 open(const core::KeyBlob& blob, const KeyPerson& p) {
    auto key = crypto::unseal_key(blob.wrapped, p.x25519(), crypto::ed25519_to_x25519_secret(p.seed));
    EXPECT_TRUE(key.has_value()) << "the blob of " << blob.channel << "/" << blob.epoch << " is not sealed to "
                                 << p.id;
    return key ? *key : crypto::Key32{};
  }

  // Reads up to the last 100 rows. The world built by SetUp leaves no audit row, which is why
  // tests can expect an empty log or exactly one row.
  std::vector<AuditLogRow> audit() {
    auto rows = store().moderation().audit_tail(100);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<AuditLogRow>{});
  }
  // Gives 0 when the channel has no row. The tests compare with epochs of 1 and up, so a missing
  // channel cannot pass for a channel at the expected epoch.
  std::uint64_t channel_epoch(std::uint64_t channel) {
    auto row = store().channels().channel_by_id(channel);
    EXPECT_TRUE(row && *row) << "channel " << channel;
    return row && *row ? (*row)->epoch : 0;
  }
  // A denial is a record apart from the key rows: a member without a copy may simply not have been
  // handed one yet, whereas a denied member is refused even when the custodian holds the epoch.
  bool denied(std::uint64_t channel, std::uint64_t epoch, const KeyPerson& p) {
    return store().channel_keys().channel_key_denied(channel, epoch, p.id).value();
  }
  std::optional<KeyRow> row_of(std::uint64_t channel, std::uint64_t epoch, const KeyPerson& p) {
    return store().channel_keys().key_row_for(channel, epoch, p.id).value();
  }

  // A refusal is not a failed Result: the handler succeeds and puts an ERROR frame on the session.
  // Callers therefore assert the Result first and then drain the session to learn the answer. The
  // same holds for chan_key below.
  Result<void> key_req(const std::shared_ptr<Session>& session, std::uint64_t channel, std::uint64_t epoch) {
    return run_awaitable(handlers::handle_key_req(state(), session, core::KeyReq{.channel = channel, .epoch = epoch}));
  }

  // A rotation from `old_epoch` to `epoch` signed by `signer`, or a plain publication without `old_epoch`.
  struct Publish {
    // The fields are filled by position in the tests, as in `Publish{room_, 2, to_bob}`, so their
    // order is part of how the struct is used.
    std::uint64_t channel = 0;
    std::uint64_t epoch = 0;
    core::WrappedMap wrapped;
    // Decides between the two kinds of publication: present, the handler treats the frame as a
    // rotation and wants the hash and the proof too; absent, it is a copy of an epoch the channel
    // already has.
    std::optional<std::uint64_t> old_epoch;
    std::optional<core::Bytes32> new_key_hash;
    std::optional<core::Bytes64> proof;
  };
  // Hash and proof are made for the given key, so the result is a valid rotation as long as the
  // signer is the identity of the session that sends it. The casts cut both epochs to 32 bits
  // before signing: kLastEpoch + 1 would be signed as 0, so the test of a too large epoch changes
  // the field after this call.
  Publish rotation(std::uint64_t channel, std::uint64_t old_epoch, std::uint64_t epoch, const KeyPerson& signer,
                   const crypto::Key32& key, core::WrappedMap wrapped = {}) {
    return Publish{channel,
                   epoch,
                   std::move(wrapped),
                   old_epoch,
                   crypto::channel_key_hash(key),
                   crypto::sign_rotation_proof(signer.seed, channel, static_cast<std::uint32_t>(old_epoch),
                                               static_cast<std::uint32_t>(epoch), key)};
  }
  // The CHAN_KEY of the publication, as a step to run.
  boost::asio::awaitable<Result<void>> publish(const std::shared_ptr<Session>& session, Publish p) {
    // Not a coroutine itself: it returns the handler's awaitable, which does not start until
    // someone awaits or spawns it. That lets a race test prepare the publication first and choose
    // the moment of the rival change afterwards.
    return handlers::handle_chan_key(state(), session,
                                     core::ChanKey{.channel = p.channel,
                                                   .epoch = p.epoch,
                                                   .wrapped = std::move(p.wrapped),
                                                   .old_epoch = p.old_epoch,
                                                   .new_key_hash = p.new_key_hash,
                                                   .proof = p.proof});
  }
  Result<void> chan_key(const std::shared_ptr<Session>& session, Publish p) {
    return run_awaitable(publish(session, std::move(p)));
  }
  // A text channel with the highest id, so the next made takes it, and epoch 1 held by alice.
  std::uint64_t doomed_channel() {
    // Epoch 1 is minted before it is given to alice, and she needs that copy to be allowed to
    // rotate the channel from 1 to 2.
    const std::uint64_t doomed = add_channel(ChannelKind::text, "doomed");
    mint(doomed, 1);
    give(doomed, 1, alice_);
    reload();
    return doomed;
  }
  // The channel's delete count is read before the rotation starts and handed along with it. The
  // race tests do this step by hand, because there the count must date from before the delete.
  Result<bool> rotate(std::uint64_t channel, std::vector<std::uint32_t> removed) {
    const std::uint64_t deletes = state().voice().deletes(channel);
    return run_awaitable(handlers::rotate_channel_after_removal(state(), channel, deletes, std::move(removed)));
  }

  StateHarness h_;
  KeyPerson owner_, alice_, bob_, carol_, dave_;
  std::uint64_t room_ = 0, hidden_ = 0, cat_ = 0, dm_ = 0;
  // Keys of the room by position: index 0 is epoch 1, index 1 is epoch 2.
  std::vector<crypto::Key32> room_keys_;
};

// Each case asks for one epoch and expects a single frame back: an ERROR with its exact text, a
// freshly sealed key, or a stored copy. The setup gives carol a denial for epoch 2 but not for
// epoch 1, so the same member shows both outcomes in one room.
TEST_F(ChannelKeysWorld, a_key_request_is_answered_by_the_first_rule_that_applies) {
  ASSERT_TRUE(store().channel_keys().deny_channel_key(room_, 2, carol_.id, 1));
  // An epoch only a client published, for the owner alone.
  ASSERT_TRUE(store().channel_keys().put_channel_key(room_, 5, owner_.id, std::vector<std::uint8_t>{5, 5}, std::nullopt,
                                                     std::nullopt, std::nullopt, 1));
  // Alice's copy of epoch 2 came from a rotation and carries its data.
  const core::Bytes64 proof = crypto::sign_rotation_proof(owner_.seed, room_, 1, 2, room_keys_[1]);
  // These bytes are not a sealed key and could not be opened. The answer has to repeat them as
  // they are, which shows that a stored copy is passed on without being sealed again.
  const std::vector<std::uint8_t> rotated = {9, 9, 9};
  ASSERT_TRUE(store().channel_keys().put_channel_key(room_, 2, alice_.id, rotated, std::span<const std::uint8_t>(proof),
                                                     1, crypto::channel_key_hash(room_keys_[1]), 1));
  // Permissions of a DM do not decide who holds its key; membership does.
  deny_view(dm_, alice_.id);
  reload();

  struct Case {
    const char* what;
    const KeyPerson* who;
    std::uint64_t channel;
    std::uint64_t epoch;
    // 0 marks a case that expects a key; any other value is the expected ERROR code and goes with
    // `text`.
    std::uint64_t code = 0;
    std::string text;
    // A case that expects a key must set either this or `cached`: without `cached` the loop
    // dereferences fresh_key without a check.
    std::optional<crypto::Key32> fresh_key;
    std::optional<core::KeyBlob> cached;
  };
  const std::string room = std::to_string(room_);
  // The two texts of code 10 tell apart what is missing. The custodian holds room epoch 2, but
  // carol is denied it, so it is not "stored for you". Epoch 5 exists just as the owner's row,
  // with no custodian key to seal from, so alice hears that it is not "stored on this server", as
  // she does for epoch 9, while the owner gets the stored bytes. A DM of others is answered in the
  // same words as a channel id that does not exist.
  const Case cases[] = {
      {"unknown channel", &alice_, 777777, 1, 6, "no channel with id 777777"},
      {"category", &alice_, cat_, 1, 8, "a category has no channel key"},
      {"a DM of others", &bob_, dm_, 1, 6, "no channel with id " + std::to_string(dm_)},
      {"no view", &bob_, hidden_, 1, 5, "you may not view channels in this channel"},
      {"denied epoch", &carol_, room_, 2, 10, "no key blob for channel " + room + " epoch 2 is stored for you"},
      {"client-only epoch", &alice_, room_, 5, 10,
       "no key blob for channel " + room + " epoch 5 is stored on this server"},
      {"unknown epoch", &alice_, room_, 9, 10, "no key blob for channel " + room + " epoch 9 is stored on this server"},
      {"custodian epoch", &carol_, room_, 1, 0, "", room_keys_[0]},
      {"DM member without view", &alice_, dm_, 1, 0, "", custodian().load_key(store(), dm_, 1).value()},
      {"cached rotated copy", &alice_, room_, 2, 0, "", std::nullopt,
       core::KeyBlob{room_, 2, rotated, 1, crypto::channel_key_hash(room_keys_[1]), proof}},
      {"the recipient of a client epoch", &owner_, room_, 5, 0, "", std::nullopt,
       core::KeyBlob{room_, 5, {5, 5}, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so the frames drained below belong to this request alone.
    auto session = connect(*c.who);
    ASSERT_TRUE(key_req(session, c.channel, c.epoch));
    const auto out = drain(*session);
    // Counts frames of every kind, so an ERROR sent along with a key would fail even though each
    // would pass its own check.
    ASSERT_EQ(out.frames.size(), 1u) << "exactly one answer";
    const auto errors = frames_of<core::Error>(out);
    const auto blobs = frames_of<core::KeyBlobMsg>(out);
    if (c.code != 0) {
      ASSERT_EQ(errors.size(), 1u) << "wanted ERROR " << c.code << ", got a key blob";
      EXPECT_EQ(errors[0].code, c.code) << describe(errors);
      EXPECT_EQ(errors[0].detail, c.text);
      continue;
    }
    ASSERT_EQ(blobs.size(), 1u) << "wanted a key, got " << describe(errors);
    const core::KeyBlob& blob = blobs[0].key;
    if (c.cached) {
      EXPECT_EQ(blob, *c.cached) << "a cached copy is answered as stored";
      continue;
    }
    EXPECT_EQ(blob.channel, c.channel);
    EXPECT_EQ(blob.epoch, c.epoch);
    EXPECT_EQ(open(blob, *c.who), *c.fresh_key) << "the custodian's key, sealed to the requester";
    EXPECT_FALSE(blob.old_epoch || blob.new_key_hash || blob.proof) << "a fresh hand-out has no rotation data";
    const auto cached = row_of(c.channel, c.epoch, *c.who);
    ASSERT_TRUE(cached) << "a hand-out is cached";
    // The cached bytes are the very ones sent, not a second sealing of the same key.
    EXPECT_EQ(cached->wrapped, blob.wrapped);
  }
}

// Most cases break one rule; some break several, and the expected text then shows which check
// comes first. After the loop the world must be as it was: no audit row, the room still at epoch 2
// and no key row for bob.
TEST_F(ChannelKeysWorld, refuses_a_publication_with_the_first_rule_it_breaks_and_changes_nothing) {
  // Alice holds both epochs, so a refusal of hers comes from the rule under test and not from a
  // key she was never given.
  give(room_, 1, alice_);
  give(room_, 2, alice_);
  const crypto::Key32 next = filled(0x33);
  const std::string room = std::to_string(room_);
  // Every publication names bob as its recipient. His session and his stored rows then show
  // whether anything of a refused publication got through.
  const core::WrappedMap to_bob = {{bob_.id, {1, 2, 3}}};
  const std::string proof_text =
      "the rotation proof does not verify: it must be an Ed25519 signature by this session's own identity over "
      "channel_id || old_epoch || new_epoch || hash(K_new)";

  struct Case {
    const char* what;
    const KeyPerson* who;
    bool identity;
    Publish publish;
    std::uint64_t code;
    std::string text;
  };
  // Drops the proof but keeps the hash: one of the two is not enough for a rotation.
  Publish no_proof = rotation(room_, 2, 3, alice_, next, to_bob);
  no_proof.proof.reset();
  Publish too_wide = rotation(room_, 2, 3, alice_, next, to_bob);
  // Changed after signing, since rotation() would have cut the value to 32 bits. The range check
  // has to answer before the proof, which was made for epoch 3, is looked at.
  too_wide.epoch = kLastEpoch + 1;
  Publish zero = rotation(room_, 2, 3, alice_, next, to_bob);
  // An epoch of 0 with no proof breaks the rule on proofs and the rule on moving forward as well;
  // the expected answer is still the one about the first epoch.
  zero.epoch = 0;
  zero.proof.reset();
  // Rotations are judged against the room's epoch 2, not just against the old epoch they claim: 1
  // to 2 moves forward by its own numbers, yet is refused because 2 does not follow 2. The highest
  // epoch allowed is 16 above the current one, here 2 + 16 = 18, so 19 is one too many. A plain
  // publication is accepted for the current epoch alone, so alice is refused for epochs 1 and 3
  // although she holds epoch 1.
  const Case cases[] = {
      {"unknown channel", &alice_, true, rotation(888888, 2, 3, alice_, next, to_bob), 6, "no channel with id 888888"},
      {"a DM of others", &bob_, true, Publish{dm_, 1, to_bob}, 6, "no channel with id " + std::to_string(dm_)},
      {"epoch 0 before any rotation check", &alice_, true, zero, 8, "epoch starts at 1"},
      {"a publisher who may not view", &bob_, true, rotation(hidden_, 1, 2, bob_, next, to_bob), 5,
       "you may not view channels in this channel"},
      {"no proof", &alice_, true, no_proof, 8,
       "a rotation to epoch 3 must carry the new key hash (field 6) and its proof (field 7)"},
      {"2 to 2", &alice_, true, rotation(room_, 2, 2, alice_, next, to_bob), 8,
       "a rotation must move forward: epoch 2 does not follow epoch 2"},
      {"no identity", &alice_, false, rotation(room_, 2, 3, alice_, next, to_bob), 3,
       "authenticate before rotating a channel key"},
      {"beyond 32 bits", &alice_, true, too_wide, 8, "epochs must fit in 32 bits"},
      {"a proof by another key", &alice_, true, rotation(room_, 2, 3, bob_, next, to_bob), 8, proof_text},
      {"never given the old epoch", &carol_, true, rotation(room_, 2, 3, carol_, next, to_bob), 5,
       "only a member who was given the epoch 2 key may rotate channel " + room},
      {"onto an epoch that exists", &alice_, true, rotation(room_, 1, 2, alice_, next, to_bob), 8,
       "a rotation must move forward: epoch 2 does not follow epoch 2"},
      {"too far ahead", &alice_, true, rotation(room_, 2, 19, alice_, next, to_bob), 8,
       "a rotation may take channel " + room + " at most to epoch 18"},
      {"a plain publication of an old epoch", &alice_, true, Publish{room_, 1, to_bob}, 5,
       "only a member who was given the current epoch 2 key may publish keys of channel " + room},
      {"a plain publication of a new epoch", &alice_, true, Publish{room_, 3, to_bob}, 5,
       "only a member who was given the current epoch 2 key may publish keys of channel " + room},
      {"a plain publication by a member without the key", &carol_, true, Publish{room_, 2, to_bob}, 5,
       "only a member who was given the current epoch 2 key may publish keys of channel " + room},
  };
  // One session of bob's stays open through all the cases and is drained after each, so a stray
  // frame is blamed on the case that sent it. Where bob is the publisher he has a second session,
  // and his ERROR must reach that one and not this.
  auto bob_session = connect(bob_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = connect(*c.who, c.identity);
    ASSERT_TRUE(chan_key(session, c.publish));
    const auto errors = frames_of<core::Error>(drain(*session));
    ASSERT_EQ(errors.size(), 1u) << describe(errors);
    EXPECT_EQ(errors[0].code, c.code) << describe(errors);
    EXPECT_EQ(errors[0].detail, c.text);
    EXPECT_TRUE(drain(*bob_session).frames.empty()) << "the named recipient got something";
  }
  EXPECT_TRUE(audit().empty()) << "a refused publication is not audited";
  EXPECT_EQ(channel_epoch(room_), 2u);
  // Bob was given nothing in this test, so any row at all would come from a refused publication.
  EXPECT_EQ(store().channel_keys().keys_for_user(bob_.id).value(), std::vector<KeyRow>{})
      << "nothing was stored for bob";
}

// However far members rotate, the server's own rotation after a removal still has an epoch left.
TEST_F(ChannelKeysWorld, a_rotation_stops_one_epoch_short_of_the_last_so_the_server_can_still_rotate) {
  // This is 4294967293. From here the distance of 16 no longer sets the limit: the cap is
  // 4294967294, one short of the last epoch.
  const std::uint64_t near = kLastEpoch - 2;
  ASSERT_TRUE(store().channels().set_channel_epoch(room_, near));
  // Stored directly, as the custodian has no key for this epoch. The row alone is enough for alice
  // to count as a member who was given it.
  ASSERT_TRUE(store().channel_keys().put_channel_key(room_, near, alice_.id, std::vector<std::uint8_t>{1}, std::nullopt,
                                                     std::nullopt, std::nullopt, 1));
  auto session = connect(alice_);
  ASSERT_TRUE(chan_key(session, rotation(room_, near, kLastEpoch, alice_, filled(1), {{alice_.id, {7}}})));
  auto errors = frames_of<core::Error>(drain(*session));
  ASSERT_EQ(errors.size(), 1u) << describe(errors);
  EXPECT_EQ(errors[0].detail,
            "a rotation may take channel " + std::to_string(room_) + " at most to epoch " + std::to_string(near + 1));

  // The same rotation with the epoch lowered by one, to 4294967294, goes through: the refusal
  // above was about the number and nothing else.
  ASSERT_TRUE(chan_key(session, rotation(room_, near, near + 1, alice_, filled(1), {{alice_.id, {7}}})));
  EXPECT_TRUE(frames_of<core::Error>(drain(*session)).empty()) << "one short of the last epoch is taken";
  EXPECT_EQ(channel_epoch(room_), near + 1);

  // The server's rotation is not held to the members' cap: it goes from 4294967294 to 4294967295.
  // The next call would need an epoch beyond 32 bits, so it returns false without an error and
  // leaves the channel's epoch alone.
  EXPECT_TRUE(rotate(room_, {bob_.id}).value()) << "the server takes the last epoch";
  EXPECT_EQ(channel_epoch(room_), kLastEpoch);
  EXPECT_FALSE(rotate(room_, {bob_.id}).value()) << "and then has none left";
  EXPECT_EQ(channel_epoch(room_), kLastEpoch);
}

// Follows one client rotation through all its effects: the frames to the recipients, the stored
// rows, the channel's epoch in the store and in the media state, and the audit row.
TEST_F(ChannelKeysWorld, a_rotation_stores_and_forwards_each_copy_a_recipient_may_hold) {
  give(room_, 2, alice_);
  auto alice = connect(alice_);
  auto owner = connect(owner_);
  auto dave = connect(dave_);
  // Read before the rotation, so that the 7 found later is a change made by the handler. The media
  // state uses 16 bits for both the channel id and the epoch.
  ASSERT_EQ(run_awaitable(state().media().channel_epoch(static_cast<std::uint16_t>(room_))),
            std::optional<std::uint16_t>(2));

  const crypto::Key32 next = filled(0x77);
  // Two recipients may hold the copy and two may not: dave cannot view the room, and 2^40 does not
  // fit a 32-bit user id. Cut to 32 bits it would become 0, so the handler must skip the pair
  // rather than narrow the number, and it must not refuse the other pairs because of it.
  const core::WrappedMap pairs = {{alice_.id, {0xa1}},
                                  {owner_.id, {0x01}},
                                  {dave_.id, {0xd1}},
                                  {std::uint64_t{1} << 40, {0xee}}};
  // Old epoch 2 to epoch 7: skipping epochs is allowed.
  const Publish publish = rotation(room_, 2, 7, alice_, next, pairs);
  ASSERT_TRUE(chan_key(alice, publish));

  // What each recipient should see: its own wrapped bytes, with the old epoch, hash and proof
  // repeated from the publication so that it can verify the rotation.
  const core::KeyBlob alice_blob{room_, 7, {0xa1}, 2, publish.new_key_hash, publish.proof};
  const core::KeyBlob owner_blob{room_, 7, {0x01}, 2, publish.new_key_hash, publish.proof};
  const auto alice_got = frames_of<core::KeyBlobMsg>(drain(*alice));
  ASSERT_EQ(alice_got.size(), 1u) << "the publisher hears of its own copy only as a recipient";
  EXPECT_EQ(alice_got[0].key, alice_blob);
  const auto owner_got = frames_of<core::KeyBlobMsg>(drain(*owner));
  ASSERT_EQ(owner_got.size(), 1u);
  EXPECT_EQ(owner_got[0].key, owner_blob);
  EXPECT_TRUE(drain(*dave).frames.empty()) << "dave may not view the room";

  const auto row = row_of(room_, 7, owner_);
  ASSERT_TRUE(row);
  EXPECT_EQ(handlers::blob_from_row(*row), owner_blob) << "the stored copy carries the rotation data";
  EXPECT_FALSE(row_of(room_, 7, dave_));
  EXPECT_EQ(channel_epoch(room_), 7u);
  EXPECT_EQ(run_awaitable(state().media().channel_epoch(static_cast<std::uint16_t>(room_))),
            std::optional<std::uint16_t>(7))
      << "the media relay sees the new epoch at once";
  // The audit text counts the pairs in the frame, 4 here, although copies for just two of them
  // were stored.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, alice_.id);
  EXPECT_EQ(rows[0].action, "chan_key_rotate");
  EXPECT_EQ(rows[0].detail, "channel " + std::to_string(room_) + " epoch 7 for 4 users") << "every pair counts";
}

// One publication names four recipients in four different positions: bob already has a copy, carol
// is denied the epoch, the owner has nothing yet, and alice is the publisher herself. Two copies
// are stored and two are dropped in silence, without an ERROR for the frame.
TEST_F(ChannelKeysWorld, a_plain_publication_never_replaces_another_members_copy) {
  give(room_, 2, alice_);
  give(room_, 2, bob_);
  ASSERT_TRUE(store().channel_keys().deny_channel_key(room_, 2, carol_.id, 1));
  // The whole row is kept for the comparison, so a rewrite that changed any of its fields would
  // show as well.
  const auto bob_before = row_of(room_, 2, bob_);
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto carol = connect(carol_);
  auto owner = connect(owner_);
  ASSERT_TRUE(chan_key(alice, Publish{room_, 2, {{bob_.id, {0xbb}}, {carol_.id, {0xcc}}, {owner_.id, {0x01}},
                                                 {alice_.id, {0xaa}}}}));

  EXPECT_EQ(row_of(room_, 2, bob_), bob_before) << "bob keeps the copy he was given";
  EXPECT_TRUE(drain(*bob).frames.empty());
  EXPECT_FALSE(row_of(room_, 2, carol_)) << "carol is denied epoch 2";
  EXPECT_TRUE(drain(*carol).frames.empty());
  EXPECT_EQ(row_of(room_, 2, owner_)->wrapped, (std::vector<std::uint8_t>{0x01}));
  const auto owner_got = frames_of<core::KeyBlobMsg>(drain(*owner));
  ASSERT_EQ(owner_got.size(), 1u);
  EXPECT_EQ(owner_got[0].key, (core::KeyBlob{room_, 2, {0x01}, std::nullopt, std::nullopt, std::nullopt}))
      << "a plain publication carries no rotation data";
  // The publisher is the exception to the rule: alice had a copy from give(), and it is replaced
  // by the one she sent, which also comes back to her as a frame.
  EXPECT_EQ(row_of(room_, 2, alice_)->wrapped, (std::vector<std::uint8_t>{0xaa})) << "its own copy may be replaced";
  EXPECT_EQ(frames_of<core::KeyBlobMsg>(drain(*alice)).size(), 1u);
  EXPECT_EQ(channel_epoch(room_), 2u);
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "chan_key_publish");
  EXPECT_EQ(rows[0].detail, "channel " + std::to_string(room_) + " epoch 2 for 4 users");
}

// Rotates the room from 2 to 3 without any member's help and checks the key, the proof, the
// denial, the frames and the audit row that come of it.
TEST_F(ChannelKeysWorld, a_server_rotation_seals_a_signed_new_epoch_to_everyone_but_the_removed) {
  // Bob owns a copy of epoch 2 from before his removal, and the end of the test asks for it again.
  give(room_, 2, bob_);
  auto alice = connect(alice_);
  auto owner = connect(owner_);
  auto bob = connect(bob_);
  auto dave = connect(dave_);
  // Nothing in the store takes the view from bob, so by permissions he could still hold the key.
  // The list of removed users alone keeps epoch 3 from him.
  ASSERT_TRUE(rotate(room_, {bob_.id}).value());

  const auto new_key = custodian().load_key(store(), room_, 3).value();
  ASSERT_TRUE(new_key) << "the custodian holds epoch 3";
  // The older epochs stay with the custodian, since messages from before the rotation still need
  // their keys.
  EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(room_).value(), (std::vector<std::uint64_t>{1, 2, 3}));
  const core::Bytes32 hash = crypto::channel_key_hash(*new_key);
  // The expected proof is signed anew with the server's seed and compared byte for byte below.
  // This works because Ed25519 signatures are deterministic: the same seed and message give the
  // same signature.
  const core::Bytes64 proof = crypto::sign_rotation_proof(state().identity().seed, room_, 2, 3, *new_key);
  for (auto [session, person] : {std::pair{alice, &alice_}, std::pair{owner, &owner_}}) {
    const auto got = frames_of<core::KeyBlobMsg>(drain(*session));
    ASSERT_EQ(got.size(), 1u) << "member " << person->id;
    const core::KeyBlob& blob = got[0].key;
    EXPECT_EQ(open(blob, *person), *new_key);
    EXPECT_EQ(blob.epoch, 3u);
    EXPECT_EQ(blob.old_epoch, std::optional<std::uint64_t>(2)) << "from the highest epoch before";
    EXPECT_EQ(blob.new_key_hash, hash);
    EXPECT_EQ(blob.proof, proof) << "signed by the server over channel, 2, 3 and the key's hash";
    // The server's id serves as the public key that verifies the proof, so a client can check the
    // rotation knowing nothing but whom it is connected to.
    EXPECT_TRUE(crypto::verify_rotation_proof(state().identity().server_id, room_, 2, 3, hash, *blob.proof));
    EXPECT_EQ(handlers::blob_from_row(*row_of(room_, 3, *person)), blob);
  }
  EXPECT_TRUE(drain(*bob).frames.empty());
  EXPECT_TRUE(drain(*dave).frames.empty()) << "dave may not view the room";
  EXPECT_TRUE(denied(room_, 3, bob_));
  EXPECT_FALSE(row_of(room_, 3, bob_));
  EXPECT_FALSE(denied(room_, 2, bob_)) << "only the new epoch is denied";
  EXPECT_EQ(channel_epoch(room_), 3u);
  // Actor 0 stands for the server itself. The two deliveries are alice and the owner: carol may
  // view the room too but has no session here, so she is not counted.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, 0u);
  EXPECT_EQ(rows[0].action, "chan_key_rotate");
  EXPECT_EQ(rows[0].detail, "channel " + std::to_string(room_) + " epoch 3 by the server, 1 removed, 2 delivered");

  // Back in the room, bob reads history but not what follows his removal.
  ASSERT_TRUE(key_req(bob, room_, 2));
  EXPECT_EQ(frames_of<core::KeyBlobMsg>(drain(*bob)).size(), 1u);
  ASSERT_TRUE(key_req(bob, room_, 3));
  const auto errors = frames_of<core::Error>(drain(*bob));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].detail, "no key blob for channel " + std::to_string(room_) + " epoch 3 is stored for you");
}

// The new epoch must be one above the highest number found in any of four places: the custodian's
// keys, copies that clients published, the channel's own epoch and the denials. Taking it from the
// custodian's keys alone would reuse an epoch that clients already know or that someone is already
// denied.
TEST_F(ChannelKeysWorld, a_server_rotation_takes_the_epoch_above_every_one_the_channel_knows) {
  struct Case {
    const char* what;
    // Puts a higher epoch in one place of the channel's records, on top of the custodian's epochs
    // 1 and 2.
    std::function<void(std::uint64_t channel)> arrange;
    // The highest epoch after arrange, which the rotation has to name as the one it comes from,
    // even where no key of that epoch exists.
    std::uint64_t old_epoch;
  };
  // With nothing added the highest is 2, so the rotation goes from 2 to 3. A client's copy at 3
  // makes it 3 to 4, a channel epoch of 9 makes it 9 to 10, and a denial at 5 makes it 5 to 6,
  // although the custodian's keys stop at 2.
  const Case cases[] = {
      {"custodian epochs only", [](std::uint64_t) {}, 2},
      {"a client rotation's epoch",
       [&](std::uint64_t channel) {
         ASSERT_TRUE(store().channel_keys().put_channel_key(channel, 3, alice_.id, std::vector<std::uint8_t>{3},
                                                            std::nullopt, 2, std::nullopt, 1));
       },
       3},
      {"the channel's own epoch",
       [&](std::uint64_t channel) { ASSERT_TRUE(store().channels().set_channel_epoch(channel, 9)); }, 9},
      {"a denial",
       [&](std::uint64_t channel) { ASSERT_TRUE(store().channel_keys().deny_channel_key(channel, 5, bob_.id, 1)); }, 5},
  };
  auto alice = connect(alice_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a channel of its own, so the epochs arranged for one cannot raise the result
    // of the next.
    const std::uint64_t channel = add_channel(ChannelKind::text, c.what);
    mint(channel, 1);
    mint(channel, 2);
    ASSERT_TRUE(store().channels().set_channel_epoch(channel, 2));
    c.arrange(channel);
    ASSERT_TRUE(rotate(channel, {bob_.id}).value());
    const std::uint64_t epoch = c.old_epoch + 1;
    const auto got = frames_of<core::KeyBlobMsg>(drain(*alice));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key.epoch, epoch);
    EXPECT_EQ(got[0].key.old_epoch, c.old_epoch);
    const auto key = custodian().load_key(store(), channel, epoch).value();
    ASSERT_TRUE(key);
    ASSERT_TRUE(got[0].key.proof);
    EXPECT_TRUE(crypto::verify_rotation_proof(state().identity().server_id, channel, c.old_epoch, epoch,
                                              crypto::channel_key_hash(*key), *got[0].key.proof));
    EXPECT_EQ(channel_epoch(channel), epoch);
    EXPECT_TRUE(denied(channel, epoch, bob_));
  }
}

// Four channels the server passes over, each for a different reason. Being passed over is a normal
// result, neither an error nor something for the audit log.
TEST_F(ChannelKeysWorld, a_server_rotation_leaves_alone_what_it_may_not_rotate) {
  const auto bare = add_channel(ChannelKind::text, "no keys");
  ASSERT_TRUE(store().channels().set_channel_epoch(hidden_, kLastEpoch));
  struct Case {
    const char* what;
    std::uint64_t channel;
  };
  const Case cases[] = {
      {"unknown channel", 999999}, {"a DM", dm_}, {"no custodian epoch", bare}, {"no 32-bit epoch left", hidden_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `.value()` needs the call to have succeeded; the false inside it says that no rotation took
    // place.
    EXPECT_FALSE(rotate(c.channel, {alice_.id}).value());
    // For the DM, whose one key is epoch 1, epoch 2 is what a rotation would have taken. A denial
    // without a rotation would lock alice out of an epoch to come.
    EXPECT_FALSE(denied(c.channel, 2, alice_)) << "nothing denied";
  }
  EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(dm_).value(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(audit().empty());
}

// Rotates every channel the user could view and reports how many. Bob could view the room, which
// goes from 2 to 3, and the category, which goes from 1 to 2. The hidden channel stays at 1
// because he never had its key.
TEST_F(ChannelKeysWorld, a_removed_user_loses_every_channel_but_its_direct_messages) {
  auto rotated = run_awaitable(handlers::rotate_channels_after_user_removal(state(), bob_.id));
  ASSERT_TRUE(rotated) << rotated.error().report();
  EXPECT_EQ(*rotated, 2u) << "room and the category; bob never saw hidden";
  EXPECT_TRUE(denied(room_, 3, bob_));
  EXPECT_TRUE(denied(cat_, 2, bob_));
  EXPECT_EQ(channel_epoch(hidden_), 1u);

  // Alice's removal comes on top of bob's, so the room and the category rotate a second time and
  // hidden for the first time. Her DM makes no fourth: its key list still holds nothing but epoch
  // 1.
  auto alice_rotated = run_awaitable(handlers::rotate_channels_after_user_removal(state(), alice_.id));
  ASSERT_TRUE(alice_rotated);
  EXPECT_EQ(*alice_rotated, 3u) << "room, hidden and the category, not her DM";
  EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(dm_).value(), std::vector<std::uint64_t>{1});
}

// The keys for a user who signs in are listed by channel in the order the channels were made, and
// by epoch within each. Epochs the user has no copy of are handed out on the spot: bob was given
// nothing beforehand and still gets both epochs of the room.
TEST_F(ChannelKeysWorld, keys_at_authentication_cover_every_channel_the_user_may_hold_in_order) {
  // With epoch 1 denied, alice's list for the room starts at epoch 2, which shows that a denial
  // removes one epoch and not the whole channel.
  ASSERT_TRUE(store().channel_keys().deny_channel_key(room_, 1, alice_.id, 1));
  const core::Bytes64 proof = crypto::sign_rotation_proof(owner_.seed, room_, 1, 2, room_keys_[1]);
  ASSERT_TRUE(store().channel_keys().put_channel_key(room_, 2, alice_.id, std::vector<std::uint8_t>{2},
                                                     std::span<const std::uint8_t>(proof), 1,
                                                     crypto::channel_key_hash(room_keys_[1]), 1));

  struct Case {
    const KeyPerson* who;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  };
  // What is left out of each list matters as much as its order: alice lacks the denied room epoch
  // 1, bob lacks hidden and the DM, and dave lacks the room and the DM.
  const Case cases[] = {
      {&alice_, {{room_, 2}, {hidden_, 1}, {cat_, 1}, {dm_, 1}}},
      {&bob_, {{room_, 1}, {room_, 2}, {cat_, 1}}},
      {&dave_, {{hidden_, 1}, {cat_, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user " + std::to_string(c.who->id));
    auto keys = run_awaitable(handlers::dump_keys(state(), c.who->id));
    ASSERT_TRUE(keys) << keys.error().report();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& blob : *keys) {
      got.emplace_back(blob.channel, blob.epoch);
    }
    EXPECT_EQ(got, c.keys);
  }
  // Asked for a second time, the list must still hold alice's rotated copy with the stored bytes,
  // old epoch, hash and proof. Her copy for hidden comes next and has to open to the custodian's
  // key.
  auto alice_keys = run_awaitable(handlers::dump_keys(state(), alice_.id)).value();
  EXPECT_EQ(alice_keys[0], (core::KeyBlob{room_, 2, {2}, 1, crypto::channel_key_hash(room_keys_[1]), proof}))
      << "a rotated copy keeps its rotation data";
  EXPECT_EQ(open(alice_keys[1], alice_), custodian().load_key(store(), hidden_, 1).value());
}

// Takes the work of a hand-out apart: seal_to_member seals copies without storing them, and
// cache_copies stores them later. The store can change between the two, so the second step has to
// check again what the first one relied on.
TEST_F(ChannelKeysWorld, copies_sealed_off_the_store_are_cached_only_while_what_they_were_sealed_for_holds) {
  // Fetches the key as the store keeps it, sealed for the custodian. The first value() unwraps the
  // store call, the second the key that must be there.
  const auto copy_of = [&](std::uint64_t channel, std::uint64_t epoch) {
    return handlers::CustodianCopy{channel, epoch,
                                   store().channel_keys().sealed_channel_key(channel, epoch).value().value()};
  };
  // One copy is sealed on the calling thread, several on the blocking pool: both open to the custodian's keys.
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    // All three copies are listed and then cut to `count`, so the single copy is the hidden
    // channel's. The results must come back in the order of this list.
    std::vector<handlers::CustodianCopy> copies = {copy_of(hidden_, 1), copy_of(room_, 1), copy_of(room_, 2)};
    copies.resize(count);
    auto sealed = run_awaitable(handlers::seal_to_member(state(), copies, alice_.id, alice_.x25519()));
    ASSERT_TRUE(sealed) << sealed.error().report();
    ASSERT_EQ(sealed->size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const handlers::SealedCopy& c = (*sealed)[i];
      EXPECT_EQ(std::make_pair(c.channel, c.epoch), std::make_pair(copies[i].channel, copies[i].epoch));
      EXPECT_EQ(open(core::KeyBlob{c.channel, c.epoch, c.wrapped}, alice_),
                custodian().load_key(store(), c.channel, c.epoch).value());
    }
  }

  const core::Bytes64 proof = crypto::sign_rotation_proof(owner_.seed, room_, 1, 2, room_keys_[1]);
  // The data a client needs to verify a rotation: the proof, the old epoch and the hash of the new
  // key.
  const handlers::SealedCopy::Rotation rotation{proof, 1, crypto::channel_key_hash(room_keys_[1])};
  struct Case {
    std::string name;
    // The change to the store that happens after the copy was sealed and before it is cached.
    std::function<void()> meanwhile;
    handlers::SealedCopy copy;
    bool stored;
  };
  // A person with a valid key but an id that was never registered.
  const KeyPerson unknown{filled(0x77), 424242};
  // The copies are built here, before any `meanwhile` runs, so carol's still carries the
  // encryption key she had before her second registration replaced it. The wrapped bytes differ
  // from case to case, so a stored row tells which case wrote it. The last two cases write the
  // same row and must stay in this order.
  Case cases[] = {
      {"a copy nothing changed under", [] {}, {hidden_, 1, alice_.id, alice_.x25519(), {1}, std::nullopt}, true},
      {"an epoch denied since",
       [&] { ASSERT_TRUE(store().channel_keys().deny_channel_key(cat_, 1, alice_.id, 1)); },
       {cat_, 1, alice_.id, alice_.x25519(), {2}, std::nullopt},
       false},
      {"a key replaced since",
       [&] { ASSERT_TRUE(store().users().register_user(carol_.ed25519(), filled(0x55), "carol", 1000, 2)); },
       {hidden_, 1, carol_.id, carol_.x25519(), {3}, std::nullopt},
       false},
      {"a member unknown", [] {}, {hidden_, 1, unknown.id, unknown.x25519(), {4}, std::nullopt}, false},
      {"a rotation's copy", [] {}, {room_, 2, bob_.id, bob_.x25519(), {5}, rotation}, true},
      {"a later copy without rotation data", [] {}, {room_, 2, bob_.id, bob_.x25519(), {6}, std::nullopt}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    // Returns one flag for each copy, in order. A copy that is no longer valid gives false and not
    // an error, so one stale copy in a batch need not fail the rest.
    auto stored = handlers::cache_copies(store(), {c.copy}, 9);
    ASSERT_TRUE(stored) << stored.error().report();
    EXPECT_EQ(*stored, std::vector<bool>{c.stored});
    const auto row = store().channel_keys().key_row_for(c.copy.channel, c.copy.epoch, c.copy.user).value();
    EXPECT_EQ(row.has_value(), c.stored);
    if (row && c.stored) {
      EXPECT_EQ(row->wrapped, c.copy.wrapped);
    }
  }
  // After the last two cases the row holds the newer bytes {6} together with the old epoch, hash
  // and proof that came with {5}.
  const auto rotated = row_of(room_, 2, bob_);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(handlers::blob_from_row(*rotated), (core::KeyBlob{room_, 2, {6}, 1, rotation.new_key_hash, proof}))
      << "a copy without rotation data keeps what the row had";
}

// Minting for a channel can be repeated: the first call creates epoch 1, and later calls seal that
// same key to further members. Were it minted anew each time, members added later could not read
// what the first ones write.
TEST_F(ChannelKeysWorld, a_new_channel_gets_one_first_key_for_all_its_members) {
  const auto fresh = add_channel(ChannelKind::text, "fresh");
  const std::uint64_t deletes = state().voice().deletes(fresh);
  // Two layers again: the outer one is the success of the call, the inner one the list of copies.
  // The list pairs each user id with its wrapped key, in the order the ids were given.
  auto first = run_awaitable(handlers::mint_key_for(state(), fresh, deletes, {alice_.id, bob_.id}, 5));
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(*first);
  const handlers::WrappedKeys& copies = **first;
  ASSERT_EQ(copies.size(), 2u);
  const auto key = custodian().load_key(store(), fresh, 1).value();
  ASSERT_TRUE(key);
  EXPECT_EQ(copies[0].first, alice_.id);
  EXPECT_EQ(open(core::KeyBlob{fresh, 1, copies[0].second}, alice_), *key);
  EXPECT_EQ(open(core::KeyBlob{fresh, 1, copies[1].second}, bob_), *key);

  // Carol was not in the first call, yet her copy opens to the key that alice and bob got.
  auto again = run_awaitable(handlers::mint_key_for(state(), fresh, deletes, {carol_.id}, 6));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(open(core::KeyBlob{fresh, 1, (**again)[0].second}, carol_), *key) << "epoch 1 is minted once";
  // A member the store does not know (erased since it was chosen) gets nothing; the others keep theirs.
  auto unknown = run_awaitable(handlers::mint_key_for(state(), fresh, deletes, {424242, dave_.id}, 7));
  // The unknown id is left out of the list instead of failing the call, so dave's copy is the
  // first and only entry.
  ASSERT_TRUE(unknown && *unknown);
  ASSERT_EQ((*unknown)->size(), 1u);
  EXPECT_EQ((**unknown)[0].first, dave_.id);
}

// A snapshot is the "before" half of reconciling: it records what each user may do in the channels
// before a permission change is made.
TEST_F(ChannelKeysWorld, a_snapshot_holds_every_users_mask_in_the_given_channels) {
  auto snapshot = run_awaitable(handlers::mask_snapshot(state(), {hidden_, room_}));
  ASSERT_TRUE(snapshot) << snapshot.error().report();
  // The entries run user by user and, within a user, through the channels in the order given, here
  // hidden before room. With five users and two channels, bob's mask for hidden is entry 2 * 2 + 0
  // = 4 and dave's for the room is entry 4 * 2 + 1 = 9.
  MaskSnapshot expected;
  for (const KeyPerson* p : {&owner_, &alice_, &bob_, &carol_, &dave_}) {
    for (std::uint64_t channel : {hidden_, room_}) {
      expected.push_back(MaskEntry{channel, p->id, state().permissions().member_mask(channel, p->id)});
    }
  }
  EXPECT_EQ(*snapshot, expected);
  EXPECT_EQ((*snapshot)[4].mask & kView, 0u) << "bob may not view hidden";
  EXPECT_EQ((*snapshot)[9].mask & kView, 0u) << "dave may not view the room";
}

// Compares a snapshot with the view after several changes at once: alice and bob lose the room,
// bob gains hidden, and alice is denied the view of her DM. The room must rotate once for both
// losses, from 2 to 3, and bob must get the keys of hidden that are open to him.
TEST_F(ChannelKeysWorld, reconciling_rotates_once_per_channel_lost_and_hands_out_channels_gained) {
  // hidden: epochs 1 to 3, current 3; bob was denied 1 and 3 when he lost it.
  mint(hidden_, 2);
  mint(hidden_, 3);
  ASSERT_TRUE(store().channels().set_channel_epoch(hidden_, 3));
  // The denial of epoch 1 lies in the past and must stay; the denial of the current epoch 3, next
  // below, must be lifted so that bob can read the channel again.
  ASSERT_TRUE(store().channel_keys().deny_channel_key(hidden_, 1, bob_.id, 1));
  ASSERT_TRUE(store().channel_keys().deny_channel_key(hidden_, 3, bob_.id, 1));
  // Taken before the overrides below are written. A later snapshot would hold the new masks
  // already, and reconciling would find no difference.
  auto snapshot = run_awaitable(handlers::mask_snapshot(state(), {room_, hidden_, dm_})).value();
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto owner = connect(owner_);

  // Written without reloading the view: reconciling must see the change all the same.
  deny_view(room_, alice_.id);
  deny_view(room_, bob_.id);
  // Replaces the denial written by SetUp with an override that denies nothing, which gives bob his
  // view back.
  set_view(hidden_, bob_.id, true);
  deny_view(dm_, alice_.id);
  // The first count is the keys handed out, 2 here: bob gets epoch 2 of hidden, which he was never
  // denied, and epoch 3, whose denial is lifted. The second is the rotations, 1 here.
  auto counts = run_awaitable(handlers::reconcile_masks(state(), snapshot, 50));
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(*counts, (ReconcileCounts{2, 1})) << "bob's two hidden keys, one rotation of the room";

  EXPECT_TRUE(denied(room_, 3, alice_));
  EXPECT_TRUE(denied(room_, 3, bob_));
  EXPECT_EQ(channel_epoch(room_), 3u);
  EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(room_).value(), (std::vector<std::uint64_t>{1, 2, 3}))
      << "one rotation for both";
  EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(dm_).value(), std::vector<std::uint64_t>{1})
      << "a DM never rotates";
  // Alice lost the room and so gets none of its new key, and nothing is sent about the DM, whose
  // key depends on membership and not on the view.
  EXPECT_TRUE(drain(*alice).frames.empty());
  const auto bob_got = frames_of<core::KeyBlobMsg>(drain(*bob));
  ASSERT_EQ(bob_got.size(), 2u);
  EXPECT_EQ(bob_got[0].key.epoch, 2u);
  EXPECT_EQ(bob_got[1].key.epoch, 3u) << "the current epoch's denial is lifted";
  EXPECT_TRUE(denied(hidden_, 1, bob_)) << "an older denial stays";
  EXPECT_EQ(frames_of<core::KeyBlobMsg>(drain(*owner)).size(), 1u) << "the owner gets the room's new epoch";
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, "channel " + std::to_string(room_) + " epoch 3 by the server, 2 removed, 1 delivered");
}

// A channel's delete lands while a rotation of its key waits (on the store or on the sealing), and a new
// channel takes the id at once. Whichever wait the delete lands at, no copy of the rotation stays under the id
// or reaches a member after the delete, and the new channel keeps its own first epoch.
TEST_F(ChannelKeysWorld, a_rotation_racing_the_delete_of_its_channel_leaves_nothing_to_the_channel_given_the_id) {
  // One session serves all the rounds. The owner, who is the other recipient, is not connected, so
  // the owner's copy can be checked through the stored row alone.
  auto alice = connect(alice_);
  // Past the handler's last store call the delete lands after it: the other order.
  for (std::size_t calls = 1; calls <= 8; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    const std::uint64_t doomed = doomed_channel();
    // Stays 0 until the rival change has run, so comparing it with `doomed` below also proves that
    // the delete took place in this round.
    std::uint64_t next = 0;
    // Runs once the handler has made the given number of store calls, so the rounds together place
    // the delete at each wait in turn.
    auto delete_and_make = [&] {
      // Whatever went out before the delete went out in the other order.
      (void)drain(*alice);
      next = testing_support::end_and_give_the_id(state(), doomed);
    };
    // Only prepared here; the handler starts inside the helper that runs it against the rival.
    // Alice holds epoch 1 of the channel, so without the delete this rotation from 1 to 2 would be
    // accepted.
    auto step =
        publish(alice, rotation(doomed, 1, 2, alice_, filled(0x42), {{alice_.id, {0xa2}}, {owner_.id, {0x02}}}));
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), std::move(step), delete_and_make,
                                                                        calls));
    for (const core::KeyBlobMsg& blob : frames_of<core::KeyBlobMsg>(drain(*alice))) {
      EXPECT_NE(blob.key.channel, doomed) << "the rotation's copy went out after the delete of its channel";
    }
    // Without this the checks below would prove nothing: they look at rows under the old id, which
    // matter because a new channel now owns it.
    ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
    EXPECT_FALSE(row_of(doomed, 2, alice_)) << "the rotation's copy stayed under the id";
    EXPECT_FALSE(row_of(doomed, 2, owner_)) << "the rotation's copy stayed under the id";
    EXPECT_EQ(channel_epoch(doomed), 1u) << "the next channel's epoch was raised by the old one's rotation";
    // The channel that took the id is removed as well, so that the next round begins with a new
    // doomed channel.
    ASSERT_TRUE(store().channels().delete_channel(doomed));
  }
}

// The server's own rotation (after a kick, a ban, an erasure or a loss of view) races the delete of its
// channel, and a new channel takes the id at once. Whichever wait the delete lands at, the rotation's copies,
// denials and raised epoch went with the old channel: the channel given the id starts as one never rotated.
TEST_F(ChannelKeysWorld, a_server_rotation_racing_the_delete_of_its_channel_leaves_the_id_nothing) {
  // Past the rotation's last store call the delete lands after it: the other order.
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    const std::uint64_t doomed = doomed_channel();
    std::uint64_t next = 0;
    auto delete_and_make = [&] { next = testing_support::end_and_give_the_id(state(), doomed); };
    // Must be read before the race starts. It ties the rotation to the channel as it was then;
    // read after the delete, it would describe the channel that took over the id.
    const std::uint64_t deletes = state().voice().deletes(doomed);
    // Turns the rotation into a step without a value, which is what the race helper runs. Whether
    // the channel was rotated is left unchecked, since it depends on which side came first. The
    // lambda captures by reference and is a coroutine, so it is kept in a named variable that
    // outlives the run.
    auto step = [&]() -> boost::asio::awaitable<Result<void>> {
      // Named before the co_await: g++ 12 cannot keep a braced list across one.
      std::vector<std::uint32_t> removed = {bob_.id};
      auto rotated = co_await handlers::rotate_channel_after_removal(state(), doomed, deletes, std::move(removed));
      HARBEK_CO_CHECK(rotated);
      co_return Result<void>{};
    };
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), step(), delete_and_make, calls));
    ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
    // Bob is missing from this list because he is the one removed: a trace of the rotation for him
    // would be a denial, and that is checked separately below.
    for (const KeyPerson* person : {&owner_, &alice_, &carol_, &dave_}) {
      EXPECT_FALSE(row_of(doomed, 2, *person)) << "the rotation's copy for " << person->id << " stayed under the id";
    }
    EXPECT_FALSE(denied(doomed, 2, bob_)) << "the rotation's denial stayed under the id";
    // The next channel is made without a key in this test, so even a single epoch under the id
    // must come from the old channel or its rotation.
    EXPECT_TRUE(store().channel_keys().sealed_channel_epochs_for(doomed).value().empty())
        << "the rotation's key stayed under the id";
    EXPECT_EQ(channel_epoch(doomed), 1u) << "the next channel's epoch was raised by the old one's rotation";
    ASSERT_TRUE(store().channels().delete_channel(doomed));
  }
}

// The steps the key races below run, each as one awaitable.
boost::asio::awaitable<Result<void>> key_requested(ServerState& state, std::shared_ptr<Session> session,
                                                   core::KeyReq frame) {
  // The session and the frame are parameters taken by value, so they live in this coroutine's own
  // frame until the handler has finished.
  co_return co_await handlers::handle_key_req(state, session, frame);
}

boost::asio::awaitable<Result<void>> keys_at_sign_in(ServerState& state, std::uint32_t user,
                                                     std::shared_ptr<Session> session) {
  auto keys = co_await handlers::dump_keys(state, user);
  HARBEK_CO_CHECK(keys);
  // No further co_await lies between the end of dump_keys and these replies, so what goes out is
  // decided by what dump_keys returned. It must have dropped the key of a channel that changed
  // while it was waiting.
  for (core::KeyBlob& blob : *keys) {
    session->reply(core::KeyBlobMsg{std::move(blob)});
  }
  co_return Result<void>{};
}

// The counts are dropped, because they depend on where the rival change lands; the tests look at
// the store and the frames instead.
boost::asio::awaitable<Result<void>> masks_reconciled(ServerState& state, MaskSnapshot before) {
  auto counts = co_await handlers::reconcile_masks(state, std::move(before), 50);
  HARBEK_CO_CHECK(counts);
  co_return Result<void>{};
}

// The number of rotated channels is dropped for the same reason.
boost::asio::awaitable<Result<void>> user_removed(ServerState& state, std::uint32_t user) {
  auto rotated = co_await handlers::rotate_channels_after_user_removal(state, user);
  HARBEK_CO_CHECK(rotated);
  co_return Result<void>{};
}

// Keys are handed out (asked for by a KEY_REQ, at sign-in, or to one who came to view the channel) while their
// channel is deleted and a new one with a key of its own takes the id, or while the requester loses the view
// of it. Whatever wait the change lands at, the old channel's key is neither cached under the id nor handed
// out after the change.
TEST_F(ChannelKeysWorld, keys_handed_out_racing_a_delete_or_a_lost_view_go_out_only_before_it) {
  using Step =
      std::function<boost::asio::awaitable<Result<void>>(std::uint64_t doomed, std::shared_ptr<Session> alice)>;
  struct Case {
    std::string name;
    // A delete, else a loss of view.
    bool deleted;
    // Arranges what the step judges, then makes the step.
    Step step;
  };
  // Shared by the first two cases, which differ in the change that interrupts the request and not
  // in the request itself.
  const Step key_request = [&](std::uint64_t doomed, std::shared_ptr<Session> alice) {
    return key_requested(state(), std::move(alice), core::KeyReq{.channel = doomed, .epoch = 1});
  };
  // A step is arranged when it is called, before the race begins, so the store writes of the
  // arrangement do not count toward the call at which the change lands. The sign-in case ignores
  // the channel id because its list covers all the channels alice may hold.
  const Case cases[] = {
      {"a key request, the delete", true, key_request},
      {"a key request, the loss of view", false, key_request},
      {"keys at sign-in, the delete", true,
       [&](std::uint64_t, std::shared_ptr<Session> alice) {
         return keys_at_sign_in(state(), alice_.id, std::move(alice));
       }},
      {"keys on a view gained, the delete", true,
       [&](std::uint64_t doomed, std::shared_ptr<Session>) {
         // Reloaded at once so that the snapshot records alice without the view. The view is then
         // given back in the store alone, and reconciling finds it gained and hands out the key.
         deny_view(doomed, alice_.id);
         reload();
         auto before = run_awaitable(handlers::mask_snapshot(state(), {doomed}));
         EXPECT_TRUE(before) << before.error().report();
         set_view(doomed, alice_.id, true);
         return masks_reconciled(state(), before.value_or(MaskSnapshot{}));
       }},
  };
  for (const Case& c : cases) {
    // Past the last store call the change lands after the hand-out: the other order.
    for (std::size_t calls = 1; calls <= 8; ++calls) {
      SCOPED_TRACE(c.name + " landing at store call " + std::to_string(calls));
      // The highest id, so the next channel made takes it; alice holds no copy yet.
      const std::uint64_t doomed = add_channel(ChannelKind::text, "doomed");
      // The key that must not go out once the change has landed. It is kept here because the store
      // no longer has it after the delete.
      const crypto::Key32 old_key = mint(doomed, 1);
      reload();
      auto alice = connect(alice_);
      std::optional<crypto::Key32> new_key;
      // The change first empties alice's session, so that the frames found after the run were sent
      // later than the change, and ends with a reload, so that the permission view agrees with the
      // store.
      auto change = [&] {
        // Whatever went out before the change went out in the other order.
        (void)drain(*alice);
        if (c.deleted) {
          // The next channel comes with its first key.
          EXPECT_EQ(testing_support::end_and_give_the_id(state(), doomed), doomed)
              << "the next channel did not take the deleted id";
          // Both channels have a key at epoch 1 under the same id. Channel and epoch alone cannot
          // tell them apart, so the checks below open the copies and compare the keys.
          new_key = mint(doomed, 1);
        } else {
          // On the store's thread, where the request's last call may still run.
          EXPECT_TRUE(h_.on_store_thread([&](Store& store) {
            return store.permissions()
                .set_channel_override(doomed, static_cast<std::uint64_t>(OverrideKind::member), alice_.id, 0, kView)
                .has_value();
          }));
        }
        reload();
      };
      auto done = testing_support::run_with_rival_after_first_store_call(state(), c.step(doomed, alice), change, calls);
      ASSERT_TRUE(done) << done.error().report();
      const auto out = drain(*alice);
      for (const core::KeyBlobMsg& blob : frames_of<core::KeyBlobMsg>(out)) {
        // The list at sign-in also brings keys of the other channels, which are none of this
        // test's concern. A key of the new channel is allowed: a request judged after the delete
        // may rightly be answered with it.
        if (blob.key.channel == doomed) {
          EXPECT_NE(open(blob.key, alice_), old_key) << "the old channel's key went out after the change";
        }
      }
      for (const core::Error& error : frames_of<core::Error>(out)) {
        // A refusal may say that there is no such channel (6) or that alice may not view it (5).
        // Any other code would mean the change broke the request in some other way.
        EXPECT_TRUE(error.code == 6 || error.code == 5) << describe({error});
      }
      // Checked for the delete alone. After a mere loss of view, a copy cached before it may stay,
      // as the channel is still the same one.
      if (const auto row = row_of(doomed, 1, alice_); row && c.deleted) {
        EXPECT_EQ(open(handlers::blob_from_row(*row), alice_), *new_key)
            << "the old channel's key is cached under the id for the channel given it";
      }
      ASSERT_TRUE(store().channels().delete_channel(doomed));
      reload();
    }
  }
}

// A loss of view (judged against the view reloaded after a permission change) or a user's removal (judged
// channel by channel) rotates the channels the user lost, while one of them is deleted and a new channel
// with a key of its own takes the id. Whatever wait the delete lands at, the rotation judged for the old
// channel leaves the new one as it was: no epoch raised, no denial.
TEST_F(ChannelKeysWorld, a_rotation_judged_before_the_delete_of_its_channel_leaves_the_channel_given_the_id_alone) {
  struct Case {
    std::string name;
    // How many landing points to try. A user's removal visits one channel after another and makes
    // more store calls, so it gets 20 where a loss of view gets 8.
    std::size_t calls;
    std::function<boost::asio::awaitable<Result<void>>(std::uint64_t doomed)> step;
  };
  // The loss of view takes its snapshot while bob can still see the channel and writes the denial
  // afterwards, leaving the reload to the reconciling. The removal ignores the id because it goes
  // through all of bob's channels.
  const Case cases[] = {
      {"a loss of view", 8,
       [&](std::uint64_t doomed) {
         auto before = run_awaitable(handlers::mask_snapshot(state(), {doomed}));
         EXPECT_TRUE(before) << before.error().report();
         deny_view(doomed, bob_.id);
         return masks_reconciled(state(), before.value_or(MaskSnapshot{}));
       }},
      {"a user's removal", 20, [&](std::uint64_t) { return user_removed(state(), bob_.id); }},
  };
  for (const Case& c : cases) {
    // Past the last store call the delete lands after the rotation: the other order.
    for (std::size_t calls = 1; calls <= c.calls; ++calls) {
      SCOPED_TRACE(c.name + ", the delete landing at store call " + std::to_string(calls));
      const std::uint64_t doomed = doomed_channel();
      auto delete_and_make = [&] {
        EXPECT_EQ(testing_support::end_and_give_the_id(state(), doomed), doomed)
            << "the next channel did not take the deleted id";
        // With a key of its own the new channel could be rotated like any other, so nothing but
        // the check for the delete keeps it at epoch 1. The reload lets the permission view know
        // it too.
        mint(doomed, 1);
        reload();
      };
      ASSERT_TRUE(
          testing_support::run_with_rival_after_first_store_call(state(), c.step(doomed), delete_and_make, calls));
      // The removal also rotates the room and the category in each round, so their epochs keep
      // rising. That is why the checks look at the doomed channel and nothing else.
      EXPECT_FALSE(denied(doomed, 2, bob_)) << "the new channel denies bob an epoch of the old one's rotation";
      EXPECT_EQ(store().channel_keys().sealed_channel_epochs_for(doomed).value(), std::vector<std::uint64_t>{1})
          << "the new channel was rotated";
      EXPECT_EQ(channel_epoch(doomed), 1u) << "the new channel's epoch was raised";
      ASSERT_TRUE(store().channels().delete_channel(doomed));
      reload();
    }
  }
}

// A member rotates the key of a DM it alone is left in while the panel erases it, which deletes the DM, and a
// channel made at once takes the id. Whatever wait the erasure lands at, the rotation judged for the DM leaves
// the new channel its own epoch and nothing under the id.
TEST_F(ChannelKeysWorld, a_rotation_of_a_dm_its_members_erasure_deletes_leaves_the_id_nothing) {
  // A DM takes an id above every one a DM ever had, a channel the one above the highest there.
  std::uint64_t highest = dm_;
  // Numbers the filler channels across all rounds, as they are never deleted.
  std::uint64_t fillers = 0;
  // Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 1; calls <= 8; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    // The tags run from 0x41 to 0x48, clear of the fixture's 0x10 to 0x14, so that each round has
    // an identity not used before.
    const KeyPerson erased = add_person(static_cast<std::uint8_t>(0x40 + calls));
    // Each filler raises the id the next channel would get. The loop ends once that id is past the
    // highest a DM has had, so that the DM made below and the channel made after it can come to
    // the same id.
    while (store().channels().next_channel_id().value() <= highest) {
      add_channel(ChannelKind::text, "filler " + std::to_string(++fillers));
    }
    // The highest id, so the channel made next takes it.
    const std::vector<std::uint32_t> members = {erased.id, carol_.id};
    const std::uint64_t dm = store().dm().create_dm(erased.id, members, 1).value();
    mint(dm, 1);
    give(dm, 1, erased);
    // With carol gone the erased member is the last one in the DM, which is what makes the erasure
    // delete it. She has to leave after the DM was created and before the race begins.
    ASSERT_TRUE(store().dm().remove_dm_member(dm, carol_.id));
    auto session = connect(erased);
    std::uint64_t next = 0;
    // The erasure comes first, since it is what frees the id. The channel is then created on the
    // store's thread and gets a key of its own, so that it has an epoch which the late rotation
    // could raise.
    auto erase_and_make = [&] {
      testing_support::erase_user_then_register(state(), erased.id);
      next = h_.on_store_thread([](Store& s) {
                 return s.channels().create_channel(static_cast<std::uint64_t>(ChannelKind::text), "next", 0, 0, 1,
                                                    1000, 1);
               }).value_or(0);
      mint(next, 1);
      reload();
    };
    auto step = publish(session, rotation(dm, 1, 2, erased, filled(0x42), {{erased.id, {0xa2}}}));
    ASSERT_TRUE(
        testing_support::run_with_rival_after_first_store_call(state(), std::move(step), erase_and_make, calls));
    ASSERT_EQ(next, dm) << "the next channel did not take the deleted DM's id";
    // Remembered although the DM is gone, because its id still counts when the next DM gets one.
    highest = dm;
    EXPECT_FALSE(row_of(dm, 2, erased)) << "the rotation's copy stayed under the id";
    // The 1 is the key minted for the new channel. A 2 would be left from the DM's rotation.
    EXPECT_EQ(store().channel_keys().highest_channel_epoch(dm).value(), 1u) << "the rotation's epoch stayed";
    EXPECT_EQ(channel_epoch(dm), 1u) << "the next channel's epoch was raised by the old DM's rotation";
    ASSERT_TRUE(store().channels().delete_channel(dm));
  }
}

// A member publishes a copy of a key for another, who is erased while the publication waits, and a newcomer
// registers on the freed id at once. Whatever wait the erasure lands at, the copy sealed to the erased member
// is neither stored under the id nor sent to the newcomer.
TEST_F(ChannelKeysWorld, a_copy_published_for_a_member_erased_meanwhile_never_reaches_the_next_holder_of_its_id) {
  // Epoch 1 is the current epoch of hidden, so this one hand-out entitles alice to the plain
  // publications of all rounds.
  give(hidden_, 1, alice_);
  auto alice = connect(alice_);
  // The first four store calls read the channel, the caller's membership and the publisher's standing: an
  // erasure before them is the erasure-first order, in which the newcomer holds the id the copy names when the
  // publication is judged. Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 5; calls <= 10; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    // The last registered, so the newcomer takes its id.
    const KeyPerson erased = add_person(static_cast<std::uint8_t>(0x40 + calls));
    // A different seed with the same id: the newcomer shares nothing with the erased member but
    // the number that the publication names.
    const KeyPerson newcomer{filled(static_cast<std::uint8_t>(0x60 + calls)), erased.id};
    reload();
    // Empty until the erasure has run, so the assertion on it further down also proves that the
    // rival change took place.
    std::shared_ptr<Session> newcomer_session;
    auto erase_and_register = [&] {
      const auto keys = std::make_pair(newcomer.ed25519(), newcomer.x25519());
      ASSERT_EQ(testing_support::erase_user_then_register(state(), erased.id, keys), erased.id)
          << "the newcomer did not take the erased id";
      reload();
      newcomer_session = connect(newcomer);
    };
    // The round number is part of the bytes, so a copy found later can be told from one published
    // in another round.
    const core::Bytes sealed_to_erased = {0xe1, static_cast<std::uint8_t>(calls)};
    auto step = publish(alice, Publish{hidden_, 1, {{erased.id, sealed_to_erased}}});
    ASSERT_TRUE(
        testing_support::run_with_rival_after_first_store_call(state(), std::move(step), erase_and_register, calls));
    (void)drain(*alice);
    if (const auto row = row_of(hidden_, 1, newcomer)) {
      EXPECT_NE(row->wrapped, sealed_to_erased) << "the erased member's copy is stored for the newcomer";
    }
    // The newcomer's session was opened right after the registration, so a copy forwarded to the
    // id from then on would show up here.
    ASSERT_TRUE(newcomer_session);
    for (const core::KeyBlobMsg& blob : frames_of<core::KeyBlobMsg>(drain(*newcomer_session))) {
      EXPECT_NE(blob.key.wrapped, sealed_to_erased) << "the erased member's copy was sent to the newcomer";
    }
  }
}

}  // namespace
}  // namespace harbek::server
