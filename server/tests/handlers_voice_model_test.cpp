// A generated test of who hears whom: seeded steps among a few members (some with two sessions), their sessions
// and voice channels, taken through the real handlers, the relay's admission and plan on both media roads, and a
// stand-in media server; after every step the server is held to the plain model of the rules in
// `voice_rules_model.h`:
// - hearing: for every session and road, and every channel a datagram could name, who gets it and by which road;
// - telling: what each session was told of every member's seat and voice state is what a fresh session of its
//   user is told, a fresh session is told where each member sits (or channel 0 where it may look at none of its
//   seats), and every record, live or fresh, carries the flags the rules give a member seated there;
// - soundboard: a play reaches exactly the sessions the model lets hear its player where it sits;
// - rooms: the stand-in media server's rooms hold exactly the seated members that took a ticket there.
// A failure names the seed, the step and what differed, lists the steps that led to it and a shorter list that
// still fails. Every seed that once showed a fault is kept and run every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "frame/frame.h"
#include "handlers/client_bytes.h"
#include "handlers/dispatch.h"
#include "identity_test_support.h"
#include "media.h"
#include "media/relay.h"
#include "media/tickets.h"
#include "media/udp_listener.h"
#include "media_test_support.h"
#include "selftest/fake_media_server.h"
#include "session/session.h"
#include "session/udp_address.h"
#include "state/abuse.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/moderation.h"
#include "store/rows.h"
#include "store/soundboard.h"
#include "voice_rules_model.h"
#include "voice_test_support.h"

namespace harbek::server::voice_model_test {
namespace {

namespace asio = boost::asio;
namespace vm = testing_support::voice_model;
using testing_support::StateHarness;
using testing_support::TestIdentity;
using vm::Delivery;
using vm::Road;

constexpr char kRoomServiceKey[] = "voice-model-key";
constexpr char kRoomServiceSecret[] = "voice model secret";
// The owner and three members; the owner is the moderator and has one session, each member two slots.
constexpr int kMembers = 4;
constexpr int kSlots = 7;
constexpr std::array<int, kSlots> kSlotMember = {0, 1, 1, 2, 2, 3, 3};
constexpr std::array<char, kMembers> kMemberName = {'O', 'A', 'B', 'C'};
constexpr int kFirstChannels = 3;
constexpr int kMostChannels = 4;
constexpr std::size_t kStepsPerSeed = 40;
// 200 generated seeds, in blocks.
constexpr std::uint64_t kSeedBlocks = 8;
constexpr std::uint64_t kSeedsPerBlock = 25;
// Names the seeds to run in place of the generated ones.
constexpr char kSeedsVariable[] = "HARBEK_VOICE_MODEL_SEEDS";
constexpr std::uint64_t kTimeoutS = 60;
// Role 4: made for the test, with the view and speak alone.
constexpr std::uint64_t kVoiceRole = 4;
constexpr std::uint64_t kPlainBits = 0x0e;

// ---- the stand-in media server

// The fake media server on a thread of its own, shared by every run, and the removals the server under test
// asks of it: each runs there as a detached request would, and a step is done only once all of its have been
// answered.
class RoomService {
 public:
  RoomService() : guard_(io_.get_executor()) {
    auto made = selftest::FakeMediaServer::start(io_.get_executor(), kRoomServiceKey, kRoomServiceSecret);
    EXPECT_TRUE(made) << made.error().report();
    if (made) {
      media_.emplace(std::move(*made));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RoomService() {
    asio::post(io_, [this] {
      if (media_) {
        media_->stop();
      }
    });
    guard_.reset();
    thread_.join();
  }
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  bool up() const { return media_.has_value(); }
  std::string url() const { return media_->url(); }

  OutsideServices::Detach detach() {
    return [this](asio::awaitable<void> task) {
      {
        std::lock_guard lock(mutex_);
        ++pending_;
      }
      asio::co_spawn(io_, std::move(task), [this](std::exception_ptr) {
        std::lock_guard lock(mutex_);
        --pending_;
        done_.notify_all();
      });
    };
  }

  // False when a removal went unanswered for 10 s.
  bool settle() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(10), [this] { return pending_ == 0; });
  }

  // The removals asked for since `seen` were read.
  std::vector<selftest::RemovalCall> calls_since(std::size_t& seen) const {
    std::vector<selftest::RemovalCall> all = media_->calls();
    std::vector<selftest::RemovalCall> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                           all.end());
    seen = all.size();
    return out;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<selftest::FakeMediaServer> media_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t pending_ = 0;
};

// ---- the steps

enum class Kind : std::uint8_t {
  open,
  close,
  bind,
  join,
  leave,
  flags,
  move,
  kick,
  ban,
  lift_ban,
  timeout,
  timeout_end,
  server_voice,
  role_perms,
  override_set,
  tier,
  member_roles,
  tier_mask,
  whisper,
  whisper_clear,
  ticket,
  stop_share,
  pick,
  delete_channel,
  create_channel,
  // A member's soundboard play from one of its sessions.
  sound,
  // Time runs past a member's timeout.
  timeout_runs_out,
  // Drawn only: a role made the member's only speak where it sits, then taken from it (member_roles steps).
  role_taken,
  // Drawn only: a moderator mutes a seated session, and another session of the member sits and plays a clip.
  muted_elsewhere,
};

// One step. `slot` is the session acting (the owner's for a moderator's step); `member` the member acted on.
struct Step {
  Kind kind = Kind::join;
  int slot = 0;
  int member = 0;
  std::uint16_t channel = 0;
  // A role, tier, override kind or whisper target (a member index + 1, 0 for everyone), by kind.
  std::uint64_t a = 0;
  // Permission bits, or an override's target.
  std::uint64_t b = 0;
  // An override's allow and deny.
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  std::optional<bool> x;
  std::optional<bool> y;
};

std::string slot_name(int slot) {
  const int member = kSlotMember[static_cast<std::size_t>(slot)];
  if (member == 0) {
    return "O";
  }
  const int first = 1 + 2 * (member - 1);
  return std::string(1, kMemberName[static_cast<std::size_t>(member)]) + std::to_string(slot - first + 1);
}

std::string member_name(int member) { return std::string(1, kMemberName[static_cast<std::size_t>(member)]); }

std::string bits_name(std::uint64_t bits) {
  std::string out;
  if ((bits & vm::kView) != 0) {
    out += "view";
  }
  if ((bits & vm::kSpeak) != 0) {
    out += out.empty() ? "speak" : "+speak";
  }
  return out.empty() ? "-" : out;
}

std::string flag_name(const std::optional<bool>& flag) { return flag ? (*flag ? "on" : "off") : "kept"; }

std::string describe(const Step& s) {
  const std::string who = slot_name(s.slot);
  const std::string channel = "#" + std::to_string(s.channel);
  const std::string member = member_name(s.member);
  switch (s.kind) {
    case Kind::open:
      return who + " opens" + (s.x.value_or(false) ? " and binds a UDP address" : "");
    case Kind::close:
      return who + " closes";
    case Kind::bind:
      return who + " binds a new UDP address";
    case Kind::join:
      return who + " joins " + channel + (s.x.value_or(false) ? " muted" : "") + (s.y.value_or(false) ? " deafened" : "");
    case Kind::leave:
      return who + " leaves voice";
    case Kind::flags:
      return who + " changes its flags where it sits (mute " + flag_name(s.x) + ", deaf " + flag_name(s.y) + ")";
    case Kind::move:
      return "O moves " + member + " into " + channel;
    case Kind::kick:
      return "O kicks " + member;
    case Kind::ban:
      return "O bans " + member;
    case Kind::lift_ban:
      return "O lifts " + member + "'s ban";
    case Kind::timeout:
      return "O times " + member + " out";
    case Kind::timeout_end:
      return "O ends " + member + "'s timeout";
    case Kind::server_voice:
      return "O sets " + member + "'s server mute " + flag_name(s.x) + ", deafen " + flag_name(s.y);
    case Kind::role_perms:
      return "role " + std::to_string(s.a) + " now gives " + bits_name(s.b);
    case Kind::override_set:
      return "override in " + channel + " for " +
             (s.a == 0 ? "role " + std::to_string(s.b) : member_name(static_cast<int>(s.b))) + ": allow " +
             bits_name(s.allow) + ", deny " + bits_name(s.deny);
    case Kind::tier:
      return member + " gets tier " + std::to_string(s.a);
    case Kind::member_roles: {
      std::string roles;
      for (std::uint64_t role = 2; role <= kVoiceRole; ++role) {
        if ((s.a & (1u << role)) != 0) {
          roles += (roles.empty() ? "" : ",") + std::to_string(role);
        }
      }
      return member + " now holds roles {" + roles + "}";
    }
    case Kind::tier_mask:
      return "tier " + std::to_string(s.a) + " in " + channel + " now has " + bits_name(s.b);
    case Kind::whisper:
      return who + " whispers into " + channel + " to " + (s.a == 0 ? "everyone" : member_name(static_cast<int>(s.a - 1)));
    case Kind::whisper_clear:
      return who + " stops whispering";
    case Kind::ticket:
      return who + " takes a ticket to " + (s.x.value_or(false) ? "share" : "watch") + " in " + channel;
    case Kind::stop_share:
      return who + " stops its share in " + channel;
    case Kind::pick:
      return who + (s.x.value_or(false) ? " picks " : " drops ") + member + "'s share in " + channel;
    case Kind::delete_channel:
      return "O deletes " + channel;
    case Kind::create_channel:
      return "O creates a voice channel";
    case Kind::sound:
      return who + " plays a clip";
    case Kind::timeout_runs_out:
      return "time runs past " + member + "'s timeout";
    case Kind::role_taken:
    case Kind::muted_elsewhere:
      return "?";
  }
  return "?";
}

std::string step_list(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out += "\n  " + std::to_string(i + 1) + ". " + describe(steps[i]);
  }
  return out;
}

// ---- the generator

// Which steps are drawn: `first`, the mix the kept seeds were found with, drawn exactly as then; `wider` adds
// soundboard plays, time running past timeouts, a role taken that gave speak, and kicks and bans aimed mostly at
// members holding a ticket.
enum class Mix : std::uint8_t { first, wider };

// Draws each step from what the model holds, so that most steps can be taken and touch somebody in voice.
class StepGenerator {
 public:
  StepGenerator(std::uint64_t seed, Mix mix) : rng_(seed), wider_(mix == Mix::wider) {}

