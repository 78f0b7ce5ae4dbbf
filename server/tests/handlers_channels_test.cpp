#include "handlers/channels.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel_end_support.h"
#include "handlers/dms.h"
#include "handlers/voice_frames.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channel_keys.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/erasure.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store_test_support.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::set_override;
using testing_support::StateHarness;

constexpr std::uint64_t kText = 0;
constexpr std::uint64_t kVoice = 1;
constexpr std::uint64_t kCategory = 3;
constexpr std::uint64_t kViewChannels = Permission::VIEW_CHANNELS;

// The frames a session was sent, each as "OPCODE" or "CHAN_EVENT <op> <channel>", in order.
std::vector<std::string> outline(const Drained& drained) {
  std::vector<std::string> out;
  for (const auto& frame : drained.frames) {
    if (const auto* e = frame.get<core::ChanEvent>()) {
      const std::uint64_t id = e->channel ? e->channel->id : e->channel_id.value_or(0);
      out.push_back("CHAN_EVENT " + std::to_string(e->op) + " " + std::to_string(id));
    } else if (const auto* k = frame.get<core::KeyBlobMsg>()) {
      out.push_back("KEY_BLOB " + std::to_string(k->key.channel) + " " + std::to_string(k->key.epoch));
    } else if (const auto* u = frame.get<core::UserEvent>()) {
      out.push_back("USER_EVENT " + std::to_string(u->op) + " " + std::to_string(u->channel.value_or(99)));
    } else {
      out.push_back(frame.debug());
    }
  }
  return out;
}

using Outline = std::vector<std::string>;

// An owner who acts, two members, and whatever channels a test adds.
class ChannelWorld : public ::testing::Test {
 protected:
  explicit ChannelWorld(Config config = Config::defaults()) : h_(std::move(config)) {
    owner_ = add_owner(h_);
    alice_ = add_user(store(), 1);
    bob_ = add_user(store(), 2);
    reload();
    actor_ = connect(owner_);
  }

  Store& store() { return h_.store(); }
  ServerState& state() { return h_.state(); }
  void reload() { ASSERT_TRUE(run_awaitable(state().permissions().reload())) << "the permission view did not load"; }

  std::shared_ptr<Session> connect(std::uint32_t user, std::uint16_t voice = 0, bool categories = true) {
    auto session = h_.connect(SessionSetup{.user = user, .understands_categories = categories, .voice_channel = voice});
    session->with([&](SessionState& s) {
      s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
      s.ed25519_key = Key32{static_cast<std::uint8_t>(user), 1};
    });
    return session;
  }

  void create(std::uint64_t kind, std::string name, std::optional<std::uint64_t> parent = std::nullopt,
              std::optional<std::uint64_t> limit = std::nullopt, core::WrappedMap wrapped = {}) {
    auto r = run_awaitable(handlers::handle_chan_create(state(), actor_,
                                                        core::ChanCreate{.kind = kind,
                                                                         .name = std::move(name),
                                                                         .parent = parent,
                                                                         .position = std::nullopt,
                                                                         .wrapped = wrapped,
                                                                         .limit = limit}));
    ASSERT_TRUE(r) << r.error().report();
  }
  void update(std::uint64_t channel, std::optional<std::string> name, std::optional<std::uint64_t> parent,
              std::optional<std::uint64_t> limit) {
    auto r = run_awaitable(handlers::handle_chan_update(
        state(), actor_,
        core::ChanUpdate{
            .channel = channel, .name = std::move(name), .parent = parent, .position = std::nullopt, .limit = limit}));
    ASSERT_TRUE(r) << r.error().report();
  }
  void remove(std::uint64_t channel) {
    auto r = run_awaitable(handlers::handle_chan_delete(state(), actor_, core::ChanDelete{.channel = channel}));
    ASSERT_TRUE(r) << r.error().report();
  }
  void slowmode(std::uint64_t channel, std::uint64_t seconds) {
    auto r = run_awaitable(
        handlers::handle_slowmode_set(state(), actor_, core::SlowmodeSet{.channel = channel, .seconds = seconds}));
    ASSERT_TRUE(r) << r.error().report();
  }

