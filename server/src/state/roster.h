#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/session.h"

namespace harbek::server {

// Who sits where, as far as the relay cares: every session in the table with its relay facts, and what
// follows from them for each user and each voice channel. The sessions keep it current through their
// observer (`Session::observe`), so a datagram is relayed without visiting a single session. It lives in
// `MediaState`, behind its lock.
class VoiceRoster {
 public:
  // A session entering the table; it counts once its facts arrive.
  void add(std::shared_ptr<Session> session);
  // Ignored for a session the roster does not hold, and for a version no newer than the last one applied
  // (two changes of one session can reach here in either order).
  void update(const Session& session, const RelayFacts& facts, std::uint64_t version);
  void remove(const Session& session);

  // Where a user stands in a channel, as the relay asks before carrying its voice there: away (no
  // authenticated session of it sits there), unheard (each that does may not speak there) or heard.
  enum class Presence : std::uint8_t { away, unheard, heard };

  // Users with an authenticated session in the channel, ascending.
  std::span<const std::uint32_t> members(std::uint16_t channel) const;
  bool in_channel(std::uint32_t user, std::uint16_t channel) const;
  Presence presence_in(std::uint32_t user, std::uint16_t channel) const;
  // Some authenticated session of the user is muted or deafened by a moderator.
  bool server_muted(std::uint32_t user) const;
  bool server_deafened(std::uint32_t user) const;
  // The user's authenticated sessions, in no particular order.
  std::span<const std::shared_ptr<Session>> sessions_of(std::uint32_t user) const;
  // Between `add` and `remove`, whether its facts count yet or not.
  bool holds(std::uint64_t session) const { return sessions_.count(session) != 0; }

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    RelayFacts facts;
    std::uint64_t version = 0;
  };
  // A channel where some of a user's sessions sit, and how many of them may not speak there.
  struct Seat {
    std::uint16_t channel = 0;
    std::uint32_t sessions = 0;
    std::uint32_t denied = 0;
  };
  struct UserState {
    std::vector<std::shared_ptr<Session>> sessions;
    std::uint32_t muted = 0;
    std::uint32_t deafened = 0;
    std::vector<Seat> channels;
  };

  void count_in(const Entry& entry);
  void count_out(const Entry& entry);
  const UserState* user(std::uint32_t id) const;

  std::unordered_map<std::uint64_t, Entry> sessions_;
  std::unordered_map<std::uint32_t, UserState> users_;
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> channels_;
};

}  // namespace harbek::server
