#include "handlers/streams.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/checks.h"
#include "handlers/seated_claims.h"
#include "log.h"
#include "media/streaming.h"
#include "session/session.h"
#include "state/calls.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/rows.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::string_view kJoinToShare = "join the voice channel before sharing a screen";
constexpr std::string_view kJoinToTakePart = "join the voice channel before watching or sharing its screen";

// What the share handlers read of their caller in one lock hold. The voice channel is widened: a channel
// id above 65535 never matches it.
struct Sharer {
  std::optional<std::uint32_t> user;
  std::uint64_t voice_channel = 0;
  std::string host;
};

Sharer sharer_of(Session& session) {
  return session.with([](const SessionState& s) { return Sharer{s.user_id, std::uint64_t{s.voice_channel}, s.host}; });
}

bool is_voice(const std::optional<ChannelRecord>& row) {
  return row && row->kind == static_cast<std::uint64_t>(ChannelKind::voice);
}

boost::asio::awaitable<Result<std::optional<ChannelRecord>>> stream_channel(ServerState& state, std::uint64_t channel) {
  auto read = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  co_return co_await state.db().run(std::move(read));
}

// Whether the session takes the sharer's chunks: another user's (or no user's) authenticated session in
// the channel that watches this share.
bool takes_chunks_of(const SessionState& s, std::uint64_t channel, std::uint32_t sharer) {
  return s.phase == Phase::Authenticated && s.user_id != sharer && s.voice_channel != 0 && s.voice_channel == channel &&
         s.watches_stream(channel, sharer);
}

}  // namespace

std::string channel_full_text(std::uint64_t limit) {
  static constexpr const char* kWords[] = {"one", "two", "three", "four"};
  const std::string word = limit >= 1 && limit <= 4 ? kWords[limit - 1] : std::to_string(limit);
  return "this channel already has " + word + " shares";
}