  std::optional<ChannelRecord> channel(std::uint64_t id) {
    auto row = store().channels().channel_by_id(id);
    EXPECT_TRUE(row) << row.error().report();
    return row ? *row : std::nullopt;
  }
  std::optional<ChannelRecord> channel_named(const std::string& name) {
    auto all = store().channels().list_channels();
    EXPECT_TRUE(all) << all.error().report();
    for (const auto& row : all.value_or(std::vector<ChannelRecord>{})) {
      if (row.name == name) {
        return row;
      }
    }
    return std::nullopt;
  }
  std::uint64_t channel_count() { return store().channels().channel_count().value_or(0); }
  std::optional<AuditLogRow> last_audit() {
    auto rows = store().moderation().audit_tail(1);
    EXPECT_TRUE(rows) << rows.error().report();
    return rows && !rows->empty() ? std::optional<AuditLogRow>(rows->front()) : std::nullopt;
  }
  std::uint16_t voice_of(Session& session) {
    return session.with([](SessionState& s) { return s.voice_channel; });
  }
  // Runs `step` with a CHAN_DELETE of `doomed` landing after its `calls`th store call and a channel of `kind`
  // made at once, which takes the id unless the step made a channel first; the step must end without a
  // failure. Past the step's last store call the delete lands after it: the other order.
  void race_delete(std::uint64_t doomed, std::uint64_t kind, boost::asio::awaitable<Result<void>> step,
                   std::size_t calls, bool takes_the_id = true) {
    auto rival = [&] {
      remove(doomed);
      create(kind, "next");
    };
    auto r = testing_support::run_with_rival_after_first_store_call(state(), std::move(step), rival, calls);
    ASSERT_TRUE(r) << r.error().report();
    if (takes_the_id) {
      ASSERT_TRUE(channel(doomed)) << "the next channel did not take the deleted id";
    }
  }
  // The refusals the actor was sent are none (its change came first) or that `what` is gone.
  void expect_served_or_gone(std::uint64_t id, const std::string& what = "channel") {
    const SentErrors errors = testing_support::refusals_among(*actor_);
    EXPECT_TRUE(errors.empty() || errors == (SentErrors{{6, "no " + what + " with id " + std::to_string(id)}}))
        << (errors.empty() ? "" : errors[0].second);
  }

  StateHarness h_;
  std::uint32_t owner_ = 0;
  std::uint32_t alice_ = 0;
  std::uint32_t bob_ = 0;
  std::shared_ptr<Session> actor_;
};

TEST_F(ChannelWorld, create_refuses_a_bad_kind_parent_limit_or_name_and_writes_nothing) {
  create(kText, "general");
  const std::uint64_t general = channel_named("general")->id;
  drain(*actor_);
  struct Case {
    std::uint64_t kind;
    std::string name;
    std::optional<std::uint64_t> parent;
    std::optional<std::uint64_t> limit;
    core::WrappedMap wrapped;
    SentErrors expected;
  };
  const Case cases[] = {
      {2, "dm", {}, {}, {}, {{8, "channel kind must be 0 text, 1 voice or 3 category"}}},
      {4, "four", {}, {}, {}, {{8, "channel kind must be 0 text, 1 voice or 3 category"}}},
      {kCategory, "cat", 5, {}, {}, {{8, "a category cannot sit inside another group"}}},
      {kCategory, "cat", {}, {}, {{alice_, {1, 2, 3}}}, {{8, "a category has no channel key"}}},
      {kText, "orphan", 999, {}, {}, {{6, "no parent channel with id 999"}}},
      {kText, "limited", {}, 10, {}, {{8, "only voice channels take a user limit"}}},
      {kVoice, "crowded", {}, 100, {}, {{8, "a voice limit is 99 at most"}}},
      {kText, "general", {}, {}, {}, {{8, "a channel called general already exists here"}}},
      {kText, "general", 0, {}, {}, {{8, "a channel called general already exists here"}}},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = channel_count();
    create(c.kind, c.name, c.parent, c.limit, c.wrapped);
    EXPECT_EQ(sent_errors(*actor_), c.expected) << "kind " << c.kind << " " << c.name;
    EXPECT_EQ(channel_count(), before) << "kind " << c.kind << " " << c.name << " was created";
  }
  // What sits elsewhere or is of another kind is not a duplicate; a zero limit is no limit.
  create(kCategory, "group");
  const std::uint64_t group = channel_named("group")->id;
  create(kText, "general", group);
  create(kVoice, "general");
  create(kText, "quiet", std::nullopt, 0);
  create(kVoice, "full house", std::nullopt, 99);
  create(kText, "inside text", general);
  EXPECT_TRUE(frames_of<core::Error>(drain(*actor_)).empty());
  EXPECT_EQ(channel_count(), 7u);
  EXPECT_EQ(channel_named("full house")->voice_limit, 99u);
  EXPECT_EQ(channel_named("inside text")->parent, general);
  const auto audit = last_audit();
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "channel_create");
  EXPECT_EQ(audit->actor, owner_);
  EXPECT_EQ(audit->detail, "id " + std::to_string(channel_named("inside text")->id) + " kind 0 name inside text");
}

class FullServer : public ChannelWorld {
 protected:
  static Config three_channels() {
    Config config = Config::defaults();
    config.max_channels = 3;
    return config;
  }
  FullServer() : ChannelWorld(three_channels()) {}
};

