#include "state/voice_sight.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts_test_support.h"
#include "handlers/handshake.h"
#include "handlers/profiles.h"
#include "handlers/session_frames.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/rows.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::voice_facet;

// Member id to the voice channel a viewer was told it sits in.
using Places = std::map<std::uint64_t, std::uint64_t>;

// Ada and Bob talk in their direct message's voice; Cy sits in `hidden`, which Dee may not view; Eve sits
// in `open`, which everyone may view. Everyone in voice is muted, deafened and speaking, by their own
// hand and the server's.
struct SightRoom {
  StateHarness h;
  std::uint32_t owner = testing_support::add_owner(h);
  std::uint32_t ada = testing_support::add_user(h.store(), 1);
  std::uint32_t bob = testing_support::add_user(h.store(), 2);
  std::uint32_t cy = testing_support::add_user(h.store(), 3);
  std::uint32_t dee = testing_support::add_user(h.store(), 4);
  std::uint32_t eve = testing_support::add_user(h.store(), 5);
  std::uint64_t open = testing_support::add_channel(h.store(), ChannelKind::voice, "open");
  std::uint64_t hidden = testing_support::add_channel(h.store(), ChannelKind::voice, "hidden");
  std::uint64_t dm = 0;
  std::map<std::uint32_t, std::shared_ptr<Session>> of;

  SightRoom() {
    const std::uint32_t pair[] = {ada, bob};
    dm = h.store().dm().create_dm(ada, pair, 1000).value();
    testing_support::set_override(h.store(), hidden, OverrideKind::member, dee, 0, Permission::VIEW_CHANNELS);
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    // The server reads the relay's channel view at start; these rows went straight into the store.
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
    for (const auto& place : Places{{ada, dm}, {bob, dm}, {cy, hidden}, {dee, 0}, {eve, open}}) {
      const auto user = place.first;
      const auto channel = place.second;
      auto session =
          h.connect({.user = static_cast<std::uint32_t>(user), .voice_channel = static_cast<std::uint16_t>(channel)});
      session->with([&](SessionState& s) {
        s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
        s.ed25519_key = Key32{static_cast<std::uint8_t>(user + 100)};
        const bool in_voice = channel != 0;
        s.self_mute = s.self_deaf = s.speaking = s.server_mute = s.server_deaf = in_voice;
      });
      of[static_cast<std::uint32_t>(user)] = session;
    }
  }

  void drain_all() {
    for (const auto& [user, session] : of) {
      drain(*session);
    }
  }
};

// Member id to the voice facet a viewer was told.
using Facets = std::map<std::uint64_t, std::string>;

Facets facets_in(const std::vector<core::Member>& members) {
  Facets out;
  for (const core::Member& m : members) {
    out[m.id] = voice_facet(m);
  }
  return out;
}

Facets facets_in(const std::vector<core::UserEvent>& events) {
  Facets out;
  for (const core::UserEvent& e : events) {
    if (e.user) {
      out[e.user->id] = voice_facet(*e.user);
      EXPECT_TRUE(!e.channel || *e.channel == e.user->channel) << "the event names another place than its record";
    }
  }
  return out;
}

// The facet of a member in `channel` with every flag set, as the room seats them.
std::string seated_in(std::uint64_t channel) {
  return "channel " + std::to_string(channel) + " mute deaf speaking server-mute server-deaf";
}

const std::string kNowhere = "channel 0";

