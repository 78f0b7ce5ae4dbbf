// A member's VOICE_STATE join racing the owner's CHAN_DELETE of the channel, on a real server run by several
// network threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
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

// Each round the owner makes a voice channel, which takes the id the last one had, then the member's join
// and the owner's delete of it are sent together, in either order. Whichever the server takes first,
// nobody is left in voice on the id, a join that lost is refused as for an unknown channel, and the next
// channel to take the id starts with nobody in it.
TEST(VoiceJoinRace, a_join_racing_the_channels_delete_leaves_nobody_on_its_id) {
  constexpr int kRounds = 200;
  testing_support::TempDir dir;
  testing_support::ThreadedServer threaded(testing_support::loopback_config(dir, testing_support::Transport::tls), 4);
  ASSERT_TRUE(threaded.running());
  const RunningServer& server = *threaded.running();
  int rounds = 0;
  int refused = 0;
  std::vector<std::string> faults;
  testing_support::run_awaitable([&]() -> asio::awaitable<bool> {
    // The first to join owns the server.
    JoinedPerson owner = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    JoinedPerson member = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    if (owner.clients.size() != 1 || member.clients.size() != 1) {
      co_return false;
    }
    std::optional<std::uint64_t> last;
    for (; rounds < kRounds; ++rounds) {
      // Each sends three frames a round: fresh connections every 12 rounds stay inside the burst of 60.
      if (rounds % 12 == 0 && rounds > 0) {
        if (!co_await testing_support::rejoin_connection(server, owner, 0) ||
            !co_await testing_support::rejoin_connection(server, member, 0)) {
          break;
        }
      }
      selftest::TestClient& admin = owner.clients[0];
      selftest::TestClient& joiner = member.clients[0];
      const core::Frame create = core::ChanCreate{
          static_cast<std::uint64_t>(ChannelKind::voice), "contested", std::nullopt, std::nullopt, {}, std::nullopt};
      EXPECT_TRUE(co_await admin.send(create));
      const auto made = co_await next_frame(admin, [](const core::Frame& f) {
        const auto* e = f.get<core::ChanEvent>();
        return e != nullptr && e->op == 1 && e->channel && e->channel->name == "contested";
      });
      EXPECT_TRUE(made) << "round " << rounds << ": no channel was made";
      if (!made) {
        break;
      }
      const std::uint64_t channel = made->get<core::ChanEvent>()->channel->id;
      if (last && channel != *last) {
        faults.push_back("round " + std::to_string(rounds) + ": the new channel took id " + std::to_string(channel) +
                         ", not " + std::to_string(*last));
      }
      last = channel;
      if (const std::string sitters = voice_race_sitters(server, channel); !sitters.empty()) {
        faults.push_back("round " + std::to_string(rounds) + ": the new channel " + std::to_string(channel) +
                         " already holds" + sitters);
      }
      (void)co_await testing_support::frames_before_pong(joiner);
      const core::Frame join = core::VoiceState{channel, false, false, false};
      const core::Frame remove = core::ChanDelete{channel};
      if (rounds % 2 == 0) {
        EXPECT_TRUE(co_await joiner.send(join));
        EXPECT_TRUE(co_await admin.send(remove));
      } else {
        EXPECT_TRUE(co_await admin.send(remove));
        EXPECT_TRUE(co_await joiner.send(join));
      }
      const std::vector<core::Error> removal =
          testing_support::errors_among(co_await testing_support::frames_before_pong(admin));
      const std::vector<core::Error> joining =
          testing_support::errors_among(co_await testing_support::frames_before_pong(joiner));
      const core::Error unknown{6, "no channel with id " + std::to_string(channel)};
      if (!removal.empty()) {
        faults.push_back("round " + std::to_string(rounds) + ": the delete was refused");
      }
      if (joining == std::vector<core::Error>{unknown}) {
        ++refused;
      } else if (!joining.empty()) {
        faults.push_back("round " + std::to_string(rounds) +
                         ": the join was refused otherwise: " + joining[0].detail.value_or(""));
      }
      if (const std::string sitters = voice_race_sitters(server, channel); !sitters.empty()) {
        faults.push_back("round " + std::to_string(rounds) + ": after the delete of " + std::to_string(channel) +
                         ", on its id:" + sitters);
      }
    }
    co_return true;
  }());
  EXPECT_EQ(rounds, kRounds) << "the rounds stopped early";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << rounds << " rounds (" << refused
                              << " joins refused):" << testing_support::first_faults(faults);
}

}  // namespace
}  // namespace harbek::server
