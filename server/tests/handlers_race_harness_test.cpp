// Every handler that checks an id, a right or a seat, waits, and then acts, raced against each end that can
// land in its wait, at each of its store calls: the outcome is always that of one of the two orders.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "admin_web/routes.h"
#include "admin_web/users.h"
#include "admin_web_support.h"
#include "channel_end_support.h"
#include "crypto.h"
#include "handlers/channel_keys.h"
#include "handlers/dispatch.h"
#include "handlers/roles.h"
#include "handlers/soundboard.h"
#include "media/streaming.h"
#include "net/request.h"
#include "race_harness_support.h"
#include "state/abuse.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/voice.h"
#include "store/attachments.h"
#include "store/messages.h"
#include "store/roles.h"
#include "store/soundboard.h"

namespace harbek::server {
namespace race_harness {

namespace crypto = core::crypto;
using testing_support::RaceEnd;
using testing_support::RaceRow;
using testing_support::RaceWorld;
using testing_support::run_awaitable;

// Builds a table of races between a server handler and something that invalidates what the handler
// checked, then runs each table row as one parameterised test. A row arranges a fresh RaceWorld,
// names the step to run, lists the RaceEnd values to race against it and may add an observer for
// state kept in memory. The arranging functions fill shared world fields (actor, target, doomed,
// where, room, role), and the ends read those fields only when they strike, so arranging must come
// first. race_row gives each end its own thread and reports the collected faults once all threads
// have finished.
constexpr std::uint8_t kNewcomerTag = 0x70;

// The ends' names, as the rows' lists of windows left open name them.
constexpr char kErased[] = "the erasure of its target, a newcomer taking the id";
constexpr char kDmTakesTheId[] = "the delete of its channel, a DM taking the id";
constexpr char kLossOfView[] = "a loss of view";
constexpr char kMoved[] = "a moderator's move of the actor";
constexpr char kTimedOut[] = "a timeout of the actor";
constexpr char kKicked[] = "a kick of the actor";
constexpr char kBanned[] = "a ban of the actor";
constexpr char kClosed[] = "the close of the actor's session";
constexpr char kActorErased[] = "the erasure of the actor, a newcomer taking the id";
// One hour in milliseconds, 60 * 60 * 1000; event_start multiplies it by 24 to get 86,400,000, a
// full day.
constexpr std::uint64_t kHourMs = 3'600'000;

// One start for every run, as the audit row names it.
std::uint64_t event_start() {
  // A function-local static is initialised once, even when several racing threads arrive together,
  // so all worlds of this process use the same start. Calling now_ms() on each use would give runs
  // different values, and their outcomes would then differ for reasons unrelated to the race.
  static const std::uint64_t start = now_ms() + 24 * kHourMs;
  return start;
}

// The same sixteen bytes every time, so the message that alice_wrote stores is the one the edit
// and delete rows name, without passing an id between the arranging and the step.
core::Bytes16 message_id() {
  core::Bytes16 id{};
  id.fill(0x11);
  return id;
}

// The id and the bytes are fixed so that runs can be compared; only sent_at follows the clock. The
// bytes 4, 5, 6 differ from the 1, 2, 3 that alice_wrote stores and the 7, 8, 9 of the edit row.
core::MsgSend message_into(std::uint64_t channel) {
  core::MsgSend send;
  send.channel = channel;
  send.msg_id = message_id();
  send.ct = {4, 5, 6};
  send.sent_at = now_ms();
  return send;
}

// Goes through dispatch as an arriving frame would, rather than calling one handler directly. It
// acts as w.actor, so the row's arranging function must have set that session first.
boost::asio::awaitable<Result<void>> handle(RaceWorld& w, core::Frame frame) {
  return handlers::dispatch(w.state(), w.actor, std::move(frame));
}

// The doomed channel rotated from epoch 1 to 2 by `signer`, to a key filled with `fill`.
core::ChanKey rotation_of_doomed(RaceWorld& w, const testing_support::Person& signer, core::WrappedMap wrapped,
                                 std::uint8_t fill) {
  // The hash and the proof are both made from this one key, and the proof also covers the channel
  // and both epochs. Changing the key, the channel or an epoch in one place alone would leave the
  // frame inconsistent. Epoch 1 must already exist, which doomed() sees to for text channels.
  crypto::Key32 key{};
  key.fill(fill);
  return core::ChanKey{.channel = w.doomed,
                       .epoch = 2,
                       .wrapped = std::move(wrapped),
                       .old_epoch = 1,
                       .new_key_hash = crypto::channel_key_hash(key),
                       .proof = crypto::sign_rotation_proof(signer.seed, w.doomed, 1, 2, key)};
}

// Read from the live session when an end strikes, so an end needs no knowledge of which person the
// row chose. A session without a user yields 0.
std::uint32_t actor_user(RaceWorld& w) { return w.actor->snapshot().user_id.value_or(0); }

// A frame of `who`, handled to its end on a session of its own.
void sends(RaceWorld& w, const testing_support::Person& who, core::Frame frame) {
  // The session is opened for this frame alone and removed afterwards, so an end leaves no extra
  // listener behind. The expectation on dispatch matters: if the end's own frame were refused,
  // nothing would have been raced and the row would prove nothing.
  auto session = w.connect(who);
  EXPECT_TRUE(run_awaitable(handlers::dispatch(w.state(), session, std::move(frame))));
  run_awaitable(w.state().remove_session(session->id()));
}

void moderator_sends(RaceWorld& w, core::Frame frame) { sends(w, w.mod, std::move(frame)); }

// The ends. Each reads whom and where it strikes from the world the row arranged.

// `takes_the_id` false: the handler may have made a channel itself, which the next one then follows.
RaceEnd channel_given_to(ChannelKind kind, bool takes_the_id = true) {
  // Any kind other than voice or category is named as text. DMs have their own end,
  // channel_given_to_a_dm, because they also need a list of members.
  const char* named = kind == ChannelKind::voice ? "a voice channel" : kind == ChannelKind::category ? "a category" : "a text channel";
  return {std::string("the delete of its channel, ") + named + " taking the id",
          [](RaceWorld& w) {
            // First half of the end: the channel goes and its id becomes free. The second
            // function, which fills the id again, is kept separate from this one instead of being
            // run as part of it.
            testing_support::end_channel(w.state(), w.doomed);
            w.reload();
          },
          [kind, takes_the_id](RaceWorld& w) {
            const std::uint64_t id = testing_support::give_the_id(w.state(), kind);
            // Normally the new channel must land on the freed id, or the row would not test reuse
            // at all. With takes_the_id false a different id is accepted: if the doomed category
            // is 5 and the handler has already made channel 6 under it, the next one is 7 and not
            // 5.
            EXPECT_TRUE(id == w.doomed || !takes_the_id) << "the next channel took " << id;
            w.reload();
          }};
}

RaceEnd channel_given_to_a_dm(bool takes_the_id = true) {
  return {kDmTakesTheId,
          [](RaceWorld& w) {
            testing_support::end_channel(w.state(), w.doomed);
            w.reload();
          },
          [takes_the_id](RaceWorld& w) {
            // Alice and bob belong to this DM, so when either of them is the actor, the reused id
            // leads to a channel the actor really is a member of. A check repeated by number alone
            // could therefore pass although the channel is a different one.
            const std::vector<std::uint32_t> members = {w.alice.id, w.bob.id};
            const std::uint64_t id = testing_support::give_the_id(w.state(), ChannelKind::dm, members);
            EXPECT_TRUE(id == w.doomed || !takes_the_id) << "the DM took " << id;
            w.reload();
          }};
}

// The panel's erasure of the target (its sessions closed first), and a newcomer registering on the id and
// signing in, seated in `seat` when not 0.
RaceEnd target_erased(bool newcomer_in_room = false) {
  return {kErased,
          [](RaceWorld& w) {
            for (const auto& session : w.state().sessions().of(w.target.id)) {
              // Closing a session happens before the user's row is erased, so the erasure finds
              // the target signed out. When the target is also the actor, this loop is what closes
              // the actor's session.
              run_awaitable(w.state().remove_session(session->id()));
            }
            testing_support::erase_user_then_register(w.state(), w.target.id);
            w.reload();
          },
          [newcomer_in_room](RaceWorld& w) {
            testing_support::Person newcomer;
            // A fixed seed gives the newcomer the same keys in each run, which keeps the stored
            // result comparable between runs.
            newcomer.seed.fill(kNewcomerTag);
            auto registered = run_awaitable(w.state().db().run([&](Store& store) {
              return store.users().register_user(newcomer.ed25519(), newcomer.x25519(), "newcomer", 2000, 1);
            }));
            // A failed ASSERT returns from this lambda only, before registered is dereferenced;
            // the run itself goes on with the failure recorded.
            ASSERT_TRUE(registered);
            newcomer.id = registered->id;
            // Holds only if the target was the last person registered. An arranging function that
            // adds anybody after w.target makes this fail, since the newcomer would then get a
            // higher id than the one set free.
            EXPECT_EQ(newcomer.id, w.target.id) << "the newcomer took another id";
            w.reload();
            // The newcomer is watched under its own name, so a frame meant for the erased member
            // shows up if it reaches the new holder of the id. Seating it in the room also exposes
            // handlers that look up a seat by user id.
            if (newcomer_in_room) {
              w.watch_in("newcomer", newcomer, w.room);
            } else {
              w.watch("newcomer", newcomer);
            }
          }};
}

// The actor is the target: registered last, erased with its sessions closed, and a newcomer on its id.
RaceEnd actor_erased() {
  // Reuses the target's erasure unchanged, which works only where the arranging function connected
  // w.actor as w.target. The name is replaced so that faults tell the two cases apart, and
  // closes_actor is set because the actor's session is among those closed.
  RaceEnd end = target_erased();
  end.name = kActorErased;
  end.closes_actor = true;
  return end;
}

// Takes away one permission through a member override on w.where, allowing nothing and denying
// perm. The arranging function must have set w.where to the channel the handler checks; otherwise
// the loss would hit another channel and the race would be empty.
RaceEnd actor_loses(std::uint64_t perm, const char* name) {
  return {name, [perm](RaceWorld& w) {
            const std::uint64_t channel = w.where;
            const std::uint32_t user = actor_user(w);
            run_awaitable(w.state().db().run([&](Store& store) {
              testing_support::set_override(store, channel, OverrideKind::member, user, 0, perm);
              return true;
            }));
            // The override was written straight to the store, not through a handler, so the
            // server's permissions have to be reloaded here. Without this the running server could
            // go on judging the actor by the old rights.
            EXPECT_TRUE(run_awaitable(handlers::reload_permissions(w.state())));
          }};
}

RaceEnd actor_moved() {
  // The move goes to other_room, so the actor's user is still in voice afterwards, just not in the
  // room the step names. This catches a handler that checks only for some seat, not for the right
  // one.
  return {kMoved,
          [](RaceWorld& w) { moderator_sends(w, core::UserMove{actor_user(w), w.other_room}); }};
}

RaceEnd actor_timed_out() {
  return {kTimedOut, [](RaceWorld& w) { moderator_sends(w, core::UserTimeout{actor_user(w), 600}); }};
}

RaceEnd actor_server_muted() {
  return {"a server mute of the actor",
          [](RaceWorld& w) { moderator_sends(w, core::UserVoice{actor_user(w), true, std::nullopt}); }};
}

RaceEnd actor_kicked() {
  // No id changes hands after a kick, so the follow-up function is empty. The final true marks
  // that the actor's own session ends, the same flag that actor_erased sets by name; the ban and
  // the session close pass it too.
  return {kKicked,
          [](RaceWorld& w) { moderator_sends(w, core::UserKick{actor_user(w), std::nullopt}); }, {}, true};
}

RaceEnd actor_banned() {
  return {kBanned,
          [](RaceWorld& w) { moderator_sends(w, core::UserBan{actor_user(w), std::nullopt, std::nullopt}); }, {},
          true};
}

RaceEnd actor_session_closed() {
  // Removes the session directly, with no moderator, no ban and no change to the member's rights.
  // Only the connection is gone, which separates this case from the kick and the ban.
  return {kClosed,
          [](RaceWorld& w) { run_awaitable(w.state().remove_session(w.actor->id())); }, {}, true};
}

// The ends of a seat in voice.
std::vector<RaceEnd> seat_ends() {
  // These ends strike an actor who already sits in a room, so they need w.actor seated, w.where
  // set to that room and w.other_room to move to; bob_seated_with_listeners provides the first
  // two. The losses of view and speak go through w.where, while the other ends act on the actor's
  // user or session.
  return {actor_loses(Permission::VIEW_CHANNELS, kLossOfView),
          actor_loses(Permission::SPEAK, "a loss of speak"),
          actor_moved(),
          actor_timed_out(),
          actor_server_muted(),
          actor_kicked(),
          actor_banned(),
          actor_session_closed()};
}

// What the rows arrange.

// A member registered last, so the next to register takes its id, and the moderator acting on it.
void moderator_and_target(RaceWorld& w) {
  // Register the target before connecting anyone and add nobody later: target_erased relies on the
  // next registration getting this very id. The moderator is the actor, and also the person whose
  // frames the moderator's ends send.
  w.target = w.add_person(5, core::limits::role::member);
  w.reload();
  w.actor = w.watch("mod", w.mod);
}

// The same, with the target seated in the room.
void moderator_and_seated_target(RaceWorld& w) {
  moderator_and_target(w);
  w.watch_in("target", w.target, w.room);
}

// A channel made last, so the next made takes its id.
void doomed(RaceWorld& w, ChannelKind kind) {
  // w.doomed and w.where are set together so that the channel's delete and a loss of rights both
  // strike the same channel. Any channel created after this call would take the next id and spoil
  // the reuse.
  w.doomed = w.add_channel(kind, "doomed");
  w.where = w.doomed;
  if (kind == ChannelKind::text) {
    // Only text channels get a first key here. It makes epoch 1 real, so that KEY_REQ can ask for
    // it and CHAN_KEY can rotate from it to epoch 2.
    w.mint(w.doomed, 1);
  }
  w.reload();
}

// The doomed channel, and the person whose frame acts on it.
std::function<void(RaceWorld&)> acting_on_doomed(ChannelKind kind, testing_support::Person RaceWorld::*who,
                                                 const char* name) {
  // No world exists while the table is being built, so the person is named by a pointer to member
  // and looked up in whichever world the run brings. The name is kept as a bare pointer, which is
  // fine for the string literals passed here but not for a temporary string.
  return [kind, who, name](RaceWorld& w) {
    doomed(w, kind);
    w.actor = w.watch(name, w.*who);
  };
}

// The delete of the doomed channel, its id given to a channel of the same kind or to a DM.
std::vector<RaceEnd> channel_ends(ChannelKind kind) { return {channel_given_to(kind), channel_given_to_a_dm()}; }

// Alice holds the doomed text channel's first key.
void alice_holds_the_doomed_key(RaceWorld& w) {
  doomed(w, ChannelKind::text);
  auto handed = Custodian::from_identity(w.state().identity()).hand_out(w.store(), w.doomed, 1, w.alice.id, 1);
  // Both tests are needed: the first says the call succeeded, the second that the value it
  // returned is true. The key handed over is that of epoch 1, the one rotation_of_doomed names as
  // the old epoch.
  ASSERT_TRUE(handed && *handed);
  w.actor = w.watch("alice", w.alice);
  w.watch("owner", w.owner);
}

// The member registered last holds the doomed text channel's first key and acts; alice and the owner listen.
void last_registered_holds_the_doomed_key(RaceWorld& w) {
  // The person and the channel are each the last of their own sequence, so both ids can be reused.
  // The order between the two does not matter, but nothing of either kind may be added afterwards.
  w.target = w.add_person(5, core::limits::role::member);
  doomed(w, ChannelKind::text);
  auto handed = Custodian::from_identity(w.state().identity()).hand_out(w.store(), w.doomed, 1, w.target.id, 1);
  ASSERT_TRUE(handed && *handed);
  // Not watched: its own echo is lost with its session whenever the erasure lands.
  w.actor = w.connect(w.target);
  w.watch("alice", w.alice);
  w.watch("owner", w.owner);
}

// Bob in the room with alice; mod listens in the other room, where bob has a second session.
void bob_seated_with_listeners(RaceWorld& w) {
  // Points the losses of rights at the room where bob acts. The actor must be the session in
  // w.room, not bob's second one, because the voice steps name w.room and session_closed removes
  // only w.actor.
  w.where = w.room;
  w.actor = w.watch_in("bob", w.bob, w.room);
  w.watch_in("bob's other session", w.bob, w.other_room);
  w.watch_in("alice", w.alice, w.room);
  w.watch_in("mod", w.mod, w.other_room);
}

// A clip alice added.
void a_clip(RaceWorld& w) {
  core::Bytes16 upload{};
  upload[0] = 0x5b;
  // The clip is built in a fixed order: the upload is created, marked ready, and only then offered
  // as a sound, with the same uploader, alice, adding it. Calling the handler instead of writing
  // the clip to the store gives the row a clip made the way the server makes one.
  ASSERT_TRUE(w.store().attachments().attachment_create(upload, w.lobby, w.alice.id, 10, {}, 1, 1ULL << 40).value());
  ASSERT_TRUE(w.store().attachments().attachment_set_ready(upload));
  core::SoundboardAdd add;
  add.channel = w.lobby;
  add.attachment = upload;
  add.name = "honk";
  add.duration_ms = 1000;
  add.key.fill(1);
  add.nonce.fill(2);
  add.sha256.fill(3);
  auto alice = w.connect(w.alice);
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_add(w.state(), alice, add)));
  run_awaitable(w.state().remove_session(alice->id()));
  // Takes the first clip in the list, which is the one just added only as long as the world starts
  // with none. Adding a second clip to an arrangement means finding this one by something other
  // than its position.
  w.clip = w.store().soundboard().soundboard_clips().value().at(0).id;
}