TEST_F(FullServer, create_counts_direct_messages_towards_the_channel_limit) {
  add_channel(store(), ChannelKind::text, "one");
  const std::vector<std::uint32_t> pair = {alice_, bob_};
  ASSERT_TRUE(store().dm().create_dm(alice_, pair, 1));
  create(kText, "two");
  EXPECT_TRUE(frames_of<core::Error>(drain(*actor_)).empty()) << "the third channel fits";
  create(kText, "three");
  EXPECT_EQ(sent_errors(*actor_), (SentErrors{{9, "channel limit reached: 3 of 3"}}));
  EXPECT_EQ(channel_count(), 3u);
}

TEST_F(ChannelWorld, create_seals_the_first_key_to_every_viewer_before_announcing_the_channel) {
  // Alice keeps her view through the Member role, which Bob does not hold.
  ASSERT_TRUE(store().roles().update_role(kEveryoneRoleId, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          31 & ~kViewChannels));
  ASSERT_TRUE(store().roles().set_member_roles(alice_, std::vector<std::uint64_t>{kMemberRoleId}));
  reload();
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto old_client = connect(alice_, 0, false);

  create(kText, "news");
  const std::uint64_t news = channel_named("news")->id;
  const std::string key = "KEY_BLOB " + std::to_string(news) + " 1";
  const std::string created = "CHAN_EVENT 1 " + std::to_string(news);
  EXPECT_EQ(outline(drain(*alice)), (Outline{key, created}));
  EXPECT_EQ(outline(drain(*old_client)), (Outline{key, created}));
  EXPECT_EQ(outline(drain(*actor_)), (Outline{key, created}));
  const Drained to_bob = drain(*bob);
  EXPECT_EQ(outline(to_bob), (Outline{created})) << "a user who cannot view the channel gets its row, not its key";
  ASSERT_EQ(frames_of<core::ChanEvent>(to_bob).size(), 1u);
  EXPECT_EQ(frames_of<core::ChanEvent>(to_bob)[0].channel->perms & kViewChannels, 0u);

  // Connected or not, each viewer's copy is cached; the one who may not view has none.
  const std::uint32_t carol = add_user(store(), 3);
  EXPECT_FALSE(store().channel_keys().user_holds_epoch(news, 1, carol).value_or(true))
      << "carol registered after the channel";
  for (std::uint32_t user : {owner_, alice_}) {
    EXPECT_TRUE(store().channel_keys().user_holds_epoch(news, 1, user).value_or(false))
        << "user " << user << " has no copy";
  }
  EXPECT_FALSE(store().channel_keys().user_holds_epoch(news, 1, bob_).value_or(true));

  // A category goes only to clients that know categories, with its key like any channel.
  create(kCategory, "group");
  const std::uint64_t group = channel_named("group")->id;
  EXPECT_EQ(outline(drain(*alice)),
            (Outline{"KEY_BLOB " + std::to_string(group) + " 1", "CHAN_EVENT 1 " + std::to_string(group)}));
  EXPECT_EQ(outline(drain(*old_client)), (Outline{"KEY_BLOB " + std::to_string(group) + " 1"}));
}

