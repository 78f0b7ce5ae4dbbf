#pragma once

// The rules of who hears whom in voice, who is told where a member sits, and who is in a channel's
// screen-share room, stated once and plainly, apart from the code that carries them out: a world of a few
// users, their sessions (numbered slots) and voice channels, moved by the same steps a client or a moderator
// takes, and asked after every step what the server must show. It knows nothing of the server's types.
//
// The rules, in the order a datagram meets them:
// - A voice datagram goes in over UDP only from the user's address, the latest a still open session of the
//   user bound; over the WebSocket from any of its sessions.
// - It reaches nobody from a member timed out, server-muted on any of its sessions, or naming a channel that
//   does not exist.
// - With a whisper set (a channel W and one member there, or everyone there), it reaches only those in W it
//   names, and only while the sender may view W and speak there; a datagram naming another channel reaches
//   nobody. Without one, it reaches the others sitting in the channel it names, only while the sender sits
//   there and may speak there.
// - A member server-deafened on any of its sessions gets nothing; its own deafen is its client's affair, as is
//   its own mute.
// - What reaches a member goes to its address when it has one, else to every one of its sessions.
// - A member sits where one of its sessions sits: others are told one of its seats they may view, or
//   channel 0 when they may view none.
// - A member is in a channel's screen-share room from the ticket it took while sitting there until that seat
//   ends, or until the server ends its share there (a timeout, a loss of speak).

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace harbek::server::testing_support::voice_model {

inline constexpr std::uint64_t kView = 0x1;
inline constexpr std::uint64_t kSpeak = 0x10;
inline constexpr std::uint64_t kAdministrator = 0x20000;
inline constexpr std::uint64_t kEveryBit = 0x3ffff;
// What makes a member's tier 3 when its roles give all of it.
inline constexpr std::uint64_t kModeratorBits = 0xd840;
inline constexpr std::uint64_t kEveryoneRole = 1;
inline constexpr std::uint64_t kMemberRole = 2;
inline constexpr std::uint64_t kAdminRole = 3;
inline constexpr std::uint64_t kOwnerTier = 4;

enum class Road : std::uint8_t { udp, ws };

inline const char* road_name(Road road) { return road == Road::udp ? "udp" : "ws"; }

// One session's way of hearing: a session and the road a datagram reaches it by.
using Delivery = std::pair<int, Road>;

// Whether a member is in a channel's screen-share room. `either` where the rules leave it open: one of two
// sessions of the member left the channel while the other stays.
enum class RoomPlace : std::uint8_t { out, in, either };

// How a session's seat ended, which decides what goes with it.
enum class SeatEnd : std::uint8_t {
  // Its own leave or switch, or a moderator's move.
  left,
  // The session closed.
  closed,
  // Its user may no longer view the channel.
  unseen,
  // The channel was deleted.
  deleted,
  // Kicked or banned.
  removed,
};

struct Whisper {
  std::uint16_t channel = 0;
  // 0: everyone in the channel.
  std::uint32_t target = 0;
};

struct Permissions {
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
};

struct ModelSession {
  bool open = false;
  std::uint32_t user = 0;
  std::uint16_t seat = 0;
  bool server_mute = false;
  bool server_deaf = false;
  // The port of the UDP address it bound itself; none without one.
  std::optional<std::uint32_t> address;
};

struct ModelUser {
  std::uint64_t tier = 1;
  // Beside @everyone, which every member holds.
  std::set<std::uint64_t> roles;
  bool timed_out = false;
  bool banned = false;
  std::optional<Whisper> whisper;
  // The channels where its share is live.
  std::set<std::uint16_t> shares;
  // The sessions that bound an address, the latest bind last.
  std::vector<int> bound;
  std::map<std::uint16_t, RoomPlace> rooms;
};

struct ModelChannel {
  // (kind, target): kind 0 a role, 1 a member.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Permissions> overrides;
};

class World {
 public:
  // ---- the rules

  std::uint64_t mask(std::uint32_t user, std::uint16_t channel) const {
    const ModelUser& u = users_.at(user);
    if (u.tier == kOwnerTier) {
      return kEveryBit;
    }
    std::uint64_t base = role_perms_.at(kEveryoneRole);
    for (const std::uint64_t role : u.roles) {
      base |= role_perms_.at(role);
    }
    if ((base & kAdministrator) != 0) {
      return kEveryBit;
    }
    std::uint64_t m = base & kEveryBit;
    const auto& overrides = channels_.at(channel).overrides;
    const auto apply = [&m](const Permissions& p) { m = (m & ~p.deny) | p.allow; };
    if (auto everyone = overrides.find({0, kEveryoneRole}); everyone != overrides.end()) {
      apply(everyone->second);
    }
    Permissions held;
    for (const std::uint64_t role : u.roles) {
      if (auto o = overrides.find({0, role}); o != overrides.end()) {
        held.allow |= o->second.allow;
        held.deny |= o->second.deny;
      }
    }
    apply(held);
    if (auto own = overrides.find({1, user}); own != overrides.end()) {
      apply(own->second);
    }
    return m & kEveryBit;
  }
  bool may_view(std::uint32_t user, std::uint16_t channel) const {
    return channels_.contains(channel) && (mask(user, channel) & kView) != 0;
  }
  bool may_speak(std::uint32_t user, std::uint16_t channel) const {
    return channels_.contains(channel) && (mask(user, channel) & kSpeak) != 0;
  }

  bool sits_in(std::uint32_t user, std::uint16_t channel) const {
    return channel != 0 && std::any_of(sessions_.begin(), sessions_.end(), [&](const ModelSession& s) {
             return s.open && s.user == user && s.seat == channel;
           });
  }
  bool on_any_session(std::uint32_t user, bool ModelSession::*flag) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const ModelSession& s) { return s.open && s.user == user && s.*flag; });
  }
  std::optional<int> address_holder(std::uint32_t user) const {
    const auto& bound = users_.at(user).bound;
    return bound.empty() ? std::nullopt : std::optional<int>(bound.back());
  }

  // Who hears a voice datagram that session `from` sends over `road` naming `channel`, and why: the reason
  // names the rule that decided.
  std::pair<std::set<Delivery>, std::string> hears(int from, Road road, std::uint16_t channel) const {
    const ModelSession& s = sessions_.at(from);
    const std::uint32_t sender = s.user;
    const ModelUser& u = users_.at(sender);
    if (road == Road::udp && address_holder(sender) != from) {
      return {{}, "its address is not the user's"};
    }
    if (u.timed_out) {
      return {{}, "timed out"};
    }
    if (!channels_.contains(channel)) {
      return {{}, "no such channel"};
    }
    if (on_any_session(sender, &ModelSession::server_mute)) {
      return {{}, "server-muted"};
    }
    std::set<std::uint32_t> listeners;
    std::string why;
    if (u.whisper) {
      const Whisper& w = *u.whisper;
      if (w.channel != channel) {
        return {{}, "whispering into " + std::to_string(w.channel)};
      }
      if (!may_view(sender, channel)) {
        return {{}, "whispering into a channel it may not view"};
      }
      if (!may_speak(sender, channel)) {
        return {{}, "whispering into a channel where it may not speak"};
      }
      for (const auto& [id, other] : users_) {
        if (id != sender && sits_in(id, channel) && (w.target == 0 || w.target == id)) {
          listeners.insert(id);
        }
      }
      why = w.target == 0 ? "whispering to the channel" : "whispering to user " + std::to_string(w.target);
    } else {
      if (!sits_in(sender, channel)) {
        return {{}, "not sitting there"};
      }
      if (!may_speak(sender, channel)) {
        return {{}, "may not speak there"};
      }
      for (const auto& [id, other] : users_) {
        if (id != sender && sits_in(id, channel)) {
          listeners.insert(id);
        }
      }
      why = "sitting there";
    }
    std::set<Delivery> out;
    for (const std::uint32_t listener : listeners) {
      if (on_any_session(listener, &ModelSession::server_deaf)) {
        continue;
      }
      if (const auto holder = address_holder(listener)) {
        out.emplace(*holder, Road::udp);
        continue;
      }
      for (int slot = 0; slot < static_cast<int>(sessions_.size()); ++slot) {
        if (sessions_[slot].open && sessions_[slot].user == listener) {
          out.emplace(slot, Road::ws);
        }
      }
    }
    return {out, why};
  }

  // The channels a session of `viewer` may be told `member` sits in: each seat of the member the viewer may
  // view, where it hears the member; 0 alone when it may view none, or the member sits nowhere.
  std::set<std::uint16_t> seats_told(std::uint32_t viewer, std::uint32_t member) const {
    std::set<std::uint16_t> out;
    for (const ModelSession& s : sessions_) {
      if (s.open && s.user == member && s.seat != 0 && (viewer == member || may_view(viewer, s.seat))) {
        out.insert(s.seat);
      }
    }
    if (out.empty()) {
      out.insert(0);
    }
    return out;
  }

  RoomPlace room_place(std::uint32_t user, std::uint16_t channel) const {
    const auto& rooms = users_.at(user).rooms;
    const auto found = rooms.find(channel);
    return found == rooms.end() ? RoomPlace::out : found->second;
  }

  // ---- the world as the test arranges it

  void add_user(std::uint32_t id, std::uint64_t tier) { users_[id].tier = tier; }
  void add_channel(std::uint16_t id) { channels_[id]; }
  void set_role_perms(std::uint64_t role, std::uint64_t perms) { role_perms_[role] = perms & kEveryBit; }
  void add_slot(std::uint32_t user) { sessions_.push_back(ModelSession{false, user}); }

  const std::map<std::uint32_t, ModelUser>& users() const { return users_; }
  const std::vector<ModelSession>& sessions() const { return sessions_; }
  const std::map<std::uint16_t, ModelChannel>& channels() const { return channels_; }
  std::uint16_t highest_channel() const { return channels_.empty() ? 0 : channels_.rbegin()->first; }

  // ---- the steps; each answers whether the server takes it (false: refused, nothing changes)

  bool open(int slot) {
    ModelSession& s = sessions_.at(slot);
    if (s.open || users_.at(s.user).banned) {
      return false;
    }
    s = ModelSession{true, s.user};
    return true;
  }

  void close(int slot) {
    ModelSession& s = sessions_.at(slot);
    const std::uint32_t user = s.user;
    const std::uint16_t seat = s.seat;
    s.open = false;
    s.seat = 0;
    std::erase(users_.at(user).bound, slot);
    seat_ended(user, seat, SeatEnd::closed);
    ModelUser& u = users_.at(user);
    const bool seated = std::any_of(sessions_.begin(), sessions_.end(),
                                    [&](const ModelSession& o) { return o.open && o.user == user && o.seat != 0; });
    if (!seated) {
      u.whisper.reset();
    }
  }

  void bind(int slot, std::uint32_t port) {
    ModelSession& s = sessions_.at(slot);
    s.address = port;
    auto& bound = users_.at(s.user).bound;
    std::erase(bound, slot);
    bound.push_back(slot);
  }

  // VOICE_STATE: channel 0 leaves; joining needs the view and speak.
  bool voice_state(int slot, std::uint16_t channel) {
    ModelSession& s = sessions_.at(slot);
    if (channel != 0 && !(may_view(s.user, channel) && may_speak(s.user, channel))) {
      return false;
    }
    if (channel != s.seat) {
      users_.at(s.user).whisper.reset();
      const std::uint16_t was = s.seat;
      s.seat = channel;
      seat_ended(s.user, was, SeatEnd::left);
    }
    return true;
  }

  // USER_MOVE: every session of a connected member, in voice or not, to a channel it may view.
  bool move(std::uint32_t user, std::uint16_t channel) {
    if (!channels_.contains(channel) || !connected(user) || !may_view(user, channel)) {
      return false;
    }
    users_.at(user).whisper.reset();
    std::set<std::uint16_t> left;
    for (ModelSession& s : sessions_) {
      if (s.open && s.user == user) {
        if (s.seat != channel) {
          left.insert(s.seat);
        }
        s.seat = channel;
      }
    }
    for (const std::uint16_t was : left) {
      seat_ended(user, was, SeatEnd::left);
    }
    return true;
  }

  // USER_KICK and USER_BAN: every session closed.
  void remove(std::uint32_t user, bool ban) {
    for (ModelSession& s : sessions_) {
      if (s.open && s.user == user) {
        const std::uint16_t was = s.seat;
        s.open = false;
        s.seat = 0;
        seat_ended(user, was, SeatEnd::removed);
      }
    }
    ModelUser& u = users_.at(user);
    u.bound.clear();
    u.whisper.reset();
    u.banned = u.banned || ban;
  }
  void lift_ban(std::uint32_t user) { users_.at(user).banned = false; }

  // USER_TIMEOUT: a running one ends the member's shares where it sits.
  void timeout(std::uint32_t user, bool on) {
    ModelUser& u = users_.at(user);
    u.timed_out = on;
    if (!on) {
      return;
    }
    for (const ModelSession& s : sessions_) {
      if (s.open && s.user == user && s.seat != 0 && u.shares.erase(s.seat) != 0) {
        u.rooms[s.seat] = RoomPlace::out;
      }
    }
  }

  // Time runs past the member's timeout: it is heard again, as if none had been set.
  void timeout_runs_out(std::uint32_t user) { users_.at(user).timed_out = false; }

  // SOUNDBOARD_PLAY from session `slot`: played where that session sits, to every session sitting there, only
  // while the member may be heard there (not timed out, server-muted on none of its sessions, allowed to speak
  // there); refused otherwise, and nobody is told of it.
  std::set<int> sound_heard_by(int slot) const {
    const ModelSession& s = sessions_.at(slot);
    if (!s.open || s.seat == 0 || users_.at(s.user).timed_out || on_any_session(s.user, &ModelSession::server_mute) ||
        !may_speak(s.user, s.seat)) {
      return {};
    }
    std::set<int> out;
    for (int other = 0; other < static_cast<int>(sessions_.size()); ++other) {
      if (sessions_[other].open && sessions_[other].seat == s.seat) {
        out.insert(other);
      }
    }
    return out;
  }

  // What a member record placing `member` in `channel` must say of the voice flags the server decides: a
  // moderator's mute or deafen on any of its sessions holds for the member wherever it sits, and a member
  // who may not be heard there for that or for want of speak reads muted and not speaking. Its own mute,
  // deafen and speaking are its client's affair. Empty when the record agrees.
  std::string flags_told_wrong(std::uint32_t member, std::uint16_t channel, const std::set<std::string>& flags) const {
    if (channel == 0 || !channels_.contains(channel)) {
      return "";
    }
    const bool server_mute = on_any_session(member, &ModelSession::server_mute);
    const bool server_deaf = on_any_session(member, &ModelSession::server_deaf);
    const bool silenced = server_mute || !may_speak(member, channel);
    std::string out;
    if (flags.contains("server-mute") != server_mute) {
      out += server_mute ? " server-mute missing" : " server-mute where none holds";
    }
    if (flags.contains("server-deaf") != server_deaf) {
      out += server_deaf ? " server-deaf missing" : " server-deaf where none holds";
    }
    if (server_deaf && !flags.contains("deaf")) {
      out += " deaf missing";
    }
    if (silenced && !flags.contains("mute")) {
      out += " mute missing";
    }
    if (silenced && flags.contains("speaking")) {
      out += " speaking while silenced";
    }
    return out;
  }

  // USER_VOICE: on the member's sessions in voice; refused when none is.
  bool server_voice(std::uint32_t user, std::optional<bool> mute, std::optional<bool> deaf) {
    bool any = false;
    for (ModelSession& s : sessions_) {
      if (s.open && s.user == user && s.seat != 0) {
        s.server_mute = mute.value_or(s.server_mute);
        s.server_deaf = deaf.value_or(s.server_deaf);
        any = true;
      }
    }
    return any;
  }

  // WHISPER_TARGET; channel 0 stops it.
  bool whisper(int slot, std::uint16_t channel, std::uint32_t target) {
    const ModelSession& s = sessions_.at(slot);
    ModelUser& u = users_.at(s.user);
    if (channel == 0) {
      u.whisper.reset();
      return true;
    }
    if (s.seat == 0 || !may_speak(s.user, channel) || !may_view(s.user, channel) || target == s.user ||
        (target != 0 && !sits_in(target, channel))) {
      return false;
    }
    u.whisper = Whisper{channel, target};
    return true;
  }

  // STREAM_TICKET_REQUEST: in the channel the session sits in, which it may view; to publish, where it may speak.
  bool ticket(int slot, std::uint16_t channel, bool publish) {
    const ModelSession& s = sessions_.at(slot);
    ModelUser& u = users_.at(s.user);
    if (channel == 0 || s.seat != channel || !may_view(s.user, channel) || u.timed_out ||
        (publish && !may_speak(s.user, channel))) {
      return false;
    }
    u.rooms[channel] = RoomPlace::in;
    if (publish) {
      u.shares.insert(channel);
    }
    return true;
  }

  // STREAM_STOP: the share ends; leaving the room is the client's own affair.
  void stop_share(int slot, std::uint16_t channel) { users_.at(sessions_.at(slot).user).shares.erase(channel); }

  // ---- changes of permissions; each is followed by `settle_permissions`

  void set_role_and_settle(std::uint64_t role, std::uint64_t perms) {
    set_role_perms(role, perms);
    settle_permissions();
  }
  void set_override_and_settle(std::uint16_t channel, std::uint64_t kind, std::uint64_t target, Permissions p) {
    auto& overrides = channels_.at(channel).overrides;
    if (p.allow == 0 && p.deny == 0) {
      overrides.erase({kind, target});
    } else {
      overrides[{kind, target}] = p;
    }
    settle_permissions();
  }
  // ROLE_SET: the tier's built-in role in place of every role held.
  void set_tier_and_settle(std::uint32_t user, std::uint64_t tier) {
    ModelUser& u = users_.at(user);
    u.tier = tier;
    u.roles.clear();
    if (tier == 2 || tier == 3) {
      u.roles.insert(tier);
    }
    settle_permissions();
  }
  // MEMBER_ROLES_SET: the roles replaced whole; a tier above guest follows them.
  void set_roles_and_settle(std::uint32_t user, std::set<std::uint64_t> roles) {
    ModelUser& u = users_.at(user);
    u.roles = std::move(roles);
    if (u.tier != 1 && u.tier != kOwnerTier) {
      std::uint64_t base = role_perms_.at(kEveryoneRole);
      for (const std::uint64_t role : u.roles) {
        base |= role_perms_.at(role);
      }
      u.tier = (base & kAdministrator) != 0 || (base & kModeratorBits) == kModeratorBits ? 3 : 2;
    }
    settle_permissions();
  }
  // PERM_SET: one tier's mask in a channel, written as the three built-in roles' overrides that give each tier
  // exactly its mask.
  void set_tier_mask_and_settle(std::uint16_t channel, std::uint64_t tier, std::uint64_t perms) {
    auto& overrides = channels_.at(channel).overrides;
    const auto tier_mask = [&](std::uint64_t t) {
      std::uint64_t m = t == 3 ? 0x1ffff : 31;
      const auto apply = [&m](const Permissions& p) { m = (m & ~p.deny) | p.allow; };
      if (auto everyone = overrides.find({0, kEveryoneRole}); everyone != overrides.end()) {
        apply(everyone->second);
      }
      if (t != 1) {
        if (auto own = overrides.find({0, t}); own != overrides.end()) {
          apply(own->second);
        }
      }
      return m & kEveryBit;
    };
    std::uint64_t masks[3] = {tier_mask(1), tier_mask(2), tier_mask(3)};
    masks[tier - 1] = perms & kEveryBit;
    for (std::uint64_t t = 1; t <= 3; ++t) {
      overrides[{0, t}] = Permissions{masks[t - 1], kEveryBit & ~masks[t - 1]};
    }
    settle_permissions();
  }

  // ---- channels

  // CHAN_DELETE: everyone in its voice leaves, its shares and room end, and nothing of it passes to a channel
  // that takes its id: whispers aimed into it stop.
  void delete_channel(std::uint16_t channel) {
    for (ModelSession& s : sessions_) {
      if (s.open && s.seat == channel) {
        s.seat = 0;
        users_.at(s.user).whisper.reset();
        seat_ended(s.user, channel, SeatEnd::deleted);
      }
    }
    for (auto& [id, u] : users_) {
      if (u.whisper && u.whisper->channel == channel) {
        u.whisper.reset();
      }
      u.shares.erase(channel);
      u.rooms.erase(channel);
    }
    channels_.erase(channel);
  }
  // CHAN_CREATE: the highest id in use plus one, with no overrides.
  std::uint16_t create_channel() {
    const auto id = static_cast<std::uint16_t>(highest_channel() + 1);
    channels_[id];
    return id;
  }

  bool connected(std::uint32_t user) const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const ModelSession& s) { return s.open && s.user == user; });
  }

 private:
  // After a change of permissions: a member takes its sessions out of a channel it may no longer view (its
  // whisper stops), and a share where its sharer may no longer speak ends.
  void settle_permissions() {
    for (ModelSession& s : sessions_) {
      if (s.open && s.seat != 0 && !may_view(s.user, s.seat)) {
        const std::uint16_t was = s.seat;
        s.seat = 0;
        users_.at(s.user).whisper.reset();
        seat_ended(s.user, was, SeatEnd::unseen);
      }
    }
    for (auto& [id, u] : users_) {
      for (auto share = u.shares.begin(); share != u.shares.end();) {
        if (!may_speak(id, *share)) {
          u.rooms[*share] = RoomPlace::out;
          share = u.shares.erase(share);
        } else {
          ++share;
        }
      }
    }
  }

  // One session of `user` no longer sits in `channel` (0: it sat nowhere), and has already been moved.
  void seat_ended(std::uint32_t user, std::uint16_t channel, SeatEnd how) {
    if (channel == 0) {
      return;
    }
    ModelUser& u = users_.at(user);
    const bool still = sits_in(user, channel);
    RoomPlace& place = u.rooms[channel];
    switch (how) {
      case SeatEnd::unseen:
      case SeatEnd::deleted:
      case SeatEnd::removed:
        u.shares.erase(channel);
        place = RoomPlace::out;
        break;
      case SeatEnd::left:
        // A leave or a move ends the member's share there, whoever else of its sessions stays.
        if (u.shares.erase(channel) != 0 || !still) {
          place = RoomPlace::out;
        } else if (place == RoomPlace::in) {
          place = RoomPlace::either;
        }
        break;
      case SeatEnd::closed:
        if (!still) {
          u.shares.erase(channel);
          place = RoomPlace::out;
        } else if (place == RoomPlace::in) {
          place = RoomPlace::either;
        }
        break;
    }
  }

  std::map<std::uint32_t, ModelUser> users_;
  std::vector<ModelSession> sessions_;
  std::map<std::uint16_t, ModelChannel> channels_;
  std::map<std::uint64_t, std::uint64_t> role_perms_;
};

}  // namespace harbek::server::testing_support::voice_model
