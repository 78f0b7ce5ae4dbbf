// What a session is told of voice, on a server where 500 members sit in voice, half of them in private
// channels, each with one authenticated session: a session's AUTH_OK (its channel rows, the member records
// and its channel keys), ROSTER_REQ, and the broadcast of one member's VOICE_STATE joining or leaving a
// public or a private voice channel, and the end of a member's second session.
//
// The channels: 10 public voice channels and 10 private ones (the view denied to everyone, and given back
// by a member override to each of the 25 members who sit there), 20 text channels, each with a key. Every
// member in voice is muted and speaking, and each voice channel has a status. The viewer of AUTH_OK and
// ROSTER_REQ sits in a public channel and may view none of the private ones. Queues are emptied outside the
// timing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "handler_bench_support.h"
#include "handlers/handshake.h"
#include "handlers/session_frames.h"
#include "handlers/voice_frames.h"
#include "limits/limits.h"
#include "session/session.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using namespace harbek;
using namespace harbek::server;
using bench::must;

constexpr std::uint32_t kMembers = 500;
constexpr std::uint32_t kVoiceChannels = 20;
constexpr std::uint32_t kTextChannels = 20;
constexpr std::uint32_t kPerChannel = kMembers / kVoiceChannels;
// @everyone's role id, and the kinds an override names.
constexpr std::uint64_t kEveryone = 1;
constexpr std::uint64_t kRoleOverride = static_cast<std::uint64_t>(OverrideKind::role);
constexpr std::uint64_t kMemberOverride = static_cast<std::uint64_t>(OverrideKind::member);

struct VoiceServer {
  std::shared_ptr<ServerState> state;
  std::vector<std::shared_ptr<Session>> sessions;
  // Voice channels by index: the even ones public, the odd ones private.
  std::vector<std::uint64_t> voice;
  // Sits in public channel 0; may view no private channel.
  std::shared_ptr<Session> viewer;
  // In no voice; may view private channel 1.
  std::shared_ptr<Session> mover;
};

// Arranging the server must not fail.
template <class E>
void held(const tl::expected<void, E>& done) {
  if (!done) {
    std::abort();
  }
}

std::array<std::uint8_t, 32> key_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = 0x5a;
  return key;
}

bool is_private(std::uint32_t voice_index) { return voice_index % 2 == 1; }

std::shared_ptr<Session> seated(ServerState& state, std::uint32_t user, std::uint64_t channel) {
  auto session = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 1}, state.clock());
  session->with([&](SessionState& s) {
    s.phase = Phase::Authenticated;
    s.user_id = user;
    s.role = core::limits::role::member;
    s.understands_categories = true;
    s.display_name = "member " + std::to_string(user);
    s.x25519_key = key_of(user);
    s.ed25519_key = key_of(user);
    s.voice_channel = static_cast<std::uint16_t>(channel);
    s.self_mute = channel != 0;
    s.speaking = channel != 0;
  });
  state.add_session(session);
  return session;
}

VoiceServer& voice_server() {
  static VoiceServer server = [] {
    VoiceServer out;
    auto store = Store::in_memory(0).value();
    Store& s = *store;
    // The first user owns the server and sees everything; the members come after.
    const std::uint32_t owner =
        s.users().register_user(key_of(60000), key_of(60000), "owner", 2 * kMembers, 1).value().id;
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i <= kMembers; ++i) {
      members.push_back(
          s.users().register_user(key_of(i), key_of(i), "member " + std::to_string(i), 2 * kMembers, 1).value().id);
    }
    for (std::uint32_t c = 0; c < kVoiceChannels; ++c) {
      out.voice.push_back(s.channels().create_channel(1, "voice " + std::to_string(c), 0, c, owner, 1000, 1).value());
    }
    for (std::uint32_t c = 0; c < kTextChannels; ++c) {
      (void)s.channels().create_channel(0, "text " + std::to_string(c), 0, kVoiceChannels + c, owner, 1000, 1).value();
    }
    for (std::uint32_t c = 0; c < kVoiceChannels; ++c) {
      if (!is_private(c)) {
        continue;
      }
      held(s.permissions().set_channel_override(out.voice[c], kRoleOverride, kEveryone, 0, Permission::VIEW_CHANNELS));
      for (std::uint32_t m = 0; m < kMembers; ++m) {
        if (m % kVoiceChannels == c) {
          held(s.permissions().set_channel_override(out.voice[c], kMemberOverride, members[m],
                                                    Permission::VIEW_CHANNELS, 0));
        }
      }
    }
    // The one member in no voice.
    const std::uint32_t mover = members[kMembers];
    held(s.permissions().set_channel_override(out.voice[1], kMemberOverride, mover, Permission::VIEW_CHANNELS, 0));

    out.state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store).first;
    ServerState& state = *out.state;
    const Custodian custodian = Custodian::from_identity(state.identity());
    for (const ChannelRecord& row : must(s.channels().list_channels())) {
      (void)must(custodian.mint_if_absent(s, row.id, 1));
    }
    state.permissions().install(PermissionView::load(s));
    if (!bench::run(state.media().reload_channels(true))) {
      std::abort();
    }
    for (std::uint32_t c = 0; c < kVoiceChannels; ++c) {
      state.voice().set_status(out.voice[c], members[c], "status of voice " + std::to_string(c));
    }
    for (std::uint32_t m = 0; m < kMembers; ++m) {
      out.sessions.push_back(seated(state, members[m], out.voice[m % kVoiceChannels]));
    }
    out.viewer = out.sessions[0];
    out.mover = seated(state, mover, 0);
    out.sessions.push_back(out.mover);
    return out;
  }();
  return server;
}