  Step next(const vm::World& world, const std::array<std::uint32_t, kMembers>& ids) {
    if (!pending_.empty()) {
      Step step = pending_.front();
      pending_.erase(pending_.begin());
      return step;
    }
    std::vector<int> open;
    std::vector<int> closed;
    std::vector<int> seated;
    for (int slot = 1; slot < kSlots; ++slot) {
      (world.sessions()[static_cast<std::size_t>(slot)].open ? open : closed).push_back(slot);
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      if (world.sessions()[static_cast<std::size_t>(slot)].seat != 0) {
        seated.push_back(slot);
      }
    }
    const std::vector<int> speakers = pick_list(open, {0});
    std::vector<std::uint16_t> channels;
    for (const auto& [id, c] : world.channels()) {
      channels.push_back(id);
    }
    struct Choice {
      Kind kind;
      int weight;
    };
    std::vector<Choice> choices = {{Kind::join, 14},        {Kind::leave, seated.empty() ? 0 : 4},
                                   {Kind::flags, 2},        {Kind::move, 4},
                                   {Kind::kick, 1},         {Kind::ban, 1},
                                   {Kind::lift_ban, 1},     {Kind::timeout, 2},
                                   {Kind::timeout_end, 2},  {Kind::server_voice, 3},
                                   {Kind::open, closed.empty() ? 0 : 6},
                                   {Kind::close, 3},        {Kind::bind, 3},
                                   {Kind::role_perms, 3},   {Kind::override_set, 6},
                                   {Kind::tier, 2},         {Kind::member_roles, 2},
                                   {Kind::tier_mask, 2},    {Kind::whisper, seated.empty() ? 0 : 6},
                                   {Kind::whisper_clear, 1}, {Kind::ticket, seated.empty() ? 0 : 7},
                                   {Kind::stop_share, 1},   {Kind::pick, 1},
                                   {Kind::delete_channel, channels.size() > 1 ? 2 : 0},
                                   {Kind::create_channel, channels.size() < kMostChannels ? 3 : 0}};
    if (wider_) {
      const bool timed_out = std::any_of(world.users().begin(), world.users().end(),
                                         [](const auto& u) { return u.second.timed_out; });
      choices.push_back({Kind::sound, seated.empty() ? 0 : 7});
      choices.push_back({Kind::timeout_runs_out, timed_out ? 3 : 0});
      choices.push_back({Kind::role_taken, seated.empty() ? 0 : 3});
      choices.push_back({Kind::kick, 2});
      choices.push_back({Kind::ban, 1});
      const bool member_seated = std::any_of(seated.begin(), seated.end(), [](int slot) {
        return kSlotMember[static_cast<std::size_t>(slot)] != 0;
      });
      choices.push_back({Kind::muted_elsewhere, member_seated ? 2 : 0});
    }
    int total = 0;
    for (const Choice& c : choices) {
      total += c.weight;
    }
    int roll = below(total);
    Kind kind = Kind::join;
    for (const Choice& c : choices) {
      if (roll < c.weight) {
        kind = c.kind;
        break;
      }
      roll -= c.weight;
    }
    Step step;
    step.kind = kind;
    const auto any_channel = [&] { return channels[static_cast<std::size_t>(below(static_cast<int>(channels.size())))]; };
    // Mostly a channel somebody sits in, where a change shows.
    const auto busy_channel = [&] {
      if (!seated.empty() && chance(0.7)) {
        return world.sessions()[static_cast<std::size_t>(one_of(seated))].seat;
      }
      return any_channel();
    };
    const auto member = [&] { return 1 + below(kMembers - 1); };
    // Mostly a member in voice.
    const auto busy_member = [&] {
      std::vector<int> in_voice;
      for (const int slot : seated) {
        if (kSlotMember[static_cast<std::size_t>(slot)] != 0) {
          in_voice.push_back(kSlotMember[static_cast<std::size_t>(slot)]);
        }
      }
      return !in_voice.empty() && chance(0.7) ? one_of(in_voice) : member();
    };
    // In the wider mix, mostly a member holding a ticket into some room.
    const auto target_member = [&] {
      std::vector<int> holders;
      for (int m = 1; m < kMembers && wider_; ++m) {
        const vm::ModelUser& u = world.users().at(ids[static_cast<std::size_t>(m)]);
        if (std::any_of(u.rooms.begin(), u.rooms.end(), [](const auto& r) { return r.second != vm::RoomPlace::out; })) {
          holders.push_back(m);
        }
      }
      return !holders.empty() && chance(0.7) ? one_of(holders) : busy_member();
    };
    const auto bits = [&] { return std::array<std::uint64_t, 4>{0, vm::kView, vm::kSpeak, vm::kView | vm::kSpeak}[static_cast<std::size_t>(below(4))]; };
    const auto maybe = [&] { return chance(0.3) ? std::nullopt : std::optional<bool>(chance(0.5)); };
    switch (kind) {
      case Kind::open:
        step.slot = one_of(closed);
        step.x = chance(0.5);
        break;
      case Kind::close:
      case Kind::bind:
        step.slot = open.empty() ? 1 : one_of(open);
        break;
      case Kind::join:
        step.slot = one_of(speakers);
        step.channel = any_channel();
        step.x = chance(0.2);
        step.y = chance(0.1);
        break;
      case Kind::leave:
        step.slot = one_of(seated);
        break;
      case Kind::flags:
        step.slot = seated.empty() ? one_of(speakers) : one_of(seated);
        step.x = chance(0.5);
        step.y = chance(0.3);
        break;
      case Kind::move:
        step.member = chance(0.1) ? 0 : busy_member();
        step.channel = any_channel();
        break;
      case Kind::kick:
      case Kind::ban:
        step.member = target_member();
        break;
      case Kind::timeout:
        step.member = busy_member();
        break;
      case Kind::timeout_runs_out: {
        std::vector<int> held;
        for (int m = 1; m < kMembers; ++m) {
          if (world.users().at(ids[static_cast<std::size_t>(m)]).timed_out) {
            held.push_back(m);
          }
        }
        step.member = held.empty() ? member() : one_of(held);
        break;
      }
      case Kind::sound: {
        // Mostly a member another of whose sessions a moderator muted, or one that may not speak where it sits.
        std::vector<int> silenced;
        for (const int slot : seated) {
          const std::uint32_t user = world.sessions()[static_cast<std::size_t>(slot)].user;
          if (world.on_any_session(user, &vm::ModelSession::server_mute) ||
              !world.may_speak(user, world.sessions()[static_cast<std::size_t>(slot)].seat)) {
            silenced.push_back(slot);
          }
        }
        step.slot = !silenced.empty() && chance(0.5) ? one_of(silenced) : one_of(seated);
        break;
      }
      case Kind::role_taken:
        return take_role(world, ids, seated);
      case Kind::muted_elsewhere:
        return mute_then_play_elsewhere(world, seated, any_channel());
      case Kind::lift_ban:
      case Kind::timeout_end: {
        std::vector<int> held;
        for (int m = 1; m < kMembers; ++m) {
          const vm::ModelUser& u = world.users().at(ids[static_cast<std::size_t>(m)]);
          if (kind == Kind::lift_ban ? u.banned : u.timed_out) {
            held.push_back(m);
          }
        }
        step.member = held.empty() ? member() : one_of(held);
        break;
      }
      case Kind::server_voice:
        step.member = busy_member();
        step.x = maybe();
        step.y = chance(0.5) ? std::nullopt : std::optional<bool>(chance(0.3));
        break;
      case Kind::role_perms: {
        constexpr std::array<std::uint64_t, 4> kRoles = {vm::kEveryoneRole, vm::kMemberRole, vm::kAdminRole,
                                                         kVoiceRole};
        step.a = kRoles[static_cast<std::size_t>(below(4))];
        step.b = kPlainBits | bits();
        break;
      }
      case Kind::override_set:
        step.channel = busy_channel();
        if (chance(0.5)) {
          step.a = 1;
          step.b = static_cast<std::uint64_t>(busy_member());
        } else {
          step.a = 0;
          step.b = 1 + static_cast<std::uint64_t>(below(4));
        }
        step.allow = chance(0.3) ? bits() : 0;
        step.deny = bits() & ~step.allow;
        break;
      case Kind::tier:
        step.member = busy_member();
        step.a = 1 + static_cast<std::uint64_t>(below(3));
        break;
      case Kind::member_roles:
        step.member = busy_member();
        for (std::uint64_t role = 2; role <= kVoiceRole; ++role) {
          if (chance(role == vm::kAdminRole ? 0.15 : 0.5)) {
            step.a |= 1u << role;
          }
        }
        break;
      case Kind::tier_mask:
        step.channel = busy_channel();
        step.a = 1 + static_cast<std::uint64_t>(below(3));
        step.b = kPlainBits | bits();
        break;
      case Kind::whisper: {
        step.slot = one_of(seated);
        step.channel = chance(0.3) ? world.sessions()[static_cast<std::size_t>(step.slot)].seat : busy_channel();
        std::vector<int> there;
        for (const int slot : seated) {
          const auto& s = world.sessions()[static_cast<std::size_t>(slot)];
          if (s.seat == step.channel && slot != step.slot) {
            there.push_back(kSlotMember[static_cast<std::size_t>(slot)]);
          }
        }
        step.a = there.empty() || chance(0.3) ? 0 : 1 + static_cast<std::uint64_t>(one_of(there));
        break;
      }
      case Kind::whisper_clear:
        step.slot = one_of(speakers);
        break;
      case Kind::ticket:
        step.slot = one_of(seated);
        step.channel = chance(0.9) ? world.sessions()[static_cast<std::size_t>(step.slot)].seat : any_channel();
        step.x = chance(0.5);
        break;
      case Kind::stop_share:
        step.slot = one_of(speakers);
        step.channel = busy_channel();
        break;
      case Kind::pick:
        step.slot = one_of(speakers);
        step.channel = busy_channel();
        step.member = busy_member();
        step.x = chance(0.7);
        break;
      case Kind::delete_channel:
        step.channel = world.highest_channel();
        break;
      case Kind::create_channel:
        break;
    }
    return step;
  }

