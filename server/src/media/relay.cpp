/*
 * Relays voice and video frames by their headers alone and passes the datagram on as received. A
 * frame must first pass `admit_to_channel` and then `admit_sequence_and_note`; `plan_relay` then
 * picks the receivers and adds their deliveries to a `RelayPlan`. Those steps read shared views
 * and need the media lock, while `deliver` works from the finished plan without it. `relay_frame`
 * does the planning and delivery for a single frame, so its caller must have had the frame
 * admitted.
 */
#include "media/relay.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "limits/permissions.h"
#include "log.h"
#include "session/session.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

namespace media = core::media;
constexpr std::string_view kTarget = "harbek_server::media";

std::string_view kind_name(media::MediaKind kind) { return kind == media::MediaKind::Video ? "Video" : "Voice"; }

// What a whisper's sender may still do in the whisper's channel, read once from the in-memory view: a view
// that could not be loaded refuses, as every check does.
enum class WhisperReach : std::uint8_t { unseen, unheard, heard };

WhisperReach whisper_reach(const PermissionState& permissions, std::uint16_t channel, std::uint32_t user) {
  using core::limits::Permission;
  const Result<std::uint64_t> mask = permissions.checked_member_mask(channel, user);
  // View is tested before speak, so a user who has lost view counts as unseen even with speak
  // still granted.
  if (!mask || (*mask & Permission::VIEW_CHANNELS) == 0) {
    return WhisperReach::unseen;
  }
  return (*mask & Permission::SPEAK) != 0 ? WhisperReach::heard : WhisperReach::unheard;
}

}  // namespace

// Clearing keeps the vectors' capacity and leaves the send buffers alone, so a plan used again
// seldom allocates. It also lets go of the sessions held in `ws`.
void RelayPlan::clear() {
  udp.clear();
  ws.clear();
  targets.clear();
}

bool voice_timed_out(MediaState::Locked& media, const media::MediaHeader& header, std::uint64_t now_ms) {
  if (header.kind != media::MediaKind::Voice) {
    return false;
  }
  auto found = media.timeouts().find(header.sender);
  // The end time itself is no longer timed out: with an end of 5000, a frame at 4999 is dropped
  // and one at 5000 passes. Expired entries are ignored here, not removed.
  if (found == media.timeouts().end() || found->second <= now_ms) {
    return false;
  }
  log::trace(kTarget, "dropping a voice frame from a timed out user", {{"sender", header.sender}});
  return true;
}

bool admit_to_channel(MediaState::Locked& media, const media::MediaHeader& header, std::uint64_t now_ms) {
  if (header.sender == 0) {
    log::trace(kTarget, "dropping a media frame without a sender");
    return false;
  }
  if (voice_timed_out(media, header, now_ms)) {
    return false;
  }
  const MediaChannel* channel = media.channels().find(header.channel);
  if (channel == nullptr) {
    log::trace(kTarget, "dropping a frame for an unknown channel", {{"channel", header.channel}});
    return false;
  }
  // The binary search needs `dm_members` in ascending order; in an unsorted list a real member
  // could be missed.
  if (channel->kind == static_cast<std::uint64_t>(ChannelKind::dm) &&
      !std::binary_search(channel->dm_members.begin(), channel->dm_members.end(), header.sender)) {
    log::trace(kTarget, "dropping a media frame from a user who is not in this DM",
               {{"sender", header.sender}, {"channel", header.channel}});
    return false;
  }
  // One epoch behind passes: a rotation reaches the speakers one by one.
  if (std::uint32_t{header.epoch} + 1 < channel->epoch) {
    // With the channel at epoch 7, a frame of epoch 6 gives 7 < 7 and passes, while epoch 5 gives
    // 6 < 7 and ends here. An epoch ahead of the channel's is not refused.
    log::trace(kTarget, "dropping a frame from a stale epoch",
               {{"channel", header.channel}, {"frame_epoch", header.epoch}, {"current_epoch", channel->epoch}});
    return false;
  }
  return true;
}

bool admit_sequence_and_note(MediaState::Locked& media, const media::MediaHeader& header) {
  // Comes before the epoch note so that a refused frame, such as a replayed one, leaves the
  // sender's noted progress untouched.
  if (!media.registry().admit_sequence(header.sender, header.channel, header.nonce_prefix, header.seq)) {
    return false;
  }
  media.registry().note_progress(header.sender, header.channel, header.epoch);
  return true;
}

