/*
 * Tests direct calls between two friends, from the invite through answer, signals and end to the
 * ring timeout, a departure and a late arrival. CallWorld sets up two befriended people with a
 * shared DM and wraps the handlers, so that a test sends a request as one session and then drains
 * the queues of the others. What a test checks is mostly the sequence of call states each session
 * heard and whether the call table still holds the call. The later tests put a second step on
 * another thread, or between two steps of a handler, and accept just the orders in which the end
 * comes last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/calls.h"
#include "handlers/channels.h"
#include "handlers/dms.h"
#include "handlers/friends.h"
#include "identity_test_support.h"
#include "log.h"
#include "media/streaming.h"
#include "selftest/fake_media_server.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/profiles.h"
#include "workers_test_support.h"

namespace harbek::server::handlers {
namespace {

using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::logged_field;
using testing_support::StateHarness;

// A fixed start of ringing in milliseconds. The expiry tests add offsets to it and pass the sum as
// the current time, so they need no waiting.
constexpr std::uint64_t kSince = 1'700'000'000'000;

// Builds a call by hand, to be put straight into the table without an invite. The two sides get
// different users and key bytes, so a frame that mixed them up would not compare equal.
Call ringing_call(std::uint32_t from, std::uint32_t to) {
  Call call;
  call.id[0] = 0xC1;
  call.id[15] = 0x7E;
  call.from = from;
  call.from_fp[0] = 0xF0;
  call.to = to;
  call.to_fp[0] = 0x70;
  call.channel = 42;
  call.since = kSince;
  call.mode = 1;
  call.silent = true;
  return call;
}

TEST(CallRingExpired, ends_a_call_at_exactly_45_seconds_of_ringing_and_tells_every_session_of_both) {
  log::Capture capture;
  StateHarness h;
  const Call call = ringing_call(1, 2);
  ASSERT_TRUE(h.state().voice().insert_call(call));
  auto caller = h.connect({.user = 1});
  auto callee_desk = h.connect({.user = 2});
  // This session is in the Greeted phase, unlike the callee's other one, and is still expected to
  // hear the end.
  auto callee_phone = h.connect({.user = 2, .phase = Phase::Greeted});
  auto bystander = h.connect({.user = 3});

  // One millisecond short of the limit: 44999 ms of ringing leaves the call, and the 45000 ms
  // passed further down ends it, so the limit itself counts as expired.
  call_ring_expired(h.state(), kSince + 44999);
  EXPECT_TRUE(h.state().voice().call(call.id)) << "the call ended before it had rung 45 s";
  EXPECT_TRUE(drain(*caller).frames.empty());

  call_ring_expired(h.state(), kSince + 45000);
  EXPECT_FALSE(h.state().voice().call(call.id)) << "a call that rang 45 s is still stored";
  // The table has dropped the call by now, so the expected frame comes from the local copy. State
  // 4 is the end of a call.
  core::CallState ended = call_state_of(call, 4);
  for (const auto& session : {caller, callee_desk, callee_phone}) {
    EXPECT_EQ(frames_of<core::CallState>(drain(*session)), std::vector<core::CallState>{ended})
        << "session " << session->id();
  }
  EXPECT_TRUE(drain(*bystander).frames.empty()) << "someone outside the call was told";
  // The fields are also checked one by one, because the comparison above takes its expected frame
  // from call_state_of and would not notice a field which that function itself fills in wrongly.
  EXPECT_EQ(ended.from, 1u);
  EXPECT_EQ(ended.to_fp, call.to_fp);
  EXPECT_TRUE(ended.silent);
  EXPECT_EQ(ended.since, kSince);
  EXPECT_EQ(ended.mode, 1u);
  EXPECT_FALSE(ended.answered_elsewhere);
  EXPECT_FALSE(ended.ticket);

  EXPECT_EQ(logged_field(capture, "direct call ended unanswered", "caller"), "1");
  EXPECT_EQ(logged_field(capture, "direct call ended unanswered", "callee"), "2");
}

TEST(CallRingExpired, leaves_an_accepted_call_however_long_ago_it_began) {
  StateHarness h;
  const Call call = ringing_call(1, 2);
  ASSERT_TRUE(h.state().voice().insert_call(call));
  // Accepted one second into the ringing. The pass below runs at an hour after the start, far
  // beyond 45 s, so the accepted stage is what keeps the call in the table.
  ASSERT_TRUE(h.state().voice().accept_call(call.id, kSince + 1000));
  call_ring_expired(h.state(), kSince + 3'600'000);
  EXPECT_TRUE(h.state().voice().call(call.id));
}

using testing_support::connect_holder;
using testing_support::error_of;
using testing_support::register_identity;
using testing_support::run_awaitable;
using testing_support::TestIdentity;

// One person of a test: a key pair made on construction, the user id given at registration and the
// session, which stays null for someone who is registered but not connected.
struct CallParty {
  TestIdentity id = TestIdentity::make();
  std::uint32_t user = 0;
  std::shared_ptr<Session> session;
};

// Two accepted friends sharing a DM, each with one session; more sessions and people on demand.
class CallWorld {
 public:
  // Registration comes first because the friendship needs both keys and the DM needs both user
  // ids. The friendship and the DM are what a valid invite from caller to callee depends on, as
  // the refusals test shows.
  explicit CallWorld(Config config = Config::defaults()) : h(std::move(config)) {
    caller = add("Caller");
    callee = add("Callee");
    befriend(caller, callee);
    channel = dm(caller, callee);
  }

  // With connected false the person is a member of the server whom no ring can reach; the session
  // is null and must not be passed to the handler wrappers.
  CallParty add(const std::string& name, bool connected = true) {
    CallParty p;
    p.user = register_identity(h.store(), p.id, name);
    if (connected) {
      p.session = connect_holder(h, p.user, p.id.ed25519, true);
    }
    return p;
  }
  // Adds a further device for the same user and key. The host ends up in the address of the voice
  // ticket made for this session; most tests leave it empty.
  std::shared_ptr<Session> another(const CallParty& p, const std::string& host = "") {
    auto session = connect_holder(h, p.user, p.id.ed25519, true);
    session->with([&](SessionState& s) { s.host = host; });
    return session;
  }
  // Writes the request and its acceptance straight to the store, so neither person has frames from
  // it in their queue.
  void befriend(const CallParty& a, const CallParty& b) {
    EXPECT_TRUE(h.store().friends().put_friend_request(a.id.ed25519, b.id.ed25519, std::nullopt, 1));
    EXPECT_TRUE(h.store().friends().accept_friend(a.id.ed25519, b.id.ed25519, 2));
  }
  // A failed creation is recorded as a test failure and yields 0.
  std::uint64_t dm(const CallParty& a, const CallParty& b) {
    const std::vector<std::uint32_t> members = {a.user, b.user};
    auto made = h.store().dm().create_dm(a.user, members, 1);
    EXPECT_TRUE(made);
    return made ? *made : 0;
  }

  // Returns what the inviting session heard, errors included, and takes it out of that queue.
  // Frames for the other sessions stay queued until the test drains them.
  Drained invite(const std::shared_ptr<Session>& from, const Key32& to, std::uint64_t in_channel,
                 std::uint64_t mode = 1) {
    EXPECT_TRUE(run_awaitable(handlers::handle_call_invite(h.state(), from, core::CallInvite{to, in_channel, mode})));
    return drain(*from);
  }
  // The call now ringing from `caller` to `callee`, everyone's queues drained.
  Call ring(std::uint64_t mode = 1) {
    invite(caller.session, callee.id.ed25519, channel, mode);
    // Of the callee's sessions this empties just the first, and the invite above emptied the
    // caller's first. A test that added devices with another has to drain those itself before it
    // checks a later step.
    drain(*callee.session);
    auto call = h.state().voice().call_for_user(caller.user);
    EXPECT_TRUE(call) << "the call did not ring";
    // A call that did not ring comes back with an all-zero id; the tests that run in rounds
    // compare against CallId{} to stop there.
    return call.value_or(Call{});
  }
  Drained answer(const std::shared_ptr<Session>& who, const CallId& id, bool accept) {
    EXPECT_TRUE(run_awaitable(handlers::handle_call_answer(h.state(), who, core::CallAnswer{id, accept})));
    return drain(*who);
  }
  Drained end(const std::shared_ptr<Session>& who, const CallId& id) {
    EXPECT_TRUE(run_awaitable(handlers::handle_call_end(h.state(), who, core::CallEnd{id})));
    return drain(*who);
  }
  // The sender's field is left empty, since the handler fills it in on the way to the other party.
  // The kind 2 and the two payload bytes are expected to arrive unchanged.
  Drained signal(const std::shared_ptr<Session>& who, const CallId& id, std::uint64_t to) {
    core::CallSignal frame{id, to, 2, core::Bytes{1, 2}, std::nullopt};
    EXPECT_TRUE(run_awaitable(handlers::handle_call_signal(h.state(), who, std::move(frame))));
    return drain(*who);
  }

  // Declared before the parties, so it is destroyed after them and their sessions are let go while
  // the harness still exists.
  StateHarness h;
  CallParty caller;
  CallParty callee;
  std::uint64_t channel = 0;
};

// Reduces a queue to its call states in the order heard, dropping other frames. As the tests here
// use them: 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy, 6 not reachable. A call that rang
// and was then ended gives {1, 4}.
std::vector<std::uint64_t> states_of(const Drained& drained) {
  std::vector<std::uint64_t> out;
  for (const auto& frame : frames_of<core::CallState>(drained)) {
    out.push_back(frame.state);
  }
  return out;
}

TEST(CallInvite, rings_every_session_of_both_parties_and_is_silent_for_a_callee_on_dnd) {
  CallWorld w;
  // The status has to be stored before the invite, which decides then whether the ring is silent.
  // The ring is still sent to every device of the callee, with the silent flag set.
  ASSERT_TRUE(w.h.store().profiles().upsert_profile(w.callee.user, "dnd", "", "", {}, "", "", std::nullopt, 1));
  auto caller_phone = w.another(w.caller);
  auto callee_phone = w.another(w.callee);
  const auto mine = frames_of<core::CallState>(w.invite(w.caller.session, w.callee.id.ed25519, w.channel, 2));
  ASSERT_EQ(mine.size(), 1u);
  const auto call = w.h.state().voice().call(mine[0].call_id);
  ASSERT_TRUE(call) << "the ringing frame names no stored call";
  EXPECT_EQ(mine[0], call_state_of(*call, 1));
  EXPECT_TRUE(call->silent);
  EXPECT_EQ(call->mode, 2u);
  EXPECT_EQ(call->from_fp, w.caller.id.ed25519);
  EXPECT_EQ(call->to, w.callee.user);
  // The inviting session was drained by invite; the other three must hold the very same frame, and
  // nothing more of the call.
  for (const auto& session : {caller_phone, w.callee.session, callee_phone}) {
    EXPECT_EQ(frames_of<core::CallState>(drain(*session)), std::vector<core::CallState>{mine[0]})
        << "session " << session->id();
  }
}

TEST(CallInvite, refusals) {
  CallWorld w;
  const CallParty pending = w.add("Pending");
  // A request without an acceptance. The expected refusal is word for word that for an unknown
  // key, so the caller cannot tell from it that this person is a member.
  ASSERT_TRUE(w.h.store().friends().put_friend_request(w.caller.id.ed25519, pending.id.ed25519, std::nullopt, 1));
  const CallParty third = w.add("Third");
  w.befriend(w.caller, third);
  const std::uint64_t text = testing_support::add_channel(w.h.store(), ChannelKind::text, "text");
  // The caller is no member of this DM but is a friend of the person called, so the friendship
  // check passes and the channel is what gets refused, with the same text as a channel that does
  // not exist.
  const std::uint64_t others_dm = w.dm(w.callee, third);
  struct Case {
    const char* name;
    Key32 to;
    std::uint64_t channel;
    std::string error;
  };
  const Case cases[] = {
      {"own key", w.caller.id.ed25519, w.channel, "8: you cannot call yourself"},
      {"unknown key", TestIdentity::make().ed25519, w.channel, "6: no member on this server holds that fingerprint"},
      {"not an accepted friend", pending.id.ed25519, w.channel, "6: no member on this server holds that fingerprint"},
      {"no such channel", w.callee.id.ed25519, 999999, "6: no channel with id 999999"},
      {"not a DM", w.callee.id.ed25519, text, "8: a direct call needs the DM channel between the two people"},
      {"a DM of others", third.id.ed25519, others_dm, "6: no channel with id " + std::to_string(others_dm)},
  };
  for (const Case& c : cases) {
    // Refused invites use up the ringing allowance too. Ten seconds between the cases refill it,
    // so that each gets its own refusal and not the one for too many calls.
    w.h.clock().advance(std::chrono::seconds(10));
    EXPECT_EQ(error_of(w.invite(w.caller.session, c.to, c.channel)), c.error) << c.name;
  }
  EXPECT_FALSE(w.h.state().voice().call_for_user(w.caller.user)) << "a refused invite stored a call";

  w.h.clock().advance(std::chrono::seconds(60));
  const Call call = w.ring();
  // The message shows the first four bytes of the standing call's id, which makes eight hex
  // digits.
  const std::string busy = "8: you are already in a call (" + core::crypto::to_hex(std::span(call.id.data(), 4)) + ")";
  const std::uint64_t third_dm = w.dm(w.caller, third);
  // The ring took the first of three invites allowed at once, and these two busy refusals take the
  // second and third. The fourth is refused for its rate before the busy check is reported, and
  // ten seconds later one more is allowed.
  EXPECT_EQ(error_of(w.invite(w.caller.session, third.id.ed25519, third_dm)), busy);
  EXPECT_EQ(error_of(w.invite(w.caller.session, third.id.ed25519, third_dm)), busy);
  EXPECT_EQ(error_of(w.invite(w.caller.session, third.id.ed25519, third_dm)),
            "7: too many calls: wait a moment before ringing again")
      << "a fourth invite at once";
  w.h.clock().advance(std::chrono::seconds(10));
  EXPECT_EQ(error_of(w.invite(w.caller.session, third.id.ed25519, third_dm)), busy) << "10 s later";
}

// The callee blocks the caller, closes their DM or deletes it after the invite has read what a call needs
// and before the invite goes on. Whichever lands first, no call stands between the two afterwards, and a
// callee who heard the ring heard the end after it.
TEST(CallInvite, a_block_a_close_or_a_deletion_landing_in_its_course_leaves_no_call) {
  enum class Rival : std::uint8_t { block, close, deletion };
  struct Case {
    const char* name;
    Rival rival;
  };
  const Case cases[] = {{"a block", Rival::block}, {"DM_CLOSE", Rival::close}, {"the DM's deletion", Rival::deletion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallWorld w;
    ServerState& state = w.h.state();
    // The rival drains the callee's queue while the invite is still under way, so what it took is
    // kept here and the later frames are appended after the run, which preserves the order heard.
    Drained callee_heard;
    const auto rival = [&] {
      Result<void> done;
      switch (c.rival) {
        case Rival::block:
          done =
              run_awaitable(handle_friend_block(state, w.callee.session, core::FriendBlock{w.caller.id.ed25519, true}));
          break;
        case Rival::close:
          done = run_awaitable(handle_dm_close(state, w.callee.session, core::DmClose{w.channel}));
          break;
        case Rival::deletion:
          done = run_awaitable(handle_chan_delete(state, w.callee.session, core::ChanDelete{w.channel}));
          break;
      }
      EXPECT_TRUE(done) << done.error().report();
      callee_heard = drain(*w.callee.session);
      // A refused rival would change nothing, and the case would pass without having tested the
      // race; error_of gives this text when there is no error.
      EXPECT_EQ(error_of(callee_heard), "(0 errors)") << c.name << " was refused";
    };
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        state, handle_call_invite(state, w.caller.session, core::CallInvite{w.callee.id.ed25519, w.channel, 1}),
        rival));
    EXPECT_FALSE(state.voice().call_for_user(w.caller.user)) << "a call stands after " << c.name;
    for (core::Frame& frame : drain(*w.callee.session).frames) {
      callee_heard.frames.push_back(std::move(frame));
    }
    const std::vector<std::uint64_t> heard = states_of(callee_heard);
    // Hearing nothing means the rival came before the ring. A lone 1 would be a phone left
    // ringing, and {4, 1} a ring told after its own end; both fail.
    EXPECT_TRUE(heard.empty() || heard == (std::vector<std::uint64_t>{1, 4}))
        << "the callee heard " << ::testing::PrintToString(heard);
  }
}

// The caller's session is taken out of the table (as a kick, a ban or the panel's erasure do first) while its
// invite waits for its step on the store: the departed session rings nobody and leaves no call.
TEST(CallInvite, an_invite_whose_caller_session_was_taken_meanwhile_rings_nobody) {
  CallWorld w;
  ServerState& state = w.h.state();
  const auto take_the_caller = [&] { (void)run_awaitable(state.remove_session(w.caller.session->id())); };
  ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
      state, handle_call_invite(state, w.caller.session, core::CallInvite{w.callee.id.ed25519, w.channel, 1}),
      take_the_caller, 0));
  EXPECT_FALSE(state.voice().call_for_user(w.callee.user)) << "a call from a departed session stands";
  // Checked besides the table, because a call that rang and was ended again at once would leave
  // the table empty but would have disturbed the callee.
  EXPECT_EQ(states_of(drain(*w.callee.session)), std::vector<std::uint64_t>{}) << "the callee heard of the call";
}

TEST(CallInvite, a_busy_or_unreachable_callee_is_answered_to_the_inviting_session_only) {
  CallWorld w;
  // A member and friend of the caller without a session, so every check on the invite passes and
  // reachability alone decides the answer.
  const CallParty away = w.add("Away", false);
  w.befriend(w.caller, away);
  const std::uint64_t away_dm = w.dm(w.caller, away);
  auto caller_phone = w.another(w.caller);
  const auto unreachable = frames_of<core::CallState>(w.invite(w.caller.session, away.id.ed25519, away_dm));
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].state, 6u);
  EXPECT_EQ(unreachable[0].to, away.user);
  // The answer carries a call id, but nothing is stored under it, so the caller is free to invite
  // again, as the busy part of this test does.
  EXPECT_FALSE(w.h.state().voice().call(unreachable[0].call_id));

  const CallParty other = w.add("Other");
  w.befriend(other, w.callee);
  w.invite(other.session, w.callee.id.ed25519, w.dm(other, w.callee));
  // Clears the ring from the other person, so that the check at the end of the test sees just what
  // the refused second invite might have sent.
  drain(*w.callee.session);
  const auto busy = frames_of<core::CallState>(w.invite(w.caller.session, w.callee.id.ed25519, w.channel));
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].state, 5u);
  EXPECT_FALSE(w.h.state().voice().call(busy[0].call_id)) << "the refusal names a stored call";
  // Drained here for the first time, so this covers both the unreachable and the busy invite.
  EXPECT_TRUE(drain(*caller_phone).frames.empty());
  EXPECT_TRUE(drain(*w.callee.session).frames.empty());
}

TEST(CallAnswer, accepting_tells_each_caller_session_the_answering_one_and_the_callees_others) {
  log::Capture capture;
  CallWorld w;
  auto caller_phone = w.another(w.caller);
  auto callee_phone = w.another(w.callee);
  const Call call = w.ring(2);
  drain(*caller_phone);
  drain(*callee_phone);
  const auto answered = frames_of<core::CallState>(w.answer(w.callee.session, call.id, true));
  const auto stored = w.h.state().voice().call(call.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, CallStage::accepted);
  const core::CallState accepted = call_state_of(*stored, 2);
  // The answering session hears a plain acceptance. Its user's other device gets the same frame
  // with answered_elsewhere set, which tells it to stop ringing without joining.
  EXPECT_EQ(answered, std::vector<core::CallState>{accepted}) << "without media settings no ticket goes out";
  for (const auto& session : {w.caller.session, caller_phone}) {
    EXPECT_EQ(frames_of<core::CallState>(drain(*session)), std::vector<core::CallState>{accepted});
  }
  core::CallState elsewhere = accepted;
  elsewhere.answered_elsewhere = true;
  EXPECT_EQ(frames_of<core::CallState>(drain(*callee_phone)), std::vector<core::CallState>{elsewhere});
  // Counted rather than merely searched for: the message belongs to the acceptance, not to each of
  // the four sessions told about it.
  std::size_t logged = 0;
  for (const auto& r : capture.records()) {
    logged += r.message == "livekit is not configured: the accepted call has no voice path";
  }
  EXPECT_EQ(logged, 1u);

  // A late answer from the callee's other device, accept or decline, is no error: it is told again
  // that the call was taken elsewhere, and the call goes on.
  EXPECT_EQ(frames_of<core::CallState>(w.answer(callee_phone, call.id, true)), std::vector<core::CallState>{elsewhere});
  EXPECT_EQ(frames_of<core::CallState>(w.answer(callee_phone, call.id, false)), std::vector<core::CallState>{elsewhere});
  EXPECT_TRUE(w.h.state().voice().call(call.id)) << "a late decline removed the accepted call";
}

TEST(CallAnswer, declining_ends_the_call_for_both_and_refusals) {
  CallWorld w;
  const Call call = w.ring();
  // The refused answer must leave the call ringing, which the decline on the next line depends on.
  EXPECT_EQ(error_of(w.answer(w.caller.session, call.id, true)), "5: only the person being called can answer");
  EXPECT_EQ(states_of(w.answer(w.callee.session, call.id, false)), std::vector<std::uint64_t>{3});
  EXPECT_EQ(states_of(drain(*w.caller.session)), std::vector<std::uint64_t>{3});
  EXPECT_FALSE(w.h.state().voice().call(call.id));
  // After the decline the call is gone from the table, so either answer gets the same refusal.
  EXPECT_EQ(error_of(w.answer(w.callee.session, call.id, false)), "6: that call is no longer ringing");
  EXPECT_EQ(error_of(w.answer(w.callee.session, call.id, true)), "6: that call is no longer ringing");
}

TEST(CallEnd, ends_for_both_parties_and_ignores_anyone_else) {
  CallWorld w;
  const CallParty stranger = w.add("Stranger");
  const Call call = w.ring();
  // An outsider's end is dropped without an error frame, and the call must survive it.
  EXPECT_TRUE(w.end(stranger.session, call.id).frames.empty());
  EXPECT_TRUE(w.h.state().voice().call(call.id));
  EXPECT_EQ(states_of(w.end(w.callee.session, call.id)), std::vector<std::uint64_t>{4});
  EXPECT_EQ(states_of(drain(*w.caller.session)), std::vector<std::uint64_t>{4});
  EXPECT_FALSE(w.h.state().voice().call(call.id));
  // Both parties may end a call at nearly the same time; the later request finds no call and is
  // passed over in silence.
  EXPECT_TRUE(w.end(w.caller.session, call.id).frames.empty()) << "a second end was answered";
}

// Whoever ends an accepted call, every session of both parties leaves voice in the call's DM, each told
// alone with the voice event of channel 0: the roster no longer holds them there, and the whisper and the
// screen share there end. Someone in voice elsewhere stays.
TEST(CallEnd, takes_every_session_of_both_parties_out_of_voice_in_the_calls_dm) {
  struct Case {
    const char* name;
    bool by_caller;
  };
  for (const Case c : {Case{"ended by the caller", true}, Case{"ended by the callee", false}}) {
    SCOPED_TRACE(c.name);
    CallWorld w;
    // Work handed over to run in the background is dropped here without being run, so the checks
    // below rest on what the handler does before it returns.
    w.h.state().services().set_detach([](boost::asio::awaitable<void>) {});
    const CallParty bystander = w.add("Bystander");
    auto caller_phone = w.another(w.caller);
    auto callee_phone = w.another(w.callee);
    const Call call = w.ring();
    w.answer(w.callee.session, call.id, true);
    // Sessions keep their voice channel in 16 bits, while the DM's id has 64; the ids of a new
    // store are small enough to fit.
    const auto dm = static_cast<std::uint16_t>(w.channel);
    const std::vector<std::shared_ptr<Session>> parties = {w.caller.session, caller_phone, w.callee.session,
                                                           callee_phone};
    for (const auto& session : parties) {
      // Sets the channel directly in the session, without the steps of joining voice, so all four
      // sessions count as being in the DM.
      session->with([&](SessionState& s) { s.voice_channel = dm; });
    }
    const auto elsewhere = static_cast<std::uint16_t>(dm + 1);
    bystander.session->with([&](SessionState& s) { s.voice_channel = elsewhere; });
    {
      // The media lock is held until the closing brace and must be free again before the share is
      // claimed and the call is ended, since both work on the server's state.
      MediaState::Locked locked(w.h.state().media());
      locked.registry().register_session(w.caller.user, w.caller.session->id(), Key32{0x31});
      ASSERT_TRUE(locked.registry().set_whisper(w.caller.user, dm, w.callee.user));
    }
    ASSERT_TRUE(streaming::claim_slot(w.h.state(), dm, w.callee.user, streaming::Backing::chunks));
    for (const auto& session : parties) {
      drain(*session);
    }

    // Called directly and not through CallWorld::end, which would drain the ending session and
    // take away the voice event checked for below.
    ASSERT_TRUE(run_awaitable(
        handle_call_end(w.h.state(), c.by_caller ? w.caller.session : w.callee.session, core::CallEnd{call.id})));
    for (const auto& session : parties) {
      const std::uint64_t user = session->user_id().value_or(0);
      const auto events = frames_of<core::UserEvent>(drain(*session));
      EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                              [user](const core::UserEvent& e) {
                                // The event must name the session's own user and channel 0, which
                                // stands for having left voice. Other user events in the queue do
                                // not matter, hence the search.
                                return e.op == 8 && e.channel == std::uint64_t{0} && e.user && e.user->id == user;
                              }))
          << "session " << session->id() << " was not told it left voice";
      EXPECT_EQ(session->snapshot().voice_channel, 0) << "session " << session->id() << " is still in voice";
    }
    EXPECT_EQ(bystander.session->snapshot().voice_channel, elsewhere) << "someone in voice elsewhere was taken out";
    EXPECT_TRUE(streaming::live_shares(w.h.state(), dm, now_ms()).empty()) << "the share in the DM outlived the call";
    // Taken after live_shares has returned, for the same reason as above, and held to the end of
    // the round for the last two checks.
    MediaState::Locked locked(w.h.state().media());
    EXPECT_TRUE(locked.roster().members(dm).empty()) << "the roster still holds someone in the DM";
    EXPECT_FALSE(locked.registry().whisper_target(w.caller.user)) << "the whisper into the DM outlived the call";
  }
}

TEST(CallSignal, reaches_only_the_other_partys_sessions_of_an_accepted_direct_call) {
  CallWorld w;
  const CallParty stranger = w.add("Stranger");
  auto callee_phone = w.another(w.callee);
  // Mode 1, because an accepted call of mode 2 takes no signals, as the end of this test shows.
  const Call call = w.ring(1);
  drain(*callee_phone);
  const std::string refused = "6: that call is not taking signals";
  // The same text is expected for every wrong call, stage, sender or target, so a refusal does not
  // reveal which of them was at fault.
  EXPECT_EQ(error_of(w.signal(w.caller.session, call.id, w.callee.user)), refused) << "while ringing";
  w.answer(w.callee.session, call.id, true);
  drain(*w.caller.session);
  drain(*callee_phone);
  EXPECT_TRUE(w.signal(w.caller.session, call.id, w.callee.user).frames.empty());
  for (const auto& session : {w.callee.session, callee_phone}) {
    // The frame went out without a sender and arrives with the caller's user id, set by the server
    // from the sending session.
    EXPECT_EQ(frames_of<core::CallSignal>(drain(*session)),
              std::vector<core::CallSignal>{(core::CallSignal{call.id, w.callee.user, 2, {1, 2}, w.caller.user})});
  }
  EXPECT_EQ(error_of(w.signal(w.caller.session, call.id, stranger.user)), refused) << "to someone else";
  EXPECT_EQ(error_of(w.signal(w.caller.session, call.id, w.caller.user)), refused) << "to oneself";
  EXPECT_EQ(error_of(w.signal(stranger.session, call.id, w.callee.user)), refused) << "from a stranger";
  EXPECT_EQ(error_of(w.signal(w.caller.session, CallId{}, w.callee.user)), refused) << "no such call";
  // The callee has sent no signal before this, and the harness clock stands still, so a hundred
  // pass and the hundred and first is refused for its rate.
  for (int i = 0; i < 100; ++i) {
    w.signal(w.callee.session, call.id, w.caller.user);
  }
  EXPECT_EQ(error_of(w.signal(w.callee.session, call.id, w.caller.user)), "7: too many call signals: wait a moment");

  // A second world, because the caller and callee of the first still stand in their accepted call
  // and could not ring again.
  CallWorld harbek;
  const Call mode2 = harbek.ring(2);
  harbek.answer(harbek.callee.session, mode2.id, true);
  EXPECT_EQ(error_of(harbek.signal(harbek.caller.session, mode2.id, harbek.callee.user)), refused) << "mode 2";
}

TEST(CallDeparted, ends_the_users_calls_only_once_its_last_session_is_gone) {
  CallWorld w;
  auto caller_phone = w.another(w.caller);
  const Call call = w.ring();
  drain(*caller_phone);
  // The session has to leave the table before call_departed runs, because that function ends the
  // calls of a user with no session left. After this first removal the desk session remains, so
  // the call stands.
  run_awaitable(w.h.state().remove_session(caller_phone->id()));
  call_departed(w.h.state(), w.caller.user);
  EXPECT_TRUE(w.h.state().voice().call(call.id)) << "closing one of two sessions ended the call";
  EXPECT_TRUE(drain(*w.callee.session).frames.empty());
  run_awaitable(w.h.state().remove_session(w.caller.session->id()));
  call_departed(w.h.state(), w.caller.user);
  EXPECT_FALSE(w.h.state().voice().call(call.id));
  EXPECT_EQ(states_of(drain(*w.callee.session)), std::vector<std::uint64_t>{4});
}

// A session that authenticates while its user is in a call hears of the call as the user's other sessions
// did; a session of someone outside any call hears nothing.
TEST(CallArrival, a_new_session_hears_its_users_call_as_the_other_sessions_did) {
  struct Case {
    const char* name;
    bool accepted;
    bool callers;
  };
  const Case cases[] = {
      {"the caller's, ringing", false, true},
      {"the callee's, ringing", false, false},
      {"the caller's, accepted", true, true},
      {"the callee's, accepted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallWorld w;
    const CallParty stranger = w.add("Stranger");
    const Call rung = w.ring();
    if (c.accepted) {
      w.answer(w.callee.session, rung.id, true);
    }
    // Read again from the table: the copy returned by ring predates the acceptance, and the
    // expected frame has to reflect the stored call.
    const auto call = w.h.state().voice().call(rung.id);
    ASSERT_TRUE(call);
    const CallParty& arriving = c.callers ? w.caller : w.callee;
    auto fresh = w.another(arriving);
    // Connecting a session through the harness does not tell it of the call, so the single frame
    // expected below comes from this step.
    tell_call_on_arrival(w.h.state(), *fresh, arriving.user);
    core::CallState expected = call_state_of(*call, c.accepted ? 2 : 1);
    // Set just for a new device of the callee on an accepted call, since another of the callee's
    // devices took it. The caller's new device sees a plain acceptance.
    expected.answered_elsewhere = c.accepted && !c.callers;
    EXPECT_EQ(frames_of<core::CallState>(drain(*fresh)), std::vector<core::CallState>{expected});
    auto outsider = w.another(stranger);
    tell_call_on_arrival(w.h.state(), *outsider, stranger.user);
    EXPECT_TRUE(drain(*outsider).frames.empty()) << "someone outside the call was told of it";
  }
}

// A new session of the caller is told of the accepted call while the callee ends it on another thread: what
// the session hears last is the end, whichever came first. Each round rings a new call between the same two;
// the minute between rounds refills their ringing and signalling allowances.
TEST(CallArrival, an_end_racing_the_arrival_is_heard_last) {
  CallWorld w;
  for (int round = 0; round < 100; ++round) {
    w.h.clock().advance(std::chrono::minutes(1));
    const Call call = w.ring();
    ASSERT_FALSE(call.id == CallId{}) << "round " << round;
    w.answer(w.callee.session, call.id, true);
    auto fresh = w.another(w.caller);
    std::atomic<bool> go{false};
    std::thread arrival([&] {
      // Both threads spin on the flag and are let go together, which makes their steps overlap
      // more often than starting them one after the other would.
      while (!go.load()) {
      }
      tell_call_on_arrival(w.h.state(), *fresh, w.caller.user);
    });
    std::thread end([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(run_awaitable(handle_call_end(w.h.state(), w.callee.session, core::CallEnd{call.id})));
    });
    go.store(true);
    arrival.join();
    end.join();
    const std::vector<std::uint64_t> heard = states_of(drain(*fresh));
    // The new session is already in the table, so it hears the end in either order. If the end
    // wins, the arrival finds no call and adds nothing, giving {4}; otherwise it hears {2, 4}. An
    // acceptance after the end, {4, 2}, would leave a device in a call that is over.
    EXPECT_TRUE(heard == std::vector<std::uint64_t>{4} || heard == (std::vector<std::uint64_t>{2, 4}))
        << "round " << round << ": heard " << ::testing::PrintToString(heard);
    // The extra device is removed so that the sessions of the caller do not pile up over the
    // rounds, and leftovers of this round are drained before the next ring.
    run_awaitable(w.h.state().remove_session(fresh->id()));
    drain(*w.caller.session);
    drain(*w.callee.session);
  }
}

TEST(AcceptedCallFrame, carries_a_ticket_per_session_for_its_own_host_whatever_the_mode) {
  Config config = Config::defaults();
  config.livekit.managed = true;
  config.livekit.api_key = "key";
  config.livekit.api_secret = "secret";
  CallWorld w(config);
  auto caller_phone = w.another(w.caller, "phone.example:9443");
  // Rung with mode 1, whereas the test of a ticket that cannot be minted uses mode 2; tickets
  // belong to the acceptance in both.
  const Call call = w.ring(1);
  drain(*caller_phone);
  const auto answered = frames_of<core::CallState>(w.answer(w.callee.session, call.id, true));
  const std::string room = "harbek-" + w.h.state().identity().server_id_hex() + "-" + std::to_string(w.channel);
  struct Holder {
    std::optional<core::CallState> frame;
    std::uint32_t user;
    std::string url;
  };
  // Anything but exactly one frame becomes an empty optional, which the first assertion on the
  // holder then reports.
  const auto first = [](const std::vector<core::CallState>& frames) {
    return frames.size() == 1 ? std::optional(frames[0]) : std::nullopt;
  };
  // A session without a host of its own gets the default address; the phone gets the host it
  // connected with. The callee's frame was already drained by the answer, so it is taken from
  // there.
  const Holder holders[] = {
      {first(frames_of<core::CallState>(drain(*w.caller.session))), w.caller.user, "wss://127.0.0.1:8443"},
      {first(frames_of<core::CallState>(drain(*caller_phone))), w.caller.user, "wss://phone.example:9443"},
      {first(answered), w.callee.user, "wss://127.0.0.1:8443"},
  };
  const std::uint64_t now_s = now_ms() / 1000;
  for (const Holder& holder : holders) {
    ASSERT_TRUE(holder.frame && holder.frame->ticket) << holder.url;
    EXPECT_EQ(holder.frame->ticket->url, holder.url);
    EXPECT_EQ(holder.frame->ticket->room, room);
    auto verified = selftest::verify_media_token(holder.frame->ticket->token, "key", "secret", now_s);
    ASSERT_TRUE(verified) << verified.error().report();
    // The closing quote is part of the search, so user 1 looks for "u1" with its quotes and does
    // not match a token made for user 12.
    EXPECT_NE(verified->claims.find("\"sub\":\"u" + std::to_string(holder.user) + "\""), std::string::npos)
        << verified->claims;
  }
}

TEST(AcceptedCallFrame, a_ticket_that_cannot_be_minted_is_logged_and_left_out) {
  log::Capture capture;
  Config config = Config::defaults();
  config.livekit.managed = true;
  // An address from which no signalling url can be made, so minting fails for every session while
  // the key and secret are present.
  config.livekit.public_url = "///";
  config.livekit.api_key = "key";
  config.livekit.api_secret = "secret";
  CallWorld w(config);
  const Call call = w.ring(2);
  const auto answered = frames_of<core::CallState>(w.answer(w.callee.session, call.id, true));
  ASSERT_EQ(answered.size(), 1u);
  // The acceptance itself must not depend on the ticket: the callee still hears state 2, just
  // without one.
  EXPECT_EQ(answered[0].state, 2u);
  EXPECT_FALSE(answered[0].ticket);
  std::vector<std::string> users;
  for (const auto& r : capture.records()) {
    if (r.message == "could not mint a livekit ticket: a livekit ticket needs a signalling url") {
      users.push_back(r.field("user").value_or(""));
    }
  }
  // One record for each session told, the caller's before the callee's, as each of them has a
  // single session here.
  EXPECT_EQ(users, (std::vector<std::string>{std::to_string(w.caller.user), std::to_string(w.callee.user)}));
}

// One world for every round: the caller comes back with a new session, and the minute between rounds refills
// the two sessions' ringing and signalling allowances.
TEST(CallEnds, the_ring_worker_an_end_and_a_disconnect_racing_send_the_end_once) {
  CallWorld w;
  for (int round = 0; round < 40; ++round) {
    w.h.clock().advance(std::chrono::minutes(1));
    // The round before took the caller's session out of the table, so a new one has to stand in
    // for it before ring can send an invite.
    if (round > 0) {
      w.caller.session = w.another(w.caller);
    }
    const Call call = w.ring();
    ASSERT_FALSE(call.id == CallId{}) << "round " << round;
    drain(*w.caller.session);
    // The caller's last session has left the table; its disconnect, the callee's CALL_END and the ring
    // worker's pass 45 s on all reach for the call at once.
    run_awaitable(w.h.state().remove_session(w.caller.session->id()));
    std::atomic<bool> go{false};
    // The body is copied into the thread, as the parameter is gone once racer returns. The flag is
    // taken by reference and outlives the threads because they are joined in the same round.
    const auto racer = [&go](auto body) {
      return std::thread([&go, body] {
        while (!go.load()) {
        }
        body();
      });
    };
    std::vector<std::thread> racers;
    // The time passed is exactly the moment the ring expires, so this racer is entitled to end the
    // call just as the other two are.
    racers.push_back(racer([&] { call_ring_expired(w.h.state(), call.since + kCallRingMs); }));
    racers.push_back(racer([&] { call_departed(w.h.state(), w.caller.user); }));
    racers.push_back(racer([&] {
      EXPECT_TRUE(run_awaitable(handle_call_end(w.h.state(), w.callee.session, core::CallEnd{call.id})));
    }));
    go.store(true);
    for (auto& t : racers) {
      t.join();
    }
    // Whichever racer removes the call from the table tells the callee; the other two must find it
    // gone. Two racers both announcing the end would give {4, 4}.
    EXPECT_EQ(states_of(drain(*w.callee.session)), std::vector<std::uint64_t>{4}) << "round " << round;
    EXPECT_FALSE(w.h.state().voice().call(call.id));
  }
}

// A rival step started on a thread of its own the moment a step under test has told its first session
// (the writer's wake of that session), then given a moment to finish: ample unless something holds it
// back. A step that told the parties after letting the call table go is caught in that gap.
class RivalInTheGap {
 public:
  // An upper bound and not a fixed pause: a rival that finishes sooner lets the step go on at
  // once. One that waits for something the step holds cannot finish before the step does, so
  // waiting without a limit would hang the test.
  static constexpr std::chrono::milliseconds kGrace{250};

  // Destroying a std::thread that is still joinable ends the program, which would happen when an
  // assertion leaves the test before its own join.
  ~RivalInTheGap() { join(); }

  // The wake for the watched session: fires once, only once armed.
  std::function<void()> wake() {
    return [this] {
      // Reads and clears the flag in one step, so a single wake starts the rival. Later wakes,
      // including those caused by the frames the rival itself sends, pass straight through.
      if (armed_.exchange(false)) {
        // The future of a packaged_task does not block when it is destroyed, unlike that of
        // std::async, so the hook really returns after the grace time. It has to be fetched before
        // the task is moved into the thread.
        std::packaged_task<void()> task(std::move(rival_));
        auto done = task.get_future();
        thread_ = std::thread(std::move(task));
        done.wait_for(kGrace);
      }
    };
  }
  // The rival is stored before the flag is set, so a wake that sees the flag also finds the
  // function complete.
  void arm(std::function<void()> rival) {
    rival_ = std::move(rival);
    armed_ = true;
  }
  void join() {
    // Makes a second call harmless: the test joins by itself before its checks, and the destructor
    // joins again.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::atomic<bool> armed_{false};
  std::function<void()> rival_;
  std::thread thread_;
};

// A ring or an acceptance is being told when the caller ends the call or leaves, on another thread. Each
// side hears the call's changes in the order the table made them: the callee's devices hear the ring or
// the acceptance, then the end, and the server holds no call.
TEST(CallChanges, are_told_in_the_order_the_table_made_them_when_an_end_comes_in_the_gap) {
  enum class Step : std::uint8_t { invite, accept };
  enum class Rival : std::uint8_t { caller_ends, caller_departs };
  struct Case {
    const char* name;
    Step step;
    Rival rival;
  };
  const Case cases[] = {
      {"an end while the ring is told", Step::invite, Rival::caller_ends},
      {"the caller's departure while the ring is told", Step::invite, Rival::caller_departs},
      {"an end while the acceptance is told", Step::accept, Rival::caller_ends},
      {"the caller's departure while the acceptance is told", Step::accept, Rival::caller_departs},
  };
  for (const Case& c : cases) {
    // Declared first, so the hooked session never outlives the hook it calls.
    RivalInTheGap gap;
    CallWorld w;
    // The caller's one session is the first the step tells: it carries the hook.
    auto hooked = std::make_shared<Session>(w.h.state().sessions().take_id(), PeerAddress{"127.0.0.1", 40001},
                                            w.h.clock(), gap.wake());
    // This session is built by hand to carry the hook, so the user, the phase and the keys that
    // mark it as the caller's authenticated device are filled in here.
    hooked->with([&](SessionState& s) {
      s.user_id = w.caller.user;
      s.phase = Phase::Authenticated;
      s.ed25519_key = w.caller.id.ed25519;
      s.x25519_key = w.caller.id.ed25519;
      s.proven_ed25519 = w.caller.id.ed25519;
    });
    (void)w.h.state().take_session(w.caller.session->id());
    // Takes the place of the session removed just before, leaving the caller with one device. That
    // also makes its removal by the departing rival the loss of the last session.
    w.h.state().add_session(hooked);
    w.caller.session = hooked;
    auto callee_phone = w.another(w.callee);
    const core::CallInvite invite{w.callee.id.ed25519, w.channel, 1};
    // To test the acceptance the call has to be ringing already. The gap is not armed yet, so the
    // wakes from this ring start nothing.
    if (c.step == Step::accept) {
      ASSERT_TRUE(run_awaitable(handle_call_invite(w.h.state(), hooked, invite))) << c.name;
    }
    // Clears the earlier ring from all queues, so that an acceptance case expects {2, 4} and not
    // {1, 2, 4}.
    for (const auto& session : {hooked, w.callee.session, callee_phone}) {
      drain(*session);
    }
    ServerState& state = w.h.state();
    const std::uint32_t caller = w.caller.user;
    gap.arm([&state, hooked, caller, rival = c.rival] {
      if (rival == Rival::caller_departs) {
        // The same order as in a real departure: out of the table first, then the user's calls are
        // ended.
        run_awaitable(state.remove_session(hooked->id()));
        call_departed(state, caller);
        return;
      }
      // Looked up when the rival runs, because in the invite cases the call does not exist yet
      // when the gap is armed. If no call is found the rival does nothing, and the check for a
      // leftover call fails should one appear later.
      if (const auto call = state.voice().call_for_user(caller)) {
        EXPECT_TRUE(run_awaitable(handle_call_end(state, hooked, core::CallEnd{call->id})));
      }
    });
    // The first state the callee's devices must hear: 1 when the ring is the step under test, 2
    // when it is the acceptance.
    std::uint64_t told = 1;
    if (c.step == Step::invite) {
      ASSERT_TRUE(run_awaitable(handle_call_invite(w.h.state(), hooked, invite))) << c.name;
    } else {
      told = 2;
      const auto call = w.h.state().voice().call_for_user(caller);
      ASSERT_TRUE(call) << c.name;
      // The callee answers, yet the caller's hooked session is told first, so the rival starts
      // before the callee's devices have been told.
      ASSERT_TRUE(run_awaitable(handle_call_answer(w.h.state(), w.callee.session, core::CallAnswer{call->id, true})))
          << c.name;
    }
    // The rival may have outlasted the grace time and still be at work; its frames and its change
    // to the table are complete only after this.
    gap.join();
    EXPECT_FALSE(w.h.state().voice().call_for_user(caller)) << c.name << ": the server still holds the call";
    for (const auto& session : {w.callee.session, callee_phone}) {
      // The end must follow the step it interrupted on both devices. {4, 1} or {4, 2} would mean
      // the rival's end was told inside the gap, ahead of the change made before it.
      EXPECT_EQ(states_of(drain(*session)), (std::vector<std::uint64_t>{told, 4}))
          << c.name << ": session " << session->id() << " of the callee";
    }
  }
}

}  // namespace
}  // namespace harbek::server::handlers
