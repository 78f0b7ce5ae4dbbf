#pragma once

// The screen-share tickets this server handed and the seats they rest on: what the /rtc proxy asks before
// it lets a ticket into a voice channel's screen-share room. A ticket is a signed grant the media server
// honours until it expires, whatever became of the seat it was handed on; only a door in front of the media
// server can refuse it sooner.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync.h"

namespace harbek::server {

class StreamTickets {
 public:
  // At most this many handed tickets are remembered, and this many seats holding one; past either bound the
  // oldest goes. Forgetting fails closed: a ticket no longer remembered is judged as one this server never
  // handed, and a seat forgotten holds no ticket.
  static constexpr std::size_t kMaxTickets = 16384;
  static constexpr std::size_t kMaxSeats = 16384;

  // A ticket into `channel`'s room, known by its signature, handed to `user` sitting there: to publish or
  // only to watch, good until `expires_s`. Tickets past their expiry are forgotten here.
  void hand(std::string_view signature, std::uint64_t channel, std::uint32_t user, bool publish,
            std::uint64_t expires_s, std::uint64_t now_s) HARBEK_EXCLUDES(mutex_);
  // `user`'s seat in `channel` ended: no ticket handed on it is honoured again. True when one was handed on it.
  bool end_seat(std::uint64_t channel, std::uint32_t user) HARBEK_EXCLUDES(mutex_);
  // `channel` is gone: every seat in it ends. The users that held a ticket there.
  std::vector<std::uint32_t> end_channel(std::uint64_t channel) HARBEK_EXCLUDES(mutex_);
  // The channels where `user` holds a ticket on its seat.
  std::vector<std::uint64_t> seats_of(std::uint32_t user) const HARBEK_EXCLUDES(mutex_);

  // Whether a ticket of `user` into `channel`'s room, known by its signature and letting it publish or not,
  // rests on the seat the user holds there now; that the user sits there is the caller's to check. One
  // this server handed is honoured only on the seat it was handed on. One it did not hand or no longer
  // remembers (the media server gives a holder it admitted fresh tickets of its own) is honoured only on a
  // seat where a ticket letting its holder do as much was handed.
  bool honours(std::string_view signature, std::uint64_t channel, std::uint32_t user, bool publish) const
      HARBEK_EXCLUDES(mutex_);

  // How many tickets and seats are remembered.
  std::pair<std::size_t, std::size_t> sizes() const HARBEK_EXCLUDES(mutex_);

 private:
  struct SeatKey {
    std::uint64_t channel = 0;
    std::uint32_t user = 0;
    bool operator==(const SeatKey&) const = default;
  };
  struct SeatHash {
    std::size_t operator()(const SeatKey& k) const {
      return std::hash<std::uint64_t>{}(k.channel * 0x9e3779b97f4a7c15ULL ^ k.user);
    }
  };
  // A seat that was handed a ticket: which of the seats the user held there it is, and whether a ticket to
  // publish was handed on it.
  struct Seat {
    std::uint64_t number = 0;
    bool publish = false;
  };
  struct Handed {
    SeatKey seat;
    std::uint64_t seat_number = 0;
    std::uint64_t expires_s = 0;
  };

  void forget_tickets(std::uint64_t now_s) HARBEK_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::unordered_map<SeatKey, Seat, SeatHash> seats_ HARBEK_GUARDED_BY(mutex_);
  std::uint64_t next_seat_ HARBEK_GUARDED_BY(mutex_) = 1;
  std::unordered_map<std::string, Handed> handed_ HARBEK_GUARDED_BY(mutex_);
  // The signatures in the order they were handed, with the expiry each was handed with: every stream ticket
  // lives as long, so the front expires first.
  std::deque<std::pair<std::uint64_t, std::string>> by_expiry_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