void drain(Session& session) {
  thread_local std::vector<Outgoing> buffer;
  session.take_outgoing(buffer);
  benchmark::DoNotOptimize(buffer.data());
}

void drain_all(VoiceServer& server) {
  for (const auto& session : server.sessions) {
    drain(*session);
  }
}

// AUTH_OK for a session that sits in a public channel: the channel list, the members and the keys.
void BM_AuthOk(benchmark::State& st) {
  VoiceServer& server = voice_server();
  drain_all(server);
  // The first answer seals the channel keys to the member; later ones find its copies.
  must(bench::run(send_auth_ok(*server.state, server.viewer)));
  drain(*server.viewer);
  for (auto _ : st) {
    must(bench::run(send_auth_ok(*server.state, server.viewer)));
    st.PauseTiming();
    drain(*server.viewer);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_AuthOk)->Unit(benchmark::kMicrosecond);

// ROSTER_REQ: a USER_EVENT for each of the 501 connected members.
void BM_RosterReq(benchmark::State& st) {
  VoiceServer& server = voice_server();
  drain_all(server);
  for (auto _ : st) {
    must(bench::run(handlers::handle_roster_req(*server.state, server.viewer, core::RosterReq{})));
    st.PauseTiming();
    drain(*server.viewer);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_RosterReq)->Unit(benchmark::kMicrosecond);

// One member's VOICE_STATE, joining then leaving in turn voice channel 0 (public, arg 0) or 1 (private, arg
// 1), and its event to the other 500 sessions; each iteration is one join or one leave.
void BM_VoiceJoinBroadcast(benchmark::State& st) {
  VoiceServer& server = voice_server();
  const std::uint64_t channel = server.voice[static_cast<std::size_t>(st.range(0))];
  drain_all(server);
  bool in = false;
  for (auto _ : st) {
    const core::VoiceState frame{in ? 0 : channel, false, false, false};
    must(bench::run(handlers::handle_voice_state(*server.state, server.mover, frame)));
    in = !in;
    st.PauseTiming();
    drain_all(server);
    st.ResumeTiming();
  }
  if (in) {
    const core::VoiceState leave{0, false, false, false};
    must(bench::run(handlers::handle_voice_state(*server.state, server.mover, leave)));
    drain_all(server);
  }
}
BENCHMARK(BM_VoiceJoinBroadcast)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The end of a second session of the viewer's member, which sits in public channel 0: one that sits in no
// voice (arg 0), or one that sat down last, in public channel 2 (arg 1), so that its end moves where the
// member is seen back to channel 0 for the other 500 sessions. Each iteration is one end; the session is
// opened outside the timing.
void BM_SecondSessionEnd(benchmark::State& st) {
  VoiceServer& server = voice_server();
  const std::uint32_t user = *server.viewer->user_id();
  const std::uint64_t channel = st.range(0) == 0 ? 0 : server.voice[2];
  drain_all(server);
  for (auto _ : st) {
    st.PauseTiming();
    const std::shared_ptr<Session> second = seated(*server.state, user, channel);
    st.ResumeTiming();
    benchmark::DoNotOptimize(bench::run(server.state->remove_session_taken(second->id())).session);
    st.PauseTiming();
    drain_all(server);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SecondSessionEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