// Starts from the defaults and fills in the LiveKit address, key and secret together. The rows for
// stream tickets and stream starts use it; the other voice rows run without it.
Config sharing() {
  Config config = Config::defaults();
  config.livekit.url = "wss://media.example:7880";
  config.livekit.api_key = "media-key";
  config.livekit.api_secret = "media secret";
  return config;
}


// The ends of a role and of a rank.

RaceEnd role_moved_above_actor() {
  return {"the role moved above the actor", [](RaceWorld& w) {
            // The list runs from highest to lowest. moderator_and_role sets admin, role, member;
            // this sends role, admin, member, so a role the moderator could manage a moment ago
            // now stands above its rank.
            sends(w, w.owner, core::RoleReorder{{w.role, kAdminRoleId, kMemberRoleId}});
          }};
}

RaceEnd actor_roles_taken() {
  return {"the actor's roles taken", [](RaceWorld& w) {
            // An empty list takes all roles from the actor while its session stays open. The
            // handler can still finish its work, but the rank it judged at the start is no longer
            // there.
            sends(w, w.owner, core::MemberRolesSet{actor_user(w), {}});
          }};
}

RaceEnd role_deleted() {
  return {"the role's delete", [](RaceWorld& w) { sends(w, w.owner, core::RoleDelete{w.role}); }};
}

