// Ids are given again: a new channel takes the highest id in use plus one, a new user an erased user's id.
// What the server keeps under a channel's or a user's id, in memory or in the store, ends with the channel,
// the direct message or the user, through the handlers that end them, so that the next holder of the id
// starts as one that never had it. Each table names what is kept and checks it after every way of ending.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_web_support.h"
#include "handlers/attachments.h"
#include "handlers/channels.h"
#include "handlers/dms.h"
#include "handlers/friends.h"
#include "state/abuse.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/peers.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::add_user;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::PanelHarness;
using testing_support::run_awaitable;
using testing_support::SessionSetup;

// Seconds of slow mode asked about when a mark is checked. It must outlast a case's run, or a mark
// that is still kept would read as no wait.
constexpr std::uint64_t kSlowS = 120;
// Not 0, the value `known_epoch` is handed as its last argument, so reading 5 back means the
// recorded progress was found.
constexpr std::uint16_t kOldEpoch = 5;

enum class Kind : std::uint8_t { text, voice, dm };

// The key `add_user` registers for `seed`.
Key32 reuse_key_of(std::uint32_t seed) {
  // Low byte first: seed 3 gives 03 00 77 and then zeros. The block case names Ben by this key, so
  // it has to stay equal to what `add_user` stores.
  Key32 key{};
  key[0] = static_cast<std::uint8_t>(seed);
  key[1] = static_cast<std::uint8_t>(seed >> 8);
  key[2] = 0x77;
  return key;
}

// A hub with its panel: the owner; Ann and Ben, who hold the direct messages; Wes, bound for media, and Dee,
// who hold and ask for what the tables keep; sessions for each. Channels and direct messages are added by the
// cases, the one that ends last, so that the next channel takes its id.
class ReuseWorld {
 public:
  ReuseWorld() {
    // The order matters. Ids are expected to run on from `owner`, since `user - owner` picks the
    // session and `user - owner + 1` gives back the seed of the user's key. Dee comes last, so
    // that once she is erased the next user to register takes her id.
    owner = add_user(store(), 1);
    ann = add_user(store(), 2);
    ben = add_user(store(), 3);
    wes = add_user(store(), 4);
    dee = add_user(store(), 5);
    for (const std::uint32_t user : {owner, ann, ben, wes, dee}) {
      auto session = panel.harness().connect(SessionSetup{.user = user, .role = user == owner ? 4u : 2u});
      session->with([&](SessionState& s) {
        s.ed25519_key = reuse_key_of(user - owner + 1);
        s.proven_ed25519 = s.ed25519_key;
        s.x25519_key = s.ed25519_key;
      });
      sessions.push_back(session);
      MediaState::Locked media(state().media());
      media.registry().register_session(user, session->id(), Key32{static_cast<std::uint8_t>(user), 0x42});
    }
  }

  Store& store() { return panel.harness().store(); }
  ServerState& state() { return panel.state(); }
  std::shared_ptr<Session> session_of(std::uint32_t user) { return sessions.at(user - owner); }
  // `add` writes to the store alone, so the tests call this after it and before a handler has to
  // judge access to the new channel. A failed ASSERT leaves just this function, not the test.
  void reload() { ASSERT_TRUE(run_awaitable(state().permissions().reload())); }

  std::uint64_t add(Kind kind, const std::string& name) {
    if (kind == Kind::dm) {
      // Direct messages and channels draw ids from one range, which is why a text channel can take
      // the id of an ended direct message.
      const std::vector<std::uint32_t> pair = {ann, ben};
      return store().dm().create_dm(ann, pair, 1).value();
    }
    return testing_support::add_channel(store(), kind == Kind::text ? ChannelKind::text : ChannelKind::voice, name);
  }

