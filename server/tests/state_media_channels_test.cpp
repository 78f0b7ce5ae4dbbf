// The relay's channel view as the writers keep it: each writer hands the relay the channels it changed, so
// its answer costs the same however many direct messages the store holds, and the periodic check then finds
// nothing to read again.

#include "state/media_channels.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handlers/channel_keys.h"
#include "handlers/channels.h"
#include "handlers/dms.h"
#include "handlers/friends.h"
#include "handlers_messages_support.h"
#include "state/media_state.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using testing_support::MessageWorld;
using testing_support::run_awaitable;
using testing_support::run_ok;

// People who take no part, and the direct messages among them that fill the store.
constexpr std::uint32_t kBystanders = 26;
constexpr std::size_t kManyDms = 300;

// What the store's connection did: statements begun, and rows stepped through in full-table scans.
struct StoreWork {
  std::uint64_t statements = 0;
  std::uint64_t scanned_rows = 0;
};

// Both counters are read on the store's thread only, after the calls of interest.
int note_store_work(unsigned event, void* work, void* statement, void*) {
  auto& counted = *static_cast<StoreWork*>(work);
  if (event == SQLITE_TRACE_STMT) {
    ++counted.statements;
  } else if (event == SQLITE_TRACE_PROFILE) {
    counted.scanned_rows += static_cast<std::uint64_t>(
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_FULLSCAN_STEP, 1));
  }
  return 0;
}

Config roomy_config() {
  Config config = Config::defaults();
  // The direct messages count against the channel limit.
  config.max_channels = 100000;
  return config;
}

// The DM world with the same bystanders whatever the number of direct messages among them, and every
// statement its store runs counted.
class CountedWorld {
 public:
  explicit CountedWorld(std::size_t dms) : w(roomy_config()) {
    std::vector<std::uint32_t> bystanders;
    for (std::uint32_t n = 0; n < kBystanders; ++n) {
      Key32 key{};
      key.fill(0x70);
      key[0] = static_cast<std::uint8_t>(n);
      auto user = w.store().users().register_user(key, key, "bystander " + std::to_string(n), 1000, 1);
      EXPECT_TRUE(user) << "registering a bystander";
      bystanders.push_back(user ? user->id : 0);
    }
    auto seeded = w.store().transaction([&](Store& store) -> Result<void> {
      std::size_t made = 0;
      for (std::size_t a = 0; a < bystanders.size() && made < dms; ++a) {
        for (std::size_t b = a + 1; b < bystanders.size() && made < dms; ++b, ++made) {
          const std::vector<std::uint32_t> pair = {bystanders[a], bystanders[b]};
          HARBEK_TRY(store.dm().create_dm(bystanders[a], pair, 1));
        }
      }
      return {};
    });
    EXPECT_TRUE(seeded) << seeded.error().report();
    // As at the server's start.
    EXPECT_TRUE(run_awaitable(w.state().media().reload_channels(true)));
    sqlite3* db = StoreTestAccess::conn(w.store()).handle();
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) {
      sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    }
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, note_store_work, &work_);
  }
  ~CountedWorld() { sqlite3_trace_v2(StoreTestAccess::conn(w.store()).handle(), 0, nullptr, nullptr); }
  CountedWorld(const CountedWorld&) = delete;
  CountedWorld& operator=(const CountedWorld&) = delete;

  // What the store did for `body`.
  StoreWork count(const std::function<void(MessageWorld&)>& body) {
    const StoreWork before = w.h.on_store_thread([this](Store&) { return work_; });
    body(w);
    const StoreWork after = w.h.on_store_thread([this](Store&) { return work_; });
    return StoreWork{after.statements - before.statements, after.scanned_rows - before.scanned_rows};
  }

  MessageWorld w;

 private:
  StoreWork work_;
};

struct WriterCase {
  const char* name;
  std::function<void(MessageWorld&)> arrange;
  std::function<void(MessageWorld&)> write;
  // CHAN_CREATE refuses a name its siblings hold with a scan of every channel row, DMs among them.
  bool scans_channel_names = false;
};