RaceEnd target_raised() {
  return {"the target raised to the actor's rank", [](RaceWorld& w) {
            // Gives the target the admin role, which puts it level with the moderator. A judgement
            // that the target ranks lower was true before this frame and false after it.
            sends(w, w.owner, core::MemberRolesSet{w.target.id, {kAdminRoleId}});
          }};
}

// The moderator, and a role just below its own.
void moderator_and_role(RaceWorld& w) {
  w.role = testing_support::add_role(w.store(), "raiders", Permission::SEND_MESSAGES);
  // Highest first, so the new role sits directly between admin and member: low enough for the
  // moderator to manage, and a single reorder away from being above it. The store is changed
  // directly, so the reload has to come before anyone connects.
  const std::vector<std::uint64_t> order = {kAdminRoleId, w.role, kMemberRoleId};
  ASSERT_TRUE(w.store().roles().reorder_roles(order));
  w.reload();
  w.actor = w.watch("mod", w.mod);
  w.watch("alice", w.alice);
}

void alice_wrote(RaceWorld& w) {
  const std::vector<std::uint8_t> ct = {1, 2, 3};
  // Written straight into the store under the shared message id, with alice as the sender. That
  // makes a delete by the moderator an act on somebody else's message, and an edit by alice one on
  // her own.
  ASSERT_TRUE(w.store().messages().append_message(w.doomed, message_id(), w.alice.id, ct, {}, now_ms(), 0, std::nullopt));
}

