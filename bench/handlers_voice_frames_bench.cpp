// A permission change that takes one member out of voice, or lets one member in no voice view a channel where
// others sit, through its handler, on a server with 500 members in voice on 500 sessions, half of them in
// private channels each sitter sees through an override of its own; a moderator's move of one member
// between two open channels, sharing its screen or not; and a member's own leave, holding a viewer's
// screen-share ticket or nothing.
// Everything the handler does is measured: the mask snapshot, the write, the permission view read again (and
// the sweep of the sessions in voice that follows it), the keys, the broadcasts and the audit row. Putting the
// member back between rounds is not. Beside them, a change that takes speak from one member where it sits, or gives
// it back, and the reload every writer makes when nobody loses a view; and a soundboard play by a member in an
// open channel of 25, heard by them all.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "handler_bench_support.h"
#include "handlers/moderation.h"
#include "handlers/roles.h"
#include "handlers/soundboard.h"
#include "handlers/streams.h"
#include "handlers/tiers.h"
#include "handlers/voice_frames.h"
#include "media/streaming.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/soundboard.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace harbek;
using namespace harbek::server;

using harbek::bench::must;
using harbek::bench::run;

constexpr std::uint32_t kMembers = 500;
constexpr std::uint64_t kPublicChannels = 10;
constexpr std::uint64_t kPrivateChannels = 10;
constexpr std::uint64_t kTakePart = Permission::VIEW_CHANNELS | Permission::SPEAK;
// Sits in a private channel through an override of its own, and through a role.
constexpr std::uint32_t kVictim = 300;

// Users 1 to 500 (user 1 the owner), each on one session in voice: users 1 to 250 in ten open voice channels,
// 251 to 500 in ten private ones, where @everyone may not look and each sitter may through its own override.
// The victim also holds `insiders`, whose override lets it into its channel.
struct World {
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  std::vector<std::uint64_t> open;
  std::vector<std::uint64_t> hidden;
  std::uint64_t insiders = 0;
  std::shared_ptr<Session> owner;
  std::shared_ptr<Session> victim;

  std::uint64_t victims_channel() const { return hidden[kVictim % kPrivateChannels]; }
};

