// A member's VOICE_STATE join racing the owner's CHAN_DELETE of the channel, or the owner's taking of the
// member's view of it, on a real server run by several network threads.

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

// `rounds` rounds of `round` on a real server of four network threads, between the first to join it, who owns
// it, and a member, after `prepare`. Each sends at most four frames a round: fresh connections every 12 rounds
// stay inside the burst of 60. A round that answers false ends the race. The rounds run and the faults found.
std::pair<int, std::vector<std::string>> run_voice_race(
    int rounds, const std::function<asio::awaitable<bool>(VoiceRaceRound&)>& round,
    const std::function<asio::awaitable<void>(const RunningServer&, JoinedPerson&, JoinedPerson&)>& prepare = {}) {
  testing_support::TempDir dir;
  testing_support::ThreadedServer threaded(testing_support::loopback_config(dir, testing_support::Transport::tls), 4);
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
    if (prepare) {
      co_await prepare(server, owner, member);
    }
    for (; ran < rounds; ++ran) {
      if (ran % 12 == 0 && ran > 0) {
        if (!co_await testing_support::rejoin_connection(server, owner, 0) ||
            !co_await testing_support::rejoin_connection(server, member, 0)) {
          break;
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
  const auto hide = [&](const RunningServer&, JoinedPerson& owner, JoinedPerson& joiner) -> asio::awaitable<void> {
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

}  // namespace
}  // namespace harbek::server