// Alice's message in the doomed channel, which bob reads too; `who` acts on it.
std::function<void(RaceWorld&)> message_in_doomed(testing_support::Person RaceWorld::*who, const char* name) {
  return [who, name](RaceWorld& w) {
    doomed(w, ChannelKind::text);
    w.actor = w.watch(name, w.*who);
    // Keeps bob from being watched twice when he is the actor. The std::string makes this a
    // comparison of text; comparing two const char pointers would compare addresses.
    if (name != std::string("bob")) {
      w.watch("bob", w.bob);
    }
    alice_wrote(w);
  };
}

// A DM of alice and a member registered last, made last so the next channel takes its id; alice acts in it.
void alice_in_a_dm(RaceWorld& w) {
  // Prepares two reusable ids at once: the DM partner is the last person registered and the DM the
  // last channel made. One arrangement thus serves both the delete of the DM and the erasure of
  // the partner.
  w.target = w.add_person(5, core::limits::role::member);
  const std::vector<std::uint32_t> members = {w.alice.id, w.target.id};
  w.doomed = testing_support::give_the_id(w.state(), ChannelKind::dm, members);
  w.where = w.doomed;
  w.reload();
  w.actor = w.watch("alice", w.alice);
  w.watch("target", w.target);
}

void alices_message_in_a_dm(RaceWorld& w) {
  alice_in_a_dm(w);
  alice_wrote(w);
}

// The sender is the member registered last, so its erasure gives its id to a newcomer.
std::function<void(RaceWorld&)> last_registered_acts(bool in_doomed) {
  return [in_doomed](RaceWorld& w) {
    w.target = w.add_person(5, core::limits::role::member);
    // Rows about the person alone, such as the profile change, pass false and get no channel.
    // doomed() reloads by itself, so the reload below is what covers the case without one, where
    // the new person would otherwise not be loaded.
    if (in_doomed) {
      doomed(w, ChannelKind::text);
    }
    w.reload();
    // Not watched: its own echo is lost with its session whenever the erasure lands.
    w.actor = w.connect(w.target);
    w.watch("bob", w.bob);
  };
}