 private:
  // A seated member gets role 4 if it lacks it; where it sits, @everyone is denied speak and role 4 allowed it;
  // then role 4 is taken from it, which takes its speak there. Each a step of its own.
  Step take_role(const vm::World& world, const std::array<std::uint32_t, kMembers>& ids, const std::vector<int>& seated) {
    std::vector<int> members;
    for (const int slot : seated) {
      if (kSlotMember[static_cast<std::size_t>(slot)] != 0) {
        members.push_back(slot);
      }
    }
    const int slot = members.empty() ? one_of(seated) : one_of(members);
    const int member = std::max(1, kSlotMember[static_cast<std::size_t>(slot)]);
    const std::uint16_t channel = world.sessions()[static_cast<std::size_t>(slot)].seat;
    const std::set<std::uint64_t>& roles = world.users().at(ids[static_cast<std::size_t>(member)]).roles;
    std::uint64_t held = 0;
    for (const std::uint64_t role : roles) {
      held |= 1u << role;
    }
    if ((held & (1u << kVoiceRole)) == 0) {
      pending_.push_back(Step{.kind = Kind::member_roles, .member = member, .a = held | (1u << kVoiceRole)});
    }
    pending_.push_back(Step{.kind = Kind::override_set, .channel = channel, .a = 0, .b = vm::kEveryoneRole,
                            .allow = 0, .deny = vm::kSpeak});
    pending_.push_back(Step{.kind = Kind::override_set, .channel = channel, .a = 0, .b = kVoiceRole,
                            .allow = vm::kView | vm::kSpeak, .deny = 0});
    pending_.push_back(Step{.kind = Kind::member_roles, .member = member, .a = held & ~(1u << kVoiceRole)});
    Step first = pending_.front();
    pending_.erase(pending_.begin());
    return first;
  }

  // The relay silences a member muted on any of its sessions, so the other session's play must be refused too.
  Step mute_then_play_elsewhere(const vm::World& world, const std::vector<int>& seated, std::uint16_t elsewhere) {
    std::vector<int> members;
    for (const int slot : seated) {
      if (kSlotMember[static_cast<std::size_t>(slot)] != 0) {
        members.push_back(slot);
      }
    }
    const int muted = one_of(members);
    const int member = kSlotMember[static_cast<std::size_t>(muted)];
    const int first = 1 + 2 * (member - 1);
    const int other = muted == first ? first + 1 : first;
    const std::uint16_t there = world.sessions()[static_cast<std::size_t>(muted)].seat;
    pending_.push_back(Step{.kind = Kind::server_voice, .member = member, .x = true});
    if (!world.sessions()[static_cast<std::size_t>(other)].open) {
      pending_.push_back(Step{.kind = Kind::open, .slot = other, .x = chance(0.5)});
    }
    pending_.push_back(Step{.kind = Kind::join, .slot = other, .channel = chance(0.5) ? there : elsewhere,
                            .x = false, .y = false});
    pending_.push_back(Step{.kind = Kind::sound, .slot = other});
    Step first_step = pending_.front();
    pending_.erase(pending_.begin());
    return first_step;
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int one_of(const std::vector<int>& from) { return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))]; }
  static std::vector<int> pick_list(std::vector<int> from, std::initializer_list<int> also) {
    from.insert(from.end(), also.begin(), also.end());
    return from;
  }

  std::mt19937_64 rng_;
  bool wider_ = false;
  std::vector<Step> pending_;
};

// ---- one run against a fresh server

// The fault a difference from the model shows, by what the model held and the server did, so that a run on a
// build that still has a known fault can say which it met and look past it for the others.
enum class FaultClass : std::uint8_t {
  // A member who may not speak in a channel is heard there, or by its whisper into it.
  speak,
  // A member held in a channel's screen-share room by its ticket alone (a viewer's, or a sharer's after it
  // stopped its share) stays there after its seat ended.
  ticket,
  // Others are told a member with two sessions sits elsewhere than it does.
  seat,
  // A whisper aimed into a deleted channel reaches whoever sits in the channel that took its id.
  reuse,
  // A soundboard play reaches others than those who may hear its player where it sits.
  sound,
  // A member record says otherwise than the rules of the flags the server decides (a moderator's mute or
  // deafen, a silence for want of speak).
  flags,
  // None of the above: a fault not yet known, or a fault of the test.
  other,
};
constexpr std::array<FaultClass, 7> kFaultClasses = {FaultClass::speak, FaultClass::ticket, FaultClass::seat,
                                                     FaultClass::reuse, FaultClass::sound, FaultClass::flags,
                                                     FaultClass::other};

