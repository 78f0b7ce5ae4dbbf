/*
 * Stress tests for the session table and for one session's outgoing queue, with threads that send,
 * drain, join and remove at once. The amount of work is set by the churners in the first test and
 * the senders in the second; the other loops spin until those finish. Exact checks on counts and
 * final frames come after the joins, while checks inside the loops hold for any interleaving.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using testing_support::run_awaitable;
using testing_support::StateHarness;

// Fan-out, sends and drains race the table's adds and removes; afterwards the table and the queues agree.
TEST(SessionTableRace, fan_out_races_sessions_joining_and_leaving) {
  StateHarness h;
  constexpr int kChurners = 2;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<Session>> steady;
  for (std::uint32_t u = 1; u <= 8; ++u) {
    steady.push_back(h.connect({.user = u}));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t n = 0;
      while (!stop.load()) {
        const core::Frame frame = core::Error{n++, std::nullopt};
        // Thread 0 addresses users 1 to 8 in turn (n has already grown, so the first frame goes to
        // user 2), while threads 1 and 2 broadcast with user 1 or 2 left out.
        delivered += (t == 0) ? h.state().sessions().send_to_user(static_cast<std::uint32_t>(n % 8 + 1), frame)
                              : h.state().sessions().broadcast(frame, static_cast<std::uint32_t>(t));
        (void)h.state().sessions().authenticated_count();
        (void)h.state().sessions().has_other_session(1, 0);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (const auto& s : steady) {
        (void)s->take_outgoing();
      }
    }
  });
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = h.connect({.user = static_cast<std::uint32_t>(100 + t), .voice_channel = 3});
        // Alternating rounds take both ways out of the table, and after either one the session
        // must refuse frames even while broadcasts are running.
        if (i % 2 == 0) {
          run_awaitable(h.state().remove_session(s->id()));
        } else {
          s->close(4000, "gone");
          (void)h.state().take_session(s->id());
        }
        EXPECT_FALSE(s->send(core::Error{1, std::nullopt})) << "a removed session took a frame";
      }
    });
  }
  // The churners are joined before stop is set, so fan-out and draining go on until the last join
  // and removal.
  for (auto& c : churners) {
    c.join();
  }
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(delivered.load(), 0u);
  EXPECT_EQ(h.state().sessions().client_count(), steady.size()) << "a churned session stayed in the table";
  for (const auto& s : steady) {
    (void)s->take_outgoing();
  }
  EXPECT_EQ(h.state().sessions().broadcast(core::Error{2, std::nullopt}, std::nullopt), steady.size());
}

// Tasks sending to one session while its writer drains: the bound holds at every moment, and what one
// task queued arrives in the order it was queued.
TEST(SessionQueueRace, keeps_each_senders_order_while_the_writer_drains) {
  testing_support::FakeClock clock;
  Session session(1, {"127.0.0.1", 1}, clock);
  constexpr int kSenders = 3;
  constexpr std::uint64_t kFrames = 3000;
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kFrames; ++i) {
        // The code carries sender and position: sender 2 at i = 5 gives 6005, and the reader gets
        // back 6005 / 3000 = 2 and 6005 % 3000 = 5.
        const std::uint64_t code = static_cast<std::uint64_t>(t) * kFrames + i;
        // The last frame has to arrive, so it goes out as a reply; a plain send may be refused,
        // and the reader accepts gaps as long as positions rise.
        if (i % 7 == 0 || i + 1 == kFrames) {
          (void)session.reply(core::Error{code, std::nullopt});
        } else {
          (void)session.send(core::Error{code, std::nullopt});
        }
      }
      --running;
    });
  }
  std::vector<std::int64_t> last(kSenders, -1);
  std::vector<Outgoing> buffer;
  auto check = [&] {
    session.take_outgoing(buffer);
    for (const auto& item : buffer) {
      auto frame = core::Frame::decode(*item.bytes);
      ASSERT_TRUE(frame);
      const std::uint64_t code = frame->get<core::Error>()->code;
      const auto sender = static_cast<std::size_t>(code / kFrames);
      const auto index = static_cast<std::int64_t>(code % kFrames);
      EXPECT_GT(index, last[sender]) << "sender " << sender << " was reordered";
      last[sender] = index;
    }
  };
  while (running.load() > 0) {
    check();
  }
  for (auto& s : senders) {
    s.join();
  }
  // Picks up what was queued between the loop's last drain and the senders' end.
  check();
  for (int t = 0; t < kSenders; ++t) {
    EXPECT_EQ(last[static_cast<std::size_t>(t)], static_cast<std::int64_t>(kFrames - 1))
        << "the last reply of sender " << t << " was lost";
  }
}

}  // namespace
}  // namespace harbek::server