// A new channel (or a new DM) is deleted while its first key is made, and a channel made at once takes the
// id. Whichever wait the delete lands at, the first key went with it: the channel given the id holds no key
// and no copy, and nobody is handed the key or told of the channel after the delete (a DM: unless its key was
// cached before it, as DM_OPEN tells its members what it read in its last step).
TEST_F(ChannelWorld, a_new_channel_deleted_while_its_key_is_made_leaves_nothing_to_the_channel_given_the_id) {
  struct Case {
    const char* what;
    std::function<boost::asio::awaitable<Result<void>>(const std::shared_ptr<Session>&)> start;
    // Whether what it sends once its key is cached may follow a delete.
    bool told_after_caching;
  };
  // The handler keeps a reference to its frame.
  const core::DmOpen open_alice{.user_id = alice_};
  const Case cases[] = {
      {"CHAN_CREATE",
       [&](const std::shared_ptr<Session>& caller) {
         return handlers::handle_chan_create(state(), caller,
                                             core::ChanCreate{.kind = kText, .name = "doomed", .wrapped = {}});
       },
       false},
      {"DM_OPEN",
       [&](const std::shared_ptr<Session>& caller) { return handlers::handle_dm_open(state(), caller, open_alice); },
       true},
  };
  auto alice = connect(alice_);
  // A DM takes an id above every one a DM ever had, a channel the one above the highest there: a channel
  // takes a deleted DM's id once fillers reach past the DMs before it.
  std::uint64_t highest = 0;
  std::uint64_t fillers = 0;
  for (const Case& c : cases) {
    // Past the handler's last store call the delete lands after it: the other order.
    for (std::size_t calls = 1; calls <= 10; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", the delete landing at store call " + std::to_string(calls));
      while (store().channels().next_channel_id().value() <= highest) {
        add_channel(store(), ChannelKind::text, "filler " + std::to_string(++fillers));
      }
      // A connection of its own each time: DM_OPEN is limited per connection.
      const auto caller = connect(owner_);
      std::uint64_t doomed = 0;
      std::uint64_t next = 0;
      bool handler_first = false;
      auto delete_and_make = [&] {
        // What came before the delete may name the channel.
        for (const auto& session : {caller, alice}) {
          (void)drain(*session);
        }
        // The newest, made by the handler; read on the store's thread, which may still be answering it.
        run_awaitable(state().db().run([&](Store& store) {
          const std::vector<ChannelRecord> all = store.channels().list_channels().value();
          for (const ChannelRecord& row : all) {
            doomed = std::max(doomed, row.id);
          }
          // Cached already, the key went out before the delete: the handler came first.
          handler_first = c.told_after_caching && store.channel_keys().user_holds_epoch(doomed, 1, alice_).value();
          return true;
        }));
        next = testing_support::end_and_give_the_id(state(), doomed);
      };
      ASSERT_TRUE(
          testing_support::run_with_rival_after_first_store_call(state(), c.start(caller), delete_and_make, calls));
      ASSERT_NE(doomed, 0u);
      ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
      highest = doomed;
      EXPECT_TRUE(store().channel_keys().sealed_channel_epochs_for(next).value().empty())
          << "the deleted channel's first key stayed under the id";
      for (std::uint32_t user : {owner_, alice_, bob_}) {
        EXPECT_FALSE(store().channel_keys().user_holds_epoch(next, 1, user).value())
            << "user " << user << " keeps a copy under the id";
      }
      const std::string key = "KEY_BLOB " + std::to_string(next) + " 1";
      const std::string created = "CHAN_EVENT 1 " + std::to_string(next);
      for (const auto& session : {caller, alice}) {
        const Outline after = outline(drain(*session));
        if (handler_first) {
          // Its delete, which tells everyone, follows in that order.
          continue;
        }
        EXPECT_EQ(std::count(after.begin(), after.end(), key), 0) << "a key of the deleted channel came after it";
        EXPECT_EQ(std::count(after.begin(), after.end(), created), 0) << "the deleted channel came after it";
      }
      ASSERT_TRUE(store().channels().delete_channel(next));
    }
  }
}

// A member chosen to hold a new channel's key is erased before the key is sealed to it: the others still get
// theirs, and the channel is announced.
TEST_F(ChannelWorld, a_viewer_erased_while_a_new_channels_key_is_made_is_left_out_and_nobody_else_is) {
  auto alice = connect(alice_);
  std::uint32_t seed = 100;
  // Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 1; calls <= 8; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    const std::uint32_t gone = add_user(store(), seed++);
    reload();
    auto erase = [&] {
      run_awaitable(state().db().run([&](Store& store) {
        EXPECT_TRUE(store.erasure().delete_user_data(gone));
        return true;
      }));
    };
    const std::string name = "room " + std::to_string(calls);
    auto step =
        handlers::handle_chan_create(state(), actor_, core::ChanCreate{.kind = kText, .name = name, .wrapped = {}});
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), std::move(step), erase, calls));
    const std::optional<ChannelRecord> room = channel_named(name);
    ASSERT_TRUE(room);
    const std::string key = "KEY_BLOB " + std::to_string(room->id) + " 1";
    const std::string created = "CHAN_EVENT 1 " + std::to_string(room->id);
    EXPECT_EQ(outline(drain(*alice)), (Outline{key, created}));
    for (std::uint32_t user : {owner_, alice_, bob_}) {
      EXPECT_TRUE(store().channel_keys().user_holds_epoch(room->id, 1, user).value()) << "user " << user;
    }
  }
}