const char* fault_class_name(FaultClass c) {
  switch (c) {
    case FaultClass::speak:
      return "speak";
    case FaultClass::ticket:
      return "ticket";
    case FaultClass::seat:
      return "seat";
    case FaultClass::reuse:
      return "reuse";
    case FaultClass::sound:
      return "sound";
    case FaultClass::flags:
      return "flags";
    case FaultClass::other:
      return "other";
  }
  return "?";
}

struct Difference {
  FaultClass fault = FaultClass::other;
  std::string text;
};
using Differences = std::vector<Difference>;

std::string differences_text(const Differences& differences) {
  std::string out;
  for (const Difference& d : differences) {
    out += "\n  [" + std::string(fault_class_name(d.fault)) + "] " + d.text;
  }
  return out;
}

std::set<FaultClass> classes_of(const Differences& differences) {
  std::set<FaultClass> out;
  for (const Difference& d : differences) {
    out.insert(d.fault);
  }
  return out;
}

struct Failure {
  // From 1.
  std::size_t step = 0;
  std::string check;
  std::string detail;
  std::set<FaultClass> classes;
};

// A fault class the run looks past, and where it was first met.
struct Sighting {
  std::uint64_t seed = 0;
  std::size_t step = 0;
  std::string check;
  std::string detail;
};

// The fault classes a run looks past (HARBEK_VOICE_MODEL_TOLERATE="speak,ticket"), and what it saw of them: to
// see on a build before a mend which faults remain besides the ones the mend covers.
struct Tolerance {
  std::set<FaultClass> classes;
  std::uint64_t seed = 0;
  std::map<FaultClass, Sighting> first;
  // Each seed that showed the class, and the step where it first did.
  std::map<FaultClass, std::map<std::uint64_t, std::size_t>> seeds;

  void saw(const std::string& check, std::size_t step, const Differences& differences) {
    for (const Difference& d : differences) {
      seeds[d.fault].try_emplace(seed, step);
      first.try_emplace(d.fault, Sighting{seed, step, check, d.text});
    }
  }
};

Config room_config(const RoomService& rooms) {
  Config config = Config::defaults();
  config.livekit.url = rooms.url();
  config.livekit.api_key = kRoomServiceKey;
  config.livekit.api_secret = kRoomServiceSecret;
  config.livekit.max_shares_per_channel = 8;
  return config;
}

std::uint16_t channel_of_facet(const std::string& facet) {
  return static_cast<std::uint16_t>(std::stoul(facet.substr(std::string("channel ").size())));
}

// The facets as compared: a member in no voice has no voice state, so only its channel 0 counts. (The server
// keeps a session's flags after some ways of leaving, a loss of view or a delete, and tells them to some
// and not to others; that is no question of where a member sits or whether it is heard.)
testing_support::VoicePicture members_only(testing_support::VoicePicture picture) {
  picture.rows.clear();
  picture.shares.clear();
  for (auto& [member, facet] : picture.facets) {
    if (channel_of_facet(facet) == 0) {
      facet = "channel 0";
    }
  }
  return picture;
}

class VoiceModelRun {
 public:
  VoiceModelRun(RoomService& rooms, Tolerance* tolerance)
      : rooms_(rooms), tolerance_(tolerance), h_(room_config(rooms)) {
    h_.state().services().set_detach(rooms.detach());
    for (int m = 0; m < kMembers; ++m) {
      identities_[static_cast<std::size_t>(m)] = TestIdentity::make();
      ids_[static_cast<std::size_t>(m)] = testing_support::register_identity(
          h_.store(), identities_[static_cast<std::size_t>(m)], std::string(1, kMemberName[static_cast<std::size_t>(m)]));
      world_.add_user(ids_[static_cast<std::size_t>(m)], m == 0 ? vm::kOwnerTier : 1);
    }
    EXPECT_EQ(testing_support::add_role(h_.store(), "voice", vm::kView | vm::kSpeak), kVoiceRole);
    world_.set_role_perms(vm::kEveryoneRole, 31);
    world_.set_role_perms(vm::kMemberRole, 31);
    world_.set_role_perms(vm::kAdminRole, 131071);
    world_.set_role_perms(kVoiceRole, vm::kView | vm::kSpeak);
    for (int c = 1; c <= kFirstChannels; ++c) {
      const auto id = testing_support::add_channel(h_.store(), ChannelKind::voice, "voice " + std::to_string(c));
      world_.add_channel(static_cast<std::uint16_t>(id));
      highest_ever_ = std::max<std::uint16_t>(highest_ever_, static_cast<std::uint16_t>(id));
    }
    EXPECT_TRUE(testing_support::run_awaitable(h_.state().permissions().reload()));
    EXPECT_TRUE(testing_support::run_awaitable(h_.state().media().reload_channels(true)));
    for (int slot = 0; slot < kSlots; ++slot) {
      world_.add_slot(ids_[static_cast<std::size_t>(kSlotMember[static_cast<std::size_t>(slot)])]);
    }
    udp_.emplace(h_.state(), -1);
    // One clip on the board, for every play.
    SoundboardRow row;
    row.attachment.fill(7);
    row.channel = 1;
    row.uploader_id = ids_[0];
    row.name = "honk";
    row.duration_ms = 1000;
    row.size = 100;
    const auto added = h_.store().soundboard().soundboard_add(row, 10);
    EXPECT_TRUE(added && *added);
    clip_ = added && *added ? static_cast<std::uint64_t>(**added) : 0;
  }
  ~VoiceModelRun() { rooms_.settle(); }
  VoiceModelRun(const VoiceModelRun&) = delete;
  VoiceModelRun& operator=(const VoiceModelRun&) = delete;

  const vm::World& world() const { return world_; }
  const std::array<std::uint32_t, kMembers>& ids() const { return ids_; }

  // The owner and one session of each member online, in no voice.
  std::optional<Failure> start() {
    for (const int slot : {0, 1, 3, 5}) {
      if (auto failed = take(Step{.kind = Kind::open, .slot = slot, .x = false}, 0)) {
        return failed;
      }
    }
    return std::nullopt;
  }

  // The step taken by the model and the server, then the checks; a difference of a class the run looks past is
  // noted and passed over.
  std::optional<Failure> take(const Step& step, std::size_t number) {
    refusals_.clear();
    played_to_.clear();
    sound_heard_.reset();
    h_.clock().advance(std::chrono::seconds(1));
    if (auto failed = perform(step)) {
      return Failure{number, "Server", *failed, {FaultClass::other}};
    }
    if (!rooms_.settle()) {
      return Failure{number, "Rooms", "a removal the server asked of the media server went unanswered",
                     {FaultClass::other}};
    }
    collect();
    publishing_ = false;
    note_step(step);
    struct Check {
      const char* name;
      Differences (VoiceModelRun::*run)();
    };
    constexpr Check kChecks[] = {{"Seats", &VoiceModelRun::check_seats},
                                 {"Soundboard", &VoiceModelRun::check_sound},
                                 {"Hearing", &VoiceModelRun::check_hearing},
                                 {"Telling", &VoiceModelRun::check_telling},
                                 {"Rooms", &VoiceModelRun::check_rooms}};
    for (const Check& check : kChecks) {
      Differences differed = (this->*check.run)();
      if (tolerance_ != nullptr) {
        Differences passed_over;
        std::erase_if(differed, [&](const Difference& d) {
          if (!tolerance_->classes.contains(d.fault)) {
            return false;
          }
          passed_over.push_back(d);
          return true;
        });
        tolerance_->saw(check.name, number, passed_over);
      }
      if (!differed.empty()) {
        std::string refused;
        for (const std::string& r : refusals_) {
          refused += "\n  refused: " + r;
        }
        return Failure{number, check.name, differences_text(differed) + refused, classes_of(differed)};
      }
    }
    return std::nullopt;
  }

 private:
  std::uint32_t id_of(int member) const { return ids_[static_cast<std::size_t>(member)]; }
  std::uint32_t user_of_slot(int slot) const { return id_of(kSlotMember[static_cast<std::size_t>(slot)]); }
  std::string user_name(std::uint64_t id) const {
    for (int m = 0; m < kMembers; ++m) {
      if (ids_[static_cast<std::size_t>(m)] == id) {
        return member_name(m);
      }
    }
    return "user " + std::to_string(id);
  }
  std::string channel_name(std::uint64_t channel) const { return "#" + std::to_string(channel); }
  std::shared_ptr<Session>& session(int slot) { return sessions_[static_cast<std::size_t>(slot)]; }