std::size_t plan_relay(MediaState::Locked& media, const PermissionState& permissions, std::uint32_t sender,
                       const media::MediaHeader& header, std::size_t bytes, std::uint32_t item, RelayPlan& plan) {
  const std::uint16_t channel = header.channel;
  // A receiver that never sent on the channel is taken to hold its current key epoch.
  std::uint16_t floor = header.epoch;
  // A channel missing from the view leaves the frame's own epoch as the floor.
  if (const MediaChannel* facts = media.channels().find(channel)) {
    floor = facts->epoch;
  }
  // Tested before the whisper is looked up, so a server mute silences whispers as well.
  if (media.roster().server_muted(sender)) {
    log::trace(kTarget, "dropped a frame from a server-muted user", {{"sender", sender}, {"channel", channel}});
    return 0;
  }
  // A whisper replaces the seat check: its sender need not sit in the channel, but while it is
  // set, frames for any other channel are dropped.
  const std::optional<Whisper> whisper = media.registry().whisper_target(sender);
  if (!whisper) {
    // Whether its seat may speak there is kept current by every change of permissions, as a server mute is.
    const VoiceRoster::Presence presence = media.roster().presence_in(sender, channel);
    if (presence == VoiceRoster::Presence::away) {
      log::trace(kTarget, "dropping a frame for a channel the sender is not in",
                 {{"sender", sender}, {"channel", channel}});
      return 0;
    }
    if (presence == VoiceRoster::Presence::unheard) {
      log::trace(kTarget, "dropping a frame from a user who may not speak in the channel",
                 {{"sender", sender}, {"channel", channel}});
      return 0;
    }
  } else if (whisper->channel != channel) {
    log::trace(kTarget, "dropping a frame that is not on the live whisper channel",
               {{"sender", sender}, {"channel", channel}});
    return 0;
  } else if (const WhisperReach reach = whisper_reach(permissions, channel, sender); reach != WhisperReach::heard) {
    // A whisper reaches a channel from outside it: the view and speak it was set with may have gone since.
    log::trace(kTarget,
               reach == WhisperReach::unseen ? "dropping a whisper into a channel the sender may not view"
                                             : "dropping a whisper into a channel the sender may not speak in",
               {{"sender", sender}, {"channel", channel}});
    return 0;
  }
  // Only the receivers are per frame. `udp` and `ws` are left as they are because they collect the
  // deliveries of a whole batch.
  plan.targets.clear();
  std::optional<std::uint32_t> only;
  // A target of 0 means the whisper goes to the whole channel; any other value narrows it to that
  // user.
  if (whisper && whisper->target != 0) {
    only = whisper->target;
  }
  media.registry().targets_into(sender, channel, header.epoch, floor, media.roster().members(channel), only,
                                plan.targets);
  if (plan.targets.empty()) {
    log::trace(kTarget, "no relay targets for a media frame", {{"sender", sender}, {"channel", channel}});
    return 0;
  }
  log::debug(kTarget, "relayed a media frame verbatim without reading its payload",
             {{"sender", sender},
              {"channel", channel},
              {"kind", kind_name(header.kind)},
              {"epoch", header.epoch},
              {"seq", header.seq},
              {"bytes", bytes},
              {"recipients", plan.targets.size()}});
  for (const RelayTarget& target : plan.targets) {
    // Only a moderator's deafen stops delivery; the client's own deafen is its own affair.
    if (media.roster().server_deafened(target.user)) {
      continue;
    }
    // A bound address is used instead of the WebSocket, not along with it. Without one, each of
    // the user's sessions gets its own entry, so two sessions mean two deliveries.
    if (target.addr) {
      plan.udp.push_back(RelayPlan::UdpSend{item, target.user, *target.addr});
      continue;
    }
    for (const auto& session : media.roster().sessions_of(target.user)) {
      plan.ws.push_back(RelayPlan::WsSend{item, session});
    }
  }
  // Counts receivers, not deliveries: three targets with one server-deafened still answer 3.
  return plan.targets.size();
}