// The panel over the world's server, and the target it acts on, seated with a session of its own.
void panel_and_target(RaceWorld& w) {
  admin_web::AdminWeb::Options options;
  options.derive = testing_support::fake_derive;
  // The panel is created over the world's own shared server, so a route and the erasure racing it
  // work on the same store and sessions. The rows that use this must also supply panel_config,
  // since the panel reads its settings from the world's config.
  auto web = run_awaitable(admin_web::AdminWeb::create(w.shared(), w.state().config().admin_web, std::move(options)));
  ASSERT_TRUE(web) << web.error().report();
  w.panel = *web;
  w.target = w.add_person(5, core::limits::role::member);
  w.reload();
  // Not watched: the erasure closes it, before or after the route tells it anything.
  w.connect(w.target, testing_support::SessionSetup{.voice_channel = static_cast<std::uint16_t>(w.room)});
  w.watch("alice", w.alice);
}

// A panel route's handler asked about the target, its status noted.
boost::asio::awaitable<Result<void>> panel_asks(RaceWorld& w, admin_web::Handler handler, std::string method,
                                                std::string body) {
  // For a target with id 7 and the method POST this gives the head "POST /api/admin/users/7
  // HTTP/1.1". The path is not used to pick a route: the handler is called directly and gets the
  // id through the Call.
  auto request = http::parse_request_head(method + " /api/admin/users/" + std::to_string(w.target.id) +
                                          " HTTP/1.1\r\n\r\n");
  HARBEK_CO_CHECK(request);
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  const PeerAddress peer{"127.0.0.1", 50000};
  // The request, body bytes and peer are locals of this coroutine, so they live in its frame and
  // outlast the wait below, where the race happens. The method and body parameters are taken by
  // value for the same reason: a reference to the caller's temporary could dangle once the
  // coroutine is suspended.
  const admin_web::Call call{*w.panel, peer, *request, bytes, {}, w.target.id};
  const admin_web::Response answer = co_await handler(call);
  // The status becomes part of what is noted for the run, so an answer that fits neither order can
  // be seen. A refusal by the panel is such an answer too, not an error of the step, which still
  // returns success.
  w.noted.push_back("the panel answered " + std::string(answer.status));
  co_return Result<void>{};
}

// Facts outside the store.

void target_timed_out(RaceWorld& w, std::vector<std::string>& out) {
  // Notes 1 or 0, not the time at which the timeout ends. That time depends on the clock and would
  // differ between two runs with the same outcome.
  out.push_back("timed out in memory: " + std::to_string(w.state().abuse().timeout_until(w.target.id, now_ms()) != 0));
}

void shares_in_the_room(RaceWorld& w, std::vector<std::string>& out) {
  for (const StreamInfo& share : streaming::live_shares(w.state(), w.room, now_ms())) {
    // One line for each live share, holding only the sharer's id, so times or tokens that change
    // from run to run stay out of the comparison. A room without shares adds no line.
    out.push_back("shares in the room: " + std::to_string(share.user));
  }
}

void room_status(RaceWorld& w, std::vector<std::string>& out) {
  out.push_back("the room's status: " + w.state().voice().status(w.room));
}

void whispers(RaceWorld& w, std::vector<std::string>& out) {
  // Holds the media lock while the registry is read and the text is built. Bob is fixed here
  // because the row using this observer has him as the actor; a typical line is "bob whispers to:
  // 7 in 3", or "nobody" when no target is set.
  MediaState::Locked locked(w.state().media());
  const auto target = locked.registry().whisper_target(w.bob.id);
  out.push_back("bob whispers to: " + (target ? std::to_string(target->target) + " in " + std::to_string(target->channel) : std::string("nobody")));
}