  // A client frame through the dispatcher, as the session's loop hands it over; none, or the server's error.
  std::optional<std::string> send(int slot, core::Frame frame) {
    auto done = testing_support::run_awaitable(handlers::dispatch(h_.state(), session(slot), std::move(frame)));
    if (!done) {
      return done.error().report();
    }
    return std::nullopt;
  }

  // As the session's loop ends it: out of the table, the departure told if it was the user's last, then what
  // the departure ends.
  void finish(const std::shared_ptr<Session>& ended, std::uint32_t user) {
    TakenSession taken = testing_support::run_awaitable(h_.state().remove_session_taken(ended->id()));
    if (taken.departed_user) {
      core::UserEvent departure;
      departure.op = 2;
      departure.user_id = *taken.departed_user;
      h_.state().sessions().broadcast(core::Frame(departure), *taken.departed_user);
    }
    testing_support::run_awaitable([](ServerState& state, std::uint32_t gone) -> asio::awaitable<bool> {
      co_await handlers::handle_departure(state, gone);
      co_return true;
    }(h_.state(), user));
  }

  void bind(int slot) {
    const std::uint32_t port = next_port_++;
    world_.bind(slot, port);
    port_slot_[static_cast<std::uint16_t>(port)] = slot;
    const UdpAddress from = UdpAddress::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
    const auto token = session(slot)->with([](const SessionState& s) { return s.media_token; });
    const std::vector<std::uint8_t> bytes = bind_frame(token.value_or(Key32{}));
    const ReceivedDatagram datagram{bytes, from};
    udp_->handle(std::span<const ReceivedDatagram>(&datagram, 1));
  }

  std::optional<std::string> open(const Step& step) {
    const int slot = step.slot;
    const bool taken = world_.open(slot);
    auto fresh = h_.connect({.phase = Phase::Greeted});
    fresh->with([](SessionState& s) { s.joined = true; });
    session(slot) = fresh;
    pictures_[static_cast<std::size_t>(slot)] = testing_support::VoicePicture{};
    const TestIdentity& id = identities_[static_cast<std::size_t>(kSlotMember[static_cast<std::size_t>(slot)])];
    core::IdentSet claim{.display_name = std::string(1, kMemberName[static_cast<std::size_t>(kSlotMember[static_cast<std::size_t>(slot)])]),
                         .pubkey = id.x25519,
                         .sign_pub = id.ed25519,
                         .proof = id.proof(h_.state(), *fresh)};
    if (auto failed = send(slot, core::Frame(std::move(claim)))) {
      return failed;
    }
    const bool in = fresh->phase() == Phase::Authenticated;
    if (!taken) {
      fold(slot);
      (void)testing_support::run_awaitable(h_.state().remove_session_taken(fresh->id()));
      session(slot).reset();
      return in ? std::optional<std::string>("a banned member's claim was taken") : std::nullopt;
    }
    if (!in) {
      return "the claim of " + slot_name(slot) + " was refused";
    }
    if (step.x.value_or(false)) {
      bind(slot);
    }
    return std::nullopt;
  }