// While a CHAN_DELETE waits on the store, its channel is deleted by someone else and the id given to a new
// channel or to another pair's DM, or the caller leaves the DM it deletes. Whichever wait that lands at, this
// delete removes only what it judged: the new holder and a DM the caller is no longer in stay.
TEST_F(ChannelWorld, a_delete_racing_another_end_of_its_channel_never_removes_what_holds_the_id_next) {
  // A DM takes an id above every one a DM ever had, a channel the one above the highest there: the two agree
  // once channels reach past the last DM.
  std::uint64_t last_dm = 0;
  std::uint64_t fillers = 0;
  auto pad = [&] {
    while (store().channels().next_channel_id().value() <= last_dm) {
      add_channel(store(), ChannelKind::text, "filler " + std::to_string(++fillers));
    }
  };
  auto make_dm = [&](std::uint32_t a, std::uint32_t b) {
    pad();
    const std::vector<std::uint32_t> pair = {a, b};
    last_dm = store().dm().create_dm(a, pair, 1).value_or(0);
    return last_dm;
  };
  auto make_channel = [&] {
    pad();
    return add_channel(store(), ChannelKind::text, "doomed");
  };
  struct Case {
    const char* what;
    std::function<std::uint64_t()> arrange;
    // On the store's thread: what lands in the wait. True when it found the channel to end.
    std::function<bool(Store&, std::uint64_t)> rival;
    // What must hold after, when the rival found the channel.
    std::function<void(std::uint64_t)> check;
  };
  // What CHAN_DELETE does in its step.
  auto end_it = [&](Store& store, std::uint64_t id) {
    if (!store.channels().channel_by_id(id).value()) {
      return false;
    }
    if (store.dm().dm_members(id).value()) {
      EXPECT_TRUE(store.dm().delete_dm(id));
    } else {
      EXPECT_TRUE(store.channels().delete_channel(id));
    }
    handlers::close_voice(state(), id);
    return true;
  };
  auto a_channel_holds = [&](std::uint64_t id) {
    const auto row = channel(id);
    EXPECT_TRUE(row && row->name == "next") << "the channel given the id was deleted";
  };
  auto the_pair_holds = [&](std::uint64_t id) {
    EXPECT_EQ(store().dm().dm_members(id).value(), (std::vector<std::uint32_t>{alice_, bob_}))
        << "another pair's DM was deleted by one never in it";
  };
  const Case cases[] = {
      {"a channel, a new channel on its id", make_channel,
       [&](Store& store, std::uint64_t id) {
         const bool ended = end_it(store, id);
         EXPECT_EQ(store.channels().create_channel(kText, "next", 0, 0, 1, 1000, 1).value_or(0), id);
         return ended;
       },
       a_channel_holds},
      {"a channel, another pair's DM on its id", make_channel,
       [&](Store& store, std::uint64_t id) {
         const bool ended = end_it(store, id);
         const std::vector<std::uint32_t> pair = {alice_, bob_};
         last_dm = store.dm().create_dm(alice_, pair, 1).value_or(0);
         EXPECT_EQ(last_dm, id);
         return ended;
       },
       the_pair_holds},
      {"the caller's DM, a new channel on its id", [&] { return make_dm(owner_, alice_); },
       [&](Store& store, std::uint64_t id) {
         const bool ended = end_it(store, id);
         EXPECT_EQ(store.channels().create_channel(kText, "next", 0, 0, 1, 1000, 1).value_or(0), id);
         return ended;
       },
       a_channel_holds},
      {"the caller's DM, which the caller leaves", [&] { return make_dm(owner_, alice_); },
       [&](Store& store, std::uint64_t id) {
         if (!store.dm().dm_members(id).value()) {
           return false;
         }
         EXPECT_TRUE(store.dm().remove_dm_member(id, owner_));
         return true;
       },
       [&](std::uint64_t id) {
         EXPECT_EQ(store().dm().dm_members(id).value(), (std::vector<std::uint32_t>{alice_}))
             << "a DM the caller had left was deleted";
       }},
  };
  for (const Case& c : cases) {
    // Past the handler's last store call the rival lands after it: the other order.
    for (std::size_t calls = 1; calls <= 6; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", the rival landing at store call " + std::to_string(calls));
      const std::uint64_t id = c.arrange();
      bool found = false;
      auto rival = [&] {
        run_awaitable(state().db().run([&](Store& store) {
          found = c.rival(store, id);
          return true;
        }));
      };
      // The handler keeps a reference to its frame.
      const core::ChanDelete frame{.channel = id};
      auto step = handlers::handle_chan_delete(state(), actor_, frame);
      ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), std::move(step), rival, calls));
      drain(*actor_);
      if (found) {
        c.check(id);
      }
      // Whatever is left of this round goes, so the next starts clean.
      ASSERT_TRUE(run_awaitable(state().db().run([&](Store& store) { return end_it(store, id) || true; })));
    }
  }
}

TEST_F(ChannelWorld, a_channel_that_takes_over_a_deleted_ones_id_does_not_inherit_its_overrides) {
  create(kText, "secret");
  const std::uint64_t secret = channel_named("secret")->id;
  set_override(store(), secret, OverrideKind::member, alice_, 0, kViewChannels);
  reload();
  remove(secret);
  auto alice = connect(alice_);
  create(kText, "open");
  ASSERT_EQ(channel_named("open")->id, secret) << "the new channel was meant to reuse the id";
  EXPECT_EQ(outline(drain(*alice)),
            (Outline{"KEY_BLOB " + std::to_string(secret) + " 1", "CHAN_EVENT 1 " + std::to_string(secret)}));
}