// Called again for the parameter range, for each test name and in each test body, so it must give
// the same rows in the same order every time. A row that depended on the clock or on chance would
// let an index point at a different handler.
std::vector<RaceRow> rows() {
  std::vector<RaceRow> out;

  // A moderator's write on a member erased meanwhile.
  out.push_back({.handler = "USER_TIMEOUT",
                 .arrange = moderator_and_target,
                 .step = [](RaceWorld& w) { return handle(w, core::UserTimeout{w.target.id, 604800}); },
                 .ends = {target_erased()},
                 .observe = target_timed_out});
  out.push_back({.handler = "USER_BAN",
                 .arrange = moderator_and_target,
                 .step = [](RaceWorld& w) { return handle(w, core::UserBan{w.target.id, std::nullopt, std::nullopt}); },
                 .ends = {target_erased()}});
  out.push_back({.handler = "USER_KICK",
                 .arrange = moderator_and_seated_target,
                 .step = [](RaceWorld& w) { return handle(w, core::UserKick{w.target.id, std::nullopt}); },
                 .ends = {target_erased(true)}});
  out.push_back({.handler = "USER_MOVE",
                 .arrange = moderator_and_seated_target,
                 .step = [](RaceWorld& w) { return handle(w, core::UserMove{w.target.id, w.other_room}); },
                 .ends = {target_erased(true)}});
  out.push_back({.handler = "USER_VOICE",
                 .arrange = moderator_and_seated_target,
                 .step = [](RaceWorld& w) { return handle(w, core::UserVoice{w.target.id, true, std::nullopt}); },
                 .ends = {target_erased(true)}});

  // Writes under a channel deleted meanwhile, its id given to another.
  out.push_back({.handler = "EVENT_CREATE",
                 .arrange = acting_on_doomed(ChannelKind::voice, &RaceWorld::owner, "owner"),
                 .step =
                     [](RaceWorld& w) {
                       // The event is tied to the doomed voice channel. If the handler checked the
                       // old channel and wrote after the id was reused, the event would hang on a
                       // channel nobody chose.
                       return handle(w, core::EventCreate{"raid", event_start(), w.doomed});
                     },
                 .ends = channel_ends(ChannelKind::voice)});
  out.push_back(
      {.handler = "CHAN_KEY",
       .arrange = alice_holds_the_doomed_key,
       .step =
           [](RaceWorld& w) {
             // Wraps the new key for alice and the owner, one marker byte each, so the stored
             // copies can be told apart. Both are watched in this arrangement.
             return handle(w, rotation_of_doomed(w, w.alice, {{w.alice.id, {0xa2}}, {w.owner.id, {0x02}}}, 0x42));
           },
       .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "the server's key rotation",
                 .arrange = alice_holds_the_doomed_key,
                 .step =
                     [](RaceWorld& w) -> boost::asio::awaitable<Result<void>> {
                       // Read before anything is judged, as the removals that rotate do.
                       const std::uint64_t deletes = w.state().voice().deletes(w.doomed);
                       // This is the server's own rotation after somebody is removed, so no frame
                       // and no actor's right is involved. The count of deletes read above travels
                       // with the id, because the id alone cannot tell the old channel from a new
                       // one that took it.
                       std::vector<std::uint32_t> removed = {w.bob.id};
                       auto rotated = co_await handlers::rotate_channel_after_removal(w.state(), w.doomed, deletes,
                                                                                      std::move(removed));
                       HARBEK_CO_CHECK(rotated);
                       co_return Result<void>{};
                     },
                 .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "KEY_REQ",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::alice, "alice"),
                 .step = [](RaceWorld& w) { return handle(w, core::KeyReq{.channel = w.doomed, .epoch = 1}); },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::VIEW_CHANNELS, kLossOfView)}});
  out.push_back({.handler = "PERM_SET",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::owner, "owner"),
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::PermSet{w.doomed, core::limits::role::member,
                                                      Permission::VIEW_CHANNELS | Permission::SEND_MESSAGES});
                     },
                 .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "CHAN_OVERRIDE_SET",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::owner, "owner"),
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::ChanOverrideSet{w.doomed, static_cast<std::uint64_t>(OverrideKind::member),
                                                              w.alice.id, 0, Permission::VIEW_CHANNELS});
                     },
                 .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "CHAN_DELETE",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::owner, "owner"),
                 .step = [](RaceWorld& w) { return handle(w, core::ChanDelete{w.doomed}); },
                 .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "TYPING",
                 .arrange =
                     [](RaceWorld& w) {
                       doomed(w, ChannelKind::text);
                       w.actor = w.watch("alice", w.alice);
                       // Typing is seen only by others, so bob listens. If the id has become
                       // another channel, a notice for the old one must not be delivered as if
                       // typed in the new one.
                       w.watch("bob", w.bob);
                     },
                 .step = [](RaceWorld& w) { return handle(w, core::Typing{w.doomed, std::nullopt}); },
                 .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "HISTORY_REQ",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::alice, "alice"),
                 .step = [](RaceWorld& w) { return handle(w, core::HistoryReq{w.doomed, 0, 50}); },
                 .ends = channel_ends(ChannelKind::text)});

  // Voice: what a seat, a right or a flag allowed.
  out.push_back({.handler = "SOUNDBOARD_PLAY",
                 .arrange =
                     [](RaceWorld& w) {
                       // The clip comes first: its frames are sent and alice's helper session is
                       // closed before any listener is watched, so the setup leaves nothing in
                       // what the listeners record.
                       a_clip(w);
                       bob_seated_with_listeners(w);
                     },
                 .step = [](RaceWorld& w) { return handle(w, core::SoundboardPlay{w.clip}); },
                 .ends = seat_ends()});
  out.push_back({.handler = "STREAM_TICKET_REQUEST",
                 .config = sharing,
                 .arrange = bob_seated_with_listeners,
                 .step = [](RaceWorld& w) { return handle(w, core::StreamTicketRequest{w.room, true}); },
                 .ends = seat_ends(),
                 .observe = shares_in_the_room});
  out.push_back({.handler = "STREAM_START",
                 .config = sharing,
                 .arrange = bob_seated_with_listeners,
                 .step = [](RaceWorld& w) { return handle(w, core::StreamStart{w.room}); },
                 .ends = seat_ends(),
                 .observe = shares_in_the_room});
  out.push_back({.handler = "VOICE_STATUS",
                 .arrange = bob_seated_with_listeners,
                 .step = [](RaceWorld& w) { return handle(w, core::VoiceStatus{w.room, "raid night"}); },
                 .ends = seat_ends(),
                 .observe = room_status});
  out.push_back({.handler = "WHISPER_TARGET",
                 .arrange =
                     [](RaceWorld& w) {
                       w.target = w.add_person(5, core::limits::role::member);
                       w.reload();
                       // The target is added and loaded before anyone connects, then seated beside
                       // bob, so the whisper has a valid receiver at the start. Adding it first
                       // also keeps it the last registered, which the erasure below needs.
                       bob_seated_with_listeners(w);
                       w.watch_in("target", w.target, w.room);
                     },
                 .step = [](RaceWorld& w) { return handle(w, core::WhisperTarget{.channel = w.room, .user = w.target.id}); },
                 .ends = [] {
                   // Built by a lambda called on the spot, because this row needs all the seat
                   // ends plus one about the receiver. The newcomer takes a seat in the same room,
                   // so a whisper kept by user id would reach the wrong person.
                   std::vector<RaceEnd> ends = seat_ends();
                   ends.push_back(target_erased(true));
                   return ends;
                 }(),
                 .observe = whispers});
  out.push_back({.handler = "VOICE_STATE",
                 .arrange =
                     [](RaceWorld& w) {
                       doomed(w, ChannelKind::voice);
                       // Unlike the other voice rows, bob has no seat yet and the step is what
                       // asks for one. That is why the list of ends is written out here, without
                       // the move and the server mute from seat_ends.
                       w.actor = w.watch("bob", w.bob);
                       w.watch_in("alice", w.alice, w.doomed);
                     },
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::VoiceState{.channel = w.doomed, .mute = false, .deaf = false});
                     },
                 .ends = {channel_given_to(ChannelKind::voice), channel_given_to_a_dm(),
                          actor_loses(Permission::VIEW_CHANNELS, kLossOfView),
                          actor_loses(Permission::SPEAK, "a loss of speak"), actor_timed_out(), actor_kicked(),
                          actor_session_closed()}});

  // Messages and uploads: the channel's end, the sender's rights and the sender's own end.
  out.push_back({.handler = "MSG_SEND",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::alice, "alice"),
                 .step = [](RaceWorld& w) { return handle(w, message_into(w.doomed)); },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::VIEW_CHANNELS, kLossOfView),
                          actor_loses(Permission::SEND_MESSAGES, "a loss of send"), actor_timed_out()}});
  out.push_back({.handler = "MSG_SEND in a DM",
                 .arrange = alice_in_a_dm,
                 .step = [](RaceWorld& w) { return handle(w, message_into(w.doomed)); },
                 .ends = {channel_given_to(ChannelKind::text), target_erased()}});
  out.push_back({.handler = "MSG_SEND, its sender erased",
                 .arrange = last_registered_acts(true),
                 .step = [](RaceWorld& w) { return handle(w, message_into(w.doomed)); },
                 .ends = {actor_erased()}});
  out.push_back({.handler = "MSG_EDIT",
                 .arrange = message_in_doomed(&RaceWorld::alice, "alice"),
                 .step =
                     [](RaceWorld& w) {
                       // The new bytes differ from the 1, 2, 3 stored by alice_wrote, so the
                       // stored message shows whether the edit took hold.
                       return handle(w, core::MsgEdit{w.doomed, message_id(), {7, 8, 9}, {}, now_ms()});
                     },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::VIEW_CHANNELS, kLossOfView),
                          actor_loses(Permission::SEND_MESSAGES, "a loss of send")}});
  out.push_back({.handler = "MSG_DELETE",
                 .arrange = message_in_doomed(&RaceWorld::mod, "mod"),
                 .step = [](RaceWorld& w) { return handle(w, core::MsgDelete{w.doomed, message_id()}); },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::MANAGE_MESSAGES, "a loss of manage messages")}});
  out.push_back({.handler = "MSG_DELETE in a DM",
                 .arrange = alices_message_in_a_dm,
                 .step = [](RaceWorld& w) { return handle(w, core::MsgDelete{w.doomed, message_id()}); },
                 .ends = {channel_given_to(ChannelKind::text), target_erased()}});
  out.push_back({.handler = "ATTACH_BEGIN",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::alice, "alice"),
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::AttachBegin{.channel = w.doomed, .size = 10, .sha256 = {}});
                     },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::VIEW_CHANNELS, kLossOfView),
                          actor_loses(Permission::ATTACH_FILES, "a loss of attach files")}});
  out.push_back({.handler = "PROFILE_SET, its sender erased",
                 .arrange = last_registered_acts(false),
                 .step =
                     [](RaceWorld& w) {
                       core::ProfileSet set;
                       set.display_name = "renamed";
                       set.about = "raids on fridays";
                       return handle(w, set);
                     },
                 .ends = {actor_erased()}});

  // Channels: the channel's (or the parent's) end, and the right to manage it.
  out.push_back({.handler = "CHAN_CREATE",
                 .arrange = acting_on_doomed(ChannelKind::category, &RaceWorld::owner, "owner"),
                 .step =
                     [](RaceWorld& w) {
                       // The doomed category is only the parent; the channel made is a text
                       // channel. Both ends pass false because the handler may have created its
                       // channel first, and then the replacement cannot get the doomed id.
                       return handle(w, core::ChanCreate{.kind = static_cast<std::uint64_t>(ChannelKind::text),
                                                         .name = "raids",
                                                         .parent = w.doomed});
                     },
                 .ends = {channel_given_to(ChannelKind::category, false), channel_given_to_a_dm(false)}});
  out.push_back({.handler = "CHAN_UPDATE",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::mod, "mod"),
                 .step = [](RaceWorld& w) { return handle(w, core::ChanUpdate{.channel = w.doomed, .name = "renamed"}); },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::MANAGE_CHANNELS, "a loss of manage channels")}});
  out.push_back({.handler = "CHAN_UPDATE into a parent",
                 .arrange = acting_on_doomed(ChannelKind::category, &RaceWorld::owner, "owner"),
                 .step =
                     [](RaceWorld& w) {
                       // The lobby is the channel changed and it survives throughout; only its new
                       // parent is doomed. A parent checked as a category could be a DM by the
                       // time it is written.
                       return handle(w, core::ChanUpdate{.channel = w.lobby, .parent = w.doomed});
                     },
                 .ends = channel_ends(ChannelKind::category)});
  out.push_back({.handler = "SLOWMODE_SET",
                 .arrange = acting_on_doomed(ChannelKind::text, &RaceWorld::mod, "mod"),
                 .step = [](RaceWorld& w) { return handle(w, core::SlowmodeSet{w.doomed, 30}); },
                 .ends = {channel_given_to(ChannelKind::text), channel_given_to_a_dm(),
                          actor_loses(Permission::MANAGE_CHANNELS, "a loss of manage channels")}});

  // Roles: the rank judged, the role and the target judged.
  out.push_back({.handler = "ROLE_CREATE",
                 .arrange = moderator_and_role,
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::RoleCreate{.name = "scouts", .perms = Permission::SEND_MESSAGES});
                     },
                 .ends = {actor_roles_taken()},
                 .frames_in_any_order = true});
  out.push_back({.handler = "ROLE_UPDATE",
                 .arrange = moderator_and_role,
                 .step =
                     [](RaceWorld& w) {
                       return handle(w, core::RoleUpdate{.role = w.role, .colour = 0xff0000,
                                                         .perms = Permission::SEND_MESSAGES | Permission::ATTACH_FILES});
                     },
                 .ends = {role_moved_above_actor(), actor_roles_taken(), role_deleted()},
                 .frames_in_any_order = true});
  out.push_back({.handler = "ROLE_DELETE",
                 .arrange = moderator_and_role,
                 .step = [](RaceWorld& w) { return handle(w, core::RoleDelete{w.role}); },
                 .ends = {role_moved_above_actor(), actor_roles_taken()},
                 .frames_in_any_order = true});
  out.push_back({.handler = "MEMBER_ROLES_SET",
                 .arrange =
                     [](RaceWorld& w) {
                       // The target is added first and loaded by the reload inside
                       // moderator_and_role, which is why none is called here. Nobody is
                       // registered after it, so the erasure can still pass its id on.
                       w.target = w.add_person(5, core::limits::role::member);
                       moderator_and_role(w);
                       w.watch("target", w.target);
                     },
                 .step = [](RaceWorld& w) { return handle(w, core::MemberRolesSet{w.target.id, {w.role}}); },
                 .ends = {target_erased(), target_raised(), role_moved_above_actor(), actor_roles_taken()},
                 .frames_in_any_order = true});

  out.push_back({.handler = "CHAN_KEY, its sender erased",
                 .arrange = last_registered_holds_the_doomed_key,
                 .step =
                     [](RaceWorld& w) {
                       // The sender itself is among those the key is wrapped for. Once it is
                       // erased and its id reused, storing that copy would hand it to the newcomer
                       // under the same number.
                       return handle(w, rotation_of_doomed(w, w.target, {{w.target.id, {0xa5}}, {w.alice.id, {0xa3}}},
                                                           0x43));
                     },
                 .ends = {actor_erased()}});

  // The panel's routes that act on a user it read.
  out.push_back({.handler = "the panel's ban",
                 .config = testing_support::panel_config,
                 .arrange = panel_and_target,
                 .step = [](RaceWorld& w) { return panel_asks(w, admin_web::ban, "POST", R"({"hours":1})"); },
                 .ends = {target_erased(true)}});
  out.push_back({.handler = "the panel's kick",
                 .config = testing_support::panel_config,
                 .arrange = panel_and_target,
                 .step = [](RaceWorld& w) { return panel_asks(w, admin_web::kick, "POST", ""); },
                 .ends = {target_erased(true)}});
  out.push_back({.handler = "the panel's edit",
                 .config = testing_support::panel_config,
                 .arrange = panel_and_target,
                 .step =
                     [](RaceWorld& w) {
                       // Changes two things in one request, the display name and the role, so a
                       // race landing between them would show as half an edit or as a newcomer
                       // with a new name or role.
                       return panel_asks(w, admin_web::patch_user, "PATCH", R"({"display_name":"renamed","role":3})");
                     },
                 .ends = {target_erased(true)}});
  out.push_back({.handler = "the panel's badge",
                 .config = testing_support::panel_config,
                 .arrange = panel_and_target,
                 .step = [](RaceWorld& w) { return panel_asks(w, admin_web::issue_badge, "POST", R"({"badge":"raider"})"); },
                 .ends = {target_erased(true)}});
  return out;
}