  // The owner's frame about `member`, then each session it closed ends as its loop would end it.
  std::optional<std::string> remove(const Step& step, core::Frame frame) {
    const std::uint32_t user = id_of(step.member);
    std::vector<std::shared_ptr<Session>> closing;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (session(slot) && user_of_slot(slot) == user) {
        closing.push_back(session(slot));
      }
    }
    world_.remove(user, step.kind == Kind::ban);
    if (auto failed = send(0, std::move(frame))) {
      return failed;
    }
    for (const auto& ended : closing) {
      finish(ended, user);
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      if (session(slot) && user_of_slot(slot) == user) {
        (void)drain_of(slot);
        session(slot).reset();
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> perform(const Step& step) {
    const bool acting = session(step.slot) != nullptr;
    const std::uint32_t member = id_of(step.member);
    switch (step.kind) {
      case Kind::open:
        return acting ? std::nullopt : open(step);
      case Kind::close: {
        if (!acting || step.slot == 0) {
          return std::nullopt;
        }
        world_.close(step.slot);
        auto ended = session(step.slot);
        finish(ended, user_of_slot(step.slot));
        (void)drain_of(step.slot);
        session(step.slot).reset();
        return std::nullopt;
      }
      case Kind::bind:
        if (acting) {
          bind(step.slot);
        }
        return std::nullopt;
      case Kind::join:
      case Kind::leave:
      case Kind::flags: {
        if (!acting) {
          return std::nullopt;
        }
        const std::uint16_t channel = step.kind == Kind::join    ? step.channel
                                      : step.kind == Kind::leave ? 0
                                                                 : world_.sessions()[static_cast<std::size_t>(step.slot)].seat;
        world_.voice_state(step.slot, channel);
        return send(step.slot, core::Frame(core::VoiceState{channel, step.x.value_or(false), step.y.value_or(false), false}));
      }
      case Kind::move:
        world_.move(member, step.channel);
        return send(0, core::Frame(core::UserMove{member, step.channel}));
      case Kind::kick:
        return remove(step, core::Frame(core::UserKick{member, std::nullopt}));
      case Kind::ban:
        return remove(step, core::Frame(core::UserBan{member, std::nullopt, std::nullopt}));
      case Kind::lift_ban:
        world_.lift_ban(member);
        return send(0, core::Frame(core::BanLift{member}));
      case Kind::timeout:
      case Kind::timeout_end: {
        const bool on = step.kind == Kind::timeout;
        world_.timeout(member, on);
        return send(0, core::Frame(core::UserTimeout{member, on ? kTimeoutS : 0}));
      }
      case Kind::server_voice:
        world_.server_voice(member, step.x, step.y);
        return send(0, core::Frame(core::UserVoice{member, step.x, step.y}));
      case Kind::role_perms:
        world_.set_role_and_settle(step.a, step.b);
        return send(0, core::Frame(core::RoleUpdate{.role = step.a, .perms = step.b}));
      case Kind::override_set: {
        if (!world_.channels().contains(step.channel)) {
          return std::nullopt;
        }
        const std::uint64_t target = step.a == 1 ? id_of(static_cast<int>(step.b)) : step.b;
        world_.set_override_and_settle(step.channel, step.a, target, vm::Permissions{step.allow, step.deny});
        return send(0, core::Frame(core::ChanOverrideSet{step.channel, step.a, target, step.allow, step.deny}));
      }
      case Kind::tier:
        world_.set_tier_and_settle(member, step.a);
        return send(0, core::Frame(core::RoleSet{member, step.a}));
      case Kind::member_roles: {
        std::set<std::uint64_t> roles;
        for (std::uint64_t role = 2; role <= kVoiceRole; ++role) {
          if ((step.a & (1u << role)) != 0) {
            roles.insert(role);
          }
        }
        world_.set_roles_and_settle(member, roles);
        return send(0, core::Frame(core::MemberRolesSet{member, std::vector<std::uint64_t>(roles.begin(), roles.end())}));
      }
      case Kind::tier_mask:
        if (!world_.channels().contains(step.channel)) {
          return std::nullopt;
        }
        world_.set_tier_mask_and_settle(step.channel, step.a, step.b);
        return send(0, core::Frame(core::PermSet{step.channel, step.a, step.b}));
      case Kind::whisper:
      case Kind::whisper_clear: {
        if (!acting) {
          return std::nullopt;
        }
        const std::uint16_t channel = step.kind == Kind::whisper ? step.channel : 0;
        const std::uint32_t target = step.kind == Kind::whisper && step.a != 0 ? id_of(static_cast<int>(step.a - 1)) : 0;
        world_.whisper(step.slot, channel, target);
        return send(step.slot, core::Frame(core::WhisperTarget{channel, target}));
      }
      case Kind::ticket:
        if (!acting) {
          return std::nullopt;
        }
        world_.ticket(step.slot, step.channel, step.x.value_or(false));
        publishing_ = step.x.value_or(false);
        return send(step.slot, core::Frame(core::StreamTicketRequest{step.channel, step.x.value_or(false)}));
      case Kind::stop_share:
        if (!acting) {
          return std::nullopt;
        }
        world_.stop_share(step.slot, step.channel);
        // What keeps it in the room from now on is its ticket alone, as a viewer's does.
        publishers_[tickets::stream_room_name(h_.state().identity().server_id_hex(), step.channel)].erase(
            user_of_slot(step.slot));
        return send(step.slot, core::Frame(core::StreamStop{step.channel}));
      case Kind::pick:
        if (!acting) {
          return std::nullopt;
        }
        return send(step.slot, core::Frame(core::StreamSubscribe{step.channel, member, step.x.value_or(false)}));
      case Kind::delete_channel:
        if (!world_.channels().contains(step.channel)) {
          return std::nullopt;
        }
        for (const auto& [user, u] : world_.users()) {
          if (u.whisper && u.whisper->channel == step.channel) {
            whisper_lost_to_delete_.insert(user);
          }
        }
        world_.delete_channel(step.channel);
        return send(0, core::Frame(core::ChanDelete{step.channel}));
      case Kind::sound:
        if (!acting) {
          return std::nullopt;
        }
        sound_heard_ = world_.sound_heard_by(step.slot);
        return send(step.slot, core::Frame(core::SoundboardPlay{clip_}));
      case Kind::timeout_runs_out:
        if (world_.users().at(member).timed_out) {
          world_.timeout_runs_out(member);
          run_out_timeout(member);
        }
        return std::nullopt;
      case Kind::role_taken:
      case Kind::muted_elsewhere:
        return std::nullopt;
      case Kind::create_channel: {
        const std::uint16_t id = world_.create_channel();
        highest_ever_ = std::max(highest_ever_, id);
        core::ChanCreate create;
        create.kind = static_cast<std::uint64_t>(ChannelKind::voice);
        create.name = "voice " + std::to_string(id);
        return send(0, core::Frame(std::move(create)));
      }
    }
    return std::nullopt;
  }

  testing_support::Drained drain_of(int slot) { return testing_support::drain(*session(slot)); }

  // A timeout ends on the system's clock, which a test does not move: its end is moved to a moment just past
  // everywhere the server keeps it (the store, the relay's and the claim's copy, each session), as time running
  // past it would leave them.
  void run_out_timeout(std::uint32_t user) {
    const std::uint64_t past = now_ms() - 1;
    EXPECT_TRUE(h_.store().moderation().set_user_timeout(user, past, id_of(0), past - 1));
    h_.state().abuse().note_timeout(user, past);
    for (const auto& held : h_.state().sessions().of(user)) {
      held->with([past](SessionState& s) { s.timeout_until = past; });
    }
  }

  // What the session was sent since the last step, as its client takes it: the member records it keeps, the
  // rooms its tickets let it into, the refusals.
  void fold(int slot) {
    const testing_support::Drained drained = drain_of(slot);
    testing_support::VoicePicture& picture = pictures_[static_cast<std::size_t>(slot)];
    for (const core::Frame& f : drained.frames) {
      if (const auto* event = f.get<core::UserEvent>(); event && !event->user && event->user_id) {
        // A departure, a kick or a ban: the member is gone from the list.
        picture.facets.erase(*event->user_id);
      } else if (const auto* gone = f.get<core::ChanEvent>(); gone && gone->op == 3 && gone->channel_id) {
        // Nobody is told apart of the members a delete takes out of the channel's voice: they are in none.
        for (auto& [member, facet] : picture.facets) {
          if (channel_of_facet(facet) == *gone->channel_id) {
            facet = "channel 0";
          }
        }
      } else if (const auto* ticket = f.get<core::StreamTicket>()) {
        stand_in_[ticket->ticket.room].insert(user_of_slot(slot));
        if (publishing_) {
          publishers_[ticket->ticket.room].insert(user_of_slot(slot));
        } else {
          publishers_[ticket->ticket.room].erase(user_of_slot(slot));
        }
      } else if (f.get<core::SoundboardPlaying>() != nullptr) {
        played_to_.insert(slot);
      } else if (const auto* error = f.get<core::Error>()) {
        refusals_.push_back(slot_name(slot) + ": " + std::to_string(error->code) + " " + error->detail.value_or(""));
      } else {
        picture.take(f);
      }
    }
  }

  void collect() {
    for (int slot = 0; slot < kSlots; ++slot) {
      if (session(slot)) {
        fold(slot);
      }
    }
    for (const selftest::RemovalCall& call : rooms_.calls_since(removals_seen_)) {
      if (call.authorised && call.identity.starts_with("u")) {
        stand_in_[call.room].erase(static_cast<std::uint32_t>(std::stoul(call.identity.substr(1))));
      }
    }
  }

  // The sessions open where the model has them open, each sitting where the model seats it.
  Differences check_seats() {
    Differences out;
    for (int slot = 0; slot < kSlots; ++slot) {
      const vm::ModelSession& want = world_.sessions()[static_cast<std::size_t>(slot)];
      const std::shared_ptr<Session>& s = session(slot);
      const bool open = s && s->phase() == Phase::Authenticated;
      if (open != want.open) {
        out.push_back({FaultClass::other, slot_name(slot) + ": the model has it " + (want.open ? "open" : "closed")});
        continue;
      }
      if (open) {
        const std::uint16_t seat = s->with([](const SessionState& st) { return st.voice_channel; });
        if (seat != want.seat) {
          out.push_back({FaultClass::other, slot_name(slot) + " sits in " + channel_name(seat) +
                                                ", the model has it in " + channel_name(want.seat)});
        }
      }
    }
    return out;
  }

  // After a soundboard play: the sessions told of it are those the model lets hear its player where it sits.
  Differences check_sound() {
    if (!sound_heard_ || *sound_heard_ == played_to_) {
      return {};
    }
    const auto names = [](const std::set<int>& slots) {
      std::string out = "{";
      for (const int slot : slots) {
        out += (out.size() > 1 ? ", " : "") + slot_name(slot);
      }
      return out + "}";
    };
    return {{FaultClass::sound, "the play reached " + names(played_to_) + "; the model lets " + names(*sound_heard_) +
                                    " hear it"}};
  }

  // The flags a record placing a member in a channel carries, held to the model's; `who` names the picture.
  void check_flags(const std::string& who, std::uint32_t viewer, const testing_support::VoicePicture& picture,
                   Differences& out) const {
    for (const auto& [member, facet] : picture.facets) {
      if (member == viewer) {
        continue;
      }
      std::set<std::string> flags;
      for (std::size_t at = facet.find(' ', std::string("channel ").size()); at != std::string::npos;) {
        const std::size_t end = facet.find(' ', at + 1);
        flags.insert(facet.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        at = end;
      }
      const std::string wrong =
          world_.flags_told_wrong(static_cast<std::uint32_t>(member), channel_of_facet(facet), flags);
      if (!wrong.empty()) {
        out.push_back({FaultClass::flags, who + " was told " + user_name(member) + ": " + facet + " (" +
                                              wrong.substr(1) + ")"});
      }
    }
  }

  std::string deliveries_text(const std::set<Delivery>& deliveries) const {
    std::string out = "{";
    for (const auto& [slot, road] : deliveries) {
      out += (out.size() > 1 ? ", " : "") + slot_name(slot) + " " + vm::road_name(road);
    }
    return out + "}";
  }

  // For every open session, each road it has and each channel: a voice datagram admitted and planned as the
  // road's own entry does it, and its receivers held to the model's.
  Differences check_hearing() {
    Differences out;
    const std::uint64_t now = now_ms();
    std::map<std::uint64_t, int> slot_of_session;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (session(slot)) {
        slot_of_session[session(slot)->id()] = slot;
      }
    }
    MediaState::Locked locked(h_.state().media());
    // Every client keeps to its channels' current key epoch.
    for (const auto& [user, u] : world_.users()) {
      for (const auto& [channel, c] : world_.channels()) {
        if (const MediaChannel* facts = locked.channels().find(channel)) {
          locked.registry().note_progress(user, channel, facts->epoch);
        }
      }
    }
    RelayPlan plan;
    for (int slot = 0; slot < kSlots; ++slot) {
      const vm::ModelSession& from = world_.sessions()[static_cast<std::size_t>(slot)];
      if (!from.open || !session(slot)) {
        continue;
      }
      const std::uint32_t sender = from.user;
      for (const Road road : {Road::ws, Road::udp}) {
        if (road == Road::udp && !from.address) {
          continue;
        }
        for (const auto& [channel, c] : world_.channels()) {
          const MediaChannel* facts = locked.channels().find(channel);
          const std::vector<std::uint8_t> bytes = testing_support::media_datagram(
              core::media::MediaKind::Voice, channel, sender, facts ? facts->epoch : 1, ++sequence_[sender]);
          const core::media::MediaHeader header = core::media::MediaHeader::parse(bytes)->header;
          const bool admitted =
              admit_to_channel(locked, header, now) &&
              (road == Road::udp
                   ? locked.registry().admit_udp(sender, UdpAddress::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(*from.address)),
                                                 bytes.size())
                   : locked.registry().admit_control(sender, bytes.size())) &&
              admit_sequence_and_note(locked, header);
          plan.clear();
          if (admitted) {
            plan_relay(locked, h_.state().permissions(), sender, header, bytes.size(), 0, plan);
          }
          std::set<Delivery> got;
          for (const RelayPlan::UdpSend& send : plan.udp) {
            const auto owner = port_slot_.find(send.to.port);
            got.emplace(owner == port_slot_.end() ? -1 : owner->second, Road::udp);
          }
          for (const RelayPlan::WsSend& send : plan.ws) {
            const auto owner = slot_of_session.find(send.session->id());
            got.emplace(owner == slot_of_session.end() ? -1 : owner->second, Road::ws);
          }
          const auto [want, why] = world_.hears(slot, road, channel);
          if (got != want) {
            out.push_back({hearing_fault(sender, why, want),
                           slot_name(slot) + " over " + vm::road_name(road) + " naming " + channel_name(channel) +
                               ": the model says " + deliveries_text(want) + " (" + why + "), the server sent to " +
                               deliveries_text(got)});
          }
        }
      }
    }
    return out;
  }

  // What a fresh session of `user` is told of the members: its ROSTER_REQ.
  std::optional<testing_support::VoicePicture> fresh_picture(std::uint32_t user, std::uint64_t tier,
                                                             Differences& out) {
    auto fresh = h_.make_session({.user = user, .role = tier});
    auto done = testing_support::run_awaitable(handlers::dispatch(h_.state(), fresh, core::Frame(core::RosterReq{})));
    if (!done) {
      out.push_back({FaultClass::other, "ROSTER_REQ failed: " + done.error().report()});
      return std::nullopt;
    }
    testing_support::VoicePicture picture;
    picture.take_all(testing_support::drain(*fresh).frames);
    return picture;
  }

  // Each live session's picture of the members against a fresh one of its user, and the fresh one against
  // the model: every member online listed, each where the model lets this user see it sit.
  Differences check_telling() {
    Differences out;
    std::map<std::uint32_t, testing_support::VoicePicture> fresh;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!session(slot) || !world_.sessions()[static_cast<std::size_t>(slot)].open) {
        continue;
      }
      const std::uint32_t user = user_of_slot(slot);
      if (!fresh.contains(user)) {
        const std::uint64_t tier = session(slot)->with([](const SessionState& s) { return s.role; });
        auto picture = fresh_picture(user, tier, out);
        if (!picture) {
          continue;
        }
        std::set<std::uint32_t> listed;
        for (const auto& [member, facet] : picture->facets) {
          listed.insert(static_cast<std::uint32_t>(member));
        }
        for (const auto& [member, u] : world_.users()) {
          if (world_.connected(member) != listed.contains(member)) {
            out.push_back({FaultClass::other, "a fresh session of " + user_name(user) +
                                                  (world_.connected(member) ? " misses " : " lists ") +
                                                  user_name(member) + ", who is " +
                                                  (world_.connected(member) ? "online" : "offline")});
          }
          if (member == user || !picture->facets.contains(member)) {
            continue;
          }
          const std::uint16_t told = channel_of_facet(picture->facets.at(member));
          const std::set<std::uint16_t> allowed = world_.seats_told(user, member);
          if (!allowed.contains(told)) {
            out.push_back({seat_fault(member), "a fresh session of " + user_name(user) + " is told " +
                                                   user_name(member) + " sits in " + channel_name(told) +
                                                   "; the model has it in " + channel_name(*allowed.begin())});
          }
        }
        check_flags("a fresh session of " + user_name(user), user, *picture, out);
        fresh.emplace(user, std::move(*picture));
      }
      check_flags(slot_name(slot), user, pictures_[static_cast<std::size_t>(slot)], out);
      // Its own record aside: a client keeps its own voice state itself.
      const auto told = members_only(pictures_[static_cast<std::size_t>(slot)]).facets;
      const auto fresh_told = members_only(fresh.at(user)).facets;
      std::set<std::uint64_t> members;
      for (const auto& facets : {told, fresh_told}) {
        for (const auto& [member, facet] : facets) {
          members.insert(member);
        }
      }
      members.erase(user);
      for (const std::uint64_t member : members) {
        const auto a = told.find(member);
        const auto b = fresh_told.find(member);
        const std::string was = a == told.end() ? "nothing" : a->second;
        const std::string now = b == fresh_told.end() ? "nothing" : b->second;
        if (was != now) {
          out.push_back({seat_fault(member), slot_name(slot) + " was told " + user_name(member) + ": " + was +
                                                 "; a fresh session of " + user_name(user) + " is told " + now});
        }
      }
    }
    return out;
  }

  // The stand-in's room of every channel id ever used against the model's: a member in it exactly from the
  // ticket it took while seated there until that seat ends.
  Differences check_rooms() {
    Differences out;
    const std::string server = h_.state().identity().server_id_hex();
    for (std::uint16_t channel = 1; channel <= highest_ever_; ++channel) {
      const std::string name = tickets::stream_room_name(server, channel);
      const std::set<std::uint32_t>& room = stand_in_[name];
      for (const auto& [user, u] : world_.users()) {
        const vm::RoomPlace place = world_.room_place(user, channel);
        const bool in = room.contains(user);
        if ((place == vm::RoomPlace::in && !in) || (place == vm::RoomPlace::out && in)) {
          // Kept there by a ticket alone: one to watch, or one to share whose share its sharer stopped.
          const bool kept_by_ticket = in && !publishers_[name].contains(user);
          out.push_back({kept_by_ticket ? FaultClass::ticket : FaultClass::other,
                         user_name(user) + " is " + (in ? "in" : "not in") + " the screen-share room of " +
                             channel_name(channel) + "; the model has it " + (in ? "out" : "in")});
        }
      }
    }
    return out;
  }

  // A difference in who hears a datagram: speak where the model silences a sender for want of it, reuse where
  // the sender's whisper went with a deleted channel.
  FaultClass hearing_fault(std::uint32_t sender, const std::string& why, const std::set<Delivery>& want) const {
    if (want.empty() && (why == "may not speak there" || why == "whispering into a channel where it may not speak")) {
      return FaultClass::speak;
    }
    if (whisper_lost_to_delete_.contains(sender)) {
      return FaultClass::reuse;
    }
    return FaultClass::other;
  }

  // A difference in what is told of a member: seat while it has had two sessions open at once.
  FaultClass seat_fault(std::uint64_t member) const {
    return doubled_.contains(static_cast<std::uint32_t>(member)) ? FaultClass::seat : FaultClass::other;
  }

  // After every step: a member with two sessions open is doubled until it has none; a whisper aimed into a
  // deleted channel is lost to it until its member aims one again.
  void note_step(const Step& step) {
    for (const auto& [user, u] : world_.users()) {
      int open = 0;
      for (const vm::ModelSession& s : world_.sessions()) {
        open += s.open && s.user == user ? 1 : 0;
      }
      if (open > 1) {
        doubled_.insert(user);
      } else if (open == 0) {
        doubled_.erase(user);
      }
    }
    if ((step.kind == Kind::whisper || step.kind == Kind::whisper_clear) && session(step.slot)) {
      whisper_lost_to_delete_.erase(user_of_slot(step.slot));
    }
  }

  RoomService& rooms_;
  Tolerance* tolerance_;
  StateHarness h_;
  vm::World world_;
  std::array<TestIdentity, kMembers> identities_{};
  std::array<std::uint32_t, kMembers> ids_{};
  std::array<std::shared_ptr<Session>, kSlots> sessions_{};
  std::array<testing_support::VoicePicture, kSlots> pictures_{};
  std::optional<UdpBatchHandler> udp_;
  std::uint32_t next_port_ = 20000;
  std::map<std::uint16_t, int> port_slot_;
  std::map<std::uint32_t, std::uint32_t> sequence_;
  // Room name to the users in it, as the stand-in media server holds them.
  std::map<std::string, std::set<std::uint32_t>> stand_in_;
  std::size_t removals_seen_ = 0;
  // Whether the step asks a ticket to publish; the room's members whose latest ticket there was one.
  bool publishing_ = false;
  std::map<std::string, std::set<std::uint32_t>> publishers_;
  std::set<std::uint32_t> doubled_;
  std::set<std::uint32_t> whisper_lost_to_delete_;
  std::uint16_t highest_ever_ = 0;
  std::vector<std::string> refusals_;
  std::uint64_t clip_ = 0;
  // The sessions told of this step's soundboard play, and those the model lets hear it (none: no play).
  std::set<int> played_to_;
  std::optional<std::set<int>> sound_heard_;
};

