// A member's VOICE_STATE join racing the owner's CHAN_DELETE of the channel, or the owner's taking of the
// member's view of it by an override or a role; a moderator's move of a member racing the same; on a real
// server run by several network threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "store/roles.h"
#include "store/rows.h"
#include "temp_dir.h"
#include "threaded_server_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using testing_support::frame_is;
using testing_support::JoinedPerson;
using testing_support::next_frame;

// Who sits on `channel` when nobody should: the users of the sessions holding it, and those the relay's
// roster holds there. Empty when nobody does.
std::string voice_race_sitters(const RunningServer& server, std::uint64_t channel) {
  std::string out;
  for (const auto& session : server.state->sessions().all()) {
    const SessionSnapshot seen = session->snapshot();
    if (seen.voice_channel != 0 && seen.voice_channel == channel) {
      out += " session of user " + std::to_string(seen.user_id.value_or(0));
    }
  }
  MediaState::Locked locked(server.state->media());
  for (const std::uint32_t user : locked.roster().members(static_cast<std::uint16_t>(channel))) {
    out += " user " + std::to_string(user) + " in the roster";
  }
  return out;
}

// One round of a race between the owner of a server and a member: their clients, and where the round's
// faults go.
struct VoiceRaceRound {
  const RunningServer& server;
  selftest::TestClient& admin;
  selftest::TestClient& joiner;
  int number = 0;
  std::vector<std::string>& faults;

  void fault(const std::string& what) { faults.push_back("round " + std::to_string(number) + ": " + what); }

  // The member's `join` and the owner's `rival` sent together, the join first in even rounds. A refused rival
  // is a fault; the answer is the errors the join was given.
  asio::awaitable<std::vector<core::Error>> join_beside(const core::Frame& join, const core::Frame& rival) {
    (void)co_await testing_support::frames_before_pong(joiner);
    if (number % 2 == 0) {
      EXPECT_TRUE(co_await joiner.send(join));
      EXPECT_TRUE(co_await admin.send(rival));
    } else {
      EXPECT_TRUE(co_await admin.send(rival));
      EXPECT_TRUE(co_await joiner.send(join));
    }
    if (!testing_support::errors_among(co_await testing_support::frames_before_pong(admin)).empty()) {
      fault("the owner's frame was refused");
    }
    co_return testing_support::errors_among(co_await testing_support::frames_before_pong(joiner));
  }
};

// `rounds` rounds of `round` on a real server of six network threads, between the first to join it, who owns
// it, and a member, after `prepare`, which may join more people into `kept`: they stay connected for the rounds.
// Each sends at most four frames a round: fresh connections every 12 rounds
// stay inside the burst of 60. A round that answers false ends the race. The rounds run and the faults found.
std::pair<int, std::vector<std::string>> run_voice_race(
    int rounds, const std::function<asio::awaitable<bool>(VoiceRaceRound&)>& round,
    const std::function<asio::awaitable<void>(const RunningServer&, JoinedPerson&, JoinedPerson&,
                                              std::vector<JoinedPerson>&)>& prepare = {}) {
  testing_support::TempDir dir;
  testing_support::ThreadedServer threaded(testing_support::loopback_config(dir, testing_support::Transport::tls), 6);
  EXPECT_TRUE(threaded.running());
  if (!threaded.running()) {
    return {0, {}};
  }
  const RunningServer& server = *threaded.running();
  int ran = 0;
  std::vector<std::string> faults;
  testing_support::run_awaitable([&]() -> asio::awaitable<bool> {
    JoinedPerson owner = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    JoinedPerson member = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    if (owner.clients.size() != 1 || member.clients.size() != 1) {
      co_return false;
    }
    std::vector<JoinedPerson> kept;
    if (prepare) {
      co_await prepare(server, owner, member, kept);
    }
    for (; ran < rounds; ++ran) {
      if (ran % 12 == 0 && ran > 0) {
        if (!co_await testing_support::rejoin_connection(server, owner, 0) ||
            !co_await testing_support::rejoin_connection(server, member, 0)) {
          break;
        }
        // The kept people only listen; on a loaded machine the rounds can outlast the server's limit on a
        // silent client, which would close them mid-race.
        for (JoinedPerson& person : kept) {
          for (selftest::TestClient& client : person.clients) {
            (void)co_await testing_support::frames_before_pong(client);
          }
        }
      }
      VoiceRaceRound r{server, owner.clients[0], member.clients[0], ran, faults};
      if (!co_await round(r)) {
        break;
      }
    }
    co_return true;
  }());
  return {ran, std::move(faults)};
}

