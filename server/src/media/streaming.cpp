/*
 * Keeps the list of screen shares per voice channel, and decides who may enter the media server's
 * room for a channel and when they are put out of it. A share starts with claim_slot, is kept
 * alive by refresh_share or by its ticket's expiry, and ends through retire_share, which also
 * tells those who may see it. Tickets run beside this: hand_ticket signs one and records its
 * signature, and admits later checks a presented token against that record and the user's current
 * seat. The end functions combine the two and finish with a detached request that removes the
 * participant from the room. Share times are in milliseconds, ticket times in seconds.
 */
#include "media/streaming.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "frame/frame.h"
#include "limits/limits.h"
#include "log.h"
#include "net/https_client.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"

namespace harbek::server::streaming {

namespace {

constexpr std::string_view kTarget = "harbek_server::streaming";
// Room administration gives up on a media server that takes longer than this.
constexpr std::chrono::seconds kRemovalLimit{5};

using Shares = std::vector<StreamInfo>;
using ShareMap = std::unordered_map<std::uint64_t, Shares>;

// Compares against the room left above a, so the test itself cannot wrap. With a five below the
// maximum and b = 10, 10 > 5 holds and the maximum comes back instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Drops the channel's stale shares, and the channel once it has none; the list left, or null.
Shares* prune(ShareMap& shares, std::uint64_t channel, std::uint64_t now_ms) {
  auto found = shares.find(channel);
  if (found == shares.end()) {
    return nullptr;
  }
  std::erase_if(found->second, [&](const StreamInfo& s) { return !is_live(s, now_ms); });
  if (found->second.empty()) {
    shares.erase(found);
    return nullptr;
  }
  // The pointer leads into the map itself, so it is good only inside the same with_streams call,
  // and only until the channel's entry is erased.
  return &found->second;
}

// One client shared by every removal request of the process.
const Result<net::HttpsClient>& room_service_client() {
  // Built once, by the first caller. If a client with the removal deadline cannot be made, one
  // with default options is tried; should that fail too, the error is what stays stored, and each
  // later removal request reports it.
  static const Result<net::HttpsClient> client = [] {
    net::ClientOptions options;
    options.deadline = kRemovalLimit;
    auto made = net::HttpsClient::create(options);
    return made ? std::move(made) : net::HttpsClient::create(net::ClientOptions{});
  }();
  return client;
}

std::string removal_body(std::string_view room, std::string_view identity) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["room"] = std::string(room);
  body["identity"] = std::string(identity);
  // The replace handler turns invalid UTF-8 into a replacement character; the default handler
  // would throw from here, inside the removal coroutine.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<core::StreamCapability> capability(const ServerState& state) {
  const Config& config = state.config();
  const LiveKitSection& livekit = config.livekit;
  // Hub mode rules sharing out whatever the livekit section says.
  if (config.hub.enabled || !livekit.screen_share) {
    return std::nullopt;
  }
  // A managed child counts only once its health check has seen it answer.
  if (!tickets::is_configured(livekit) || (livekit.managed && !state.services().livekit_up())) {
    return std::nullopt;
  }
  return core::StreamCapability{livekit.max_quality, config.max_shares_per_channel()};
}

// Either of two proofs is enough: a ticket that has not expired, or a sighting no older than
// kRelayedShareLifeMs. An expiry of 0 marks a share without a ticket, which lives by sightings
// alone. Both bounds are inclusive.
bool is_live(const StreamInfo& share, std::uint64_t now_ms) {
  if (share.expires_ms != 0 && share.expires_ms >= now_ms) {
    return true;
  }
  // A sighting later than now_ms counts as age 0; a plain unsigned subtraction would wrap to a
  // huge age and drop a fresh share.
  const std::uint64_t since = now_ms > share.seen_ms ? now_ms - share.seen_ms : 0;
  return since <= kRelayedShareLifeMs;
}

bool claim_slot(ServerState& state, std::uint64_t channel, std::uint32_t user, Backing backing) {
  return claim_slot(state, channel, user, backing, now_ms());
}

bool claim_slot(ServerState& state, std::uint64_t channel, std::uint32_t user, Backing backing, std::uint64_t now_ms) {
  const std::size_t limit = state.config().max_shares_per_channel();
  // The ticket lifetime is in seconds and the share clock in milliseconds, hence the factor. A
  // relayed share gets 0, the mark is_live reads as no ticket.
  const std::uint64_t expires =
      backing == Backing::ticket ? saturating_add(now_ms, tickets::kStreamTicketLifetimeS * 1000) : 0;
  return state.voice().with_streams([&](ShareMap& shares) {
    // Stale shares go first so that they do not count against the limit. It must also come before
    // the reference below is taken, since prune may erase the channel's entry, which the subscript
    // then creates anew.
    prune(shares, channel, now_ms);
    Shares& list = shares[channel];
    auto mine = std::find_if(list.begin(), list.end(), [&](const StreamInfo& s) { return s.user == user; });
    // A user holds one slot per channel: a repeated claim renews it and succeeds even when the
    // channel is full. The expiry is overwritten too, so a relayed claim after a ticketed one
    // clears it to 0.
    if (mine != list.end()) {
      mine->seen_ms = now_ms;
      mine->expires_ms = expires;
      return true;
    }
    if (list.size() < limit) {
      list.push_back(StreamInfo{now_ms, expires, user});
      return true;
    }
    return false;
  });
}

// Only renews a share that is already there. False means there is none left to renew, and it takes
// claim_slot to get one again.
bool refresh_share(ServerState& state, std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms) {
  return state.voice().with_streams([&](ShareMap& shares) {
    auto found = shares.find(channel);
    if (found == shares.end()) {
      return false;
    }
    Shares& list = found->second;
    auto mine = std::find_if(list.begin(), list.end(), [&](const StreamInfo& s) { return s.user == user; });
    if (mine == list.end()) {
      return false;
    }
    // Chunks alone keep a relayed share: a ticket's expiry does not count here.
    const std::uint64_t since = now_ms > mine->seen_ms ? now_ms - mine->seen_ms : 0;
    if (since > kRelayedShareLifeMs) {
      list.erase(mine);
      if (list.empty()) {
        shares.erase(found);
      }
      return false;
    }
    mine->seen_ms = now_ms;
    return true;
  });
}

// Not a pure read: stale shares are erased on the way. The result is a copy, so it stays good
// after the map changes.
std::vector<StreamInfo> live_shares(ServerState& state, std::uint64_t channel, std::uint64_t now_ms) {
  return state.voice().with_streams([&](ShareMap& shares) {
    const Shares* list = prune(shares, channel, now_ms);
    return list ? *list : Shares{};
  });
}

Result<core::CallTicket> hand_ticket(ServerState& state, std::string_view host, std::uint64_t channel,
                                     std::uint32_t user, tickets::StreamRole role) {
  const Config& config = state.config();
  if (!config.livekit.screen_share) {
    return fail("this server does not share screens");
  }
  std::string url = tickets::signalling_url(config.livekit, host, config.control_port);
  std::string room = tickets::stream_room_name(state.identity().server_id_hex(), channel);
  const std::uint64_t now_s = now_unix_secs();
  auto ticket =
      HARBEK_TRY(tickets::mint_stream_ticket(config.livekit, std::move(url), std::move(room), user, role, now_s));
  // The signature is recorded because admits later asks this same registry about it; a ticket that
  // was minted but not handed in here would be unknown there. The same now_s serves both steps, so
  // they reckon the lifetime from one moment.
  state.voice().stream_tickets().hand(tickets::signature_of(ticket.token), channel, user,
                                      role == tickets::StreamRole::sharer,
                                      saturating_add(now_s, tickets::kStreamTicketLifetimeS), now_s);
  return ticket;
}

// A token whose room reads as elsewhere is let through without a seat check, as it opens none of
// this server's stream rooms. Any other reading that is not a stream room is refused. The
// signalling proxy calls this for each token a request presents, and one refusal ends the request.
bool admits(ServerState& state, std::string_view token) {
  const tickets::TokenReading read = tickets::read_token(token, state.identity().server_id_hex());
  if (read.room != tickets::TokenRoom::stream) {
    return read.room == tickets::TokenRoom::elsewhere;
  }
  bool seated = false;
  // One matching session is enough when the user has several. Channel 0 means no voice seat, so it
  // is excluded even if the token names channel 0.
  for (const auto& session : state.sessions().of(read.user)) {
    seated = seated || session->with([&](const SessionState& s) {
      return s.phase == Phase::Authenticated && s.voice_channel != 0 && s.voice_channel == read.channel;
    });
  }
  return seated && state.voice().stream_tickets().honours(read.signature, read.channel, read.user, read.publish);
}

bool retire_share(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  // Most leaves and moves end no share: who may see is read only for one there is.
  const bool held = state.voice().with_streams([&](ShareMap& shares) {
    auto found = shares.find(channel);
    return found != shares.end() &&
           std::any_of(found->second.begin(), found->second.end(), [&](const StreamInfo& s) { return s.user == user; });
  });
  if (!held) {
    return false;
  }
  // Read before the share goes: no change of who may see falls between its end and the word of it.
  const VoiceSight sight = VoiceSight::read(state, std::span<const std::uint64_t>(&channel, 1));
  // The share is looked up afresh, since it may have gone after the first look. Only the call that
  // really erases it goes on, so one ending is not announced twice.
  const bool removed = state.voice().with_streams([&](ShareMap& shares) {
    auto found = shares.find(channel);
    if (found == shares.end()) {
      return false;
    }
    Shares& list = found->second;
    auto mine = std::find_if(list.begin(), list.end(), [&](const StreamInfo& s) { return s.user == user; });
    const bool had = mine != list.end();
    if (had) {
      list.erase(mine);
    }
    if (list.empty()) {
      shares.erase(found);
    }
    return had;
  });
  if (!removed) {
    return false;
  }
  // A later share by the same user must not be picked up by an old choice.
  const std::pair<std::uint64_t, std::uint64_t> pair{channel, user};
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    session->with([&](SessionState& s) { s.stream_subscriptions.erase(pair); });
  }
  broadcast_share_state(state, sight, core::StreamState{channel, user, false});
  return true;
}