// ---- seeds, replays and the shortest list that still fails

// A seed's steps, drawn as it goes; `taken` gets every step drawn, up to the failing one.
std::optional<Failure> run_seed(RoomService& rooms, std::uint64_t seed, Mix mix, std::vector<Step>& taken,
                                Tolerance* tolerance) {
  if (tolerance != nullptr) {
    tolerance->seed = seed;
  }
  VoiceModelRun run(rooms, tolerance);
  if (auto failed = run.start()) {
    return failed;
  }
  StepGenerator generator(seed, mix);
  for (std::size_t i = 0; i < kStepsPerSeed; ++i) {
    taken.push_back(generator.next(run.world(), run.ids()));
    if (auto failed = run.take(taken.back(), i + 1)) {
      return failed;
    }
  }
  return std::nullopt;
}

std::optional<Failure> replay(RoomService& rooms, const std::vector<Step>& steps, const Tolerance& tolerance) {
  // What the replays see of the classes looked past is not the seed's.
  Tolerance quiet{tolerance.classes};
  VoiceModelRun run(rooms, &quiet);
  if (auto failed = run.start()) {
    return failed;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto failed = run.take(steps[i], i + 1)) {
      return failed;
    }
  }
  return std::nullopt;
}

// Drops steps while the same check still fails with a fault of the same class, halves first, then one at a
// time; at most `budget` replays and about half a minute.
std::vector<Step> shrink(RoomService& rooms, std::vector<Step> steps, const Failure& first,
                         const Tolerance& tolerance, int budget = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto more = [&] { return budget > 0 && std::chrono::steady_clock::now() < until; };
  const FaultClass fault = *first.classes.begin();
  for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1 && more(); chunk /= 2) {
    for (std::size_t at = 0; at < steps.size() && more();) {
      std::vector<Step> fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                  fewer.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, fewer.size())));
      --budget;
      const auto failed = replay(rooms, fewer, tolerance);
      if (failed && failed->check == first.check && failed->classes.contains(fault)) {
        fewer.resize(failed->step);
        steps = std::move(fewer);
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) {
      break;
    }
  }
  return steps;
}

