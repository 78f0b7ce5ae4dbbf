#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "state/stream_tickets.h"

namespace harbek::server {
namespace {

constexpr std::uint64_t kNow = 1000;
constexpr std::uint64_t kLife = 600;

// Ada (user 1) is handed a viewer's ticket "v1" in channel 5 and Bea (user 2) a sharer's "s2" there; each
// step then changes what holds, and every ticket asked about is judged as the /rtc proxy asks.
TEST(StreamTickets, a_ticket_is_honoured_only_on_the_seat_it_was_handed_on) {
  struct Asked {
    const char* signature;
    std::uint64_t channel;
    std::uint32_t user;
    bool publish;
    bool honoured;
  };
  struct Step {
    const char* what;
    std::function<void(StreamTickets&)> change;
    std::vector<Asked> asked;
  };
  const std::vector<Step> steps = {
      {"handed",
       [](StreamTickets&) {},
       {{"v1", 5, 1, false, true},
        {"s2", 5, 2, true, true},
        {"v1", 6, 1, false, false},
        {"v1", 5, 3, false, false},
        // A refresh the media server gave: only as much as was handed on the seat.
        {"refreshed", 5, 1, false, true},
        {"refreshed", 5, 1, true, false},
        {"refreshed", 5, 2, true, true},
        {"refreshed", 5, 4, false, false}}},
      {"Ada's seat ended",
       [](StreamTickets& t) { EXPECT_TRUE(t.end_seat(5, 1)); },
       {{"v1", 5, 1, false, false}, {"refreshed", 5, 1, false, false}, {"s2", 5, 2, true, true}}},
      {"Ada sits again and is handed another ticket",
       [](StreamTickets& t) { t.hand("v1b", 5, 1, false, kNow + kLife, kNow); },
       {{"v1b", 5, 1, false, true}, {"v1", 5, 1, false, false}, {"refreshed", 5, 1, false, true}}},
      {"the channel is gone, and Ada takes a seat in the channel given its id",
       [](StreamTickets& t) {
         EXPECT_EQ(t.end_channel(5), (std::vector<std::uint32_t>{1, 2}));
         t.hand("n1", 5, 1, false, kNow + kLife, kNow);
       },
       {{"n1", 5, 1, false, true},
        {"v1b", 5, 1, false, false},
        {"s2", 5, 2, true, false},
        {"refreshed", 5, 2, false, false}}},
  };
  StreamTickets tickets;
  tickets.hand("v1", 5, 1, false, kNow + kLife, kNow);
  tickets.hand("s2", 5, 2, true, kNow + kLife, kNow);
  for (const Step& step : steps) {
    step.change(tickets);
    for (const Asked& a : step.asked) {
      EXPECT_EQ(tickets.honours(a.signature, a.channel, a.user, a.publish), a.honoured)
          << "after " << step.what << ": " << a.signature << " of user " << a.user << " in channel " << a.channel
          << (a.publish ? " to publish" : " to watch");
    }
  }
  EXPECT_FALSE(tickets.end_seat(5, 2)) << "the channel's end left Bea's seat";
  EXPECT_EQ(tickets.seats_of(1), std::vector<std::uint64_t>{5});
}

TEST(StreamTickets, tickets_are_forgotten_at_expiry_and_at_the_bound_and_seats_at_theirs) {
  StreamTickets tickets;
  tickets.hand("first", 5, 1, false, kNow + kLife, kNow);
  tickets.hand("second", 5, 1, false, kNow + 10 + kLife, kNow + 10);
  EXPECT_EQ(tickets.sizes(), std::make_pair(std::size_t{2}, std::size_t{1}));
  // Handed once its first expired: the first is forgotten, the second kept.
  tickets.hand("third", 6, 1, false, kNow + kLife + kLife, kNow + kLife);
  EXPECT_EQ(tickets.sizes(), std::make_pair(std::size_t{2}, std::size_t{2}));

  // A flood of tickets from one seat costs the oldest their memory, never more than the bound.
  for (std::size_t i = 0; i < StreamTickets::kMaxTickets + 10; ++i) {
    tickets.hand("flood " + std::to_string(i), 7, 2, false, kNow + kLife + kLife, kNow + kLife);
  }
  EXPECT_LE(tickets.sizes().first, StreamTickets::kMaxTickets);
  EXPECT_TRUE(tickets.honours("flood " + std::to_string(StreamTickets::kMaxTickets + 9), 7, 2, false));
  // Forgotten, a ticket of an ended seat is still refused: it is judged by the seat, which holds none.
  EXPECT_TRUE(tickets.end_seat(6, 1));
  EXPECT_FALSE(tickets.honours("third", 6, 1, false));

  // Seats past their bound: the oldest goes, and with it what its tickets opened.
  StreamTickets seats;
  for (std::uint32_t user = 1; user <= StreamTickets::kMaxSeats + 1; ++user) {
    seats.hand("t" + std::to_string(user), 9, user, false, kNow + kLife, kNow);
  }
  EXPECT_EQ(seats.sizes().second, StreamTickets::kMaxSeats);
  EXPECT_FALSE(seats.honours("t1", 9, 1, false)) << "the oldest seat was kept past the bound";
  EXPECT_TRUE(seats.honours("t2", 9, 2, false));
  EXPECT_TRUE(
      seats.honours("t" + std::to_string(StreamTickets::kMaxSeats + 1), 9, StreamTickets::kMaxSeats + 1, false));
}

}  // namespace
}  // namespace harbek::server
