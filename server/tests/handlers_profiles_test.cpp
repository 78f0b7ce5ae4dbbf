/*
 * Calls the handlers for profiles, nicknames and the game being played, then checks what reached
 * the store, the audit log, the live sessions and each session's queue. The tests share the Room
 * fixture, whose four sessions differ in owner and in whether they understand "looking", since
 * both decide what a session is sent. Draining empties a queue, so the frames of one step have to
 * be read or thrown away before the next step is checked.
 */
#include "handlers/profiles.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "handlers/avatars.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using testing_support::directory_member;
using testing_support::directory_session;
using testing_support::DirectoryMember;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::hub_on;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;

// Joins the entries of all PROFILE frames in the queue. The drain takes frames of other kinds as
// well and they are lost, so a test that needs both kinds must drain once and sort them itself.
std::vector<core::ProfileEntry> profiles_sent(Session& session) {
  std::vector<core::ProfileEntry> out;
  for (const core::Profile& frame : frames_of<core::Profile>(drain(session))) {
    out.insert(out.end(), frame.profiles.begin(), frame.profiles.end());
  }
  return out;
}

// Keeps order and repeats, so comparing the result also checks the sorting and that no user is
// listed twice.
std::vector<std::uint64_t> ids_of(const std::vector<core::ProfileEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) {
    out.push_back(e.id);
  }
  return out;
}

// Three members, the first with two devices of which only one understands "looking".
struct Room {
  StateHarness h;
  DirectoryMember ada, bob, cy;
  std::shared_ptr<Session> ada1, ada2, bobs, cys;

  // Registration order matters: the tests expect answers sorted by id to run Ada, Bob, Cy. The
  // last argument says whether the session understands "looking"; it is true for one of Ada's
  // devices and for Bob, so her own view and the view of others each occur in both forms.
  Room() {
    ada = directory_member(h, "Ada");
    bob = directory_member(h, "Bob");
    cy = directory_member(h, "Cy");
    ada1 = directory_session(h, ada, true);
    ada2 = directory_session(h, ada, false);
    bobs = directory_session(h, bob, true);
    cys = directory_session(h, cy, false);
  }

  void drain_all() {
    for (auto* s : {&ada1, &ada2, &bobs, &cys}) {
      drain(**s);
    }
  }

  // Detail of the newest audit row. An empty log, a failed read and a row without detail all give
  // nullopt.
  std::optional<std::string> audit_detail() {
    auto rows = h.store().moderation().audit_tail(1);
    return rows && !rows->empty() ? (*rows)[0].detail : std::nullopt;
  }
};

TEST(ProfileGet, answers_each_listed_user_once_by_id_and_every_connected_user_for_an_empty_list) {
  Room r;
  const std::uint64_t ada = r.ada.user, bob = r.bob.user, cy = r.cy.user;
  struct Case {
    std::vector<std::uint64_t> asked;
    std::vector<std::uint64_t> answered;
  };
  // 4294967296 is 2 to the power of 32, so the id built from it would become Ada's if cut to 32
  // bits; it must add no second entry. Unknown ids are left out without an error. For the empty
  // list Ada appears once although she has two sessions.
  const Case cases[] = {
      {{cy, cy, bob}, {bob, cy}},
      {{ada, 4294967296ULL + ada, 9999}, {ada}},
      {{9998, 9999}, {}},
      {{}, {ada, bob, cy}},
  };
  for (const Case& c : cases) {
    // The counter is never reset, so the difference is what this request cost. Even a list of
    // unknown ids makes the one trip.
    const std::uint64_t trips = r.h.state().db().trips();
    handled(handlers::handle_profile_get(r.h.state(), r.bobs, core::ProfileGet{c.asked}));
    EXPECT_EQ(r.h.state().db().trips() - trips, 1u) << "every entry comes from one trip to the store";
    const auto frames = frames_of<core::Profile>(drain(*r.bobs));
    ASSERT_EQ(frames.size(), 1u) << "one PROFILE, even when empty";
    EXPECT_EQ(ids_of(frames[0].profiles), c.answered);
  }
}