TEST_F(ChannelWorld, update_checks_the_limit_name_and_parent_and_stores_the_name_as_sent) {
  create(kText, "room");
  create(kVoice, "talk");
  create(kCategory, "group");
  const std::uint64_t room = channel_named("room")->id;
  const std::uint64_t talk = channel_named("talk")->id;
  const std::uint64_t group = channel_named("group")->id;
  drain(*actor_);
  struct Case {
    std::uint64_t channel;
    std::optional<std::string> name;
    std::optional<std::uint64_t> parent;
    std::optional<std::uint64_t> limit;
    SentErrors expected;
  };
  const Case cases[] = {
      {room, {}, {}, 0, {{8, "only voice channels take a user limit"}}},
      {talk, {}, {}, 100, {{8, "a voice limit is 99 at most"}}},
      {room, "   ", {}, {}, {{8, "channel name must not be empty"}}},
      {group, {}, room, {}, {{8, "a category cannot sit inside another group"}}},
      {room, {}, 999, {}, {{6, "no parent channel with id 999"}}},
      {999, "x", {}, {}, {{6, "no channel with id 999"}}},
  };
  for (const Case& c : cases) {
    update(c.channel, c.name, c.parent, c.limit);
    EXPECT_EQ(sent_errors(*actor_), c.expected) << "channel " << c.channel;
  }
  EXPECT_EQ(channel(room)->name, "room");
  EXPECT_EQ(channel(talk)->voice_limit, 0u);

  auto in_voice = connect(alice_, static_cast<std::uint16_t>(talk));
  update(room, " spaced ", group, std::nullopt);
  update(talk, std::nullopt, std::nullopt, 4);
  update(group, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(channel(room)->name, " spaced ");
  EXPECT_EQ(channel(room)->parent, group);
  EXPECT_EQ(channel(talk)->voice_limit, 4u);
  const auto events = frames_of<core::ChanEvent>(drain(*in_voice));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].channel->name, " spaced ");
  EXPECT_EQ(events[1].op, 2u);
  EXPECT_EQ(events[1].channel->limit, 4u);
  EXPECT_EQ(events[1].channel->members, 1u) << "a voice row counts the users in it";
  EXPECT_EQ(last_audit()->detail, "channel " + std::to_string(group));
  EXPECT_EQ(last_audit()->action, "channel_update");
}

TEST_F(ChannelWorld, a_direct_message_channel_changes_and_goes_without_a_word_to_anyone) {
  const std::vector<std::uint32_t> pair = {owner_, alice_};
  const std::uint64_t dm = store().dm().create_dm(owner_, pair, 1).value_or(0);
  auto alice = connect(alice_);
  update(dm, "renamed", std::nullopt, std::nullopt);
  EXPECT_EQ(last_audit()->action, "dm_update");
  remove(dm);
  EXPECT_FALSE(channel(dm)) << "the DM is still there";
  EXPECT_EQ(last_audit()->action, "dm_delete");
  EXPECT_EQ(last_audit()->detail, "channel " + std::to_string(dm));
  EXPECT_TRUE(drain(*alice).frames.empty());
  EXPECT_TRUE(drain(*actor_).frames.empty());
  // An outsider is told the DM does not exist.
  const std::uint64_t other = store().dm().create_dm(alice_, std::vector<std::uint32_t>{alice_, bob_}, 1).value_or(0);
  remove(other);
  EXPECT_EQ(sent_errors(*actor_), (SentErrors{{6, "no channel with id " + std::to_string(other)}}));
  EXPECT_TRUE(channel(other));
}

// A direct message deleted under a call: the call ends for both sides, and both leave its voice.
TEST_F(ChannelWorld, a_deleted_direct_message_ends_the_call_on_it_and_empties_its_voice) {
  const std::vector<std::uint32_t> pair = {owner_, alice_};
  const std::uint64_t dm = store().dm().create_dm(owner_, pair, 1).value_or(0);
  testing_support::accept_a_call(state(), 1, owner_, alice_, dm);
  auto owner_in_voice = connect(owner_, static_cast<std::uint16_t>(dm));
  auto alice = connect(alice_, static_cast<std::uint16_t>(dm));
  remove(dm);
  EXPECT_FALSE(state().voice().call_for_user(alice_)) << "the call outlived its direct message";
  for (const auto& session : {owner_in_voice, alice}) {
    const Drained got = drain(*session);
    const auto states = frames_of<core::CallState>(got);
    EXPECT_TRUE(states.size() == 1 && states[0].state == 4) << "session " << session->id() << " was not told the end";
    const auto events = frames_of<core::UserEvent>(got);
    EXPECT_TRUE(events.size() == 1 && events[0].op == 8 && events[0].channel == std::uint64_t{0})
        << "session " << session->id() << " was not told it left voice";
    EXPECT_EQ(session->snapshot().voice_channel, 0) << "session " << session->id();
  }
}

