/*
 * Follows a soundboard clip from upload to board to playback. An upload has to be in the store and
 * ready before handle_soundboard_add puts it on the board; a play then looks the clip up and sends
 * it to the sessions in the voice channel where the calling session sits. Later tests silence or
 * move the player, once while the play is still waiting on the store. Frames queue on a session
 * until it is drained, so the tests drain between steps to keep earlier answers out of the next
 * check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlers/dispatch.h"
#include "handlers/soundboard.h"
#include "handlers/voice_frames.h"
#include "handlers_roles_support.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/attachments.h"
#include "store/soundboard.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::refusals;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;

// This is 2 * 1024 * 1024. Since it is written out here, a changed limit in the handler fails the
// tests that sit on the boundary and one byte past it.
constexpr std::uint64_t kMostClipBytes = 2097152;

// owner (superadmin), mod (tier 3: Admin holds manage messages), alice and bob (members); lobby (text)
// and two voice channels.
class SoundboardFrames : public testing_support::RoleWorld {
 protected:
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    mod_ = add_person(2, role::admin);
    alice_ = add_person(3, role::member);
    bob_ = add_person(4, role::member);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    room_ = add_channel(ChannelKind::voice, "room");
    other_room_ = add_channel(ChannelKind::voice, "other room");
    reload();
  }

  // An upload of `uploader` in `channel`: state 1 (ready) unless told otherwise.
  core::Bytes16 upload(const testing_support::Person& uploader, std::uint64_t channel, std::uint64_t size,
                       bool ready = true) {
    core::Bytes16 id{};
    // The counter keeps ids distinct. It is cut to one byte, so one test can make 256 uploads
    // before an id repeats.
    id[0] = static_cast<std::uint8_t>(++uploads_);
    id[1] = 0x5b;
    EXPECT_TRUE(store().attachments().attachment_create(id, channel, uploader.id, size, {}, 1, 1ULL << 40).value());
    if (ready) {
      EXPECT_TRUE(store().attachments().attachment_set_ready(id));
    }
    return id;
  }

  // Builds a frame that is accepted as it stands when the attachment is a ready upload of the
  // caller in the lobby, so a test can change one thing to break one rule.
  core::SoundboardAdd add_frame(const core::Bytes16& attachment, std::string name = "honk",
                                std::uint64_t duration_ms = 1000) {
    core::SoundboardAdd frame;
    frame.channel = lobby_;
    frame.attachment = attachment;
    frame.name = std::move(name);
    frame.duration_ms = duration_ms;
    // Three different fill bytes, so a handler that mixed up these fields would be caught when the
    // clip is compared.
    frame.key.fill(1);
    frame.nonce.fill(2);
    frame.sha256.fill(3);
    return frame;
  }

  // What the caller was answered: the board's clip names, or the refusals.
  std::vector<std::string> names_after(const std::shared_ptr<Session>& caller) {
    std::vector<std::string> names;
    for (const auto& board : frames_of<core::SoundboardState>(drain(*caller))) {
      // Each board replaces the one before, so the result is the newest board. Without this, ten
      // additions that each answer with a board would give 1 + 2 + ... + 10 = 55 names in place of
      // 10. The result is also empty when no board arrived.
      names.clear();
      for (const auto& clip : board.clips) {
        names.push_back(clip.name);
      }
    }
    return names;
  }

  // A refused addition still returns success, because the refusal travels as a frame to the
  // caller. Tests therefore assert this result and read the refusals separately.
  Result<void> add(const std::shared_ptr<Session>& caller, const core::SoundboardAdd& frame) {
    return run_awaitable(handlers::handle_soundboard_add(state(), caller, frame));
  }

  testing_support::Person owner_, mod_, alice_, bob_;
  std::uint64_t lobby_ = 0, room_ = 0, other_room_ = 0;
  int uploads_ = 0;
};

TEST_F(SoundboardFrames, a_clip_is_added_from_a_ready_upload_of_the_caller_with_its_fields_as_given) {
  auto alice = connect(alice_);
  const core::Bytes16 id = upload(alice_, lobby_, kMostClipBytes);
  ASSERT_TRUE(add(alice, add_frame(id, "  honk  ")));
  const auto boards = frames_of<core::SoundboardState>(drain(*alice));
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(boards[0].clips.size(), 1u);
  const core::SoundboardClip& clip = boards[0].clips[0];
  EXPECT_EQ(clip.name, "honk") << "trimmed";
  EXPECT_EQ(clip.attachment, id);
  EXPECT_EQ(clip.added_by, alice_.id);
  EXPECT_EQ(clip.size, kMostClipBytes) << "exactly the largest clip";
  EXPECT_EQ(clip.duration_ms, 1000u);
  // add_frame fills these fields the same way on every call, so a fresh frame can stand as the
  // expected value.
  EXPECT_EQ(clip.key, add_frame(id).key);
  EXPECT_EQ(clip.nonce, add_frame(id).nonce);
  EXPECT_EQ(clip.sha256, add_frame(id).sha256) << "stored as the client gave it";
}

TEST_F(SoundboardFrames, an_addition_is_refused_by_the_first_rule_it_breaks) {
  auto alice = connect(alice_);
  const core::Bytes16 mine = upload(alice_, lobby_, 100);
  const core::Bytes16 bobs = upload(bob_, lobby_, 100);
  const core::Bytes16 elsewhere = upload(alice_, room_, 100);
  const core::Bytes16 uploading = upload(alice_, lobby_, 100, false);
  const core::Bytes16 too_big = upload(alice_, lobby_, kMostClipBytes + 1);
  const core::Bytes16 used = upload(alice_, lobby_, 100);
  // Puts this upload on the board before the table runs, so that the last case meets a duplicate.
  ASSERT_TRUE(add(alice, add_frame(used)));
  (void)drain(*alice);
  // This frame breaks two rules, since the upload lies in the lobby and not in channel 9999. The
  // missing channel has to be reported, so that check must come before the one on the upload.
  core::SoundboardAdd missing_channel = add_frame(mine);
  missing_channel.channel = 9999;
  const core::Bytes16 nothing{};

  // The first five cases share one valid upload, so what is refused there is the channel, the name
  // or the length. A length of 0 gets the same words as one that is too long.
  const struct {
    const char* what;
    core::SoundboardAdd frame;
    SentErrors want;
  } cases[] = {
      {"no such channel", missing_channel, {{6, "no channel with id 9999"}}},
      {"a blank name", add_frame(mine, "   "), {{8, "a clip label is 1 to 48 bytes"}}},
      {"a name of 49 bytes", add_frame(mine, std::string(49, 'n')), {{8, "a clip label is 1 to 48 bytes"}}},
      {"no length", add_frame(mine, "honk", 0), {{8, "a clip may be at most 15000 ms"}}},
      {"a length of 15001 ms", add_frame(mine, "honk", 15001), {{8, "a clip may be at most 15000 ms"}}},
      {"no such attachment", add_frame(nothing), {{8, "no such attachment"}}},
      {"someone else's upload",
       add_frame(bobs),
       {{8, "that attachment is not a ready upload of yours in this channel"}}},
      {"an upload in another channel",
       add_frame(elsewhere),
       {{8, "that attachment is not a ready upload of yours in this channel"}}},
      {"an upload still in progress",
       add_frame(uploading),
       {{8, "that attachment is not a ready upload of yours in this channel"}}},
      {"one byte too many", add_frame(too_big), {{8, "a clip may be at most 2097152 bytes; this one is 2097153"}}},
      {"an upload already on the board", add_frame(used), {{8, "that attachment is already on the soundboard"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(add(alice, c.frame));
    EXPECT_EQ(refusals(drain(*alice)), c.want);
  }
  // The one clip is the addition made before the table; no refused frame left a row behind.
  EXPECT_EQ(store().soundboard().soundboard_clips().value().size(), 1u);
}

TEST_F(SoundboardFrames, the_board_holds_ten_clips_and_removal_is_for_the_uploader_or_a_moderator) {
  auto alice = connect(alice_);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10), "clip " + std::to_string(i))));
  }
  // Reading the names also empties the queue, so the refusal read next belongs to the eleventh
  // addition.
  EXPECT_EQ(names_after(alice).size(), 10u);
  ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10), "eleventh")));
  EXPECT_EQ(
      refusals(drain(*alice)),
      (SentErrors{{8, "a server may hold at most 10 soundboard clips, and one attachment can only be added once"}}));

  // The rows are read from the store to get the clip ids, which names_after does not return.
  const std::vector<SoundboardRow> clips = store().soundboard().soundboard_clips().value();
  ASSERT_EQ(clips.size(), 10u);
  auto bob = connect(bob_);
  // Bob neither added the clip nor moderates, so he is refused on a clip that exists; the next
  // call shows that an unknown id is answered differently.
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_remove(state(), bob, core::SoundboardRemove{clips[0].id})));
  EXPECT_EQ(refusals(drain(*bob)),
            (SentErrors{{5, "only the person who added this clip or a moderator may remove it"}}));
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_remove(state(), bob, core::SoundboardRemove{9999})));
  EXPECT_EQ(refusals(drain(*bob)), (SentErrors{{6, "no clip with id 9999"}}));

  auto mod = connect(mod_);
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_remove(state(), mod, core::SoundboardRemove{clips[0].id})));
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_remove(state(), alice, core::SoundboardRemove{clips[1].id})));
  // Alice removes her clip after the moderator removed his, so her newest board is short of both:
  // 10 - 2 = 8.
  const std::vector<std::string> left = names_after(alice);
  EXPECT_EQ(left.size(), 8u);
  // A board sent to the moderator for alice's removal would make this 8, so the 9 also shows that
  // a removal is not pushed to him.
  EXPECT_EQ(names_after(mod).size(), 9u) << "the moderator's answer came before alice's removal";
  // Removing a clip takes it off the board but must leave the attachment row in place.
  EXPECT_TRUE(store().attachments().attachment_row(clips[0].attachment).value()) << "the upload stays";
}

TEST_F(SoundboardFrames, a_clip_plays_to_the_sessions_in_the_calling_sessions_voice_channel_only) {
  auto alice = connect(alice_);
  ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10))));
  (void)drain(*alice);
  const std::uint64_t clip = store().soundboard().soundboard_clips().value().at(0).id;
  // Channel ids are 64-bit here while a session's voice channel is 16-bit, hence the casts.
  auto player = connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(room_)});
  // The same user sits in a second channel with this session. It must hear nothing, because the
  // clip follows the calling session's seat and not the user.
  auto players_other = connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(other_room_)});
  auto listener = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(room_)});
  auto not_in_voice = connect(mod_);

  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_play(state(), player, core::SoundboardPlay{clip})));
  // The calling session is expected to get the clip too, along with the others in its channel.
  for (const auto& [session, hears] : {std::pair{player, true}, std::pair{listener, true},
                                       std::pair{players_other, false}, std::pair{not_in_voice, false}}) {
    const auto played = frames_of<core::SoundboardPlaying>(drain(*session));
    ASSERT_EQ(played.size(), hears ? 1u : 0u);
    if (hears) {
      EXPECT_EQ(played[0].player, bob_.id);
      EXPECT_EQ(played[0].clip.id, clip);
    }
  }

  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_play(state(), not_in_voice, core::SoundboardPlay{clip})));
  // The board holds a single clip, so the next id up is sure to be unknown.
  ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_play(state(), player, core::SoundboardPlay{clip + 1})));
  EXPECT_EQ(refusals(drain(*not_in_voice)), (SentErrors{{8, "join a voice channel before playing a clip"}}));
  EXPECT_EQ(refusals(drain(*player)), (SentErrors{{6, "no clip with id " + std::to_string(clip + 1)}}));
}


// A player whom a moderator has silenced in his voice channel (denied speak there, server-muted, timed out) is
// refused in the words of what silenced him, and nobody in the channel hears the clip.
TEST_F(SoundboardFrames, a_member_who_may_not_be_heard_where_he_sits_plays_nothing) {
  auto alice = connect(alice_);
  ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10))));
  const std::uint64_t clip = store().soundboard().soundboard_clips().value().at(0).id;
  const auto seated = SessionSetup{.voice_channel = static_cast<std::uint16_t>(room_)};
  auto owner = connect(owner_);
  auto listener = connect(alice_, seated);
  const struct Case {
    const char* name;
    // Builds the frame that silences the player. It is a function because the player's id is known
    // only once the loop has added the person; the lambdas capture nothing, so they convert to
    // this plain pointer.
    core::Frame (*silence)(std::uint64_t room, std::uint32_t player);
    std::string refusal;
  } cases[] = {
      {"denied speak in the channel",
       [](std::uint64_t room, std::uint32_t player) -> core::Frame {
         // The last two fields are what is allowed and what is denied, in that order, so this
         // takes speak away from one member in one channel.
         return core::ChanOverrideSet{room, static_cast<std::uint64_t>(OverrideKind::member), player, 0,
                                      Permission::SPEAK};
       },
       "you may not speak in this channel"},
      {"muted by a moderator",
       [](std::uint64_t, std::uint32_t player) -> core::Frame { return core::UserVoice{player, true, std::nullopt}; },
       "muted by a moderator"},
      {"timed out for a minute",
       [](std::uint64_t, std::uint32_t player) -> core::Frame { return core::UserTimeout{player, 60}; },
       "timed out: 60 s left"},
  };
  // Each case gets a person of its own, so a silence left from one case cannot cause the refusal
  // in the next. Numbers start at 21, clear of the 1 to 4 used by SetUp.
  std::uint8_t tag = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::Person person = add_person(++tag, role::member);
    reload();
    auto player = connect(person, seated);
    // The player is already seated when the owner's frame goes through dispatch, so the silence
    // has to take effect on a live session.
    ASSERT_TRUE(run_awaitable(handlers::dispatch(state(), owner, c.silence(room_, person.id))));
    // If the owner were refused, the player would not be silenced; checking here puts the failure
    // at the right step.
    EXPECT_EQ(refusals(drain(*owner)), SentErrors{});
    (void)drain(*player);
    (void)drain(*listener);

    // Both queues were emptied just above, so whatever is read from here on was caused by the
    // play.
    ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_play(state(), player, core::SoundboardPlay{clip})));
    SentErrors refused = refusals(drain(*player));
    // The time left is counted in whole seconds rounded up: a second may pass between the timeout and the play.
    if (refused.size() == 1 && refused[0].second == "timed out: 59 s left") {
      // Only a single second is forgiven: 58 s left would still fail the comparison.
      refused[0].second = "timed out: 60 s left";
    }
    EXPECT_EQ(refused, (SentErrors{{5, c.refusal}}));
    EXPECT_TRUE(frames_of<core::SoundboardPlaying>(drain(*listener)).empty()) << "the clip was heard";
  }
}

// A moderator's mute of one session silences the member on every road the relay carries, so a clip played
// from another of its sessions, in the same channel or another, is refused as from the muted one, and the
// record others are told of the member says it is muted by the server.
TEST_F(SoundboardFrames, a_server_mute_on_any_session_of_the_member_refuses_a_play_from_each_and_shows_in_its_record) {
  auto alice = connect(alice_);
  ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10))));
  const std::uint64_t clip = store().soundboard().soundboard_clips().value().at(0).id;
  auto owner = connect(owner_);
  const struct Case {
    const char* name;
    // The seat of the second session, from which the clip is played; the muted session sits in the
    // first voice room in both cases.
    std::uint64_t second_seat;
  } cases[] = {{"a second session in the same channel", room_}, {"a second session in another channel", other_room_}};
  std::uint8_t tag = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::Person person = add_person(++tag, role::member);
    reload();
    auto muted = connect(person, SessionSetup{.voice_channel = static_cast<std::uint16_t>(room_)});
    ASSERT_TRUE(run_awaitable(handlers::dispatch(state(), owner, core::UserVoice{person.id, true, std::nullopt})));
    EXPECT_EQ(refusals(drain(*owner)), SentErrors{});
    // Connected after the mute was applied, so the mute frame did not act on this session. The
    // refusal has to come from looking at the member's other session.
    auto second = connect(person, SessionSetup{.voice_channel = static_cast<std::uint16_t>(c.second_seat)});
    // The listener shares the second session's channel, since that is where the clip would be
    // heard if the play went through.
    auto listener = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(c.second_seat)});
    (void)drain(*second);

    ASSERT_TRUE(run_awaitable(handlers::handle_soundboard_play(state(), second, core::SoundboardPlay{clip})));
    EXPECT_EQ(refusals(drain(*second)), (SentErrors{{5, "muted by a moderator"}}));
    EXPECT_TRUE(frames_of<core::SoundboardPlaying>(drain(*listener)).empty()) << "the clip was heard";
    // The record is built for the member as a whole, so one muted session among two must be enough
    // to mark it.
    const std::optional<core::Member> shown = member_record(state(), person.id);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->server_mute) << "others are told the member is not muted by the server";
    // Nothing here muted the member except the moderator, so the server mute alone has to set this
    // flag too.
    EXPECT_TRUE(shown->mute) << "others are told the member is not muted";
    EXPECT_FALSE(shown->speaking);
  }
}

// A change that silences or moves the player lands while its play waits on the store for the clip: the clip
// is heard where the player sits once the change is made, and by nobody when it silenced the player.
TEST_F(SoundboardFrames, a_play_waiting_for_its_clip_follows_a_change_that_silenced_or_moved_the_player) {
  auto alice = connect(alice_);
  ASSERT_TRUE(add(alice, add_frame(upload(alice_, lobby_, 10))));
  const std::uint64_t clip = store().soundboard().soundboard_clips().value().at(0).id;
  const auto in_room = SessionSetup{.voice_channel = static_cast<std::uint16_t>(room_)};
  const auto in_other_room = SessionSetup{.voice_channel = static_cast<std::uint16_t>(other_room_)};
  // These two listeners serve both cases, which is why they are drained in the loop before each
  // play: frames from connecting or from an earlier case must not be counted.
  auto listener = connect(alice_, in_room);
  auto other_listener = connect(mod_, in_other_room);
  const struct Case {
    const char* name;
    // Edits the session's state directly instead of sending a moderator's frame, so that the
    // change can be run at one exact point within the play.
    void (*change)(SessionState& player, std::uint16_t other_room);
    bool other_room_hears;
  } cases[] = {
      // As the sweep after a change of permissions marks a seat that may not speak.
      {"speak taken in the channel", [](SessionState& s, std::uint16_t) { s.speak_denied = true; }, false},
      // As USER_MOVE places the member.
      {"moved by a moderator", [](SessionState& s, std::uint16_t other) { handlers::reseat(s, other); }, true},
  };
  std::uint8_t tag = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::Person person = add_person(++tag, role::member);
    reload();
    // The player starts in the first room, so a play that fixed its channel before the store call
    // would send the clip to the wrong listeners.
    auto player = connect(person, in_room);
    (void)drain(*listener);
    (void)drain(*other_listener);
    auto change = [&] {
      // Taken before the session's state is opened and held until the change is finished, so the
      // new seat and the voice slots change under one lock.
      const VoiceSlotsLock slots = state().voice().lock_slots();
      player->with([&](SessionState& s) { c.change(s, static_cast<std::uint16_t>(other_room_)); });
    };
    // The clip's read is the play's one store call.
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        state(), handlers::handle_soundboard_play(state(), player, core::SoundboardPlay{clip}), change, 1));
    // Holds in both cases: the first player may no longer speak in this room and the second has
    // left it.
    EXPECT_TRUE(frames_of<core::SoundboardPlaying>(drain(*listener)).empty())
        << "the channel the player no longer may be heard in heard the clip";
    // After the move the clip must arrive here once, which shows that the seat is read again after
    // the clip was fetched. With speak taken away, it reaches nobody.
    EXPECT_EQ(frames_of<core::SoundboardPlaying>(drain(*other_listener)).size(), c.other_room_hears ? 1u : 0u);
  }
}

}  // namespace
}  // namespace harbek::server