  // The next channel, made by the owner as a member would see it made.
  std::uint64_t create_next(Kind kind) {
    // Voice is sent as 1 and the other kinds as 0, so asking for `dm` would make a text channel;
    // the caller passes text once a direct message has ended.
    const std::uint64_t channel_kind = kind == Kind::voice ? 1 : 0;
    auto made = run_awaitable(handlers::handle_chan_create(
        state(), session_of(owner), core::ChanCreate{channel_kind, "next", std::nullopt, std::nullopt, {}, std::nullopt}));
    EXPECT_TRUE(made) << made.error().report();
    auto all = store().channels().list_channels().value();
    // The new row is found in the store by its name. With no such row this stays 0, and the
    // caller's comparison with the ended id fails.
    std::uint64_t newest = 0;
    for (const ChannelRecord& row : all) {
      if (row.name == "next") {
        newest = row.id;
      }
    }
    return newest;
  }

  // How ATTACH_GET of `id` is answered to `asker`: "served", or the refusal's text.
  std::string asks_for(std::uint32_t asker, const Id16& id) {
    const auto session = session_of(asker);
    // Clears frames left from earlier steps, so that an old refusal is not taken for the answer to
    // this request.
    drain(*session);
    auto done = run_awaitable(handlers::handle_attach_get(state(), session, core::AttachGet{id, 0}));
    EXPECT_TRUE(done) << done.error().report();
    const auto fails = frames_of<core::AttachFail>(drain(*session));
    return fails.empty() ? "served" : fails.front().detail;
  }

  std::uint32_t owner = 0, ann = 0, ben = 0, wes = 0, dee = 0;
  PanelHarness panel;
  // Signs in once `panel` is built and before the constructor's body adds any user. It has to stay
  // declared after `panel`, since members are initialised in the order of declaration.
  std::string cookie = panel.sign_in();
  std::vector<std::shared_ptr<Session>> sessions;
};

// An attachment of `channel` in `state`, uploaded by the owner, whom no case erases, with its message when
// linked.
Id16 reuse_attachment(ReuseWorld& w, std::uint64_t channel, std::uint8_t tag, AttachmentState state) {
  Id16 id{};
  // All 16 bytes take the tag and the first then takes the channel's low byte: tag 0x20 in channel
  // 3 gives 03 20 20 and so on, its message 03 21 21. The table's `holds` rebuilds the same id
  // from tag and channel, so both places must change together.
  id.fill(tag);
  id[0] = static_cast<std::uint8_t>(channel);
  Id16 message{};
  message.fill(static_cast<std::uint8_t>(tag + 1));
  message[0] = static_cast<std::uint8_t>(channel);
  auto& conn = StoreTestAccess::conn(w.store());
  // Writes an SQL blob literal, two hex digits to a byte, high half first: 0x3A becomes `3A`
  // between X' and '.
  const auto hex = [](const Id16& bytes) {
    std::string out = "X'";
    for (const std::uint8_t b : bytes) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out + "'";
  };
  const std::string c = std::to_string(channel);
  const bool linked = state == AttachmentState::Linked;
  EXPECT_TRUE(conn.exec("INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, "
                        "message_id) VALUES (" +
                        hex(id) + ", " + c + ", " + std::to_string(w.owner) + ", 300, zeroblob(32), " +
                        std::to_string(static_cast<int>(state)) + ", 1, " + (linked ? hex(message) : "NULL") + ")"));
  // A linked attachment points at a message, so that row is added too, under the same `msg_id` as
  // the attachment's `message_id`.
  if (linked) {
    EXPECT_TRUE(conn.exec("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) VALUES (" +
                          c + ", 1, " + hex(message) + ", " + std::to_string(w.owner) + ", X'', zeroblob(64), 1, 0)"));
  }
  return id;
}

// One thing kept under a channel's id: planted for `channel` through `user`, and whether it still holds.
struct ChannelKept {
  const char* name;
  std::vector<Kind> kinds;
  std::function<void(ReuseWorld&, std::uint64_t channel, std::uint32_t user)> plant;
  std::function<bool(ReuseWorld&, std::uint64_t channel, std::uint32_t user)> holds;
};