TEST_F(ChannelWorld, slowmode_takes_zero_or_five_to_an_hour_on_text_channels) {
  create(kText, "room");
  create(kVoice, "talk");
  const std::uint64_t room = channel_named("room")->id;
  const std::uint64_t talk = channel_named("talk")->id;
  drain(*actor_);
  const SentErrors out_of_range = {{8, "slowmode must be 0 or between 5 and 3600 seconds"}};
  const std::pair<std::uint64_t, SentErrors> cases[] = {{4, out_of_range}, {3601, out_of_range}, {5, {}},
                                                        {3600, {}},        {0, {}}};
  for (const auto& [seconds, expected] : cases) {
    slowmode(room, seconds);
    const Drained sent = drain(*actor_);
    EXPECT_EQ(frames_of<core::Error>(sent).size(), expected.size()) << seconds << " s";
    if (expected.empty()) {
      EXPECT_EQ(channel(room)->slowmode_s, seconds);
      const auto events = frames_of<core::ChanEvent>(sent);
      ASSERT_EQ(events.size(), 1u) << seconds << " s";
      EXPECT_EQ(events[0].channel->slowmode, seconds);
    } else {
      EXPECT_EQ(frames_of<core::Error>(sent)[0].detail, expected[0].second) << seconds << " s";
    }
  }
  slowmode(talk, 10);
  EXPECT_EQ(sent_errors(*actor_), (SentErrors{{8, "slowmode is for text channels only"}}));
  EXPECT_EQ(last_audit()->detail, "channel " + std::to_string(room) + " seconds 0");
}

TEST_F(ChannelWorld, deleting_a_voice_channel_takes_its_sessions_out_of_voice_first) {
  create(kVoice, "talk");
  create(kVoice, "other");
  const std::uint64_t talk = channel_named("talk")->id;
  const std::uint64_t other = channel_named("other")->id;
  auto alice = connect(alice_, static_cast<std::uint16_t>(talk));
  auto bob = connect(bob_, static_cast<std::uint16_t>(talk));
  auto elsewhere = connect(bob_, static_cast<std::uint16_t>(other));
  {
    MediaState::Locked locked(state().media());
    locked.registry().register_session(alice_, alice->id(), Key32{9});
    ASSERT_TRUE(locked.registry().set_whisper(alice_, static_cast<std::uint16_t>(talk), bob_));
  }
  drain(*actor_);
  remove(talk);
  {
    MediaState::Locked locked(state().media());
    EXPECT_FALSE(locked.registry().whisper_target(alice_)) << "a whisper into the deleted channel outlived it";
  }
  const std::string deleted = "CHAN_EVENT 3 " + std::to_string(talk);
  for (const auto& session : {alice, bob}) {
    EXPECT_EQ(outline(drain(*session)), (Outline{"USER_EVENT 8 0", deleted}));
    EXPECT_EQ(voice_of(*session), 0u);
  }
  EXPECT_EQ(outline(drain(*elsewhere)), (Outline{deleted}));
  EXPECT_EQ(voice_of(*elsewhere), other);
  EXPECT_FALSE(channel(talk));
  EXPECT_EQ(last_audit()->detail, "channel " + std::to_string(talk) + " name talk");

  create(kText, "chat");
  const std::uint64_t chat = channel_named("chat")->id;
  remove(chat);
  EXPECT_EQ(outline(drain(*elsewhere)).back(), "CHAN_EVENT 3 " + std::to_string(chat));
  EXPECT_EQ(voice_of(*elsewhere), other) << "a text channel's deletion moved someone out of voice";
}

TEST_F(ChannelWorld, deleting_a_category_moves_each_child_to_the_top_level_before_announcing_it) {
  create(kCategory, "group");
  const std::uint64_t group = channel_named("group")->id;
  create(kText, "a", group);
  create(kVoice, "b", group);
  create(kText, "elsewhere");
  const std::uint64_t a = channel_named("a")->id;
  const std::uint64_t b = channel_named("b")->id;
  auto watcher = connect(alice_, static_cast<std::uint16_t>(b));
  remove(group);
  const Drained sent = drain(*watcher);
  EXPECT_EQ(outline(sent), (Outline{"CHAN_EVENT 2 " + std::to_string(a), "CHAN_EVENT 2 " + std::to_string(b),
                                    "CHAN_EVENT 3 " + std::to_string(group)}));
  EXPECT_EQ(channel(a)->parent, 0u);
  EXPECT_EQ(channel(b)->parent, 0u);
  EXPECT_EQ(channel_named("elsewhere")->parent, 0u);
  const auto events = frames_of<core::ChanEvent>(sent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].channel->members, 1u) << "a moved voice channel lost count of the users in it";
}

