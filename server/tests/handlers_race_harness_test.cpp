// Every handler that checks an id, a right or a seat, waits, and then acts, raced against each end that can
// land in its wait, at each of its store calls: the outcome is always that of one of the two orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "channel_end_support.h"
#include "crypto.h"
#include "handlers/channel_keys.h"
#include "handlers/dispatch.h"
#include "handlers/roles.h"
#include "handlers/soundboard.h"
#include "media/streaming.h"
#include "race_harness_support.h"
#include "state/abuse.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/voice.h"
#include "store/attachments.h"
#include "store/soundboard.h"

namespace harbek::server {
namespace race_harness {

namespace crypto = core::crypto;
using testing_support::RaceEnd;
using testing_support::RaceRow;
using testing_support::RaceWorld;
using testing_support::run_awaitable;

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
constexpr std::uint64_t kHourMs = 3'600'000;

// One start for every run, as the audit row names it.
std::uint64_t event_start() {
  static const std::uint64_t start = now_ms() + 24 * kHourMs;
  return start;
}

boost::asio::awaitable<Result<void>> handle(RaceWorld& w, core::Frame frame) {
  return handlers::dispatch(w.state(), w.actor, std::move(frame));
}

std::uint32_t actor_user(RaceWorld& w) { return w.actor->snapshot().user_id.value_or(0); }

// A moderator's frame, handled to its end on a session of its own.
void moderator_sends(RaceWorld& w, core::Frame frame) {
  auto mod = w.connect(w.mod);
  EXPECT_TRUE(run_awaitable(handlers::dispatch(w.state(), mod, std::move(frame))));
  run_awaitable(w.state().remove_session(mod->id()));
}

// The ends. Each reads whom and where it strikes from the world the row arranged.

RaceEnd channel_given_to(ChannelKind kind) {
  return {std::string("the delete of its channel, a ") + (kind == ChannelKind::voice ? "voice" : "text") +
              " channel taking the id",
          [](RaceWorld& w) {
            testing_support::end_channel(w.state(), w.doomed);
            w.reload();
          },
          [kind](RaceWorld& w) {
            EXPECT_EQ(testing_support::give_the_id(w.state(), kind), w.doomed) << "the next channel took another id";
            w.reload();
          }};
}

RaceEnd channel_given_to_a_dm() {
  return {kDmTakesTheId,
          [](RaceWorld& w) {
            testing_support::end_channel(w.state(), w.doomed);
            w.reload();
          },
          [](RaceWorld& w) {
            const std::vector<std::uint32_t> members = {w.alice.id, w.bob.id};
            EXPECT_EQ(testing_support::give_the_id(w.state(), ChannelKind::dm, members), w.doomed)
                << "the DM took another id";
            w.reload();
          }};
}

// The panel's erasure of the target (its sessions closed first), and a newcomer registering on the id and
// signing in, seated in `seat` when not 0.
RaceEnd target_erased(bool newcomer_in_room = false) {
  return {kErased,
          [](RaceWorld& w) {
            for (const auto& [name, session] : w.watched) {
              if (session->snapshot().user_id == w.target.id) {
                run_awaitable(w.state().remove_session(session->id()));
              }
            }
            testing_support::erase_user_then_register(w.state(), w.target.id);
            w.reload();
          },
          [newcomer_in_room](RaceWorld& w) {
            testing_support::Person newcomer;
            newcomer.seed.fill(kNewcomerTag);
            auto registered = run_awaitable(w.state().db().run([&](Store& store) {
              return store.users().register_user(newcomer.ed25519(), newcomer.x25519(), "newcomer", 2000, 1);
            }));
            ASSERT_TRUE(registered);
            newcomer.id = registered->id;
            EXPECT_EQ(newcomer.id, w.target.id) << "the newcomer took another id";
            w.reload();
            if (newcomer_in_room) {
              w.watch_in("newcomer", newcomer, w.room);
            } else {
              w.watch("newcomer", newcomer);
            }
          }};
}

RaceEnd actor_loses(std::uint64_t perm, const char* name) {
  return {name, [perm](RaceWorld& w) {
            const std::uint64_t channel = w.where;
            const std::uint32_t user = actor_user(w);
            run_awaitable(w.state().db().run([&](Store& store) {
              testing_support::set_override(store, channel, OverrideKind::member, user, 0, perm);
              return true;
            }));
            EXPECT_TRUE(run_awaitable(handlers::reload_permissions(w.state())));
          }};
}

RaceEnd actor_moved() {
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
  return {kKicked,
          [](RaceWorld& w) { moderator_sends(w, core::UserKick{actor_user(w), std::nullopt}); }, {}, true};
}

RaceEnd actor_banned() {
  return {kBanned,
          [](RaceWorld& w) { moderator_sends(w, core::UserBan{actor_user(w), std::nullopt, std::nullopt}); }, {},
          true};
}

RaceEnd actor_session_closed() {
  return {kClosed,
          [](RaceWorld& w) { run_awaitable(w.state().remove_session(w.actor->id())); }, {}, true};
}

// The ends of a seat in voice.
std::vector<RaceEnd> seat_ends() {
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
  w.doomed = w.add_channel(kind, "doomed");
  w.where = w.doomed;
  if (kind == ChannelKind::text) {
    w.mint(w.doomed, 1);
  }
  w.reload();
}

// The doomed channel, and the person whose frame acts on it.
std::function<void(RaceWorld&)> acting_on_doomed(ChannelKind kind, testing_support::Person RaceWorld::*who,
                                                 const char* name) {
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
  ASSERT_TRUE(handed && *handed);
  w.actor = w.watch("alice", w.alice);
  w.watch("owner", w.owner);
}

// Bob in the room with alice; mod listens in the other room, where bob has a second session.
void bob_seated_with_listeners(RaceWorld& w) {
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
  w.clip = w.store().soundboard().soundboard_clips().value().at(0).id;
}

Config sharing() {
  Config config = Config::defaults();
  config.livekit.url = "wss://media.example:7880";
  config.livekit.api_key = "media-key";
  config.livekit.api_secret = "media secret";
  return config;
}

// Facts outside the store.

void target_timed_out(RaceWorld& w, std::vector<std::string>& out) {
  out.push_back("timed out in memory: " + std::to_string(w.state().abuse().timeout_until(w.target.id, now_ms()) != 0));
}

void shares_in_the_room(RaceWorld& w, std::vector<std::string>& out) {
  for (const StreamInfo& share : streaming::live_shares(w.state(), w.room, now_ms())) {
    out.push_back("shares in the room: " + std::to_string(share.user));
  }
}

void room_status(RaceWorld& w, std::vector<std::string>& out) {
  out.push_back("the room's status: " + w.state().voice().status(w.room));
}

void whispers(RaceWorld& w, std::vector<std::string>& out) {
  MediaState::Locked locked(w.state().media());
  const auto target = locked.registry().whisper_target(w.bob.id);
  out.push_back("bob whispers to: " + (target ? std::to_string(target->target) + " in " + std::to_string(target->channel) : std::string("nobody")));
}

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
                       return handle(w, core::EventCreate{"raid", event_start(), w.doomed});
                     },
                 .ends = channel_ends(ChannelKind::voice)});
  out.push_back(
      {.handler = "CHAN_KEY",
       .arrange = alice_holds_the_doomed_key,
       .step =
           [](RaceWorld& w) {
             crypto::Key32 key{};
             key.fill(0x42);
             return handle(w, core::ChanKey{.channel = w.doomed,
                                            .epoch = 2,
                                            .wrapped = {{w.alice.id, {0xa2}}, {w.owner.id, {0x02}}},
                                            .old_epoch = 1,
                                            .new_key_hash = crypto::channel_key_hash(key),
                                            .proof = crypto::sign_rotation_proof(
                                                w.alice.seed, w.doomed, 1, 2, key)});
           },
       .ends = channel_ends(ChannelKind::text)});
  out.push_back({.handler = "the server's key rotation",
                 .arrange = alice_holds_the_doomed_key,
                 .step =
                     [](RaceWorld& w) -> boost::asio::awaitable<Result<void>> {
                       // Read before anything is judged, as the removals that rotate do.
                       const std::uint64_t deletes = w.state().voice().deletes(w.doomed);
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
                       bob_seated_with_listeners(w);
                       w.watch_in("target", w.target, w.room);
                     },
                 .step = [](RaceWorld& w) { return handle(w, core::WhisperTarget{.channel = w.room, .user = w.target.id}); },
                 .ends = [] {
                   std::vector<RaceEnd> ends = seat_ends();
                   ends.push_back(target_erased(true));
                   return ends;
                 }(),
                 .observe = whispers});
  out.push_back({.handler = "VOICE_STATE",
                 .arrange =
                     [](RaceWorld& w) {
                       doomed(w, ChannelKind::voice);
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
  return out;
}

// Each end of the row but those left open raced, each on a thread of its own (each in a world of its own).
void race_row(const RaceRow& row) {
  std::vector<const RaceEnd*> raced;
  for (const RaceEnd& end : row.ends) {
    if (std::find(row.known_open.begin(), row.known_open.end(), end.name) == row.known_open.end()) {
      raced.push_back(&end);
    } else {
      std::cout << "left open for now: " << row.handler << " with " << end.name << "\n";
    }
  }
  std::vector<std::vector<testing_support::RaceFault>> faults(raced.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < raced.size(); ++i) {
    threads.emplace_back([&, i] { faults[i] = testing_support::race_every_wait(row, *raced[i]); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const auto& of_end : faults) {
    for (const testing_support::RaceFault& fault : of_end) {
      ADD_FAILURE() << fault;
    }
  }
}

class RaceHarness : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RaceHarness, each_end_at_each_wait_gives_the_outcome_of_one_order) {
  const RaceRow row = rows().at(GetParam());
  race_row(row);
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, RaceHarness, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = rows().at(info.param).handler;
                           for (char& c : name) {
                             c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

}  // namespace race_harness
}  // namespace harbek::server