std::vector<ChannelKept> kept_under_a_channel() {
  // Builds the three attachment entries, which differ in tag and state. The name is left empty
  // here and set right after each `push_back`.
  const auto blob = [](std::uint8_t tag, AttachmentState state) {
    return ChannelKept{
        "", {Kind::text, Kind::dm},
        [tag, state](ReuseWorld& w, std::uint64_t channel, std::uint32_t) { reuse_attachment(w, channel, tag, state); },
        [tag](ReuseWorld& w, std::uint64_t channel, std::uint32_t asker) {
          Id16 id{};
          id.fill(tag);
          id[0] = static_cast<std::uint8_t>(channel);
          // Any answer but this one counts as held, a refusal for want of access too. That is how
          // Wes can show that the blob of a direct message he is not in is still there, and that
          // it is gone once the id belongs to a new channel.
          return w.asks_for(asker, id) != "no such attachment";
        }};
  };
  std::vector<ChannelKept> kept = {
      {"a member's slow-mode mark",
       {Kind::text},
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         w.state().abuse().note_slowmode_send(channel, user, now_ms());
       },
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         return w.state().abuse().slowmode_wait(channel, user, kSlowS, now_ms()) != 0;
       }},
      {"a whisper into it by a member seated elsewhere",
       {Kind::voice},
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         MediaState::Locked media(w.state().media());
         ASSERT_TRUE(media.registry().set_whisper(user, static_cast<std::uint16_t>(channel), 0));
       },
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         MediaState::Locked media(w.state().media());
         const auto whisper = media.registry().whisper_target(user);
         return whisper && whisper->channel == channel;
       }},
      {"the key epoch a member reached there",
       {Kind::voice, Kind::dm},
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         MediaState::Locked media(w.state().media());
         media.registry().note_progress(user, static_cast<std::uint16_t>(channel), kOldEpoch);
       },
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t user) {
         MediaState::Locked media(w.state().media());
         return media.registry().known_epoch(user, static_cast<std::uint16_t>(channel), 0) == kOldEpoch;
       }},
      {"a blob fetch from another server",
       {Kind::dm},
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t) {
         // Made from the channel alone so that `holds` can name the same row: channel 3 gives fe
         // 03 and then zeros.
         const std::array<std::uint8_t, 16> blob{0xfe, static_cast<std::uint8_t>(channel)};
         ASSERT_TRUE(w.store().peers().attachment_fetch_enqueue(blob, Key32{1}, Id16{2}, channel, w.owner,
                                                                "origin.example", "origin.example", "here.example",
                                                                Key32{3}, 1));
       },
       [](ReuseWorld& w, std::uint64_t channel, std::uint32_t) {
         const std::array<std::uint8_t, 16> blob{0xfe, static_cast<std::uint8_t>(channel)};
         // Runs on the store's thread, so the blob id is captured by copy. The entry holds when
         // the read succeeded and a row was there.
         auto read = [blob](Store& store) { return store.peers().attachment_fetch_row(blob); };
         auto row = w.panel.harness().on_store_thread(read);
         return row && *row;
       }},
  };
  kept.push_back(blob(0x10, AttachmentState::Uploading));
  kept.back().name = "an upload not yet finished";
  kept.push_back(blob(0x20, AttachmentState::Ready));
  kept.back().name = "an upload not yet sent";
  kept.push_back(blob(0x30, AttachmentState::Linked));
  kept.back().name = "a sent blob";
  return kept;
}