World& world() {
  static World w;
  static const bool built = [] {
    w.store = must(Store::in_memory(0));
    Store& s = *w.store;
    for (std::uint64_t c = 0; c < kPublicChannels + kPrivateChannels; ++c) {
      const std::uint64_t id = s.channels().create_channel(1, "voice " + std::to_string(c), 0, c, 1, 100, 1).value();
      (c < kPublicChannels ? w.open : w.hidden).push_back(id);
    }
    for (std::uint64_t id : w.hidden) {
      if (!s.permissions().set_channel_override(id, 0, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS)) {
        std::abort();
      }
    }
    w.insiders = s.roles().create_role("insiders", 0, false, false, 0).value();
    if (!s.permissions().set_channel_override(w.victims_channel(), 0, w.insiders, kTakePart, 0)) {
      std::abort();
    }
    for (std::uint32_t u = 1; u <= kMembers; ++u) {
      std::array<std::uint8_t, 32> key{};
      key[0] = static_cast<std::uint8_t>(u);
      key[1] = static_cast<std::uint8_t>(u >> 8);
      key[2] = 0x43;
      if (!s.users().register_user(key, key, "member " + std::to_string(u), kMembers, 1)) {
        std::abort();
      }
      if (u > 1) {
        must(s.roles().set_role(u, 2));
        const std::vector<std::uint64_t> held = u == kVictim ? std::vector<std::uint64_t>{kMemberRoleId, w.insiders}
                                                             : std::vector<std::uint64_t>{kMemberRoleId};
        if (!s.roles().set_member_roles(u, held)) {
          std::abort();
        }
      }
      if (u > kMembers / 2 &&
          !s.permissions().set_channel_override(w.hidden[u % kPrivateChannels], 1, u, kTakePart, 0)) {
        std::abort();
      }
    }
    // An outside media server, never reached: screen-share tickets are handed, and removals find no runtime.
    Config config = Config::defaults();
    config.livekit.url = "wss://media.invalid:7880";
    config.livekit.api_key = "key";
    config.livekit.api_secret = "secret";
    w.state = ServerState::create(std::move(config), ServerIdentity::generate(), std::nullopt, w.store).first;
    run(w.state->permissions().reload());
    run(w.state->media().reload_channels(true));
    for (std::uint32_t u = 1; u <= kMembers; ++u) {
      auto session = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      const std::uint64_t place = u > kMembers / 2 ? w.hidden[u % kPrivateChannels] : w.open[u % kPublicChannels];
      session->with([&](SessionState& st) {
        st.user_id = u;
        st.phase = Phase::Authenticated;
        st.role = u == 1 ? 4 : 2;
        st.voice_channel = static_cast<std::uint16_t>(place);
        st.x25519_key = Key32{static_cast<std::uint8_t>(u)};
        st.ed25519_key = Key32{static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
      });
      w.state->add_session(session);
      if (u == 1) {
        w.owner = session;
      }
      if (u == kVictim) {
        w.victim = session;
      }
    }
    return true;
  }();
  (void)built;
  return w;
}

// Outside the measure: the victim's override and role back, the view read again, the victim back in its
// seat and every queue emptied.
void put_back(World& w) {
  if (!w.store->permissions().set_channel_override(w.victims_channel(), 1, kVictim, kTakePart, 0) ||
      !w.store->roles().set_member_roles(kVictim, std::vector<std::uint64_t>{kMemberRoleId, w.insiders})) {
    std::abort();
  }
  run(w.state->permissions().reload());
  w.victim->with([&](SessionState& st) { st.voice_channel = static_cast<std::uint16_t>(w.victims_channel()); });
  for (const auto& session : *w.state->sessions().list()) {
    session->take_outgoing();
  }
}

void NoEnd(ServerState&, std::uint64_t, std::uint32_t) {}

// Each round puts the victim back and lets `ready` take away one of its two ways in, outside the measure,
// then measures `change`, which takes the other. Counts whether the last round took the victim out.
template <class Ready, class Change>
void rounds(benchmark::State& st, World& w, const Ready& ready, const Change& change) {
  for (auto _ : st) {
    st.PauseTiming();
    put_back(w);
    ready();
    run(w.state->permissions().reload());
    st.ResumeTiming();
    must(run(change()));
  }
  const bool left = w.victim->with([](const SessionState& s) { return s.voice_channel == 0; });
  st.counters["victim_left"] = left ? 1 : 0;
  put_back(w);
}

// CHAN_OVERRIDE_SET deleting the victim's override, its role taken first.
void BM_OverrideDeleteTakingOneMemberOutOfVoice(benchmark::State& st) {
  World& w = world();
  const core::ChanOverrideSet remove{w.victims_channel(), 1, kVictim, 0, 0};
  rounds(
      st, w,
      [&] {
        must(handlers::checked_write(
            w.store->roles().set_member_roles(kVictim, std::vector<std::uint64_t>{kMemberRoleId}), "taking the role"));
      },
      [&] { return handlers::handle_chan_override_set(*w.state, w.owner, remove, NoEnd); });
}
BENCHMARK(BM_OverrideDeleteTakingOneMemberOutOfVoice)->Unit(benchmark::kMillisecond)->UseRealTime();

// MEMBER_ROLES_SET taking `insiders`, the victim's own override deleted first.
void BM_MemberRolesSetTakingOneMemberOutOfVoice(benchmark::State& st) {
  World& w = world();
  const core::MemberRolesSet take{kVictim, {kMemberRoleId}};
  rounds(
      st, w,
      [&] {
        must(handlers::checked_write(w.store->permissions().set_channel_override(w.victims_channel(), 1, kVictim, 0, 0),
                                     "deleting the override"));
      },
      [&] { return handlers::handle_member_roles_set(*w.state, w.owner, take, NoEnd); });
}
BENCHMARK(BM_MemberRolesSetTakingOneMemberOutOfVoice)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round takes both of the victim's ways in and its seat, outside the measure, then measures `change`,
// which gives one back: the victim, in no voice, may view its channel again, where 24 members sit. Counts
// whether the last round let it view the channel.
template <class Change>
void letting_in(benchmark::State& st, World& w, const Change& change) {
  for (auto _ : st) {
    st.PauseTiming();
    put_back(w);
    if (!w.store->permissions().set_channel_override(w.victims_channel(), 1, kVictim, 0, 0) ||
        !w.store->roles().set_member_roles(kVictim, std::vector<std::uint64_t>{kMemberRoleId})) {
      std::abort();
    }
    run(w.state->permissions().reload());
    w.victim->with([](SessionState& s) { s.voice_channel = 0; });
    w.victim->take_outgoing();
    st.ResumeTiming();
    must(run(change()));
  }
  st.counters["victim_sees"] = w.state->permissions().user_may_view(w.victims_channel(), kVictim) ? 1 : 0;
  put_back(w);
}

// CHAN_OVERRIDE_SET giving the victim its override back.
void BM_OverrideSetLettingOneMemberIn(benchmark::State& st) {
  World& w = world();
  const core::ChanOverrideSet give{w.victims_channel(), 1, kVictim, kTakePart, 0};
  letting_in(st, w, [&] { return handlers::handle_chan_override_set(*w.state, w.owner, give, NoEnd); });
}
BENCHMARK(BM_OverrideSetLettingOneMemberIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// MEMBER_ROLES_SET giving the victim `insiders` back.
void BM_MemberRolesSetLettingOneMemberIn(benchmark::State& st) {
  World& w = world();
  const core::MemberRolesSet give{kVictim, {kMemberRoleId, w.insiders}};
  letting_in(st, w, [&] { return handlers::handle_member_roles_set(*w.state, w.owner, give, NoEnd); });
}
BENCHMARK(BM_MemberRolesSetLettingOneMemberIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sits in an open channel.
constexpr std::uint32_t kMoved = 7;

// Each round empties every queue outside the measure and, with `sharing`, has the moved member claim a share
// where it sits; then measures USER_MOVE taking it to the other of two open channels, where the round after
// takes it back. Counts the shares the member held at the end in either channel.
void moving(benchmark::State& st, bool sharing) {
  World& w = world();
  put_back(w);
  const std::shared_ptr<Session> moved = w.state->sessions().of(kMoved).front();
  const std::uint64_t from = w.open[kMoved % kPublicChannels];
  const std::uint64_t to = w.open[(kMoved + 1) % kPublicChannels];
  for (auto _ : st) {
    st.PauseTiming();
    for (const auto& session : *w.state->sessions().list()) {
      session->take_outgoing();
    }
    const std::uint64_t here = moved->with([](const SessionState& s) { return std::uint64_t{s.voice_channel}; });
    if (sharing && !streaming::claim_slot(*w.state, here, kMoved, streaming::Backing::chunks)) {
      std::abort();
    }
    const core::UserMove move{kMoved, here == from ? to : from};
    st.ResumeTiming();
    must(run(handlers::handle_user_move(*w.state, w.owner, move)));
  }
  std::size_t shares = 0;
  for (const std::uint64_t channel : {from, to}) {
    for (const StreamInfo& share : streaming::live_shares(*w.state, channel, now_ms())) {
      shares += share.user == kMoved ? 1 : 0;
    }
  }
  st.counters["shares_left"] = static_cast<double>(shares);
  for (const std::uint64_t channel : {from, to}) {
    streaming::retire_share(*w.state, channel, kMoved);
  }
  moved->with([&](SessionState& s) { s.voice_channel = static_cast<std::uint16_t>(from); });
  put_back(w);
}

// USER_MOVE of a member sharing nothing: the seat changed, the 500 sessions told, the audit row written.
void BM_UserMoveBetweenOpenChannels(benchmark::State& st) { moving(st, false); }
BENCHMARK(BM_UserMoveBetweenOpenChannels)->Unit(benchmark::kMicrosecond)->UseRealTime();

// USER_MOVE of a member sharing its screen where it sat: in this build the share also ends there, told to the
// 500 sessions that may view the channel.
void BM_UserMoveOfASharer(benchmark::State& st) { moving(st, true); }
BENCHMARK(BM_UserMoveOfASharer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Sits in an open channel, another than the moved member's.
constexpr std::uint32_t kLeaver = 9;

// Each round seats the member back in its open channel and, with `watching`, hands it a viewer's ticket into
// the channel's screen-share room through STREAM_TICKET_REQUEST, every queue emptied, outside the measure;
// then measures its VOICE_STATE leave: the 500 sessions told, and in this build the ticket ended with the seat.
void leaving(benchmark::State& st, bool watching) {
  World& w = world();
  put_back(w);
  const std::shared_ptr<Session> leaver = w.state->sessions().of(kLeaver).front();
  const auto seat = static_cast<std::uint16_t>(w.open[kLeaver % kPublicChannels]);
  const core::VoiceState leave{0, false, false, false};
  const core::StreamTicketRequest watch{seat, false};
  for (auto _ : st) {
    st.PauseTiming();
    leaver->with([&](SessionState& s) { handlers::reseat(s, seat); });
    if (watching) {
      must(run(handlers::handle_stream_ticket_request(*w.state, leaver, watch)));
    }
    for (const auto& session : *w.state->sessions().list()) {
      session->take_outgoing();
    }
    st.ResumeTiming();
    must(run(handlers::handle_voice_state(*w.state, leaver, leave)));
  }
  st.counters["left"] = leaver->with([](const SessionState& s) { return s.voice_channel == 0; }) ? 1 : 0;
  leaver->with([&](SessionState& s) { handlers::reseat(s, seat); });
  put_back(w);
}

// VOICE_STATE leave of a member holding nothing in its channel.
void BM_VoiceLeave(benchmark::State& st) { leaving(st, false); }
BENCHMARK(BM_VoiceLeave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// VOICE_STATE leave of a member holding a viewer's ticket into its channel's screen-share room.
void BM_VoiceLeaveOfAViewer(benchmark::State& st) { leaving(st, true); }
BENCHMARK(BM_VoiceLeaveOfAViewer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each round seats the victim where it sat, heard there, lets `ready` change what it must and reads the view
// again through the door every writer goes through, outside the measure; then measures `change`. Counts whether
// the victim's record read muted after the last round.
template <class Ready, class Change>
void speaking_rounds(benchmark::State& st, World& w, const Ready& ready, const Change& change) {
  for (auto _ : st) {
    st.PauseTiming();
    put_back(w);
    ready();
    run(handlers::reload_permissions(*w.state));
    for (const auto& session : *w.state->sessions().list()) {
      session->take_outgoing();
    }
    st.ResumeTiming();
    must(run(change()));
  }
  const std::optional<core::Member> record = w.victim->member();
  st.counters["victim_muted"] = record && record->mute ? 1 : 0;
  put_back(w);
  run(handlers::reload_permissions(*w.state));
}

// CHAN_OVERRIDE_SET leaving the victim the view of its channel but denying it speak there: in this build its
// voice goes and the 24 others there, and its own session, are told its record.
void BM_OverrideSetTakingSpeakFromOneMember(benchmark::State& st) {
  World& w = world();
  const core::ChanOverrideSet deny{w.victims_channel(), 1, kVictim, Permission::VIEW_CHANNELS, Permission::SPEAK};
  speaking_rounds(
      st, w, [] {}, [&] { return handlers::handle_chan_override_set(*w.state, w.owner, deny, NoEnd); });
}
BENCHMARK(BM_OverrideSetTakingSpeakFromOneMember)->Unit(benchmark::kMillisecond)->UseRealTime();

// CHAN_OVERRIDE_SET giving that speak back.
void BM_OverrideSetGivingSpeakBack(benchmark::State& st) {
  World& w = world();
  const core::ChanOverrideSet give{w.victims_channel(), 1, kVictim, kTakePart, 0};
  speaking_rounds(
      st, w,
      [&] {
        must(handlers::checked_write(w.store->permissions().set_channel_override(
                                         w.victims_channel(), 1, kVictim, Permission::VIEW_CHANNELS, Permission::SPEAK),
                                     "denying speak"));
      },
      [&] { return handlers::handle_chan_override_set(*w.state, w.owner, give, NoEnd); });
}
BENCHMARK(BM_OverrideSetGivingSpeakBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every writer pays, an identity claim among them: the permission view read again and, in this build,
// the 500 seats in voice checked against it with nobody to take out or silence.
void BM_ReloadAfterAWriteWithEveryoneStillSeeing(benchmark::State& st) {
  World& w = world();
  put_back(w);
  for (auto _ : st) {
    must(run(handlers::reload_after_write(*w.state)));
  }
  st.counters["victim_left"] = w.victim->with([](const SessionState& s) { return s.voice_channel == 0; }) ? 1 : 0;
}
BENCHMARK(BM_ReloadAfterAWriteWithEveryoneStillSeeing)->Unit(benchmark::kMillisecond)->UseRealTime();

// A member in an open channel plays a clip: judged, the clip read, judged again under the join lock and sent to
// the 25 sessions there. Emptying their queues between plays is not measured.
void BM_SoundboardPlay(benchmark::State& st) {
  World& w = world();
  static const std::uint64_t clip = [&w] {
    SoundboardRow row;
    row.attachment[0] = 0x5b;
    row.channel = w.open[0];
    row.uploader_id = 2;
    row.name = "airhorn";
    row.duration_ms = 1000;
    row.size = 64;
    if (!must(w.store->soundboard().soundboard_add(row, 10))) {
      std::abort();
    }
    return w.store->soundboard().soundboard_clips().value().at(0).id;
  }();
  std::shared_ptr<Session> player;
  for (const auto& session : *w.state->sessions().list()) {
    if (session->user_id() == std::optional<std::uint32_t>(2)) {
      player = session;
    }
  }
  const core::SoundboardPlay play{clip};
  for (auto _ : st) {
    must(run(handlers::handle_soundboard_play(*w.state, player, play)));
    st.PauseTiming();
    for (const auto& session : *w.state->sessions().list()) {
      session->take_outgoing();
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SoundboardPlay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