namespace {

// The user's participant leaves the channel's room by a detached request: what its tickets let it into.
void leave_room(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  // The name is built exactly as hand_ticket builds it, so the request reaches the room the ticket
  // was for. The coroutine receives shared ownership of the state because it may outlive this
  // call.
  std::string room = tickets::stream_room_name(state.identity().server_id_hex(), channel);
  if (!state.services().detach(remove_participant(state.shared_from_this(), std::move(room), user))) {
    log::debug(kTarget, "no runtime for a removal request", {{"user", user}, {"channel", channel}});
  }
}

// `retire_share`, logged when it ended one.
bool retire_and_log(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  if (!retire_share(state, channel, user)) {
    return false;
  }
  log::info(kTarget, "screen share retired", {{"user", user}, {"channel", channel}});
  return true;
}

}  // namespace

// Without a share to retire this does nothing at all: a mere viewer keeps both tickets and place
// in the room.
void end_share(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  if (channel != 0 && retire_and_log(state, channel, user)) {
    // Taken out of the room, it may come back only with a ticket asked for afresh.
    state.voice().stream_tickets().end_seat(channel, user);
    leave_room(state, channel, user);
  }
}

// The removal request is sent only if end_seat reports true. The share list is not touched.
void end_tickets(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  if (channel != 0 && state.voice().stream_tickets().end_seat(channel, user)) {
    leave_room(state, channel, user);
  }
}