// Each end of the row raced on a thread of its own (each in a world of its own).
void race_row(const RaceRow& row) {
  // Sized in full before any thread starts, so each thread writes only its own element and the
  // vector never moves. That is why no lock is needed.
  std::vector<std::vector<testing_support::RaceFault>> faults(row.ends.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < row.ends.size(); ++i) {
    // The index is captured by value because the loop changes it while threads are starting. The
    // row and the faults are captured by reference, which holds only because every thread is
    // joined before this function returns.
    threads.emplace_back([&, i] { faults[i] = testing_support::race_every_wait(row, row.ends[i]); });
  }
  for (std::thread& t : threads) {
    // Must finish for all threads before the faults are read below; also, destroying a std::thread
    // that is still joinable ends the whole program.
    t.join();
  }
  for (const auto& of_end : faults) {
    for (const testing_support::RaceFault& fault : of_end) {
      ADD_FAILURE() << fault;
    }
  }
}

// The parameter is a position in rows(), not a row, so each test stays a small number that is easy
// to print and the row's functions are built only where needed.
class RaceHarness : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RaceHarness, each_end_at_each_wait_gives_the_outcome_of_one_order) {
  // A copy, not a reference: at() returns a reference into a temporary vector that is gone after
  // this statement.
  const RaceRow row = rows().at(GetParam());
  race_row(row);
}

// The range is half open, so indexes run from 0 to one less than the number of rows, and a new row
// in rows() becomes a test without any change here.
INSTANTIATE_TEST_SUITE_P(EveryHandler, RaceHarness, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = rows().at(info.param).handler;
                           for (char& c : name) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique: "the panel's ban" becomes
                             // "the_panel_s_ban". Two handler names differing only in punctuation
                             // would clash. The cast is needed because isalnum is undefined for
                             // negative char values.
                             c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

}  // namespace race_harness
}  // namespace harbek::server