TEST(VoiceSight, a_dm_is_seen_by_its_two_members_and_a_channel_by_those_who_may_view_it) {
  SightRoom r;
  const std::uint64_t unknown = 999;
  const std::uint64_t channels[] = {r.dm, r.hidden, r.open, unknown, 0};
  const VoiceSight sight = VoiceSight::read(r.h.state(), channels);
  const ChannelViewer dee_as_admin{r.dee, 2, true, true};
  const struct Case {
    const char* what;
    ChannelViewer viewer;
    std::uint64_t channel;
    bool sees;
  } cases[] = {
      {"a member of the DM", {r.bob}, r.dm, true},
      {"a viewer outside the DM", {r.eve}, r.dm, false},
      {"the owner outside the DM", {r.owner}, r.dm, false},
      {"a viewer without view of the channel", {r.dee}, r.hidden, false},
      {"a viewer with view of the channel", {r.eve}, r.hidden, true},
      {"anyone of a public channel", {r.dee}, r.open, true},
      {"a channel the relay does not know", {r.eve}, unknown, false},
      {"a session without a user", {std::nullopt}, r.open, false},
      {"no channel", {r.dee}, 0, true},
      {"an admin session of a user without view of the channel", dee_as_admin, r.hidden, true},
      {"an admin session outside the DM", dee_as_admin, r.dm, false},
      {"an admin session, of a channel the relay does not know", dee_as_admin, unknown, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sight.sees(c.viewer, c.channel), c.sees) << c.what;
  }
  EXPECT_TRUE(sight.sees_member_in({r.dee}, r.dee, r.hidden)) << "a member's own user sees where it sits, view or not";
  EXPECT_FALSE(sight.sees_member_in({r.dee}, r.cy, r.hidden)) << "another member's place in the same channel";
}

// The roster, AUTH_OK's members and a NICK_SET's USER_EVENT each tell a viewer where a member sits, and
// its flags, only when that viewer may view the channel; to the rest the member is one in no voice.
TEST(VoiceSight, each_record_a_session_gets_tells_the_voice_only_of_the_channels_it_may_view) {
  SightRoom r;
  const struct Viewer {
    const char* who;
    std::uint32_t user;
    Facets facets;
  } viewers[] = {
      {"Bob, a member of the DM",
       r.bob,
       {{r.ada, seated_in(r.dm)},
        {r.bob, seated_in(r.dm)},
        {r.cy, seated_in(r.hidden)},
        {r.dee, kNowhere},
        {r.eve, seated_in(r.open)}}},
      {"Dee, outside the DM and without view of hidden",
       r.dee,
       {{r.ada, kNowhere}, {r.bob, kNowhere}, {r.cy, kNowhere}, {r.dee, kNowhere}, {r.eve, seated_in(r.open)}}},
      {"Eve, outside the DM with view of hidden",
       r.eve,
       {{r.ada, kNowhere},
        {r.bob, kNowhere},
        {r.cy, seated_in(r.hidden)},
        {r.dee, kNowhere},
        {r.eve, seated_in(r.open)}}},
  };
  for (const Viewer& v : viewers) {
    Session& session = *r.of[v.user];
    r.drain_all();
    handled(handlers::handle_roster_req(r.h.state(), r.of[v.user], core::RosterReq{}));
    EXPECT_EQ(facets_in(frames_of<core::UserEvent>(drain(session))), v.facets) << v.who << ": the roster";

    handled(send_auth_ok(r.h.state(), r.of[v.user]));
    const auto auth = frames_of<core::AuthOk>(drain(session));
    ASSERT_EQ(auth.size(), 1u) << v.who;
    EXPECT_EQ(facets_in(auth[0].members), v.facets) << v.who << ": AUTH_OK's members";
  }

  r.drain_all();
  for (const std::uint32_t named : {r.ada, r.bob, r.cy, r.eve}) {
    handled(handlers::handle_nick_set(r.h.state(), r.of[named], core::NickSet{"nick"}));
  }
  for (const Viewer& v : viewers) {
    Facets expected = v.facets;
    expected.erase(r.dee);
    EXPECT_EQ(facets_in(frames_of<core::UserEvent>(drain(*r.of[v.user]))), expected) << v.who << ": NICK_SET";
  }
}

// What a voice channel's row tells of who sits there: its headcount and its status.
std::string voice_of_row(const core::Channel& row) { return std::to_string(row.members) + " '" + row.status + "'"; }

// Channel id to what each row a viewer was sent tells of its voice, in order.
using RowsTold = std::map<std::uint64_t, std::vector<std::string>>;

RowsTold rows_told(const std::vector<core::ChanEvent>& events) {
  RowsTold out;
  for (const core::ChanEvent& e : events) {
    if (e.channel) {
      out[e.channel->id].push_back(voice_of_row(*e.channel));
    }
  }
  return out;
}