TEST(IdReuse, what_a_channel_or_a_direct_message_kept_under_its_id_passes_to_no_later_holder) {
  struct End {
    const char* name;
    Kind kind;
    // Some ways of ending ignore the id: the block and the erasures reach the direct message
    // through Ann and Ben, who share just the one.
    std::function<void(ReuseWorld&, std::uint64_t channel)> run;
  };
  const End ends[] = {
      {"a text channel deleted", Kind::text,
       [](ReuseWorld& w, std::uint64_t channel) {
         ASSERT_TRUE(run_awaitable(handlers::handle_chan_delete(w.state(), w.session_of(w.owner), {channel})));
       }},
      {"a voice channel deleted", Kind::voice,
       [](ReuseWorld& w, std::uint64_t channel) {
         ASSERT_TRUE(run_awaitable(handlers::handle_chan_delete(w.state(), w.session_of(w.owner), {channel})));
       }},
      {"a direct message deleted", Kind::dm,
       [](ReuseWorld& w, std::uint64_t channel) {
         ASSERT_TRUE(run_awaitable(handlers::handle_chan_delete(w.state(), w.session_of(w.ann), {channel})));
       }},
      {"a direct message closed by both", Kind::dm,
       [](ReuseWorld& w, std::uint64_t channel) {
         for (const std::uint32_t member : {w.ann, w.ben}) {
           ASSERT_TRUE(run_awaitable(handlers::handle_dm_close(w.state(), w.session_of(member), {channel})));
         }
       }},
      {"a direct message ended by a block", Kind::dm,
       [](ReuseWorld& w, std::uint64_t) {
         ASSERT_TRUE(run_awaitable(handlers::handle_friend_block(w.state(), w.session_of(w.ann),
                                                                 core::FriendBlock{reuse_key_of(3), true})));
       }},
      {"a direct message whose members are erased", Kind::dm,
       [](ReuseWorld& w, std::uint64_t) {
         for (const std::uint32_t member : {w.ann, w.ben}) {
           const auto answer =
               w.panel.ask_signed("DELETE", "/api/admin/users/" + std::to_string(member), w.cookie);
           ASSERT_EQ(answer.status, "200 OK") << testing_support::answer_text(answer);
         }
       }},
  };
  for (const End& end : ends) {
    // A text channel meets 4 entries, a voice channel 2 and a direct message 5. With one, one and
    // four ways of ending them that is 4 + 2 + 20 = 26 cases, each in a world of its own so that
    // ids start afresh.
    for (const ChannelKept& kept : kept_under_a_channel()) {
      if (std::find(kept.kinds.begin(), kept.kinds.end(), end.kind) == kept.kinds.end()) {
        continue;
      }
      SCOPED_TRACE(std::string(end.name) + ": " + kept.name);
      ReuseWorld w;
      // A channel of the same kind that stays, where Dee keeps the same and Wes asks.
      const Kind staying_kind = end.kind == Kind::dm ? Kind::text : end.kind;
      // Added before the one that ends, which then has the highest id. With ids 1 and 2, deleting
      // 2 leaves 1 as the highest and the next channel takes 2; in the other order it would get 3
      // and nothing would be reused. A direct message gets a text channel beside it, since a block
      // or an erasure would strike any other message between the same two.
      const std::uint64_t staying = w.add(staying_kind, "staying");
      const std::uint64_t ended = w.add(end.kind, "ended");
      w.reload();
      // Wes, who is in no direct message, keeps it under the id that ends and asks for its blobs.
      kept.plant(w, ended, w.wes);
      kept.plant(w, staying, w.dee);
      // Without this a plant that did nothing would pass the check for the ended id below.
      ASSERT_TRUE(kept.holds(w, ended, w.wes)) << "it was not planted";
      // An ASSERT that fails inside `run` leaves just the lambda. The comparison of ids then stops
      // the case, since an id still in use is not given out.
      end.run(w, ended);
      const std::uint64_t next = w.create_next(end.kind == Kind::voice ? Kind::voice : Kind::text);
      ASSERT_EQ(next, ended) << "the next channel did not take the id";
      EXPECT_FALSE(kept.holds(w, ended, w.wes)) << "it passed to the channel that took the id";
      EXPECT_TRUE(kept.holds(w, staying, w.dee)) << "the staying channel lost it";
    }
  }
}