std::string classes_text(const std::set<FaultClass>& classes) {
  std::string out;
  for (const FaultClass c : classes) {
    out += (out.empty() ? "" : ", ") + std::string(fault_class_name(c));
  }
  return out;
}

// The fault classes named in the environment to look past; none when unset.
Tolerance tolerance_from_environment() {
  Tolerance out;
  const char* text = std::getenv("HARBEK_VOICE_MODEL_TOLERATE");
  const std::string list = text == nullptr ? "" : text;
  for (const FaultClass c : kFaultClasses) {
    if (list.find(fault_class_name(c)) != std::string::npos) {
      out.classes.insert(c);
    }
  }
  return out;
}

// Runs each seed; a failure is reported with its seed, step, fault classes, steps and a shorter list that fails
// the same way. The classes looked past are reported by where each was first seen and how many seeds showed it.
void run_seeds(const std::vector<std::uint64_t>& seeds, Mix mix) {
  RoomService rooms;
  ASSERT_TRUE(rooms.up());
  Tolerance tolerance = tolerance_from_environment();
  std::map<FaultClass, std::map<std::uint64_t, std::size_t>> failing;
  for (const std::uint64_t seed : seeds) {
    std::vector<Step> taken;
    const std::optional<Failure> failed = run_seed(rooms, seed, mix, taken, &tolerance);
    if (!failed) {
      continue;
    }
    for (const FaultClass c : failed->classes) {
      failing[c].emplace(seed, failed->step);
    }
    const std::string at = failed->step == 0 ? std::string("the start")
                                             : "step " + std::to_string(failed->step) + " (" +
                                                   describe(taken[failed->step - 1]) + ")";
    const std::vector<Step> shorter = shrink(rooms, taken, *failed, tolerance);
    ADD_FAILURE() << "seed " << seed << ", " << at << ": " << failed->check << " differs from the model (fault class "
                  << classes_text(failed->classes) << "):" << failed->detail << "\nthe steps:" << step_list(taken)
                  << "\nstill failing with " << shorter.size() << " steps:" << step_list(shorter) << "\nagain with "
                  << kSeedsVariable << "=" << seed << (mix == Mix::first ? " (the kept seeds' mix)" : "");
  }
  // Seed:step of the first 20 seeds of a class.
  const auto seed_steps = [](const std::map<std::uint64_t, std::size_t>& found) {
    std::string out = std::to_string(found.size()) + " seeds (seed:step";
    std::size_t shown = 0;
    for (const auto& [seed, step] : found) {
      if (++shown > 20) {
        return out + " ...)";
      }
      out += " " + std::to_string(seed) + ":" + std::to_string(step);
    }
    return out + ")";
  };
  std::string summary;
  for (const auto& [c, found] : failing) {
    summary += "\n  failed, " + std::string(fault_class_name(c)) + ": " + seed_steps(found);
  }
  for (const auto& [c, seen] : tolerance.first) {
    summary += "\n  looked past, " + std::string(fault_class_name(c)) + ": " + seed_steps(tolerance.seeds[c]) +
               "; first seen: " + seen.check + ": " + seen.detail;
  }
  if (!summary.empty()) {
    std::cout << "fault classes over " << seeds.size() << " seeds:" << summary << "\n";
  }
}

// The seeds named in the environment ("17", "3,17", "1-500"), for running one again; none when unset.
std::optional<std::vector<std::uint64_t>> seeds_from_environment() {
  const char* text = std::getenv(kSeedsVariable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  std::vector<std::uint64_t> seeds;
  std::string list = text;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, end - at);
    const std::size_t dash = part.find('-');
    const std::uint64_t first = std::stoull(part.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
    for (std::uint64_t seed = first; seed <= last; ++seed) {
      seeds.push_back(seed);
    }
    at = end + 1;
  }
  return seeds;
}

// Seeds that once showed a fault, each run every time; by the class they showed first on the build they were
// found on: speak 21, 82, 201, 228, 279, 386; ticket 1, 88, 89, 202, 238, 244, 354; seat 5, 78, 80, 219, 220.
const std::vector<std::uint64_t> kKeptSeeds = {1,   5,   21,  78,  80,  82,  88,  89,  201,
                                               202, 219, 220, 228, 238, 244, 279, 354, 386};

TEST(VoiceModel, seeds_that_once_showed_a_fault_agree_with_the_model) { run_seeds(kKeptSeeds, Mix::first); }

// The generated seeds in blocks, which ctest's shards run side by side; seeds named in the environment run in
// the first block alone.
class VoiceModelBlock : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(VoiceModelBlock, generated_steps_agree_with_the_model_after_every_step) {
  const std::uint64_t block = GetParam();
  if (const auto named = seeds_from_environment()) {
    if (block == 0) {
      run_seeds(*named, Mix::wider);
    }
    return;
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1 + block * kSeedsPerBlock; seed <= (block + 1) * kSeedsPerBlock; ++seed) {
    seeds.push_back(seed);
  }
  run_seeds(seeds, Mix::wider);
}

INSTANTIATE_TEST_SUITE_P(VoiceModel, VoiceModelBlock, ::testing::Range<std::uint64_t>(0, kSeedBlocks));

}  // namespace
}  // namespace harbek::server::voice_model_test
