// A member's claims that rest on sitting in a private voice channel (a screen share with a whisper, or a
// ticket to publish) racing the end of that seat, the owner taking the member's view of the channel or moving
// the member out of it, on a real server run by six network threads and pointed at a fake media server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto.h"
#include "media/streaming.h"
#include "protocol_client_support.h"
#include "running_server_support.h"
#include "selftest/fake_media_server.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/store.h"
#include "temp_dir.h"
#include "threaded_server_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::limits::Permission;
using selftest::FakeMediaServer;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::errors_among;
using testing_support::frames_after;
using testing_support::frames_before_pong;
using testing_support::JoinedPerson;

constexpr char kClaimRaceKey[] = "claim-race-key";
constexpr char kClaimRaceSecret[] = "claim race secret";
constexpr auto kClaimRaceMember = static_cast<std::uint64_t>(OverrideKind::member);
constexpr auto kClaimRaceRole = static_cast<std::uint64_t>(OverrideKind::role);

// The fake media server on a thread of its own: the server under test runs on a runtime of its own too.
class MediaOnItsOwnThread {
 public:
  MediaOnItsOwnThread() : guard_(io_.get_executor()) {
    auto made = FakeMediaServer::start(io_.get_executor(), kClaimRaceKey, kClaimRaceSecret);
    EXPECT_TRUE(made) << made.error().report();
    if (made) {
      media_.emplace(std::move(*made));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MediaOnItsOwnThread() {
    asio::post(io_, [this] {
      if (media_) {
        media_->stop();
      }
    });
    guard_.reset();
    thread_.join();
  }
  MediaOnItsOwnThread(const MediaOnItsOwnThread&) = delete;
  MediaOnItsOwnThread& operator=(const MediaOnItsOwnThread&) = delete;

  const std::optional<FakeMediaServer>& media() const { return media_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<FakeMediaServer> media_;
  std::thread thread_;
};

// How many removals of `identity` the fake was asked for.
std::size_t removals_of(const FakeMediaServer& media, const std::string& identity) {
  std::size_t count = 0;
  for (const selftest::RemovalCall& call : media.calls()) {
    count += call.identity == identity ? 1 : 0;
  }
  return count;
}

// The member's claims sent in a round, and the refusals that mean the server decided them after the view went.
struct ClaimsSent {
  std::vector<core::Frame> frames;
  std::vector<core::Error> refusals;
};

// What a run found: the faults, a line each, and the rounds in which a claim came before the leave that undid it.
struct ClaimRaceRun {
  std::vector<std::string> faults;
  int faulty_rounds = 0;
  // Rounds in which every claim was made before the leave, every claim was refused after it, or some of each.
  int claimed_first = 0;
  int refused_after = 0;
  int split = 0;
};

asio::awaitable<void> hold_back(std::chrono::microseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// How the owner ends Xan's seat in the channel while his claims race it.
enum class SeatEnding : std::uint8_t {
  // His override is deleted: he may no longer view the channel, and leaves its voice.
  view_taken,
  // A moderator's move takes him into another channel, one Ada may not view.
  moved,
};

// The voice channels the sessions of `user` sit in (0 for none), by the server's sessions.
std::vector<std::uint64_t> seats_of(const RunningServer& server, std::uint32_t user) {
  std::vector<std::uint64_t> seats;
  for (const auto& session : server.state->sessions().of(user)) {
    seats.push_back(session->snapshot().voice_channel);
  }
  return seats;
}

// Whether a STREAM_STATE telling Xan's share live, or a STREAM_TICKET, came after the event that told Xan
// he no longer sits in `channel` (a leave, or a move elsewhere).
std::optional<std::string> claim_after_the_leave(const std::vector<core::Frame>& frames, std::uint64_t xan,
                                                 std::uint64_t channel) {
  bool left = false;
  for (const core::Frame& f : frames) {
    if (const auto* e = f.get<core::UserEvent>();
        e && (e->op == 8 || e->op == 3) && e->user && e->user->id == xan && e->channel.value_or(0) != channel) {
      left = true;
    } else if (const auto* s = f.get<core::StreamState>(); left && s && s->user == xan && s->live) {
      return "told his share is live after he was told he left";
    } else if (left && f.get<core::StreamTicket>()) {
      return "handed a ticket after he was told he left";
    }
  }
  return std::nullopt;
}

// Whether the last STREAM_STATE of Xan's share among `frames` tells it live.
bool last_word_live(const std::vector<core::Frame>& frames, std::uint64_t xan) {
  bool live = false;
  for (const core::Frame& f : frames) {
    if (const auto* s = f.get<core::StreamState>(); s && s->user == xan) {
      live = s->live;
    }
  }
  return live;
}

// The STREAM_FRAMEs of Xan's share among `frames`.
std::size_t frames_of_xan(const std::vector<core::Frame>& frames, std::uint64_t xan) {
  std::size_t count = 0;
  for (const core::Frame& f : frames) {
    const auto* s = f.get<core::StreamFrame>();
    count += s && s->user == xan ? 1 : 0;
  }
  return count;
}

// `rounds` rounds on a server of six network threads. Each round the owner lets Xan view the private voice
// channel where Ada sits, Xan joins it, then Xan's claims and the owner's end of his seat there (`ending`: the
// removal of that override, or a move into a channel of his own) are sent together: in a third of the rounds the
// claims first, in another the end first, and in the last the end first and the claims after a delay swept from
// nothing to beyond the time the owner's letting in took, so that claims land on both sides of the end and in
// its window. Whichever the server takes first, once both are answered Xan sits nowhere (or where he was moved),
// holds no share slot in the channel (in the server's table or by the owner's STREAM_WATCH) and no whisper, a
// chunk he sends there reaches nobody, nobody's last word of his share is that it is live, and each ticket handed
// to him came before the end, which asks the media server to take him out of the channel's room. A claim is
// refused only as `refusals` allow.
ClaimRaceRun run_claim_race(int rounds,
                            const std::function<ClaimsSent(std::uint64_t channel, std::uint32_t ada)>& claims,
                            SeatEnding ending = SeatEnding::view_taken) {
  ClaimRaceRun run;
  MediaOnItsOwnThread fake;
  if (!fake.media()) {
    run.faults.emplace_back("the fake media server did not start");
    return run;
  }
  testing_support::TempDir dir;
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  config.livekit.url = fake.media()->url();
  config.livekit.api_key = kClaimRaceKey;
  config.livekit.api_secret = kClaimRaceSecret;
  config.livekit.max_shares_per_channel = 2;
  testing_support::ThreadedServer threaded(std::move(config), 6);
  EXPECT_TRUE(threaded.running());
  if (!threaded.running()) {
    run.faults.emplace_back("the server did not start");
    return run;
  }
  const RunningServer& server = *threaded.running();
  const FakeMediaServer& media = *fake.media();
  std::vector<std::string>& faults = run.faults;
  testing_support::run_awaitable([&]() -> asio::awaitable<bool> {
    JoinedPerson owner = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    JoinedPerson ada = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    JoinedPerson xan = co_await testing_support::join_as(server, core::crypto::random_32(), 1);
    if (owner.clients.empty() || ada.clients.empty() || xan.clients.empty()) {
      faults.emplace_back("a person could not join");
      co_return false;
    }
    const std::uint64_t channel = testing_support::first_voice_channel(*owner.clients[0].auth());
    const core::Frame hide =
        core::ChanOverrideSet{channel, kClaimRaceRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
    const core::Frame let_ada_in =
        core::ChanOverrideSet{channel, kClaimRaceMember, ada.id, Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
    const core::Frame let_xan_in =
        core::ChanOverrideSet{channel, kClaimRaceMember, xan.id, Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
    const core::Frame shut_xan_out = core::ChanOverrideSet{channel, kClaimRaceMember, xan.id, 0, 0};
    const core::Frame join = core::VoiceState{channel, false, false, false};
    // The channel a move takes Xan into: his alone beside the owner's, so Ada hears the move as a leave.
    std::uint64_t elsewhere = 0;
    if (ending == SeatEnding::moved) {
      auto create = [](Store& store) { return store.channels().create_channel(1, "elsewhere", 0, 1, 1000, 100, 1); };
      auto made = co_await server.state->db().run(std::move(create));
      EXPECT_TRUE(made);
      elsewhere = made.value_or(0);
      EXPECT_TRUE(co_await server.state->permissions().reload());
      EXPECT_TRUE(co_await server.state->media().reload_channels(true));
    }
    const core::Frame hide_elsewhere =
        core::ChanOverrideSet{elsewhere, kClaimRaceRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
    const core::Frame let_xan_elsewhere =
        core::ChanOverrideSet{elsewhere, kClaimRaceMember, xan.id, Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
    const core::Frame move_xan = core::UserMove{xan.id, elsewhere};
    const core::Frame& end_seat = ending == SeatEnding::moved ? move_xan : shut_xan_out;
    const core::Frame watch = core::StreamWatch{channel};
    const core::Frame chunk = core::StreamChunk{channel, core::Bytes(64, 0x5a)};
    const std::string xan_identity = "u" + std::to_string(xan.id);
    // Named before the co_await: g++ 12 cannot keep a braced list's array across one.
    std::vector<const core::Frame*> setting = {&hide, &let_ada_in};
    if (ending == SeatEnding::moved) {
      setting.insert(setting.end(), {&hide_elsewhere, &let_xan_elsewhere});
    }
    for (const core::Frame* f : setting) {
      EXPECT_TRUE((co_await errors_after(owner.clients[0], *f)).empty()) << "a step of the setting was refused";
    }
    std::size_t handed = 0;
    for (int round = 0; round < rounds; ++round) {
      const std::size_t faults_before = faults.size();
      auto fault = [&](const std::string& what) { faults.push_back("round " + std::to_string(round) + ": " + what); };
      // Fresh connections keep each inside the burst of 60 frames: Xan and the owner send up to eight a round.
      if (round % 6 == 0) {
        if (!co_await testing_support::rejoin_connection(server, owner, 0) ||
            !co_await testing_support::rejoin_connection(server, xan, 0)) {
          faults.emplace_back("a rejoin failed");
          co_return false;
        }
        // Bound once the old connection's session has ended: its end may take the user's binding with it.
        for (auto waited = 0ms; server.state->sessions().of(xan.id).size() > 1 && waited < 5s; waited += 10ms) {
          co_await testing_support::pause(10ms);
        }
        std::vector<TestClient*> bound = {&xan.clients[0]};
        co_await testing_support::bind_media_of(server, std::move(bound));
      }
      if (round % 12 == 0) {
        if (!co_await testing_support::rejoin_connection(server, ada, 0) ||
            !(co_await errors_after(ada.clients[0], join)).empty()) {
          faults.emplace_back("Ada could not sit in the channel again");
          co_return false;
        }
      }
      TestClient& admin = owner.clients[0];
      TestClient& watcher = ada.clients[0];
      TestClient& x = xan.clients[0];
      const auto letting_in = std::chrono::steady_clock::now();
      const bool let_in = (co_await errors_after(admin, let_xan_in)).empty();
      const auto change_took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - letting_in);
      if (!let_in || !(co_await errors_after(x, join)).empty()) {
        fault("letting Xan in or his join was refused");
        co_return false;
      }
      (void)co_await frames_before_pong(watcher);
      (void)co_await frames_before_pong(x);

      const ClaimsSent sent = claims(channel, ada.id);
      if (round % 3 == 0) {
        for (const core::Frame& f : sent.frames) {
          EXPECT_TRUE(co_await x.send(f));
        }
        EXPECT_TRUE(co_await admin.send(end_seat));
      } else {
        EXPECT_TRUE(co_await admin.send(end_seat));
        if (round % 3 == 2) {
          co_await hold_back(change_took * ((round / 3) % 12) / 8);
        }
        for (const core::Frame& f : sent.frames) {
          EXPECT_TRUE(co_await x.send(f));
        }
      }
      std::vector<core::Frame> seen_by_owner = co_await frames_before_pong(admin);
      if (!errors_among(seen_by_owner).empty()) {
        fault("the owner's change was refused");
      }
      const std::vector<core::Frame> seen_by_xan = co_await frames_before_pong(x);
      const std::vector<core::Error> refused = errors_among(seen_by_xan);
      for (const core::Error& e : refused) {
        if (std::find(sent.refusals.begin(), sent.refusals.end(), e) == sent.refusals.end()) {
          fault("a claim was refused otherwise: " + e.detail.value_or(""));
        }
      }
      const bool ticket = std::any_of(seen_by_xan.begin(), seen_by_xan.end(),
                                      [](const core::Frame& f) { return f.get<core::StreamTicket>() != nullptr; });
      if (refused.empty()) {
        ++run.claimed_first;
      } else if (refused.size() == sent.frames.size()) {
        ++run.refused_after;
      } else {
        ++run.split;
      }
      if (const auto late = claim_after_the_leave(seen_by_xan, xan.id, channel)) {
        fault("Xan was " + *late);
      }

      for (const std::uint64_t seat : seats_of(server, xan.id)) {
        if (seat != elsewhere) {
          fault("a session of Xan sits in channel " + std::to_string(seat) + ", not " + std::to_string(elsewhere));
        }
      }
      for (const StreamInfo& share : streaming::live_shares(*server.state, channel, now_ms())) {
        if (share.user == xan.id) {
          fault("the server's table holds Xan's share");
        }
      }
      {
        MediaState::Locked locked(server.state->media());
        if (locked.registry().whisper_target(xan.id)) {
          fault("Xan's whisper stands");
        }
      }
      std::vector<core::Frame> watched = co_await frames_after(admin, watch);
      for (const core::Frame& f : watched) {
        const auto* roster = f.get<core::StreamRoster>();
        if (roster && std::find(roster->users.begin(), roster->users.end(), xan.id) != roster->users.end()) {
          fault("STREAM_WATCH lists Xan as a live sharer");
        }
      }
      seen_by_owner.insert(seen_by_owner.end(), std::make_move_iterator(watched.begin()),
                           std::make_move_iterator(watched.end()));
      EXPECT_TRUE(co_await x.send(chunk));
      (void)co_await frames_before_pong(x);
      // The first PONG comes before the chunks queued at its PING; the second after them.
      std::vector<core::Frame> seen_by_ada = co_await frames_before_pong(watcher);
      std::vector<core::Frame> later = co_await frames_before_pong(watcher);
      seen_by_ada.insert(seen_by_ada.end(), std::make_move_iterator(later.begin()),
                         std::make_move_iterator(later.end()));
      if (const std::size_t relayed = frames_of_xan(seen_by_ada, xan.id); relayed != 0) {
        fault("Ada got " + std::to_string(relayed) + " STREAM_FRAMEs of Xan's after his leave");
      }
      for (const auto& [who, frames] : {std::pair{"Ada", &seen_by_ada}, std::pair{"the owner", &seen_by_owner}}) {
        if (last_word_live(*frames, xan.id)) {
          fault(std::string(who) + "'s last word of Xan's share is that it is live");
        }
      }
      if (ticket) {
        ++handed;
        // The leave's removal is a detached request: it is waited for, within a hang guard.
        for (auto waited = 0ms; removals_of(media, xan_identity) < handed && waited < 5s; waited += 10ms) {
          co_await testing_support::pause(10ms);
        }
        if (removals_of(media, xan_identity) < handed) {
          fault("no removal at the media server followed the ticket handed to Xan");
        }
      }
      if (faults.size() > faults_before) {
        ++run.faulty_rounds;
        // What a fault left is cleared, so the next round starts clean.
        const core::Frame stop = core::StreamStop{channel};
        const core::Frame quiet = core::WhisperTarget{.channel = 0, .user = 0};
        (void)co_await x.send(stop);
        (void)co_await frames_after(x, quiet);
      }
    }
    co_return true;
  }());
  return run;
}

// The run's faults, if any; how its rounds fell goes to the test's record (gtest's XML output).
void expect_no_faults(const ClaimRaceRun& run, int rounds) {
  ::testing::Test::RecordProperty("rounds_claimed_before_the_leave", run.claimed_first);
  ::testing::Test::RecordProperty("rounds_refused_after_the_leave", run.refused_after);
  ::testing::Test::RecordProperty("rounds_split_by_the_leave", run.split);
  EXPECT_TRUE(run.faults.empty()) << run.faulty_rounds << " of " << rounds << " rounds with faults ("
                                  << run.claimed_first << " claimed before the leave, " << run.refused_after
                                  << " refused after it, " << run.split
                                  << " split):" << testing_support::first_faults(run.faults);
}

TEST(VoiceClaimRace, a_share_and_a_whisper_racing_the_loss_of_the_view_are_refused_or_undone) {
  constexpr int kRounds = 80;
  const ClaimRaceRun run = run_claim_race(kRounds, [](std::uint64_t channel, std::uint32_t ada) {
    ClaimsSent sent;
    sent.frames.emplace_back(core::StreamStart{channel});
    sent.frames.emplace_back(core::WhisperTarget{.channel = channel, .user = ada});
    sent.refusals = {{8, "join the voice channel before sharing a screen"},
                     {5, "you may not view channels in this channel"},
                     {8, "join a voice channel before whispering"},
                     {8, "that person is not in the whisper channel"}};
    return sent;
  });
  expect_no_faults(run, kRounds);
}

TEST(VoiceClaimRace, a_ticket_to_publish_racing_the_loss_of_the_view_is_refused_or_revoked) {
  constexpr int kRounds = 80;
  const ClaimRaceRun run = run_claim_race(kRounds, [](std::uint64_t channel, std::uint32_t) {
    ClaimsSent sent;
    sent.frames.emplace_back(core::StreamTicketRequest{channel, true});
    sent.refusals = {{8, "join the voice channel before watching or sharing its screen"},
                     {5, "you may not view channels in this channel"}};
    return sent;
  });
  expect_no_faults(run, kRounds);
}

// A single claim, refused only with `refusal`.
ClaimsSent one_claim(core::Frame frame, core::Error refusal) {
  ClaimsSent sent;
  sent.frames.push_back(std::move(frame));
  sent.refusals = {std::move(refusal)};
  return sent;
}

// A whisper is left out: one into a channel its sender may view needs no seat there, so a move does not refuse it.
TEST(VoiceClaimRace, a_share_racing_a_moderators_move_out_of_the_channel_is_refused_or_ended) {
  constexpr int kRounds = 80;
  const auto share = [](std::uint64_t channel, std::uint32_t) {
    return one_claim(core::StreamStart{channel}, {8, "join the voice channel before sharing a screen"});
  };
  expect_no_faults(run_claim_race(kRounds, share, SeatEnding::moved), kRounds);
}

TEST(VoiceClaimRace, a_ticket_to_publish_racing_a_moderators_move_out_of_the_channel_is_refused_or_revoked) {
  constexpr int kRounds = 80;
  const auto ticket = [](std::uint64_t channel, std::uint32_t) {
    return one_claim(core::StreamTicketRequest{channel, true},
                     {8, "join the voice channel before watching or sharing its screen"});
  };
  expect_no_faults(run_claim_race(kRounds, ticket, SeatEnding::moved), kRounds);
}

}  // namespace
}  // namespace harbek::server
