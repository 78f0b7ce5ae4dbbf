// Senders racing each other in one channel while sessions come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "handlers/messages.h"
#include "handlers_messages_support.h"
#include "store/messages.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::MessageWorld;

// Eight senders with 25 messages each make 200, the number history_page is asked for below, so one
// page can hold them all.
constexpr int kSenders = 8;
// Below the session queue's bound: nobody may lose a message here.
constexpr int kPerSender = 25;

// Eight coroutines on four threads send into one channel while another thread adds and removes
// sessions. Afterwards the store and a reader who stayed connected must each account for all 200
// messages.
TEST(MessageSendRace, concurrent_senders_get_distinct_indices_and_every_viewer_gets_every_message) {
  MessageWorld w;
  std::vector<std::shared_ptr<Session>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(w.connect(i % 2 == 0 ? w.alice : w.bob));
  }
  auto reader = w.connect(w.carol);

  boost::asio::io_context io(4);
  std::atomic<int> failures = 0;
  std::atomic<int> done = 0;
  for (int s = 0; s < kSenders; ++s) {
    boost::asio::co_spawn(
        io,
        [&, s]() -> boost::asio::awaitable<void> {
          for (int n = 0; n < kPerSender; ++n) {
            core::MsgSend f = MessageWorld::message(w.general, static_cast<std::uint8_t>(s));
            // Byte 0 holds the sender and byte 1 the message number, so (3, 24) names one message
            // of the whole run. The set below counts these pairs.
            f.msg_id[1] = static_cast<std::uint8_t>(n);
            auto sent = co_await handlers::handle_msg_send(w.state(), senders[static_cast<std::size_t>(s)], std::move(f));
            if (!sent) {
              ++failures;
            }
          }
          ++done;
        },
        boost::asio::detached);
  }
  // Sessions joining and leaving the table while the fan-outs read it.
  std::thread churn([&] {
    // A sender counts as done even after failed sends, so failures cannot keep this loop running
    // forever.
    while (done < kSenders) {
      auto passer_by = w.connect(w.carol);
      w.state().take_session(passer_by->id());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads start after the coroutines are queued: run() returns as soon as it finds no work
    // left, and that is also what ends them.
    threads.emplace_back([&] { io.run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  churn.join();

  EXPECT_EQ(failures, 0);
  auto page = w.store().messages().history_page(w.general, 0, 200);
  ASSERT_TRUE(page) << page.error().report();
  ASSERT_EQ(page->messages.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::set<std::pair<std::uint8_t, std::uint8_t>> ids;
  for (const auto& m : page->messages) {
    ids.insert({m.msg_id[0], m.msg_id[1]});
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSenders * kPerSender)) << "a message was stored twice or lost";
  EXPECT_EQ(page->first_idx, 1u);
  EXPECT_EQ(frames_of<core::Msg>(drain(*reader)).size(), static_cast<std::size_t>(kSenders * kPerSender));
}

}  // namespace
}  // namespace harbek::server