// Each round the owner makes a voice channel, which takes the id the last one had, then the member's join
// and the owner's delete of it are sent together, in either order. Whichever the server takes first,
// nobody is left in voice on the id, a join that lost is refused as for an unknown channel, and the next
// channel to take the id starts with nobody in it.
TEST(VoiceJoinRace, a_join_racing_the_channels_delete_leaves_nobody_on_its_id) {
  constexpr int kRounds = 200;
  int refused = 0;
  std::optional<std::uint64_t> last;
  const auto [rounds, faults] = run_voice_race(kRounds, [&](VoiceRaceRound& r) -> asio::awaitable<bool> {
    const core::Frame create = core::ChanCreate{
        static_cast<std::uint64_t>(ChannelKind::voice), "contested", std::nullopt, std::nullopt, {}, std::nullopt};
    EXPECT_TRUE(co_await r.admin.send(create));
    const auto made = co_await next_frame(r.admin, [](const core::Frame& f) {
      const auto* e = f.get<core::ChanEvent>();
      return e != nullptr && e->op == 1 && e->channel && e->channel->name == "contested";
    });
    EXPECT_TRUE(made) << "round " << r.number << ": no channel was made";
    if (!made) {
      co_return false;
    }
    const std::uint64_t channel = made->get<core::ChanEvent>()->channel->id;
    if (last && channel != *last) {
      r.fault("the new channel took id " + std::to_string(channel) + ", not " + std::to_string(*last));
    }
    last = channel;
    if (const std::string sitters = voice_race_sitters(r.server, channel); !sitters.empty()) {
      r.fault("the new channel " + std::to_string(channel) + " already holds" + sitters);
    }
    const core::Frame join = core::VoiceState{channel, false, false, false};
    const core::Frame remove = core::ChanDelete{channel};
    const std::vector<core::Error> joining = co_await r.join_beside(join, remove);
    const core::Error unknown{6, "no channel with id " + std::to_string(channel)};
    if (joining == std::vector<core::Error>{unknown}) {
      ++refused;
    } else if (!joining.empty()) {
      r.fault("the join was refused otherwise: " + joining[0].detail.value_or(""));
    }
    if (const std::string sitters = voice_race_sitters(r.server, channel); !sitters.empty()) {
      r.fault("after the delete of " + std::to_string(channel) + ", on its id:" + sitters);
    }
    co_return true;
  });
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << refused
                              << " joins refused):" << testing_support::first_faults(faults);
}