TEST(ProfileSet, stores_the_change_announces_the_name_to_others_and_answers_the_own_view) {
  Room r;
  // Fields left unset are not changed. The spaces, the double blank inside the status text and the
  // repeated "og" are there to be cleaned up before storing.
  core::ProfileSet set;
  set.display_name = "  Ada Lovelace ";
  set.status_text = "  counting   engines ";
  set.hidden_badges = std::vector<std::string>{"og", "og", "staff"};
  set.findable = false;
  handled(handlers::handle_profile_set(r.h.state(), r.ada1, set));

  EXPECT_EQ((*r.h.store().users().user_by_id(r.ada.user))->display_name, "Ada Lovelace");
  const auto row = *r.h.store().profiles().profile(r.ada.user);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status_id, "online") << "a first change starts from the defaults";
  EXPECT_EQ(row->status_text, "counting engines");
  EXPECT_EQ(row->hidden_badges, (std::vector<std::string>{"og", "staff"}));
  EXPECT_FALSE(row->findable);
  // The detail lists the status and the hidden badges but neither the new name nor the status
  // text.
  EXPECT_EQ(r.audit_detail(), std::optional<std::string>("status online, hidden badges og,staff"));

  const auto own = profiles_sent(*r.ada1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].display_name, "Ada Lovelace");
  EXPECT_EQ(own[0].findable, std::optional<bool>(false)) << "findable belongs to the own view";
  // Only the absence of a UserEvent is checked; frames of other kinds sent to this device would be
  // discarded unseen.
  EXPECT_TRUE(frames_of<core::UserEvent>(drain(*r.ada2)).empty()) << "the same user's other device was told";
  for (auto* other : {&r.bobs, &r.cys}) {
    const auto events = frames_of<core::UserEvent>(drain(**other));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, 7u);
    ASSERT_TRUE(events[0].user);
    EXPECT_EQ(events[0].user->display_name, "Ada Lovelace");
  }
}

TEST(ProfileSet, a_wrong_avatar_id_is_refused_after_the_earlier_writes) {
  Room r;
  core::ProfileSet set;
  set.status_text = "kept";
  set.avatar_id = "0123456789abcdef";
  handled(handlers::handle_profile_set(r.h.state(), r.ada1, set));
  // Whether the avatar exists is checked only after the status text is written, and the refusal
  // does not undo that write. The handler stops before the audit row, so the log stays empty.
  EXPECT_EQ(sent_errors(*r.ada1),
            (SentErrors{{8, "no avatar with that id is stored for you; send AVATAR_PUT first"}}));
  EXPECT_EQ((*r.h.store().profiles().profile(r.ada.user))->status_text, "kept");
  EXPECT_FALSE(r.audit_detail()) << "an audit row was written";

  core::ProfileSet clear;
  // Blanks count as an empty id, which clears the avatar and needs no stored image. This change
  // therefore runs to the end and writes the audit row the refused one did not.
  clear.avatar_id = "  ";
  handled(handlers::handle_profile_set(r.h.state(), r.ada1, clear));
  EXPECT_EQ(profiles_sent(*r.ada1).size(), 1u);
  EXPECT_EQ(r.audit_detail(), std::optional<std::string>("status online, hidden badges none"));
}

TEST(ProfileSet, a_refused_change_stores_nothing) {
  Room r;
  core::ProfileSet set;
  set.status_text = "never stored";
  // The colour's form is checked before anything is written, unlike the avatar id above, so the
  // valid status text in the same frame is dropped too and no profile row is created.
  set.accent_colour = "#ABCDEF";
  handled(handlers::handle_profile_set(r.h.state(), r.ada1, set));
  EXPECT_EQ(sent_errors(*r.ada1),
            (SentErrors{{8, "accent_colour: must be a lower case #rrggbb colour, or empty to clear it"}}));
  EXPECT_FALSE(*r.h.store().profiles().profile(r.ada.user));
}

TEST(NickSet, normalises_clears_and_refuses_then_tells_everyone) {
  Room r;
  struct Case {
    std::string sent;
    std::optional<std::string> stored;
    std::string error;
  };
  // The cases run in order on one Room. The 49 letters are one over the limit and must leave the
  // stored nickname alone; nullopt is expected there because the blank case before it cleared the
  // name, not because a refusal clears it.
  const Case cases[] = {
      {"  two \t  words ", "two words", ""},
      {"    ", std::nullopt, ""},
      {std::string(49, 'n'), std::nullopt, "nickname must be at most 48 bytes"},
  };
  for (const Case& c : cases) {
    // Without this, events left over from the case before would break the count of one event per
    // session.
    r.drain_all();
    handled(handlers::handle_nick_set(r.h.state(), r.ada1, core::NickSet{c.sent}));
    EXPECT_EQ((*r.h.store().users().user_by_id(r.ada.user))->nickname, c.stored) << c.sent;
    if (!c.error.empty()) {
      EXPECT_EQ(sent_errors(*r.ada1), (SentErrors{{8, c.error}}));
      continue;
    }
    EXPECT_EQ(r.ada2->with([](const SessionState& s) { return s.nickname; }), c.stored) << c.sent;
    // The sending session gets the event too, while PROFILE_SET answers its sender with a PROFILE
    // instead.
    for (auto* s : {&r.ada1, &r.ada2, &r.bobs, &r.cys}) {
      const auto events = frames_of<core::UserEvent>(drain(**s));
      ASSERT_EQ(events.size(), 1u) << c.sent;
      EXPECT_EQ(events[0].op, 7u);
    }
  }
}