// One thing kept under a user's id: planted for `user`, and whether it still holds.
struct UserKept {
  const char* name;
  // `channel` serves the slow-mode and whisper entries and `whisperer` the whisper alone; the
  // others ignore them.
  std::function<void(ReuseWorld&, std::uint32_t user, std::uint64_t channel, std::uint32_t whisperer)> plant;
  std::function<bool(ReuseWorld&, std::uint32_t user, std::uint64_t channel, std::uint32_t whisperer)> holds;
};

TEST(IdReuse, what_an_erased_user_kept_under_its_id_passes_to_no_newcomer_who_takes_it) {
  const UserKept kept[] = {
      {"a moderation timeout",
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         w.state().abuse().note_timeout(user, now_ms() + 600'000);
       },
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         return w.state().abuse().timeout_until(user, now_ms()) != 0;
       }},
      {"the relay's copy of a timeout",
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         // Planted exactly as above but read from the media state: `note_timeout` has to carry a
         // timeout into the relay's set, and the erasure has to clear both.
         w.state().abuse().note_timeout(user, now_ms() + 600'000);
       },
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         MediaState::Locked media(w.state().media());
         return media.timeouts().contains(user);
       }},
      {"a slow-mode mark",
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t channel, std::uint32_t) {
         w.state().abuse().note_slowmode_send(channel, user, now_ms());
       },
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t channel, std::uint32_t) {
         return w.state().abuse().slowmode_wait(channel, user, kSlowS, now_ms()) != 0;
       }},
      {"a drained support-mail bucket",
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         while (w.state().abuse().admit_support(user)) {
         }
       },
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t) {
         // Asking takes a token when there is one, so this check changes what it reads. It is made
         // once for each user; a newcomer with a bucket of its own is admitted and so holds
         // nothing.
         return !w.state().abuse().admit_support(user);
       }},
      {"a whisper aimed at the user",
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t channel, std::uint32_t whisperer) {
         MediaState::Locked media(w.state().media());
         // Kept under the whisperer's id but aimed at the user, so erasing the target has to reach
         // into an entry of someone who stays.
         ASSERT_TRUE(media.registry().set_whisper(whisperer, static_cast<std::uint16_t>(channel), user));
       },
       [](ReuseWorld& w, std::uint32_t user, std::uint64_t, std::uint32_t whisperer) {
         MediaState::Locked media(w.state().media());
         const auto whisper = media.registry().whisper_target(whisperer);
         return whisper && whisper->target == user;
       }},
  };
  for (const UserKept& k : kept) {
    SCOPED_TRACE(k.name);
    ReuseWorld w;
    const std::uint64_t slow = w.add(Kind::text, "slow");
    w.reload();
    // Ben stays; Dee, the last to register, is erased. Wes whispers at her, Ann at Ben.
    k.plant(w, w.dee, slow, w.wes);
    // Nothing checks the planting beforehand. Ben's copy, still held at the end, is the proof that
    // `plant` took effect.
    k.plant(w, w.ben, slow, w.ann);
    const auto answer = w.panel.ask_signed("DELETE", "/api/admin/users/" + std::to_string(w.dee), w.cookie);
    ASSERT_EQ(answer.status, "200 OK") << testing_support::answer_text(answer);
    // A seed other than Dee's 5 means a different key, so an equal id can come just from the id
    // being given again.
    const std::uint32_t newcomer = add_user(w.store(), 77);
    ASSERT_EQ(newcomer, w.dee) << "the newcomer did not take the erased id";
    EXPECT_FALSE(k.holds(w, newcomer, slow, w.wes)) << "it passed to the newcomer";
    EXPECT_TRUE(k.holds(w, w.ben, slow, w.ann)) << "another member lost it";
  }
}

}  // namespace
}  // namespace harbek::server
