/*
 * Runs the moderation handlers against a fixture server and checks each effect where it must show:
 * frames queued for the sessions, rows in the store, state held in memory, and the audit rows. A
 * test connects sessions, calls a fixture wrapper that runs one handler to its end, then drains
 * the queues, so each drain shows what was queued since the one before. A refusal is no failed
 * Result: the handler still succeeds and the refusal is an error frame in the caller's queue, so
 * an assertion on the call alone proves little. The last tests land an erasure and a new
 * registration between a handler's store calls, to show that a reused user id inherits nothing
 * from the member who held it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/moderation.h"
#include "handlers/rtc_signal.h"
#include "handlers/streams.h"
#include "handlers_roles_support.h"
#include "media/streaming.h"
#include "state/abuse.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/erasure.h"
#include "store/moderation.h"
#include "store/outbox.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::Audited;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::key_epochs;
using testing_support::Person;
using testing_support::refusals;
using testing_support::RoleWorld;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;

// Expected as the stored end of a ban whose length in milliseconds does not fit 64 bits: the end
// stays at the top instead of wrapping round to an early time.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The moderation handlers' callers and targets:
//   owner  the superadmin
//   mod    tier 3, holding Admin (position 2)
//   alice, bob  tier 2 members (Member, position 1)
// and the channels lobby (text, custodian epoch 1) and stage (voice).
class ModerationFrames : public RoleWorld {
 protected:
  // The order fixes the ids: the four people get 1 to 4 as they are registered, and the tests
  // write these as literals, such as "user 3" for Alice. Anyone added in a test comes after them.
  // The epoch 1 minted for lobby is the start from which a removal moves it to 2.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    mod_ = add_person(2, role::admin);
    alice_ = add_person(3, role::member);
    bob_ = add_person(4, role::member);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    stage_ = add_channel(ChannelKind::voice, "stage");
    mint(lobby_, 1);
    reload();
  }

  // A reason of nullopt and an empty one differ: the first is audited as "user 3", the second as
  // "user 3 ()". The recorder passed along notes in ended_ each share the handler ends, as a
  // channel and user pair.
  Result<void> kick(const std::shared_ptr<Session>& caller, std::uint64_t user, std::optional<std::string> reason) {
    // The handler keeps a reference to its frame. This temporary lives until the end of the full
    // expression, so until the run is over; creating the awaitable in one statement and running it
    // in another would leave the reference dangling.
    return run_awaitable(
        handlers::handle_user_kick(state(), caller, core::UserKick{user, std::move(reason)}, share_recorder()));
  }
  // A duration of nullopt and one of 0 both mean a ban without an end.
  Result<void> ban(const std::shared_ptr<Session>& caller, std::uint64_t user, std::optional<std::string> reason,
                   std::optional<std::uint64_t> duration_s) {
    return run_awaitable(handlers::handle_user_ban(state(), caller, core::UserBan{user, std::move(reason), duration_s},
                                                   share_recorder()));
  }
  // Passing 0 seconds lifts a timeout. Other values must be one of the handler's fixed lengths, or
  // the caller gets an error frame.
  Result<void> timeout(const std::shared_ptr<Session>& caller, std::uint64_t user, std::uint64_t seconds) {
    return run_awaitable(
        handlers::handle_user_timeout(state(), caller, core::UserTimeout{user, seconds}, share_recorder()));
  }
  // The channel is passed in 64 bits although a session holds its voice channel in 16, so that a
  // test can ask for an id that does not fit.
  Result<void> move(const std::shared_ptr<Session>& caller, std::uint64_t user, std::uint64_t channel) {
    return run_awaitable(handlers::handle_user_move(state(), caller, core::UserMove{user, channel}));
  }
  // Reads the field inside with(), as the tests do for all session state. 0 means that the session
  // is in no voice channel.
  static std::uint16_t voice_of(Session& s) {
    return s.with([](const SessionState& st) { return st.voice_channel; });
  }
  // A flag given as nullopt is left as it is; true or false sets it.
  Result<void> user_voice(const std::shared_ptr<Session>& caller, std::uint64_t user, std::optional<bool> mute,
                          std::optional<bool> deaf) {
    return run_awaitable(handlers::handle_user_voice(state(), caller, core::UserVoice{user, mute, deaf}));
  }
  // A voice channel Bob may not view.
  std::uint64_t booth_bob_may_not_view() {
    const std::uint64_t booth = add_channel(ChannelKind::voice, "booth");
    // The last two arguments are the allowed and the denied bits, so this denies Bob the view and
    // allows nothing. The override names him alone: the others keep what their roles give them.
    testing_support::set_override(store(), booth, OverrideKind::member, bob_.id, 0, Permission::VIEW_CHANNELS);
    reload();
    return booth;
  }
  // Expired bans are in the list too, since the store does not filter them out here.
  std::vector<BanRow> bans() { return store().moderation().list_bans().value(); }
  // A relayed copy `sender` queued, in a conversation and with a message id of `tag`'s.
  void queue_copy(const Person& sender, std::uint8_t tag) {
    core::Bytes32 thread;
    thread.fill(tag);
    core::Bytes16 msg_id;
    msg_id.fill(tag);
    // Both the call and the row it returns must be there, as a successful call may carry no row. A
    // failed assertion leaves only this helper; the calling test goes on, and the copy's absence
    // shows in copy_fates().
    auto queued = store().outbox().enqueue_outbox(thread, msg_id, "far.example:1", "far.example:1", sender.id,
                                                  "127.0.0.0/24", core::Bytes{1}, 1);
    ASSERT_TRUE(queued && queued->row) << "copy " << int(tag);
  }
  // Each relayed copy as "<msg id's first byte>:<outcome>", in queued order.
  std::string copy_fates() {
    // A null outcome reads as "pending". A copy queued with tag 0xA1 and then ended by a ban gives
    // "A1:dropped". The subquery sorts by id first, so that the joined text follows the order of
    // queueing.
    return testing_support::one(StoreTestAccess::conn(store()),
                                "SELECT group_concat(substr(hex(msg_id), 1, 2) || ':' || ifnull(outcome, 'pending'), "
                                "' ') FROM (SELECT msg_id, outcome FROM dm_outbox ORDER BY id)");
  }
  // The rows these handlers write, without those of the key rotations they cause.
  std::vector<Audited> moderated() {
    std::vector<Audited> rows = audited();
    // A removal from a channel with a key adds rotation rows beside its own. Tests that expect no
    // rotation compare audited() directly, so a stray rotation would fail them.
    std::erase_if(rows, [](const Audited& a) { return a.action == "chan_key_rotate"; });
    return rows;
  }

  Person owner_, mod_, alice_, bob_;
  std::uint64_t lobby_ = 0, stage_ = 0;
};

// Alice is the caller and holds the same role as Bob, who is refused the ban list for want of a
// permission. That she is told about the target instead shows that the target is judged before the
// caller's permission.
TEST_F(ModerationFrames, refuses_a_target_that_is_missing_the_superadmin_the_caller_or_not_below_the_caller) {
  struct Case {
    const char* what;
    bool admin_session;
    std::uint64_t target;
    // Serves for the kick and for the ban, which must refuse in the same words.
    SentErrors kick;
    SentErrors timeout;
  };
  const std::string not_below = "that member is at or above your own highest role";
  // User ids are 32 bits wide, but a frame carries 64. The wide case asks for 1 << 40, whose low
  // 32 bits are 0: the handler must refuse the whole number and quote it in full, not cut it down
  // and look up another user. The admin session case shows that such a session does not lift the
  // protection of the superadmin.
  const Case cases[] = {
      {"no such user", false, 4242, {{6, "no user with id 4242"}}, {{6, "no user with id 4242"}}},
      {"an id too wide for any user",
       false,
       1ULL << 40,
       {{6, "no user with id 1099511627776"}},
       {{6, "no user with id 1099511627776"}}},
      {"the superadmin",
       false,
       1,
       {{5, "the superadmin of this server cannot be kicked or banned"}},
       {{5, "the superadmin of this server cannot be timed out"}}},
      {"the superadmin, from an admin session",
       true,
       1,
       {{5, "the superadmin of this server cannot be kicked or banned"}},
       {{5, "the superadmin of this server cannot be timed out"}}},
      {"the caller", false, 3, {{8, "you cannot remove yourself"}}, {{8, "you cannot time yourself out"}}},
      {"an equal", false, 4, {{5, not_below}}, {{5, not_below}}},
      {"someone above", false, 2, {{5, not_below}}, {{5, not_below}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto caller = connect(alice_, SessionSetup{.admin = c.admin_session});
    // Bob stands for everyone else: an act that is refused must put nothing at all in his queue.
    auto watcher = connect(bob_);
    ASSERT_TRUE(kick(caller, c.target, "spam"));
    // Drained after each call, so that the next comparison sees the refusal of its own call and
    // not a pile of earlier ones.
    EXPECT_EQ(refusals(drain(*caller)), c.kick);
    ASSERT_TRUE(ban(caller, c.target, "spam", 60));
    EXPECT_EQ(refusals(drain(*caller)), c.kick);
    ASSERT_TRUE(timeout(caller, c.target, 60));
    EXPECT_EQ(refusals(drain(*caller)), c.timeout);
    EXPECT_TRUE(drain(*watcher).frames.empty()) << "nothing was announced";
    EXPECT_TRUE(bans().empty()) << "a refused ban stores nothing";
    EXPECT_TRUE(audited().empty());
    // Both sessions leave the table before the next case connects Alice and Bob again, perhaps
    // with another admin flag. Otherwise sessions would add up from case to case.
    run_awaitable(state().remove_session(caller->id()));
    run_awaitable(state().remove_session(watcher->id()));
  }
}

// One of Alice's sessions sits in voice and the other does not. This tells what each session gets,
// an error and a close, from what follows from a seat in voice, the end of a share.
TEST_F(ModerationFrames, a_kick_closes_every_session_of_the_member_after_its_own_error_and_rotates_its_keys) {
  auto caller = connect(mod_);
  auto first = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto second = connect(alice_);
  auto watcher = connect(bob_);

  ASSERT_TRUE(kick(caller, alice_.id, "spam"));

  for (const auto& target : {first, second}) {
    const Drained got = drain(*target);
    // The reason given by the moderator is the text of the member's own error frame, queued ahead
    // of the close so that the client can show it.
    EXPECT_EQ(refusals(got), (SentErrors{{5, "spam"}}));
    EXPECT_EQ(got.close, std::make_optional(std::make_pair(std::uint16_t{1000}, std::string("kicked"))));
  }
  EXPECT_TRUE(state().sessions().of(alice_.id).empty()) << "the member's sessions left the table";
  // Two sessions were closed but one pair is expected, for the session that had a seat.
  EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}))
      << "the share of the session in voice ended";
  // Op 4 is the kick. It carries the user's id and the reason, but neither a member record nor a
  // channel.
  const core::UserEvent told{4, std::nullopt, alice_.id, std::nullopt, "spam"};
  const Drained seen = drain(*watcher);
  EXPECT_EQ(frames_of<core::UserEvent>(seen), std::vector<core::UserEvent>{told});
  // Bob is told of exactly one new epoch: lobby went from the minted 1 to 2. The store must agree,
  // which the check of channel_epoch below confirms.
  EXPECT_EQ(key_epochs(seen, lobby_), (std::vector<std::uint64_t>{2})) << "lobby moved on without the member";
  EXPECT_EQ(frames_of<core::UserEvent>(drain(*caller)), std::vector<core::UserEvent>{told})
      << "the caller hears it too";
  EXPECT_EQ(channel_epoch(lobby_), 2u);
  EXPECT_EQ(moderated(), (std::vector<Audited>{{mod_.id, "user_kick", "user 3 (spam)"}}));
  EXPECT_TRUE(bans().empty()) << "a kick stores nothing";
}

TEST_F(ModerationFrames, a_kick_reaches_a_member_whose_queue_is_full_and_an_empty_reason_is_quoted_empty) {
  auto caller = connect(owner_);
  auto target = connect(alice_);
  const auto filler = encode_shared(core::Frame(core::Error{5, "filler"}), std::nullopt);
  // send_encoded returns false once the queue takes no more, which ends the loop with the queue
  // exactly full.
  while (target->send_encoded(filler)) {
  }

  ASSERT_TRUE(kick(caller, alice_.id, ""));

  EXPECT_TRUE(target->closing()) << "the close bypassed the full queue";
  // Only the close is checked here. The error frame with the reason has to go through the queue,
  // which has no room, so nothing is claimed about it.
  EXPECT_EQ(drain(*target).close, std::make_optional(std::make_pair(std::uint16_t{1000}, std::string("kicked"))));
  EXPECT_TRUE(state().sessions().of(alice_.id).empty());
  // The empty pair of brackets shows that a reason was given and was empty.
  EXPECT_EQ(moderated(), (std::vector<Audited>{{owner_.id, "user_kick", "user 3 ()"}}));
}

TEST_F(ModerationFrames, a_kick_without_a_reason_tells_the_member_so_and_reaches_an_absent_member_too) {
  auto caller = connect(mod_, SessionSetup{.admin = true});
  auto target = connect(bob_);
  ASSERT_TRUE(kick(caller, bob_.id, std::nullopt));
  EXPECT_EQ(refusals(drain(*target)), (SentErrors{{5, "you were kicked"}}));

  // A missing session is no refusal for a kick: it is still announced and audited. A move of a
  // member without a session is refused instead.
  ASSERT_TRUE(kick(caller, alice_.id, std::nullopt)) << "alice has no session";
  EXPECT_EQ(frames_of<core::UserEvent>(drain(*caller)),
            (std::vector<core::UserEvent>{{4, std::nullopt, bob_.id, std::nullopt, std::nullopt},
                                          {4, std::nullopt, alice_.id, std::nullopt, std::nullopt}}));
  EXPECT_EQ(moderated(), (std::vector<Audited>{{mod_.id, "user_kick", "user 4"}, {mod_.id, "user_kick", "user 3"}}));
}

TEST_F(ModerationFrames, a_ban_stores_its_end_replaces_an_earlier_ban_and_removes_the_member) {
  auto caller = connect(mod_);
  // One round of the loop: the ban to ask for, and the end that must be stored for it.
  struct Case {
    const char* what;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> duration_s;
    // The end's distance from now in ms, or the largest value; 0 for none.
    std::optional<std::uint64_t> until_after_ms;
  };
  // An hour is 3600 s, stored as 3,600,000 ms after now. A tenth of the largest value, times 1000
  // for milliseconds, is about a hundred times too large for 64 bits; its nullopt here means that
  // the stored end must be the largest value.
  const Case cases[] = {
      {"no duration", "spam", std::nullopt, 0},
      {"a duration of 0", std::nullopt, 0, 0},
      {"an hour", "flood", 3600, 3'600'000},
      {"a duration whose milliseconds overflow", "for ever", kU64Max / 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From the second round on Alice is already banned, yet connect still gives her a session.
    // Each round thus checks both the replaced row and the closing of a live session.
    auto target = connect(alice_);
    // The handler reads the clock itself, so its time cannot be known exactly. Taking the time
    // before and after the call gives the bounds between which the stored times must lie.
    const std::uint64_t before = now_ms();
    ASSERT_TRUE(ban(caller, alice_.id, c.reason, c.duration_s));
    const std::uint64_t after = now_ms();
    const Drained got = drain(*target);
    EXPECT_EQ(refusals(got), (SentErrors{{5, c.reason.value_or("you were banned")}}));
    EXPECT_EQ(got.close, std::make_optional(std::make_pair(std::uint16_t{1000}, std::string("banned"))));
    // Op 5 is the ban. The caller's copy keeps an absent reason absent, while the member's own
    // error says "you were banned".
    EXPECT_EQ(frames_of<core::UserEvent>(drain(*caller)),
              (std::vector<core::UserEvent>{{5, std::nullopt, alice_.id, std::nullopt, c.reason}}));
    const std::vector<BanRow> stored = bans();
    ASSERT_EQ(stored.size(), 1u) << "a second ban replaces the first";
    EXPECT_EQ(stored[0].user_id, alice_.id);
    EXPECT_EQ(stored[0].reason, c.reason);
    EXPECT_EQ(stored[0].banned_by, mod_.id);
    EXPECT_GE(stored[0].created_at, before);
    EXPECT_LE(stored[0].created_at, after);
    // Three kinds of end: no distance means the largest value, 0 means stored as 0, and any other
    // distance is checked between the two clock readings.
    if (!c.until_after_ms) {
      EXPECT_EQ(stored[0].until, kU64Max);
    } else if (*c.until_after_ms == 0) {
      EXPECT_EQ(stored[0].until, 0u);
    } else {
      EXPECT_GE(stored[0].until, before + *c.until_after_ms);
      EXPECT_LE(stored[0].until, after + *c.until_after_ms);
    }
  }
  // Only the last row is compared, that of the overflowing ban. Its audit text shows the reason
  // and not the length.
  EXPECT_EQ(moderated().back(), (Audited{mod_.id, "user_ban", "user 3 (for ever)"}));
}

TEST_F(ModerationFrames, a_ban_ends_the_members_pending_relayed_copies_and_tells_its_sessions_before_they_close) {
  // Alice has two copies, so that ending just the first would show. Bob's and the moderator's
  // copies must outlive her ban.
  queue_copy(alice_, 0xA1);
  queue_copy(alice_, 0xA2);
  queue_copy(bob_, 0xB1);
  queue_copy(mod_, 0xC1);
  auto caller = connect(owner_);
  auto first = connect(alice_);
  auto second = connect(alice_);

  ASSERT_TRUE(ban(caller, alice_.id, "flood", std::nullopt));
  // Built like the message ids in queue_copy, 16 bytes of the same tag, so that they match the
  // copies queued above.
  core::Bytes16 a1;
  a1.fill(0xA1);
  core::Bytes16 a2;
  a2.fill(0xA2);
  for (const auto& target : {first, second}) {
    const Drained got = drain(*target);
    // A frame queued after the close would not be in the queue at all.
    EXPECT_EQ(frames_of<core::RelayState>(got), (std::vector<core::RelayState>{{a1, 3}, {a2, 3}}))
        << "the banned member's session was not told, before its close, that its copies failed";
    EXPECT_EQ(got.close, std::make_optional(std::make_pair(std::uint16_t{1000}, std::string("banned"))));
  }
  // Both of Alice's copies have an outcome now, and the other two are untouched.
  EXPECT_EQ(copy_fates(), "A1:dropped A2:dropped B1:pending C1:pending");

  // A member without a session loses its copies the same way.
  ASSERT_TRUE(ban(caller, bob_.id, std::nullopt, std::nullopt));
  EXPECT_EQ(copy_fates(), "A1:dropped A2:dropped B1:dropped C1:pending");
  // Of the four copies only the moderator's is left. A failed count reads as 0 and would fail the
  // check as well.
  EXPECT_EQ(store().outbox().outbox_pending().value_or(0), 1u) << "the bans did not free the members' shares";
}

TEST_F(ModerationFrames, the_ban_list_shows_every_ban_by_user_and_a_lift_answers_the_new_list) {
  auto caller = connect(mod_);
  // Rows are written straight to the store with chosen times. The arguments after the user are the
  // reason, the end, who banned, and the time of the ban. An end of 1 ms lies long in the past, so
  // Bob's ban has expired.
  ASSERT_TRUE(store().moderation().ban_user(bob_.id, std::nullopt, 1, mod_.id, 5));
  ASSERT_TRUE(store().moderation().ban_user(alice_.id, "spam", 0, mod_.id, 7));
  // A ban of a user whose row is gone.
  ASSERT_TRUE(store().moderation().ban_user(4242, "gone", 9, 0, 8));

  ASSERT_TRUE(run_awaitable(handlers::handle_ban_list(state(), caller, core::BanList{})));
  // Ordered by user id, although Bob's ban was stored first. Where a row has nothing to show, the
  // entry holds an empty text: Bob's missing reason, and the name of user 4242, who has no row.
  const std::vector<core::BanEntry> all = {
      {alice_.id, "person 3", "spam", 0, mod_.id, 7},
      {bob_.id, "person 4", "", 1, mod_.id, 5},
      {4242, "", "gone", 9, 0, 8},
  };
  EXPECT_EQ(frames_of<core::Bans>(drain(*caller)), std::vector<core::Bans>{{all}}) << "the expired ban of bob too";

  // The second lift finds no ban of Alice. It must still succeed and answer the same two entries,
  // so a repeated request does no harm.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(run_awaitable(handlers::handle_ban_lift(state(), caller, core::BanLift{alice_.id})));
    EXPECT_EQ(frames_of<core::Bans>(drain(*caller)), (std::vector<core::Bans>{{{all[1], all[2]}}}));
  }
  EXPECT_EQ(audited(), (std::vector<Audited>{{mod_.id, "ban_lift", "user 3"}, {mod_.id, "ban_lift", "user 3"}}))
      << "lifting a ban that is not there is recorded too";

  // Bob lacks the permission. His refused lift of user 4242 must leave that ban in place, so two
  // bans remain: his own and that one.
  auto member = connect(bob_);
  ASSERT_TRUE(run_awaitable(handlers::handle_ban_list(state(), member, core::BanList{})));
  ASSERT_TRUE(run_awaitable(handlers::handle_ban_lift(state(), member, core::BanLift{4242})));
  EXPECT_EQ(refusals(drain(*member)), (SentErrors{{5, "this action needs the ban members permission"},
                                                  {5, "this action needs the ban members permission"}}));
  EXPECT_EQ(bans().size(), 2u);
}

// Alice has one session in voice and one outside it. Both must carry the timeout, but only the one
// in voice is muted and stops speaking.
TEST_F(ModerationFrames, a_timeout_takes_only_the_fixed_lengths_and_mutes_the_member_where_it_is_in_voice) {
  auto caller = connect(mod_);
  auto in_voice = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  // Set by hand, so that the later false proves that the timeout cleared it.
  in_voice->with([](SessionState& s) { s.speaking = true; });
  auto elsewhere = connect(alice_);

  // 120 is an ordinary length but not one of the fixed ones. The refusal also leaves no audit row,
  // as the list at the end of the test shows.
  ASSERT_TRUE(timeout(caller, alice_.id, 120));
  EXPECT_EQ(refusals(drain(*caller)), (SentErrors{{8, "timeout must be 0, 60, 600, 3600, 86400 or 604800 seconds"}}));

  const std::uint64_t before = now_ms();
  ASSERT_TRUE(timeout(caller, alice_.id, 604800));
  const std::uint64_t after = now_ms();
  // The end is kept in three places: the store, the abuse state in memory and each session. All
  // must hold this same value, so it is read once here and compared with the others below. 604800
  // s is 604,800,000 ms.
  const std::uint64_t until = store().moderation().user_timeout(alice_.id, now_ms()).value().value_or(0);
  EXPECT_GE(until, before + 604'800'000);
  EXPECT_LE(until, after + 604'800'000);
  EXPECT_EQ(state().abuse().timeout_until(alice_.id, now_ms()), until);
  // The timeout's end, the member's own mute and whether it is speaking, read together under one
  // with().
  const auto facts = [](Session& s) {
    return s.with([](const SessionState& st) { return std::make_tuple(st.timeout_until, st.self_mute, st.speaking); });
  };
  // The mute set by a timeout is the self mute and not the server mute. That is why the lift
  // further down does not undo it.
  EXPECT_EQ(facts(*in_voice), std::make_tuple(until, true, false));
  EXPECT_EQ(facts(*elsewhere), std::make_tuple(until, false, false)) << "not in voice: only the timeout";
  EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}));
  const std::vector<core::UserEvent> told = frames_of<core::UserEvent>(drain(*caller));
  // One event for the member, though two of its sessions changed.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].op, 8u);
  EXPECT_EQ(told[0].user_id, alice_.id);
  ASSERT_TRUE(told[0].user);
  EXPECT_EQ(told[0].user->timeout_until, until);
  EXPECT_EQ(told[0].channel, told[0].user->channel);

  // Emptied so that the check after the lift speaks of the lift alone: it must end no share.
  ended_.clear();
  ASSERT_TRUE(timeout(caller, alice_.id, 0));
  EXPECT_EQ(facts(*in_voice), std::make_tuple(std::uint64_t{0}, true, false)) << "the lift leaves the mute";
  EXPECT_EQ(store().moderation().user_timeout(alice_.id, now_ms()).value(), std::nullopt);
  EXPECT_EQ(state().abuse().timeout_until(alice_.id, now_ms()), 0u);
  EXPECT_TRUE(ended_.empty());
  // A length of 0 is recorded under an action of its own, user_timeout_lift, with the seconds
  // still in the text.
  EXPECT_EQ(audited(), (std::vector<Audited>{{mod_.id, "user_timeout", "user 3 for 604800 s"},
                                             {mod_.id, "user_timeout_lift", "user 3 for 0 s"}}));
}

TEST_F(ModerationFrames, a_timeout_of_a_member_without_a_session_is_stored_and_announced_to_nobody) {
  auto caller = connect(owner_);
  ASSERT_TRUE(timeout(caller, bob_.id, 60));
  // The event of a timeout carries the member's record, and Bob has no session. Not even the
  // caller gets a frame, unlike after a kick of an absent member.
  EXPECT_TRUE(drain(*caller).frames.empty());
  EXPECT_NE(store().moderation().user_timeout(bob_.id, now_ms()).value(), std::nullopt);
  EXPECT_NE(state().abuse().timeout_until(bob_.id, now_ms()), 0u);
}

TEST_F(ModerationFrames, a_move_places_every_session_of_the_member_within_the_channels_limit) {
  // The last argument is the limit: stage takes two members.
  ASSERT_TRUE(store().channels().update_channel(stage_, std::nullopt, std::nullopt, std::nullopt, 2));
  const std::uint64_t hall = add_channel(ChannelKind::voice, "hall");
  reload();
  auto caller = connect(mod_);
  auto in_voice = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(hall)});
  auto elsewhere = connect(alice_);
  // The status belongs to the member who set it. Alice is moved out of hall below, so it must be
  // gone from there afterwards.
  state().voice().set_status(hall, alice_.id, "alice's hall");

  ASSERT_TRUE(move(caller, alice_.id, stage_));
  EXPECT_EQ(voice_of(*in_voice), stage_);
  EXPECT_EQ(voice_of(*elsewhere), stage_) << "a session in no voice channel is placed too";
  EXPECT_EQ(state().voice().status(hall), "") << "the status went with its setter";
  const std::vector<core::UserEvent> told = frames_of<core::UserEvent>(drain(*caller));
  // Two sessions were placed, but the move is told once, as it is the member who moves.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].op, 3u);
  EXPECT_EQ(told[0].user_id, alice_.id);
  EXPECT_EQ(told[0].channel, stage_);
  ASSERT_TRUE(told[0].user);
  EXPECT_EQ(told[0].user->channel, stage_);
  EXPECT_EQ(moderated(), (std::vector<Audited>{{mod_.id, "user_move", "user 3 to channel " + std::to_string(stage_)}}));

  // Bob fills stage. Alice's two sessions and his one make three, yet the refusal below says 2 of
  // 2: the limit counts members, not sessions.
  auto bobs = connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto owners = connect(owner_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(hall)});
  // The owner ranks above the moderator, but the refusal names the full channel and not the rank:
  // a move does not ask that the target be below the mover.
  ASSERT_TRUE(move(caller, owner_.id, stage_));
  EXPECT_EQ(refusals(drain(*caller)), (SentErrors{{9, "cannot move them: the voice channel is full, 2 of 2"}}));
  EXPECT_EQ(voice_of(*owners), hall);
  // Alice already counts among the two, so moving her to where she is adds nobody and must pass
  // although the channel is full.
  ASSERT_TRUE(move(caller, alice_.id, stage_)) << "already there: the limit does not apply";
  EXPECT_TRUE(refusals(drain(*caller)).empty());
  EXPECT_EQ(voice_of(*bobs), stage_);
}

// Alice shares her screen in `stage`, where Bob watches, and is moved into `booth`, which Bob may not view. As
// her own leave would, the move ends her share in `stage`: Bob hears her go and then the share end, and never
// of it live again; `stage` lists no share, her next chunk there reaches nobody, the media server is asked to
// take her out of the room, and the share she starts in `booth` is her only one.
TEST_F(ModerationFrames, a_move_ends_the_share_left_behind_as_the_members_own_leave_does) {
  const std::uint64_t booth = booth_bob_may_not_view();
  auto removals = std::make_shared<std::size_t>(0);
  // Detached work is counted and dropped without being run, so no media server is needed. The
  // state keeps this lambda beyond the end of the test body, which is why it shares ownership of
  // the counter instead of referring to a local.
  state().services().set_detach([removals](boost::asio::awaitable<void>) { ++*removals; });
  auto caller = connect(mod_);
  auto alices = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto bobs = connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  // The assertion returns from this lambda only. It reports the handler's error, but the test goes
  // on after it.
  const auto handled = [](Result<void> done) { ASSERT_TRUE(done) << done.error().report(); };
  const auto chunk = [&](std::uint64_t channel) {
    handled(run_awaitable(handlers::handle_stream_chunk(state(), alices, core::StreamChunk{channel, {7, 7}})));
  };
  handled(run_awaitable(handlers::handle_stream_start(state(), alices, core::StreamStart{stage_})));
  chunk(stage_);
  // Proves that Bob was receiving the share; without this, the later check that no chunk reaches
  // him would pass for the wrong reason. The drain also removes the frames of the start.
  ASSERT_EQ(frames_of<core::StreamFrame>(drain(*bobs)).size(), 1u) << "before the move Bob did not watch";

  ASSERT_TRUE(move(caller, alice_.id, booth));
  EXPECT_EQ(refusals(drain(*caller)), SentErrors{});
  // Her move, as he may read it, then the share's end.
  std::vector<std::string> heard;
  // Both kinds of frame go into one list, since the order between them is part of what is checked:
  // first the move, then the end of the share.
  for (const core::Frame& f : drain(*bobs).frames) {
    if (const auto* e = f.get<core::UserEvent>()) {
      // 999 marks an event without a channel, to keep it apart from channel 0, which is how a
      // leave reads.
      heard.push_back("op " + std::to_string(e->op) + " to " + std::to_string(e->channel.value_or(999)));
    } else if (const auto* told = f.get<core::StreamState>()) {
      heard.push_back("share of " + std::to_string(told->user) + " in " + std::to_string(told->channel) +
                      (told->live ? " live" : " ended"));
    }
  }
  const std::string ended = "share of " + std::to_string(alice_.id) + " in " + std::to_string(stage_) + " ended";
  // Bob may not view the booth, so the move reads to him as one to channel 0.
  EXPECT_EQ(heard, (std::vector<std::string>{"op 3 to 0", ended}));

  handled(run_awaitable(handlers::handle_stream_watch(state(), bobs, core::StreamWatch{stage_})));
  EXPECT_EQ(frames_of<core::StreamRoster>(drain(*bobs)), (std::vector<core::StreamRoster>{{stage_, {}}}))
      << "the roster of the channel she left still lists her";
  // The handler must accept the chunk without an error and yet pass it on to nobody, as Alice no
  // longer has a share in stage.
  chunk(stage_);
  EXPECT_TRUE(frames_of<core::StreamFrame>(drain(*bobs)).empty()) << "her chunk into the channel she left reached Bob";
  EXPECT_EQ(*removals, 1u) << "the media server was not asked to take her out of the room she left";

  handled(run_awaitable(handlers::handle_stream_start(state(), alices, core::StreamStart{booth})));
  EXPECT_EQ(refusals(drain(*alices)), SentErrors{});
  std::vector<std::pair<std::uint64_t, std::uint32_t>> shares;
  // Both channels are asked, so that a share left over in stage would appear as a second pair.
  for (const std::uint64_t channel : {stage_, booth}) {
    for (const StreamInfo& share : streaming::live_shares(state(), channel, now_ms())) {
      shares.emplace_back(channel, share.user);
    }
  }
  EXPECT_EQ(shares, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{booth, alice_.id}}));
}

// Bob may not view `booth`: a move of Alice into it reads to him as a leave, a moderator's change there
// names no channel, and a move out of it into `stage` tells him where she went.
TEST_F(ModerationFrames, a_move_or_a_voice_change_names_a_channel_only_to_those_who_may_view_it) {
  const std::uint64_t booth = booth_bob_may_not_view();
  auto caller = connect(mod_);
  auto alices = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto bobs = connect(bob_);
  using Told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Gives each USER_EVENT as its op and channel, 999 for none. It also checks that the event's
  // channel and the one in its record agree: hiding the channel in one and not the other would
  // give it away.
  const auto told = [](Session& s) {
    Told out;
    for (const core::UserEvent& e : frames_of<core::UserEvent>(drain(s))) {
      EXPECT_TRUE(e.user && e.channel == e.user->channel) << "the event names another place than its record";
      out.emplace_back(e.op, e.channel.value_or(999));
    }
    return out;
  };
  ASSERT_TRUE(move(caller, alice_.id, booth));
  EXPECT_EQ(told(*caller), (Told{{3, booth}}));
  EXPECT_EQ(told(*bobs), (Told{{3, 0}})) << "a move into a channel he may not view";
  ASSERT_TRUE(user_voice(caller, alice_.id, true, std::nullopt));
  ASSERT_TRUE(timeout(caller, alice_.id, 60));
  // Two changes, two events: the server mute and then the timeout.
  EXPECT_EQ(told(*caller), (Told{{8, booth}, {8, booth}}));
  // The server mute is not heard of at all: only one in voice can be given it.
  EXPECT_EQ(told(*bobs), (Told{{8, 0}})) << "a moderator's change in a channel he may not view";
  ASSERT_TRUE(move(caller, alice_.id, stage_));
  EXPECT_EQ(told(*caller), (Told{{3, stage_}}));
  // Now that Alice is in a channel Bob may view, he is told its real id again.
  EXPECT_EQ(told(*bobs), (Told{{3, stage_}})) << "a move out of it into one he views";
  // Alice's queue is drained here for the first time, so it holds all four events in order. She is
  // told the real channels throughout.
  EXPECT_EQ(told(*alices), (Told{{3, booth}, {8, booth}, {8, booth}, {3, stage_}})) << "her own session";
}

// Alice talks in `booth`, deafened, speaking and under the status she set; the moderator may view it, Bob
// may not. What each moderator's frame tells them of her voice and of the booth's row: Bob hears nothing
// of the server mute, the timeout as of a member in no voice, and no row of the booth.
TEST_F(ModerationFrames, a_moderators_frame_tells_a_members_voice_only_to_those_who_may_view_its_channel) {
  const std::uint64_t booth = booth_bob_may_not_view();
  auto caller = connect(mod_);
  auto alices = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(booth)});
  // Set by hand so that each has a visible trace: in the steps below the deafening lasts to the
  // end, and the speaking is cleared by the timeout.
  alices->with([](SessionState& s) {
    s.self_deaf = true;
    s.speaking = true;
  });
  auto bobs = connect(bob_);
  state().voice().set_status(booth, alice_.id, "planning the merger");
  // Each USER_EVENT as its op and the voice facet of its record, each CHAN_EVENT as its row's voice.
  const auto told = [](Session& s) {
    std::vector<std::string> out;
    for (const core::Frame& f : drain(s).frames) {
      // An event without a record is skipped, since it has no voice facet to show.
      if (const auto* e = f.get<core::UserEvent>(); e && e->user) {
        EXPECT_EQ(e->channel, e->user->channel) << "the event names another place than its record";
        out.push_back("op " + std::to_string(e->op) + " " + testing_support::voice_facet(*e->user));
      } else if (const auto* c = f.get<core::ChanEvent>(); c && c->channel) {
        out.push_back("row " + std::to_string(c->channel->id) + " members " + std::to_string(c->channel->members) +
                      " '" + c->channel->status + "'");
      }
    }
    return out;
  };
  const std::string in_booth = "channel " + std::to_string(booth);
  const std::string on_stage = "channel " + std::to_string(stage_);
  using Lines = std::vector<std::string>;
  // The steps run in order on the same sessions, and each builds on the one before. The server
  // mute of the first is still there in the second and third; the timeout of the second takes
  // "speaking" away; the move then carries the rest to stage, where Bob may read it in full.
  const struct Step {
    const char* what;
    // Called only when the loop reaches its step. Running the acts while the table is built would
    // mix their frames in the queues.
    std::function<Result<void>()> act;
    Lines viewer, bob;
  } steps[] = {
      {"USER_VOICE",
       [&] { return user_voice(caller, alice_.id, true, std::nullopt); },
       {"op 8 " + in_booth + " mute deaf speaking server-mute"},
       {}},
      {"USER_TIMEOUT",
       [&] { return timeout(caller, alice_.id, 60); },
       {"op 8 " + in_booth + " mute deaf server-mute"},
       {"op 8 channel 0"}},
      {"USER_MOVE out of it",
       [&] { return move(caller, alice_.id, stage_); },
       {"op 3 " + on_stage + " mute deaf server-mute", "row " + std::to_string(booth) + " members 0 ''"},
       {"op 3 " + on_stage + " mute deaf server-mute"}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    // Alice's queue must hold no error: none of the three acts tells the member it was refused
    // something.
    EXPECT_EQ(refusals(drain(*alices)), SentErrors{}) << step.what;
    EXPECT_EQ(told(*caller), step.viewer) << step.what << ": the moderator, who may view the booth";
    EXPECT_EQ(told(*bobs), step.bob) << step.what << ": Bob, who may not";
  }
}

TEST_F(ModerationFrames, a_move_is_refused_for_a_channel_it_cannot_reach_or_a_member_not_connected) {
  // Beyond the 16 bits in which a session holds its voice channel: cut down, 70000 would become
  // 4464, the id of quite another channel.
  const std::uint64_t far = 70000;
  ASSERT_TRUE(StoreTestAccess::conn(store()).exec("INSERT INTO channels (id, kind, name) VALUES (" +
                                                  std::to_string(far) + ", 1, 'far')"));
  auto caller = connect(mod_);
  auto target = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  // Five refusals, each for another cause. The caller's queue is drained once at the end, so the
  // expected list below follows the order of these calls.
  ASSERT_TRUE(move(caller, alice_.id, far));
  ASSERT_TRUE(move(caller, alice_.id, lobby_));
  ASSERT_TRUE(move(caller, alice_.id, 9999));
  ASSERT_TRUE(move(caller, bob_.id, stage_));
  ASSERT_TRUE(move(caller, 4242, stage_));
  EXPECT_EQ(refusals(drain(*caller)), (SentErrors{{8, "voice reaches channels with ids up to 65535 only"},
                                                  {8, "a user can only be moved into a voice channel"},
                                                  {6, "no channel with id 9999"},
                                                  {6, "no connected user with id 4"},
                                                  {6, "no user with id 4242"}}));
  EXPECT_EQ(voice_of(*target), stage_) << "never cut to another channel's id";
}

// `hidden` and `booth` (full at one place, Alice's) are voice channels only Alice may view, `notes` a text
// channel nobody but the owner may view, `pair` the owner's and Alice's direct message. The owner views
// everything; the moderator (who holds the move permission) none of these; Bob none either.
TEST_F(ModerationFrames, a_move_needs_a_mover_and_a_member_who_may_view_the_destination) {
  const std::uint64_t hidden = add_channel(ChannelKind::voice, "hidden");
  const std::uint64_t booth = add_channel(ChannelKind::voice, "booth");
  const std::uint64_t notes = add_channel(ChannelKind::text, "notes");
  // A limit of one, which Alice's seat uses up in each case, so that the booth is full for anyone
  // else.
  ASSERT_TRUE(store().channels().update_channel(booth, std::nullopt, std::nullopt, std::nullopt, 1));
  for (const std::uint64_t channel : {hidden, booth, notes}) {
    // Denies the view to everyone through the role that all hold. The owner views the channels all
    // the same.
    testing_support::set_override(store(), channel, OverrideKind::role, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS);
  }
  for (const std::uint64_t channel : {hidden, booth}) {
    // An override for a single member wins over the one for the role, so Alice may view these two.
    testing_support::set_override(store(), channel, OverrideKind::member, alice_.id, Permission::VIEW_CHANNELS, 0);
  }
  const std::vector<std::uint32_t> pair_members{owner_.id, alice_.id};
  const std::uint64_t pair = store().dm().create_dm(owner_.id, pair_members, 1).value();
  reload();
  auto owners = connect(owner_);
  auto mods = connect(mod_);
  auto alices = connect(alice_);
  auto bobs = connect(bob_);
  const std::vector<std::shared_ptr<Session>> everyone{owners, mods, alices, bobs};

  struct Case {
    const char* name;
    std::shared_ptr<Session> mover;
    std::uint32_t moved;
    std::uint64_t channel;
    SentErrors refusal;
  };
  // The refusal of a hidden channel is word for word that of a channel that does not exist, so a
  // mover cannot learn from it that the channel is there.
  const auto unknown = [](std::uint64_t channel) {
    return SentErrors{{6, "no channel with id " + std::to_string(channel)}};
  };
  const SentErrors moved_cannot_view{{5, "cannot move them: they may not view this channel"}};
  // The cases also fix the order of the checks. The mover's own view comes before the kind of the
  // channel and before its limit: the text channel and the full booth are both "no channel" to the
  // moderator. The member's view comes before the limit too: Bob is refused the full booth for not
  // viewing it, not for lack of room.
  const Case cases[] = {
      {"a member who may not view it", owners, bob_.id, hidden, moved_cannot_view},
      {"a member who may not view a full one", owners, bob_.id, booth, moved_cannot_view},
      {"the mover himself, who may not view it", mods, mod_.id, hidden, unknown(hidden)},
      {"one who may view it, by a mover who may not", mods, alice_.id, hidden, unknown(hidden)},
      {"a full one the mover may not view", mods, bob_.id, booth, unknown(booth)},
      {"a text channel the mover may not view", mods, bob_.id, notes, unknown(notes)},
      {"a direct message the mover is not in", mods, bob_.id, pair, unknown(pair)},
      {"a channel that does not exist", mods, bob_.id, 9999, unknown(9999)},
      {"a member who may view it, by a mover who may", owners, alice_.id, hidden, {}},
  };
  for (const Case& c : cases) {
    for (const auto& s : everyone) {
      // Puts each session back at the same start, Alice in the booth and the others in no channel,
      // and empties its queue, so that a case does not depend on the one before.
      s->with([&](SessionState& st) { st.voice_channel = s == alices ? static_cast<std::uint16_t>(booth) : 0; });
      drain(*s);
    }
    ASSERT_TRUE(move(c.mover, c.moved, c.channel)) << c.name;
    EXPECT_EQ(refusals(drain(*c.mover)), c.refusal) << c.name;
    // 0 stands for a refused move, which lands nobody.
    const std::uint16_t lands_in = c.refusal.empty() ? static_cast<std::uint16_t>(c.channel) : 0;
    for (const auto& s : everyone) {
      const std::uint16_t was = s == alices ? static_cast<std::uint16_t>(booth) : 0;
      // Only the sessions of the moved member may have changed, and only if the move was accepted;
      // all others must be where they were. In the last case Alice goes from the booth to hidden
      // and the other three stay at 0.
      EXPECT_EQ(voice_of(*s), s->user_id() == c.moved && lands_in != 0 ? lands_in : was) << c.name;
      if (c.refusal.empty()) {
        continue;
      }
      EXPECT_TRUE(frames_of<core::UserEvent>(drain(*s)).empty()) << c.name << ": a refused move was announced";
    }
  }
  // Compared once after all cases, so a row written for any of the eight refusals would show here.
  EXPECT_EQ(moderated(), (std::vector<Audited>{{owner_.id, "user_move",
                                                "user " + std::to_string(alice_.id) + " to channel " +
                                                    std::to_string(hidden)}}))
      << "only the move that went through";
}

// A moderator's mute on a session that has since left its seat still silences the member where another of its
// sessions sits; when that session ends, those who see the member there are told the mute is gone.
TEST_F(ModerationFrames, the_end_of_an_unseated_session_that_alone_carried_a_server_mute_is_told_where_the_member_sits) {
  auto caller = connect(mod_);
  auto muted = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  ASSERT_TRUE(user_voice(caller, alice_.id, true, std::nullopt));
  // Takes the seat away by hand and leaves the server mute on the session: the state the test is
  // about.
  muted->with([](SessionState& s) { s.voice_channel = 0; });
  auto seated = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  // The record sums up all of Alice's sessions. The seated one was never muted, so the server mute
  // seen here comes from the unseated one.
  const std::optional<core::Member> before = member_record(state(), alice_.id);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->server_mute) << "the mute on the unseated session holds for the member";
  (void)drain(*caller);

  (void)run_awaitable(state().remove_session_taken(muted->id()));
  const std::optional<core::Member> after = member_record(state(), alice_.id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->server_mute);
  const std::vector<core::UserEvent> told = frames_of<core::UserEvent>(drain(*caller));
  ASSERT_FALSE(told.empty()) << "the member's observers still read it muted by the server";
  // The last event is the one that counts, as it is what the observers are left with; earlier ones
  // may precede it.
  ASSERT_TRUE(told.back().user);
  EXPECT_EQ(told.back().user->channel, stage_);
  EXPECT_FALSE(told.back().user->server_mute);
  EXPECT_FALSE(told.back().user->mute);
}

TEST_F(ModerationFrames, the_server_mute_reaches_only_the_sessions_in_voice) {
  auto caller = connect(mod_);
  auto in_voice = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto elsewhere = connect(alice_);
  // The server mute and the server deaf flag, in this order.
  const auto flags = [](Session& s) {
    return s.with([](const SessionState& st) { return std::make_pair(st.server_mute, st.server_deaf); });
  };

  ASSERT_TRUE(user_voice(caller, alice_.id, true, std::nullopt));
  EXPECT_EQ(flags(*in_voice), std::make_pair(true, false));
  EXPECT_EQ(flags(*elsewhere), std::make_pair(false, false));
  ASSERT_TRUE(user_voice(caller, alice_.id, std::nullopt, true));
  EXPECT_EQ(flags(*in_voice), std::make_pair(true, true)) << "only deaf leaves the mute";
  const std::vector<core::UserEvent> told = frames_of<core::UserEvent>(drain(*caller));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].op, 8u);
  // Here the user is named by the record alone, and the separate id is absent. The events of a
  // kick or a ban do the reverse.
  EXPECT_EQ(told[1].user_id, std::nullopt);
  ASSERT_TRUE(told[1].user);
  EXPECT_TRUE(told[1].user->server_mute && told[1].user->server_deaf && told[1].user->mute);
  EXPECT_EQ(told[1].channel, stage_);
  // A flag that the frame left out is audited as "-", so that it can be told from one set to
  // false.
  EXPECT_EQ(audited(), (std::vector<Audited>{{mod_.id, "user_voice", "user 3 server mute true deaf -"},
                                             {mod_.id, "user_voice", "user 3 server mute - deaf true"}}));

  // Taking the seat away leaves Alice connected but in no voice channel, which has a refusal of
  // its own. Bob has no session at all. The owner has none either but is refused for rank, so rank
  // is judged before the connection.
  in_voice->with([](SessionState& s) { s.voice_channel = 0; });
  ASSERT_TRUE(user_voice(caller, alice_.id, false, std::nullopt));
  ASSERT_TRUE(user_voice(caller, bob_.id, false, std::nullopt));
  ASSERT_TRUE(user_voice(caller, owner_.id, false, std::nullopt));
  EXPECT_EQ(refusals(drain(*caller)), (SentErrors{{8, "that user is not in a voice channel"},
                                                  {6, "no connected user with id 4"},
                                                  {5, "that member is at or above your own highest role"}}));
}


// The panel erases a member while a moderator's kick of it waits on the store, and a newcomer takes the id and
// signs in at once. Whichever wait the erasure lands at, the outcome is one of the two orders: the kick refused
// (the erasure first) or done and then the erasure; the newcomer's session is never told it was kicked nor
// closed.
TEST_F(ModerationFrames, a_kick_racing_the_erasure_of_its_target_never_reaches_the_newcomer) {
  auto mod = connect(mod_);
  // Declared outside the callback because the handler keeps a reference to its frame, and filled
  // inside it because the target's id is known only then.
  core::UserKick frame;
  // Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 1; calls <= 8; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    std::shared_ptr<Session> newcomer_session;
    // The second argument runs 62, 64 and so on up to 76, so no two rounds share a value.
    race_member_erasure(
        calls, static_cast<std::uint8_t>(60 + 2 * calls), *mod,
        [&](const Person& target) {
          frame = core::UserKick{target.id, std::nullopt};
          return handlers::handle_user_kick(state(), mod, frame, share_recorder());
        },
        [&](const Person& newcomer) { newcomer_session = connect(newcomer); });
    const Drained got = drain(*newcomer_session);
    EXPECT_FALSE(got.close) << "the newcomer's session was closed";
    EXPECT_TRUE(refusals(got).empty()) << "the newcomer was told it was kicked";
    // Closed so that the next round starts without this newcomer's session.
    run_awaitable(state().remove_session(newcomer_session->id()));
  }
}

// The panel erases a member while a moderator's timeout or ban of it waits on the store, and a newcomer takes
// the id at once. Whichever wait the erasure lands at, the outcome is one of the two orders: the write
// refused (the erasure first) or written and then erased with the member; the newcomer is never timed out
// or banned.
TEST_F(ModerationFrames, a_timeout_or_a_ban_racing_the_erasure_of_its_target_never_reaches_the_newcomer) {
  auto mod = connect(mod_);
  enum class Write : std::uint8_t { timeout, ban };
  // Each round takes two new seeds, one for the target and one for the newcomer. The twelve rounds
  // use 41 to 64, clear of the fixture's 1 to 4.
  std::uint8_t tag = 40;
  for (const Write write : {Write::timeout, Write::ban}) {
    // Past the handler's last store call the erasure lands after it: the other order.
    for (std::size_t calls = 1; calls <= 6; ++calls) {
      SCOPED_TRACE(std::string(write == Write::timeout ? "USER_TIMEOUT" : "USER_BAN") +
                   ", the erasure landing at store call " + std::to_string(calls));
      // The last registered, so the next to register takes its id.
      const Person target = add_person(++tag, role::member);
      // Has a seed to derive keys from but no row yet: it registers in the middle of the handler's
      // run, after the erasure.
      Person newcomer;
      newcomer.seed.fill(++tag);
      reload();
      std::optional<std::uint32_t> newcomer_id;
      auto erase_and_register = [&] {
        // What the panel's erasure does in its step, and a registration right after it, on the store's thread.
        run_awaitable(state().db().run([&](Store& store) {
          EXPECT_TRUE(store.erasure().delete_user_data(target.id));
          // A timeout is held in memory by user id as well as in the store. Without this call the
          // entry would stay and apply to whoever gets the id next.
          state().abuse().forget_user(target.id);
          state().media().forget_user(target.id);
          auto registered = store.users().register_user(newcomer.ed25519(), newcomer.x25519(), "newcomer", 2000, 1);
          EXPECT_TRUE(registered);
          newcomer_id = registered ? std::optional<std::uint32_t>(registered->id) : std::nullopt;
          return true;
        }));
      };
      // The handlers keep a reference to their frame: both outlive the run.
      const core::UserTimeout timeout_frame{target.id, 604800};
      const core::UserBan ban_frame{target.id, std::nullopt, std::nullopt};
      auto step = write == Write::timeout ? handlers::handle_user_timeout(state(), mod, timeout_frame, share_recorder())
                                          : handlers::handle_user_ban(state(), mod, ban_frame, share_recorder());
      ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), std::move(step),
                                                                          erase_and_register, calls));
      (void)drain(*mod);
      // The rest of the round depends on this: with another id the newcomer would be untouched
      // anyway, and the checks below would prove nothing.
      ASSERT_EQ(newcomer_id, target.id) << "the newcomer did not take the erased id";
      const std::uint64_t now = now_ms();
      // The timeout is looked up in the store and in memory, and the ban in the store. All three
      // are checked whichever of the two was written.
      EXPECT_EQ(store().moderation().user_timeout(target.id, now).value(), std::nullopt)
          << "the newcomer is timed out in the store";
      EXPECT_EQ(state().abuse().timeout_until(target.id, now), 0u) << "the newcomer is timed out in memory";
      EXPECT_FALSE(store().moderation().active_ban(target.id, now).value()) << "the newcomer is banned";
    }
  }
}

// The panel erases a member while a frame that acts on its sessions waits on the store, and a newcomer takes
// the id and sits in voice at once. The frame acts on the sessions of the member it judged, which the erasure
// closes, or on none: the newcomer's session is never moved, muted or signalled.
TEST_F(ModerationFrames, a_frame_acting_on_a_members_sessions_racing_its_erasure_never_reaches_the_newcomer) {
  auto mod = connect(mod_);
  const std::uint64_t booth = add_channel(ChannelKind::voice, "booth");
  reload();
  // Used for the target and for the newcomer. The newcomer must sit in voice too, or a move or a
  // mute that went astray would have no seat to act on.
  const auto in_stage = SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)};
  // What the newcomer's session must still show, and what it must not have been sent.
  const auto untouched = [&](Session& s) {
    const auto [voice, muted] = s.with([](const SessionState& st) { return std::pair(st.voice_channel, st.server_mute); });
    EXPECT_EQ(voice, stage_) << "the newcomer was moved";
    EXPECT_FALSE(muted) << "the newcomer was server muted";
    EXPECT_TRUE(frames_of<core::RtcSignalOut>(drain(s)).empty()) << "the newcomer was signalled";
  };
  enum class Act : std::uint8_t { move, mute, signal };
  const struct Case {
    const char* what;
    Act act;
  } cases[] = {{"USER_MOVE", Act::move}, {"USER_VOICE", Act::mute}, {"RTC_SIGNAL", Act::signal}};
  // Two seeds a round over twelve rounds: 81 to 104.
  std::uint8_t tag = 80;
  for (const Case& c : cases) {
    // Past the handler's last store call the erasure lands after it: the other order.
    for (std::size_t calls = 1; calls <= 4; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", the erasure landing at store call " + std::to_string(calls));
      // The last registered, so the newcomer takes its id.
      const Person target = add_person(++tag, role::member);
      reload();
      auto target_session = connect(target, in_stage);
      // The handlers keep a reference to their frame: these outlive the run.
      const core::UserMove move_frame{target.id, booth};
      const core::UserVoice voice_frame{target.id, true, std::nullopt};
      auto step = c.act == Act::move   ? handlers::handle_user_move(state(), mod, move_frame)
                  : c.act == Act::mute ? handlers::handle_user_voice(state(), mod, voice_frame)
                                       : handlers::handle_rtc(state(), mod, core::RtcSignal{target.id, 1, "offer"});
      std::shared_ptr<Session> newcomer_session;
      Person newcomer;
      // The erasure closes the member's sessions first.
      auto replace_member = [&] {
        // The session goes before the id is freed. In the other order the target's old session and
        // the newcomer would share one id for a moment.
        run_awaitable(state().remove_session(target_session->id()));
        newcomer = erase_and_register(target, ++tag);
        newcomer_session = connect(newcomer, in_stage);
      };
      ASSERT_TRUE(
          testing_support::run_with_rival_after_first_store_call(state(), std::move(step), replace_member, calls));
      // As in the test before, the round is worth something only if the id was really reused.
      ASSERT_EQ(newcomer.id, target.id) << "the newcomer did not take the erased id";
      untouched(*newcomer_session);
      const SentErrors sent = refusals(drain(*mod));
      // Two answers are right. No error means that the frame acted on the member's sessions before
      // they closed; "no connected user" means that the erasure came first.
      EXPECT_TRUE(sent.empty() || sent == (SentErrors{{6, "no connected user with id " + std::to_string(target.id)}}))
          << "an answer of neither order";
      run_awaitable(state().remove_session(newcomer_session->id()));
    }
  }
}

}  // namespace
}  // namespace harbek::server
