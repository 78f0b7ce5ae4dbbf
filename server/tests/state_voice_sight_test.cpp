#include "state/voice_sight.h"

#include <gtest/gtest.h>

#include <cstdint>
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
#include "state_test_support.h"
#include "store/dm.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::run_awaitable;
using testing_support::StateHarness;

// Member id to the voice channel a viewer was told it sits in.
using Places = std::map<std::uint64_t, std::uint64_t>;

// Ada and Bob talk in their direct message's voice; Cy sits in `hidden`, which Dee may not view; Eve sits
// in `open`, which everyone may view.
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
    for (const auto& [user, channel] : Places{{ada, dm}, {bob, dm}, {cy, hidden}, {dee, 0}, {eve, open}}) {
      auto session =
          h.connect({.user = static_cast<std::uint32_t>(user), .voice_channel = static_cast<std::uint16_t>(channel)});
      session->with([&](SessionState& s) {
        s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
        s.ed25519_key = Key32{static_cast<std::uint8_t>(user + 100)};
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

Places places_in(const std::vector<core::Member>& members) {
  Places out;
  for (const core::Member& m : members) {
    out[m.id] = m.channel;
  }
  return out;
}

Places places_in(const std::vector<core::UserEvent>& events) {
  Places out;
  for (const core::UserEvent& e : events) {
    if (e.user) {
      out[e.user->id] = e.user->channel;
      EXPECT_TRUE(!e.channel || *e.channel == e.user->channel) << "the event names another place than its record";
    }
  }
  return out;
}

TEST(VoiceSight, a_dm_is_seen_by_its_two_members_and_a_channel_by_those_who_may_view_it) {
  SightRoom r;
  const std::uint64_t unknown = 999;
  const std::uint64_t channels[] = {r.dm, r.hidden, r.open, unknown, 0};
  const VoiceSight sight = VoiceSight::read(r.h.state(), channels);
  const struct Case {
    const char* what;
    std::optional<std::uint32_t> viewer;
    std::uint64_t channel;
    bool sees;
  } cases[] = {
      {"a member of the DM", r.bob, r.dm, true},
      {"a viewer outside the DM", r.eve, r.dm, false},
      {"the owner outside the DM", r.owner, r.dm, false},
      {"a viewer without view of the channel", r.dee, r.hidden, false},
      {"a viewer with view of the channel", r.eve, r.hidden, true},
      {"anyone of a public channel", r.dee, r.open, true},
      {"a channel the relay does not know", r.eve, unknown, false},
      {"a session without a user", std::nullopt, r.open, false},
      {"no channel", r.dee, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sight.sees(c.viewer, c.channel), c.sees) << c.what;
  }
  EXPECT_TRUE(sight.sees_member_in(r.dee, r.dee, r.hidden)) << "a member's own user sees where it sits, view or not";
  EXPECT_FALSE(sight.sees_member_in(r.dee, r.cy, r.hidden)) << "another member's place in the same channel";
}

// The roster, AUTH_OK's members and a NICK_SET's USER_EVENT each tell a viewer where a member sits only
// when that viewer may view the channel.
TEST(VoiceSight, each_record_a_session_gets_names_only_the_voice_channels_it_may_view) {
  SightRoom r;
  const struct Viewer {
    const char* who;
    std::uint32_t user;
    Places places;
  } viewers[] = {
      {"Bob, a member of the DM", r.bob, {{r.ada, r.dm}, {r.bob, r.dm}, {r.cy, r.hidden}, {r.dee, 0}, {r.eve, r.open}}},
      {"Dee, outside the DM and without view of hidden",
       r.dee,
       {{r.ada, 0}, {r.bob, 0}, {r.cy, 0}, {r.dee, 0}, {r.eve, r.open}}},
      {"Eve, outside the DM with view of hidden",
       r.eve,
       {{r.ada, 0}, {r.bob, 0}, {r.cy, r.hidden}, {r.dee, 0}, {r.eve, r.open}}},
  };
  for (const Viewer& v : viewers) {
    Session& session = *r.of[v.user];
    r.drain_all();
    handled(handlers::handle_roster_req(r.h.state(), r.of[v.user], core::RosterReq{}));
    EXPECT_EQ(places_in(frames_of<core::UserEvent>(drain(session))), v.places) << v.who << ": the roster";

    handled(send_auth_ok(r.h.state(), r.of[v.user]));
    const auto auth = frames_of<core::AuthOk>(drain(session));
    ASSERT_EQ(auth.size(), 1u) << v.who;
    EXPECT_EQ(places_in(auth[0].members), v.places) << v.who << ": AUTH_OK's members";
  }

  r.drain_all();
  for (const std::uint32_t named : {r.ada, r.bob, r.cy, r.eve}) {
    handled(handlers::handle_nick_set(r.h.state(), r.of[named], core::NickSet{"nick"}));
  }
  for (const Viewer& v : viewers) {
    Places expected = v.places;
    expected.erase(r.dee);
    EXPECT_EQ(places_in(frames_of<core::UserEvent>(drain(*r.of[v.user]))), expected) << v.who << ": NICK_SET";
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