boost::asio::awaitable<Result<void>> handle_stream_start(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::StreamStart& frame) {
  const std::uint64_t channel = frame.channel;
  const Sharer me = sharer_of(*session);
  if (!me.user) {
    co_return ok();
  }
  if (channel != me.voice_channel) {
    session->reply_error(ErrorCode::invalid, std::string(kJoinToShare));
    co_return ok();
  }
  auto row = co_await stream_channel(state, channel);
  HARBEK_CO_CHECK(row);
  if (!is_voice(*row)) {
    session->reply_error(ErrorCode::invalid, "a stream can only be shared in a voice channel");
    co_return ok();
  }
  // Told live in the same hold: a leave's retiring of the share, which follows its own hold, is told after.
  const auto claimed = claim_seated(state, *session, channel, SeatIn::the_channel, [&] {
    const bool taken = streaming::claim_slot(state, channel, *me.user, streaming::Backing::chunks);
    if (taken) {
      broadcast_share_state(state, core::StreamState{channel, *me.user, true});
    }
    return taken;
  });
  if (!claimed) {
    refuse_unseated(*session, claimed.error(), kJoinToShare);
    co_return ok();
  }
  if (!*claimed) {
    session->reply_error(ErrorCode::invalid, channel_full_text(state.config().max_shares_per_channel()));
    co_return ok();
  }
  log::info(kTarget, "screen share started", {{"session", session->id()}, {"user", *me.user}, {"channel", channel}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_stream_chunk(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::StreamChunk frame) {
  const std::uint64_t channel = frame.channel;
  const auto user = session->user_id();
  if (!user || !streaming::refresh_share(state, channel, *user, now_ms())) {
    co_return ok();
  }
  // Encoded once; every viewer's queue holds the same bytes.
  const core::Frame out(core::StreamFrame{channel, *user, std::move(frame.data)});
  auto encoded = out.encode();
  if (!encoded) {
    log::warn(kTarget, "could not encode a stream frame",
              {{"session", session->id()}, {"error", encoded.error().to_string()}});
    co_return ok();
  }
  const SharedBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  const auto sessions = state.sessions().list();
  for (const auto& viewer : *sessions) {
    if (viewer->with([&](const SessionState& s) { return takes_chunks_of(s, channel, *user); })) {
      // A viewer that is not keeping up loses this chunk alone; its queue counts and logs the drop.
      viewer->send_stream_bytes(bytes);
    }
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_stream_stop(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::StreamStop& frame) {
  const auto user = session->user_id();
  if (user && streaming::retire_share(state, frame.channel, *user)) {
    log::info(kTarget, "screen share stopped",
              {{"session", session->id()}, {"user", *user}, {"channel", frame.channel}});
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_stream_watch(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::StreamWatch& frame) {
  const std::uint64_t channel = frame.channel;
  // Who shares in a channel is part of the channel: told only to those who may view it.
  if (!may(state, *session, channel, Permission::VIEW_CHANNELS)) {
    refuse_perm(*session, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  const std::vector<StreamInfo> live = streaming::live_shares(state, channel, now_ms());
  core::StreamRoster roster{channel, {}};
  for (const StreamInfo& share : live) {
    roster.users.push_back(share.user);
  }
  session->reply(roster);
  for (const StreamInfo& share : live) {
    session->reply(core::StreamState{channel, share.user, true});
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_stream_subscribe(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::StreamSubscribe& frame) {
  // Picking a share is watching the channel, so it needs the view there, except in the DM of the caller's
  // own accepted call; letting a share go needs nothing.
  const auto user = session->user_id();
  if (frame.on && user && !state.voice().accepted_call_for(frame.channel, *user) &&
      !may(state, *session, frame.channel, Permission::VIEW_CHANNELS)) {
    refuse_perm(*session, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  session->with([&](SessionState& s) {
    if (!s.user_id) {
      return;
    }
    s.explicit_subscriptions = true;
    const std::pair<std::uint64_t, std::uint64_t> pair{frame.channel, frame.user};
    if (frame.on && s.voice_channel != 0 && s.voice_channel == frame.channel) {
      s.stream_subscriptions.insert(pair);
    } else {
      s.stream_subscriptions.erase(pair);
    }
  });
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_stream_ticket_request(ServerState& state,
                                                                  const std::shared_ptr<Session>& session,
                                                                  const core::StreamTicketRequest& frame) {
  const std::uint64_t channel = frame.channel;
  const Sharer me = sharer_of(*session);
  if (!me.user) {
    co_return ok();
  }
  const std::uint32_t user = *me.user;
  if (!streaming::capability(state)) {
    session->reply_error(ErrorCode::invalid, "this server does not share screens");
    co_return ok();
  }
  if (channel != me.voice_channel) {
    session->reply_error(ErrorCode::invalid, std::string(kJoinToTakePart));
    co_return ok();
  }
  auto row = co_await stream_channel(state, channel);
  HARBEK_CO_CHECK(row);
  if (!is_voice(*row)) {
    session->reply_error(ErrorCode::not_found, "there is no voice channel with that id");
    co_return ok();
  }
  // Watching or sharing is taking part in the channel: it needs the view there, whatever the role.
  if (!may(state, *session, channel, Permission::VIEW_CHANNELS)) {
    refuse_perm(*session, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  const std::uint64_t now = now_ms();
  auto read_ban = [user, now](Store& store) { return store.moderation().active_ban(user, now); };
  auto ban = co_await state.db().run(std::move(read_ban));
  HARBEK_CO_CHECK(ban);
  if (*ban) {
    session->reply_error(ErrorCode::forbidden, "you cannot share a screen while banned");
    co_return ok();
  }
  const auto role = frame.publish ? tickets::StreamRole::sharer : tickets::StreamRole::viewer;
  // Why the claim was refused in its hold, told once the hold is let go.
  std::optional<std::uint64_t> timed_out_until;
  bool speak_denied = false;
  // The timeout and speak are read in the hold, after the waits: a timeout or a loss of speak written in one
  // is seen here. Handed in the same hold: the end of the seat that follows it ends the ticket and takes the
  // user out of the room the ticket opens.
  // None: the channel's slots are full, or the claim was refused above.
  auto handed = claim_seated(state, *session, channel, SeatIn::the_channel, [&]() -> std::optional<Result<void>> {
    if (const std::uint64_t until = session->with([](const SessionState& s) { return s.timeout_until; });
        until > now_ms()) {
      timed_out_until = until;
      return std::nullopt;
    }
    if (frame.publish && !may(state, *session, channel, Permission::SPEAK)) {
      speak_denied = true;
      return std::nullopt;
    }
    if (frame.publish && !streaming::claim_slot(state, channel, user, streaming::Backing::ticket)) {
      return std::nullopt;
    }
    auto ticket = streaming::hand_ticket(state, me.host, channel, user, role);
    if (!ticket) {
      if (frame.publish) {
        streaming::retire_share(state, channel, user);
      }
      return Result<void>(tl::unexpected(std::move(ticket.error())));
    }
    session->reply(core::StreamTicket{channel, std::move(*ticket)});
    return Result<void>{};
  });
  if (!handed) {
    refuse_unseated(*session, handed.error(), kJoinToTakePart);
    co_return ok();
  }
  if (timed_out_until) {
    session->reply_error(ErrorCode::forbidden, timed_out_text(*timed_out_until, now_ms()));
    co_return ok();
  }
  if (speak_denied) {
    refuse_perm(*session, Permission::SPEAK);
    co_return ok();
  }
  if (!*handed) {
    session->reply_error(ErrorCode::invalid, channel_full_text(state.config().max_shares_per_channel()));
    co_return ok();
  }
  if (!**handed) {
    log::warn(kTarget, "could not mint a stream ticket",
              {{"user", user}, {"channel", channel}, {"error", (**handed).error().message()}});
    session->reply_error(ErrorCode::invalid, "the screen share ticket could not be signed");
    co_return ok();
  }
  log::info(kTarget, "stream ticket issued",
            {{"session", session->id()}, {"user", user}, {"channel", channel}, {"publish", frame.publish}});
  co_return ok();
}

}  // namespace harbek::server::handlers