const WriterCase kWriters[] = {
    {"DM_OPEN of a new peer", nullptr,
     [](MessageWorld& w) {
       run_ok(handlers::handle_dm_open(w.state(), w.connect(w.alice), core::DmOpen{w.carol.id}));
     }},
    {"a block, which deletes the pair's DM", nullptr,
     [](MessageWorld& w) {
       run_ok(handlers::handle_friend_block(w.state(), w.connect(w.alice), core::FriendBlock{w.bob.ed25519(), true}));
     }},
    {"DM_CLOSE", nullptr,
     [](MessageWorld& w) { run_ok(handlers::handle_dm_close(w.state(), w.connect(w.bob), core::DmClose{w.dm})); }},
    {"CHAN_CREATE", nullptr,
     [](MessageWorld& w) {
       core::ChanCreate create{static_cast<std::uint64_t>(ChannelKind::voice), "fresh", std::nullopt, std::nullopt, {},
                               std::nullopt};
       run_ok(handlers::handle_chan_create(w.state(), w.connect(w.owner), std::move(create)));
     },
     true},
    {"CHAN_DELETE", nullptr,
     [](MessageWorld& w) {
       run_ok(handlers::handle_chan_delete(w.state(), w.connect(w.owner), core::ChanDelete{w.voice}));
     }},
    {"a rotation by the server",
     [](MessageWorld& w) {
       auto minted = run_awaitable(handlers::mint_key_for(w.state(), w.voice, w.state().voice().deletes(w.voice),
                                                          {w.alice.id, w.bob.id}, 1));
       ASSERT_TRUE(minted) << minted.error().report();
       ASSERT_TRUE(*minted) << "the channel was taken for deleted";
     },
     [](MessageWorld& w) {
       auto rotated = run_awaitable(handlers::rotate_channel_after_removal(
           w.state(), w.voice, w.state().voice().deletes(w.voice), {w.carol.id}));
       ASSERT_TRUE(rotated && *rotated) << "nothing was rotated";
     }},
};

// Each writer's answer runs as many statements with many direct messages in the store as with none, and
// none of them walks every direct message: the relay learns the change without reading every channel and
// direct message again, and the pair's DM is found through its members. The periodic check, which would
// read them all, finds every change reported and runs nothing.
TEST(MediaChannelsView, a_writers_answer_costs_the_same_with_many_direct_messages_and_leaves_the_check_nothing) {
  for (const WriterCase& c : kWriters) {
    SCOPED_TRACE(c.name);
    StoreWork answer[2];
    StoreWork check[2];
    const std::size_t dms[2] = {0, kManyDms};
    for (int i = 0; i < 2; ++i) {
      CountedWorld world(dms[i]);
      if (c.arrange) {
        c.arrange(world.w);
      }
      answer[i] = world.count(c.write);
      check[i] = world.count([](MessageWorld& w) { EXPECT_TRUE(run_awaitable(w.state().media().reload_channels())); });
    }
    EXPECT_LE(answer[1].statements, answer[0].statements + 5)
        << "the answer ran " << answer[1].statements << " statements with " << kManyDms
        << " direct messages in the store and " << answer[0].statements << " with none";
    if (!c.scans_channel_names) {
      EXPECT_EQ(answer[1].scanned_rows, answer[0].scanned_rows)
          << "the answer's full-table scans stepped through " << answer[1].scanned_rows << " rows with " << kManyDms
          << " direct messages in the store and " << answer[0].scanned_rows << " with none";
    }
    EXPECT_EQ(check[0].statements + check[1].statements, 0u)
        << "the periodic check read the view again after the change was reported";
  }
}

// A channel gone in a way no writer reported is found gone by the next whole reading, which takes along what the
// relay kept under its id: the whispers aimed into it and the epochs reached there. A channel that stays keeps
// its own.
TEST(MediaChannelsView, a_whole_reading_that_finds_a_channel_gone_forgets_its_whispers_and_epochs) {
  MessageWorld w;
  EXPECT_TRUE(run_awaitable(w.state().media().reload_channels(true)));
  const auto gone = static_cast<std::uint16_t>(w.voice);
  const auto kept = static_cast<std::uint16_t>(w.general);
  auto session = w.connect(w.alice);
  {
    MediaState::Locked media(w.state().media());
    media.registry().register_session(w.alice.id, session->id(), Key32{7});
    ASSERT_TRUE(media.registry().set_whisper(w.alice.id, gone, 0));
    media.registry().note_progress(w.alice.id, gone, 4);
    media.registry().note_progress(w.alice.id, kept, 3);
  }
  ASSERT_TRUE(w.h.on_store_thread([&](Store& store) { return store.channels().delete_channel(w.voice); }));
  EXPECT_TRUE(run_awaitable(w.state().media().reload_channels()));
  MediaState::Locked media(w.state().media());
  EXPECT_EQ(media.channels().find(gone), nullptr) << "the reading did not find the channel gone";
  EXPECT_FALSE(media.registry().whisper_target(w.alice.id)) << "the whisper into the gone channel stayed";
  EXPECT_EQ(media.registry().known_epoch(w.alice.id, gone, 0), 0) << "the epoch reached there stayed";
  EXPECT_EQ(media.registry().known_epoch(w.alice.id, kept, 0), 3) << "another channel's epoch went";
}

}  // namespace
}  // namespace harbek::server