// Sessions keep their voice channel in 16 bits: an id past 65535 would be truncated onto another channel.
TEST_F(ChannelWorld, voice_channel_ids_past_65535_are_refused_never_truncated) {
  ASSERT_TRUE(StoreTestAccess::conn(store()).exec(
      "INSERT INTO channels (id, kind, name, parent, position, epoch, created_by, created_at) "
      "VALUES (65537, 0, 'far', 0, 0, 1, 0, 0)"));
  create(kVoice, "too far");
  EXPECT_EQ(sent_errors(*actor_), (SentErrors{{8, "channel ids have passed 65535, the last a voice channel can have"}}));
  EXPECT_FALSE(channel_named("too far"));
  create(kText, "text is fine");
  EXPECT_EQ(channel_named("text is fine")->id, 65538u);

  // Channel 65538 is not voice channel 2.
  auto in_two = connect(alice_, 2);
  remove(65538);
  EXPECT_EQ(voice_of(*in_two), 2u);
  EXPECT_EQ(outline(drain(*in_two)), (Outline{"CHAN_EVENT 3 65538"}));
}

// A channel's delete lands at each of an update's waits on the store, and a new channel takes the id at once.
// The update is refused or comes first, never renames the channel given the id, and a category deleted while
// a channel moves into it never gets the channel back as the category given its id.
TEST_F(ChannelWorld, an_update_racing_the_delete_of_its_channel_or_parent_never_lands_on_the_one_given_the_id) {
  for (std::size_t calls = 1; calls <= 6; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    create(kText, "doomed");
    const std::uint64_t doomed = channel_named("doomed")->id;
    race_delete(doomed, kText,
                handlers::handle_chan_update(state(), actor_,
                                             core::ChanUpdate{.channel = doomed,
                                                              .name = "renamed",
                                                              .parent = std::nullopt,
                                                              .position = std::nullopt,
                                                              .limit = std::nullopt}),
                calls);
    EXPECT_EQ(channel(doomed)->name, "next") << "the update renamed the channel given the id";
    expect_served_or_gone(doomed);
    remove(doomed);

    create(kText, "room");
    create(kCategory, "group");
    const std::uint64_t room = channel_named("room")->id;
    const std::uint64_t group = channel_named("group")->id;
    drain(*actor_);
    race_delete(group, kCategory,
                handlers::handle_chan_update(state(), actor_,
                                             core::ChanUpdate{.channel = room,
                                                              .name = std::nullopt,
                                                              .parent = group,
                                                              .position = std::nullopt,
                                                              .limit = std::nullopt}),
                calls);
    EXPECT_EQ(channel(room)->parent, 0u) << "the room sits in the category given its parent's id";
    expect_served_or_gone(group, "parent channel");
    remove(group);
    remove(room);
    drain(*actor_);
  }
}

// A category is deleted while a channel is made inside it, and a new category takes its id at once: the
// channel is refused or made first (and moved to the top level by the delete), never made in the new one.
TEST_F(ChannelWorld, a_channel_made_in_a_category_racing_its_delete_never_lands_in_the_one_given_the_id) {
  for (std::size_t calls = 1; calls <= 3; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    create(kCategory, "group");
    const std::uint64_t group = channel_named("group")->id;
    drain(*actor_);
    race_delete(group, kCategory,
                handlers::handle_chan_create(state(), actor_,
                                             core::ChanCreate{.kind = kText,
                                                              .name = "child",
                                                              .parent = group,
                                                              .position = std::nullopt,
                                                              .wrapped = {},
                                                              .limit = std::nullopt}),
                calls, false);
    if (const auto child = channel_named("child")) {
      EXPECT_EQ(child->parent, 0u) << "the channel sits in the category given its parent's id";
      remove(child->id);
    }
    expect_served_or_gone(group, "parent channel");
    if (const auto next = channel_named("next")) {
      remove(next->id);
    }
    drain(*actor_);
  }
}

// The same for a slowmode change: refused or first, never set on the channel given the id.
TEST_F(ChannelWorld, a_slowmode_racing_the_delete_of_its_channel_never_lands_on_the_one_given_the_id) {
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    create(kText, "doomed");
    const std::uint64_t doomed = channel_named("doomed")->id;
    drain(*actor_);
    // The handler keeps a reference to its frame.
    const core::SlowmodeSet frame{.channel = doomed, .seconds = 60};
    race_delete(doomed, kText, handlers::handle_slowmode_set(state(), actor_, frame), calls);
    EXPECT_EQ(channel(doomed)->slowmode_s, 0u) << "the slowmode was set on the channel given the id";
    expect_served_or_gone(doomed);
    remove(doomed);
    drain(*actor_);
  }
}

}  // namespace
}  // namespace harbek::server