void deliver(int fd, std::span<const std::span<const std::uint8_t>> datagrams, RelayPlan& plan,
             std::span<std::size_t> counts) {
  const std::size_t n = plan.udp.size();
  // Without a socket the UDP entries are passed over and not counted; the WebSocket ones below
  // still go.
  if (n != 0 && fd >= 0) {
    // All three are sized before the loop stores pointers into them, since a later resize could
    // move the elements and leave those pointers dangling.
    plan.messages.resize(n);
    plan.vectors.resize(n);
    plan.addresses.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const RelayPlan::UdpSend& send = plan.udp[i];
      const std::span<const std::uint8_t> datagram = datagrams[send.item];
      // `iovec` has no const form; sending only reads the bytes.
      plan.vectors[i] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      msghdr& header = plan.messages[i].msg_hdr;
      // Reset in full because the buffers still hold the headers of an earlier batch.
      header = msghdr{};
      header.msg_name = &plan.addresses[i];
      header.msg_namelen = static_cast<socklen_t>(send.to.to_sockaddr(&plan.addresses[i]));
      header.msg_iov = &plan.vectors[i];
      header.msg_iovlen = 1;
      plan.messages[i].msg_len = 0;
    }
    std::size_t at = 0;
    while (at < n) {
      // One call takes at most `UIO_MAXIOV` messages, 1024 on Linux, so 2500 deliveries need at
      // least three calls: 1024, 1024 and 452.
      const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(n - at, UIO_MAXIOV));
      const int sent = ::sendmmsg(fd, plan.messages.data() + at, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      // A call stops at the first message that fails and reports those before it. If the third of
      // five fails, the first call returns 2, the next fails on the third alone, which is skipped,
      // and another sends the last two.
      if (sent > 0) {
        for (std::size_t j = at; j < at + static_cast<std::size_t>(sent); ++j) {
          ++counts[plan.udp[j].item];
        }
        at += static_cast<std::size_t>(sent);
        continue;
      }
      // Saved at once, as later calls, logging among them, may change `errno`.
      const int error = errno;
      // An interrupted call sent nothing, so the same message is tried again instead of being
      // dropped.
      if (sent < 0 && error == EINTR) {
        continue;
      }
      // The first message of the rest failed: that delivery is dropped (a full socket buffer among the
      // causes) and the others still go.
      log::trace(kTarget, "udp relay send dropped",
                 {{"error", [error] { return std::string(std::strerror(error)); }}, {"user", plan.udp[at].user}});
      ++at;
    }
  }
  if (plan.ws.empty()) {
    return;
  }
  // One empty slot per datagram, filled when the first session needs it; a datagram that goes out
  // by UDP alone is never copied.
  plan.copies.assign(datagrams.size(), nullptr);
  for (const RelayPlan::WsSend& send : plan.ws) {
    SharedBytes& copy = plan.copies[send.item];
    if (!copy) {
      const auto datagram = datagrams[send.item];
      copy = std::make_shared<const std::vector<std::uint8_t>>(datagram.begin(), datagram.end());
    }
    // A full queue drops the datagram for that session alone, unlogged: voice goes stale too fast to wait.
    if (send.session->send_media(copy)) {
      ++counts[send.item];
    }
  }
  // Drops the plan's own references, so a plan kept for reuse does not hold on to the datagrams.
  plan.copies.clear();
}

std::size_t relay_frame(ServerState& state, std::uint32_t sender, const media::MediaHeader& header,
                        std::span<const std::uint8_t> datagram) {
  // One per thread: the WebSocket road relays on every connection's thread.
  thread_local RelayPlan plan;
  // The plan outlives the call, and one that ended early did not reach the clear at the end.
  plan.clear();
  {
    // The lock covers the planning only and is released before the system calls of `deliver`.
    MediaState::Locked locked(state.media());
    if (plan_relay(locked, state.permissions(), sender, header, datagram.size(), 0, plan) == 0) {
      return 0;
    }
  }
  std::size_t count = 0;
  const std::span<const std::uint8_t> items[] = {datagram};
  deliver(state.media().udp_descriptor(), items, plan, std::span<std::size_t>(&count, 1));
  // Lets go of the session pointers, which this thread's plan would otherwise keep alive until its
  // next frame.
  plan.clear();
  return count;
}

}  // namespace harbek::server