// Each round the owner lets the member view a private voice channel, then the member's join and the owner's
// delete of that override are sent together, in either order. Whichever the server takes first, by the
// answers the member sits nowhere: a join that came first is undone by the change, one that came after it
// is refused as for a channel the member may not view.
TEST(VoiceJoinRace, a_join_racing_the_loss_of_the_view_leaves_the_member_out_of_the_channel) {
  constexpr int kRounds = 120;
  using core::limits::Permission;
  constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
  constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
  std::uint64_t channel = 0;
  std::uint32_t member = 0;
  const auto hide = [&](const RunningServer&, JoinedPerson& owner, JoinedPerson& joiner,
                        std::vector<JoinedPerson>&) -> asio::awaitable<void> {
    channel = testing_support::first_voice_channel(*owner.clients[0].auth());
    member = joiner.id;
    const core::Frame hidden = core::ChanOverrideSet{channel, kRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
    EXPECT_TRUE((co_await testing_support::errors_after(owner.clients[0], hidden)).empty()) << "hiding was refused";
  };
  int refused = 0;
  const core::Error unseen{5, "you may not view channels in this channel"};
  const auto [rounds, faults] = run_voice_race(
      kRounds,
      [&](VoiceRaceRound& r) -> asio::awaitable<bool> {
        const core::Frame let_in =
            core::ChanOverrideSet{channel, kMember, member, Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
        if (!testing_support::errors_among(co_await testing_support::frames_after(r.admin, let_in)).empty()) {
          r.fault("letting the member in was refused");
          co_return false;
        }
        const core::Frame join = core::VoiceState{channel, false, false, false};
        const core::Frame shut_out = core::ChanOverrideSet{channel, kMember, member, 0, 0};
        const std::vector<core::Error> joining = co_await r.join_beside(join, shut_out);
        if (joining == std::vector<core::Error>{unseen}) {
          ++refused;
        } else if (!joining.empty()) {
          r.fault("the join was refused otherwise: " + joining[0].detail.value_or(""));
        }
        if (const std::string sitters = voice_race_sitters(r.server, channel); !sitters.empty()) {
          r.fault("once the view was gone, in the channel:" + sitters);
        }
        co_return true;
      },
      hide);
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << refused
                              << " joins refused):" << testing_support::first_faults(faults);
}

// The channel the owner hides from @everyone before the rounds, and a role whose holders may take part there.
struct HiddenRoom {
  std::uint64_t channel = 0;
  std::uint64_t insiders = 0;
};

asio::awaitable<void> hide_with_a_role(HiddenRoom& room, JoinedPerson& owner) {
  using core::limits::Permission;
  constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
  selftest::TestClient& client = owner.clients[0];
  room.channel = testing_support::first_voice_channel(*client.auth());
  const core::Frame create = core::RoleCreate{"insiders", 0, false, false, 0};
  for (const core::Frame& f : co_await testing_support::frames_after(client, create)) {
    if (const auto* roles = f.get<core::Roles>()) {
      for (const core::Role& r : roles->roles) {
        room.insiders = r.name == "insiders" ? r.id : room.insiders;
      }
    }
  }
  EXPECT_NE(room.insiders, 0u) << "the role was not created";
  const core::Frame hidden = core::ChanOverrideSet{room.channel, kRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
  const core::Frame inside =
      core::ChanOverrideSet{room.channel, kRole, room.insiders, Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
  for (const core::Frame* f : {&hidden, &inside}) {
    EXPECT_TRUE((co_await testing_support::errors_after(client, *f)).empty()) << f->debug();
  }
}

// Each round the owner gives the member the role that lets it view a private voice channel, then the member's
// join and the owner's taking of the role are sent together, in either order. By the answers the member sits
// nowhere: a join that came first is undone by the change, one that came after it is refused.
TEST(VoiceJoinRace, a_join_racing_the_removal_of_the_role_that_let_it_view_leaves_the_member_out_of_the_channel) {
  constexpr int kRounds = 120;
  HiddenRoom room;
  std::uint32_t member = 0;
  const auto hide = [&](const RunningServer&, JoinedPerson& owner, JoinedPerson& joiner,
                        std::vector<JoinedPerson>&) -> asio::awaitable<void> {
    member = joiner.id;
    co_await hide_with_a_role(room, owner);
  };
  int refused = 0;
  const core::Error unseen{5, "you may not view channels in this channel"};
  const auto [rounds, faults] = run_voice_race(
      kRounds,
      [&](VoiceRaceRound& r) -> asio::awaitable<bool> {
        const core::Frame let_in = core::MemberRolesSet{member, {kMemberRoleId, room.insiders}};
        if (!testing_support::errors_among(co_await testing_support::frames_after(r.admin, let_in)).empty()) {
          r.fault("giving the member the role was refused");
          co_return false;
        }
        const core::Frame join = core::VoiceState{room.channel, false, false, false};
        const core::Frame shut_out = core::MemberRolesSet{member, {kMemberRoleId}};
        const std::vector<core::Error> joining = co_await r.join_beside(join, shut_out);
        if (joining == std::vector<core::Error>{unseen}) {
          ++refused;
        } else if (!joining.empty()) {
          r.fault("the join was refused otherwise: " + joining[0].detail.value_or(""));
        }
        if (const std::string sitters = voice_race_sitters(r.server, room.channel); !sitters.empty()) {
          r.fault("once the role was gone, in the channel:" + sitters);
        }
        co_return true;
      },
      hide);
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << refused
                              << " joins refused):" << testing_support::first_faults(faults);
}

// Each round the owner lets a third member, Tam, view a private voice channel, then the member, a moderator
// who may view it, moves Tam into it while the owner takes Tam's view, the two sent together in either order.
// By the answers Tam sits nowhere there: a move that came first is undone by the change, one that came after
// it is refused.
TEST(VoiceJoinRace, a_move_racing_the_loss_of_the_view_leaves_the_moved_member_out_of_the_channel) {
  constexpr int kRounds = 120;
  using core::limits::Permission;
  constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
  HiddenRoom room;
  JoinedPerson* tam = nullptr;
  const auto arrange = [&](const RunningServer& server, JoinedPerson& owner, JoinedPerson& mover,
                           std::vector<JoinedPerson>& kept) -> asio::awaitable<void> {
    co_await hide_with_a_role(room, owner);
    tam = &kept.emplace_back(co_await testing_support::join_as(server, core::crypto::random_32(), 1));
    // A moderator, who may move members, and one of the insiders.
    const core::Frame promote = core::MemberRolesSet{mover.id, {kMemberRoleId, kAdminRoleId, room.insiders}};
    EXPECT_TRUE((co_await testing_support::errors_after(owner.clients[0], promote)).empty()) << "the promotion";
  };
  int refused = 0;
  const core::Error cannot_view{5, "cannot move them: they may not view this channel"};
  const auto [rounds, faults] = run_voice_race(
      kRounds,
      [&](VoiceRaceRound& r) -> asio::awaitable<bool> {
        if (tam == nullptr || tam->clients.empty()) {
          r.fault("Tam could not join");
          co_return false;
        }
        const core::Frame let_in = core::ChanOverrideSet{room.channel, kMember, tam->id, Permission::VIEW_CHANNELS, 0};
        if (!testing_support::errors_among(co_await testing_support::frames_after(r.admin, let_in)).empty()) {
          r.fault("letting Tam in was refused");
          co_return false;
        }
        const core::Frame move = core::UserMove{tam->id, room.channel};
        const core::Frame shut_out = core::ChanOverrideSet{room.channel, kMember, tam->id, 0, 0};
        const std::vector<core::Error> moving = co_await r.join_beside(move, shut_out);
        if (moving == std::vector<core::Error>{cannot_view}) {
          ++refused;
        } else if (!moving.empty()) {
          r.fault("the move was refused otherwise: " + moving[0].detail.value_or(""));
        }
        if (const std::string sitters = voice_race_sitters(r.server, room.channel); !sitters.empty()) {
          r.fault("once Tam's view was gone, in the channel:" + sitters);
        }
        co_return true;
      },
      arrange);
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << refused
                              << " moves refused):" << testing_support::first_faults(faults);
}

}  // namespace
}  // namespace harbek::server