// Unlike the two functions above, this sends the removal request even when there was neither a
// share nor a ticket to end.
void end_participation(ServerState& state, std::uint64_t channel, std::uint32_t user) {
  if (channel == 0) {
    return;
  }
  retire_and_log(state, channel, user);
  state.voice().stream_tickets().end_seat(channel, user);
  leave_room(state, channel, user);
}

// Works from the ticket registry alone; shares are ended by end_all_shares.
void close_room(ServerState& state, std::uint64_t channel) {
  for (const std::uint32_t user : state.voice().stream_tickets().end_channel(channel)) {
    leave_room(state, channel, user);
  }
}

void end_all_shares(ServerState& state, std::uint64_t channel) {
  // The users are copied out first because end_share enters with_streams again and erases from
  // this very list, which would invalidate a loop over it.
  const std::vector<std::uint32_t> users = state.voice().with_streams([&](ShareMap& shares) {
    std::vector<std::uint32_t> out;
    if (auto found = shares.find(channel); found != shares.end()) {
      for (const StreamInfo& s : found->second) {
        out.push_back(s.user);
      }
    }
    return out;
  });
  for (std::uint32_t user : users) {
    end_share(state, channel, user);
  }
}

std::string http_base(const LiveKitSection& section) {
  const std::string_view url = core::limits::trim_unicode_whitespace(section.url);
  if (section.managed || url.empty()) {
    return "http://127.0.0.1:" + std::to_string(section.http_port == 0 ? 7880 : section.http_port);
  }
  struct Prefix {
    std::string_view text;
    std::string_view scheme;
  };
  constexpr Prefix kPrefixes[] = {{"wss://", "https"}, {"https://", "https"}, {"ws://", "http"}, {"http://", "http"}};
  std::string_view rest = url;
  std::string_view scheme = "https";
  for (const Prefix& p : kPrefixes) {
    if (rest.starts_with(p.text)) {
      rest.remove_prefix(p.text.size());
      scheme = p.scheme;
      break;
    }
  }
  rest = rest.substr(0, rest.find('/'));
  return std::string(scheme) + "://" + std::string(rest);
}