// Cy talks in `hidden` under the status she set, Eve in `open` under hers. Every row of `hidden` Dee is
// given reads as nobody's there, and a change of its voice alone does not reach her; the rows of `open`,
// and Eve's of both, tell all.
TEST(VoiceSight, a_voice_channels_row_tells_its_headcount_and_status_only_to_those_who_may_view_it) {
  SightRoom r;
  r.h.state().voice().set_status(r.hidden, r.cy, "planning the merger");
  r.h.state().voice().set_status(r.open, r.eve, "open mic");
  const std::string hidden_told = "1 'planning the merger'";
  const std::string open_told = "1 'open mic'";
  const std::string nobody = "0 ''";
  auto row_of = [&](std::uint64_t channel) { return r.h.store().channels().channel_by_id(channel).value().value(); };
  const struct Path {
    const char* what;
    std::function<void()> send;
    RowsTold dee, eve;
  } paths[] = {
      {"a change of the rows",
       [&] {
         EXPECT_TRUE(run_awaitable(r.h.state().broadcast_channel(2, row_of(r.hidden), 1)));
         EXPECT_TRUE(run_awaitable(r.h.state().broadcast_channel(2, row_of(r.open), 1)));
       },
       {{r.hidden, {nobody}}, {r.open, {open_told}}},
       {{r.hidden, {hidden_told}}, {r.open, {open_told}}}},
      {"a change of their voice alone",
       [&] {
         EXPECT_TRUE(run_awaitable(r.h.state().broadcast_voice_row(r.hidden)));
         EXPECT_TRUE(run_awaitable(r.h.state().broadcast_voice_row(r.open)));
       },
       {{r.open, {open_told}}},
       {{r.hidden, {hidden_told}}, {r.open, {open_told}}}},
  };
  for (const Path& path : paths) {
    r.drain_all();
    path.send();
    EXPECT_EQ(rows_told(frames_of<core::ChanEvent>(drain(*r.of[r.dee]))), path.dee) << path.what << ": Dee";
    EXPECT_EQ(rows_told(frames_of<core::ChanEvent>(drain(*r.of[r.eve]))), path.eve) << path.what << ": Eve";
  }

  const struct Viewer {
    const char* who;
    std::uint32_t user;
    std::string hidden;
  } viewers[] = {{"Dee", r.dee, nobody}, {"Eve", r.eve, hidden_told}};
  for (const Viewer& v : viewers) {
    r.drain_all();
    handled(send_auth_ok(r.h.state(), r.of[v.user]));
    const auto auth = frames_of<core::AuthOk>(drain(*r.of[v.user]));
    ASSERT_EQ(auth.size(), 1u) << v.who;
    RowsTold listed;
    for (const core::Channel& row : auth[0].channels) {
      if (row.id == r.hidden || row.id == r.open) {
        listed[row.id].push_back(voice_of_row(row));
      }
    }
    EXPECT_EQ(listed, (RowsTold{{r.hidden, {v.hidden}}, {r.open, {open_told}}})) << v.who << ": AUTH_OK's channels";
  }
}

TEST(VoiceSight, a_record_in_a_public_channel_is_one_encoding_for_all_and_in_a_private_one_two) {
  SightRoom r;
  const struct Case {
    std::uint32_t named;
    std::size_t encodings;
  } cases[] = {{r.eve, 1}, {r.cy, 2}, {r.ada, 2}};
  for (const Case& c : cases) {
    r.drain_all();
    handled(handlers::handle_nick_set(r.h.state(), r.of[c.named], core::NickSet{"nick"}));
    std::set<const void*> encodings;
    for (const auto& [user, session] : r.of) {
      for (const Outgoing& item : session->take_outgoing()) {
        encodings.insert(item.bytes.get());
      }
    }
    EXPECT_EQ(encodings.size(), c.encodings) << "the NICK_SET of user " << c.named;
  }
}

}  // namespace
}  // namespace harbek::server