TEST(PlayingSet, every_signed_in_session_gets_its_view_from_at_most_one_encoding_per_view) {
  Room r;
  // Written straight to the store, before the trips are counted. This status is shown differently
  // depending on the client, which splits the views further than own and other.
  ASSERT_TRUE(r.h.store().profiles().upsert_profile(r.ada.user, "looking", "", "", {}, "", "", std::nullopt, 1));
  const std::uint64_t trips = r.h.state().db().trips();
  handled(handlers::handle_playing_set(r.h.state(), r.ada1, core::PlayingSet{"  Chess   960 "}));
  EXPECT_EQ(r.h.state().db().trips() - trips, 1u);
  // Holds the addresses of the encoded bytes: sessions that share one encoding add the same
  // pointer, so the size is the number of encodings made. All frames of a round are queued before
  // the first is released, so two encodings cannot have the same address.
  std::set<const void*> encodings;
  // Reads each queued item as a PROFILE without checking its kind, so the queue must hold nothing
  // else when this is called.
  auto views = [&](Session& s) {
    std::vector<core::ProfileEntry> out;
    for (auto& item : s.take_outgoing()) {
      encodings.insert(item.bytes.get());
      auto frame = core::Frame::decode(*item.bytes);
      EXPECT_TRUE(frame);
      for (const auto& e : frame->get<core::Profile>()->profiles) {
        out.push_back(e);
      }
    }
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? core::ProfileEntry{} : out[0];
  };
  const core::ProfileEntry own_looking = views(*r.ada1);
  const core::ProfileEntry own_plain = views(*r.ada2);
  const core::ProfileEntry other_looking = views(*r.bobs);
  const core::ProfileEntry other_plain = views(*r.cys);
  EXPECT_EQ(own_looking.playing, std::optional<std::string>("Chess 960"));
  EXPECT_EQ(own_looking.status_id, "looking");
  // A client that does not understand "looking" is shown "online" instead, even on the user's own
  // device.
  EXPECT_EQ(own_plain.status_id, "online");
  EXPECT_TRUE(own_looking.findable && own_plain.findable);
  EXPECT_EQ(other_looking.status_id, "looking");
  EXPECT_EQ(other_plain.status_id, "online");
  EXPECT_FALSE(other_looking.findable || other_plain.findable);
  // Own or other, times understanding "looking" or not: 2 x 2 = 4, one for each session here.
  EXPECT_EQ(encodings.size(), 4u) << "four distinct views, one encoding each";

  // "dnd" goes out alike to both kinds of client, so only the split between own and other remains
  // and four encodings shrink to two.
  ASSERT_TRUE(r.h.store().profiles().upsert_profile(r.ada.user, "dnd", "", "", {}, "", "", std::nullopt, 1));
  // The first round's buffers may be freed by now and their addresses used again, so old pointers
  // must not be mixed with new ones.
  encodings.clear();
  handled(handlers::handle_playing_set(r.h.state(), r.ada1, core::PlayingSet{""}));
  for (auto* s : {&r.ada1, &r.ada2, &r.bobs, &r.cys}) {
    EXPECT_FALSE(views(**s).playing) << "an empty game still sends a fresh profile";
  }
  EXPECT_EQ(encodings.size(), 2u) << "the own view and everyone else's";
  EXPECT_FALSE(r.ada2->with([](const SessionState& s) { return s.playing; }));

  handled(handlers::handle_playing_set(r.h.state(), r.ada1, core::PlayingSet{std::string(65, 'g')}));
  EXPECT_EQ(sent_errors(*r.ada1), (SentErrors{{8, "playing must be at most 64 characters"}}));
}

TEST(AnnounceUserChange, refreshes_every_session_from_the_row_and_announces_without_a_frame) {
  Room r;
  // Both names are written past the handlers, so the live sessions know nothing of them until
  // announce_user_change reads the row.
  ASSERT_TRUE(r.h.store().users().set_display_name(r.ada.user, "Countess"));
  ASSERT_TRUE(r.h.store().users().set_nickname(r.ada.user, "Ada"));
  r.drain_all();
  EXPECT_TRUE(testing_support::run_awaitable(handlers::announce_user_change(r.h.state(), r.ada.user)));
  for (auto* s : {&r.ada1, &r.ada2}) {
    EXPECT_EQ((*s)->with([](const SessionState& st) { return st.display_name; }), "Countess");
    EXPECT_EQ((*s)->with([](const SessionState& st) { return st.nickname; }), std::optional<std::string>("Ada"));
  }
  for (auto* s : {&r.ada1, &r.bobs}) {
    const auto events = frames_of<core::UserEvent>(drain(**s));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].user->display_name, "Countess");
  }
  // An id without a row is a success that sends nothing, so a caller need not check first that the
  // user still exists.
  EXPECT_TRUE(testing_support::run_awaitable(handlers::announce_user_change(r.h.state(), 9999)));
  EXPECT_TRUE(drain(*r.bobs).frames.empty()) << "an unknown user was announced";
}

}  // namespace
}  // namespace harbek::server
