/*
 * Remembers which tickets were handed on which seat, and judges a ticket by whether that seat
 * still stands. Handing a ticket opens a numbered seat for the channel and user, or reuses the
 * open one, and files the signature under that number. Ending a seat erases only the seat; its
 * tickets stay until they expire or are pushed out, and fail the check meanwhile. One mutex covers
 * all the tables, so a check never sees a half-made change.
 */
#include "state/stream_tickets.h"

#include <algorithm>

namespace harbek::server {

void StreamTickets::hand(std::string_view signature, std::uint64_t channel, std::uint32_t user, bool publish,
                         std::uint64_t expires_s, std::uint64_t now_s) {
  MutexLock lock(mutex_);
  forget_tickets(now_s);
  const SeatKey key{channel, user};
  auto seat = seats_.find(key);
  if (seat == seats_.end()) {
    if (seats_.size() >= kMaxSeats) {
      seats_.erase(std::min_element(seats_.begin(), seats_.end(),
                                    [](const auto& a, const auto& b) { return a.second.number < b.second.number; }));
    }
    // Numbers are never reused: a user whose seat 5 ended comes back as, say, seat 9, and tickets
    // filed under 5 no longer match.
    seat = seats_.emplace(key, Seat{next_seat_++, false}).first;
  }
  // Sticky for the seat's life: a later watch-only ticket does not take publishing back.
  seat->second.publish = seat->second.publish || publish;
  std::string known(signature);
  handed_.insert_or_assign(known, Handed{key, seat->second.number, expires_s});
  // Moved only here, after the map above took its own copy of the signature.
  by_expiry_.emplace_back(expires_s, std::move(known));
}

void StreamTickets::forget_tickets(std::uint64_t now_s) {
  // Room for one more, and nothing expired kept.
  while (!by_expiry_.empty() && (by_expiry_.front().first <= now_s || by_expiry_.size() >= kMaxTickets)) {
    auto& [expires_s, signature] = by_expiry_.front();
    // Handed again since, it expires later and stays.
    if (auto found = handed_.find(signature); found != handed_.end() && found->second.expires_s == expires_s) {
      // Handed with expiry 100 and again with 160, a signature outlives its first queue entry,
      // since 160 differs from 100.
      handed_.erase(found);
    }
    by_expiry_.pop_front();
  }
}

bool StreamTickets::end_seat(std::uint64_t channel, std::uint32_t user) {
  MutexLock lock(mutex_);
  return seats_.erase(SeatKey{channel, user}) != 0;
}

std::vector<std::uint32_t> StreamTickets::end_channel(std::uint64_t channel) {
  MutexLock lock(mutex_);
  std::vector<std::uint32_t> holders;
  std::erase_if(seats_, [&](const auto& entry) {
    if (entry.first.channel != channel) {
      return false;
    }
    holders.push_back(entry.first.user);
    return true;
  });
  // The map's order is unspecified; sorting makes the answer repeatable.
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::vector<std::uint64_t> StreamTickets::seats_of(std::uint32_t user) const {
  MutexLock lock(mutex_);
  std::vector<std::uint64_t> channels;
  for (const auto& [key, seat] : seats_) {
    if (key.user == user) {
      channels.push_back(key.channel);
    }
  }
  std::sort(channels.begin(), channels.end());
  return channels;
}

bool StreamTickets::honours(std::string_view signature, std::uint64_t channel, std::uint32_t user, bool publish) const {
  MutexLock lock(mutex_);
  const SeatKey key{channel, user};
  auto seat = seats_.find(key);
  if (seat == seats_.end()) {
    return false;
  }
  if (auto handed = handed_.find(std::string(signature)); handed != handed_.end()) {
    return handed->second.seat == key && handed->second.seat_number == seat->second.number;
  }
  return seat->second.publish || !publish;
}

std::pair<std::size_t, std::size_t> StreamTickets::sizes() const {
  MutexLock lock(mutex_);
  return {handed_.size(), seats_.size()};
}

}  // namespace harbek::server