// Room and state are taken by value because the coroutine runs detached from its caller. Nobody
// waits for a result, so failures are logged and dropped, with no retry.
boost::asio::awaitable<void> remove_participant(std::shared_ptr<ServerState> state, std::string room,
                                                std::uint32_t user) {
  const LiveKitSection& section = state->config().livekit;
  if (!tickets::is_configured(section)) {
    co_return;
  }
  auto token = tickets::admin_token(section, room);
  if (!token) {
    log::warn(kTarget, "could not sign a removal request", {{"error", token.error().message()}, {"room", room}});
    co_return;
  }
  const auto& client = room_service_client();
  if (!client) {
    log::warn(kTarget, "could not reach livekit",
              {{"user", user}, {"room", room}, {"error", client.error().message()}});
    co_return;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = http_base(section) + "/twirp/livekit.RoomService/RemoveParticipant";
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  // The identity is the letter u and the user number, so user 42 is removed as u42.
  request.body = removal_body(room, "u" + std::to_string(user));
  // The head is all that is wanted: the body is left unread.
  auto answer = co_await client->open(std::move(request));
  if (!answer) {
    log::warn(kTarget, "could not reach livekit",
              {{"user", user}, {"room", room}, {"error", answer.error().message()}});
    co_return;
  }
  const unsigned status = answer->head().status;
  if (status < 200 || status > 299) {
    log::warn(kTarget, "livekit refused to remove a publisher", {{"user", user}, {"room", room}, {"status", status}});
    co_return;
  }
  log::debug(kTarget, "removed a publisher from livekit", {{"user", user}, {"room", room}});
}

}  // namespace harbek::server::streaming
