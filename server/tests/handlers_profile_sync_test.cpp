/*
 * Covers the two steps that carry a hub profile into the local user row: read_hub_profile turns
 * the JSON answer into optional names, and apply stores them and tells the sessions. The reading
 * test needs only strings. The apply tests each start from a fresh Synced and compare the stored
 * row, the live session and the frames received. Throughout, a value that is missing or refused
 * leaves the stored one alone, which is different from a spoken name that is cleared.
 */
#include "handlers/profile_sync.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using profile_sync::HubProfile;
using profile_sync::VoiceName;
using testing_support::add_user;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;

TEST(ProfileSync, reads_the_display_name_and_the_spoken_name_of_a_hub_answer) {
  // A default VoiceName leaves the stored spoken name as it is, while clear removes it. Mixing up
  // the two would wipe a name whenever the hub did not mention it.
  const VoiceName leave{};
  const VoiceName clear{VoiceName::Change::clear, ""};
  struct Case {
    std::string body;
    // Empty when the body is valid JSON but holds nothing to apply. That still counts as a
    // successful read; an error is kept for bodies that do not parse.
    std::optional<HubProfile> read;
  };
  const std::string name48(48, 'a');
  const std::string voice96(96, 'v');
  // The fields are judged apart, and the read is empty only when neither gives anything. A null or
  // an object as voice_name clears it, but a number as display_name is just ignored. The longest
  // names taken are 48 letters for display_name and 96 for voice_name. One letter more drops the
  // field without clearing it: voice96 plus "w" alone reads as nothing, not as clear.
  const Case cases[] = {
      {R"({"display_name":"Ada","voice_name":"Ay-da","member_since":5})",
       HubProfile{"Ada", VoiceName{VoiceName::Change::set, "Ay-da"}}},
      {R"({"display_name":"Ada"})", HubProfile{"Ada", leave}},
      {R"({"voice_name":""})", HubProfile{std::nullopt, clear}},
      {R"({"voice_name":"   "})", HubProfile{std::nullopt, clear}},
      {R"({"voice_name":null})", HubProfile{std::nullopt, clear}},
      {R"({"voice_name":{"nested":[1,2]},"display_name":7})", HubProfile{std::nullopt, clear}},
      {R"({"display_name":7})", std::nullopt},
      {R"({"other":"Ada"})", std::nullopt},
      {R"(["display_name","Ada"])", std::nullopt},
      {R"("Ada")", std::nullopt},
      // Longer than a member record may carry: left out rather than stored for every client to refuse.
      {R"({"display_name":")" + name48 + R"("})", HubProfile{name48, leave}},
      {R"({"display_name":")" + name48 + R"(b"})", std::nullopt},
      {R"({"display_name":")" + name48 + R"(b","voice_name":"x"})", HubProfile{std::nullopt, {VoiceName::Change::set, "x"}}},
      {R"({"voice_name":")" + voice96 + R"("})", HubProfile{std::nullopt, {VoiceName::Change::set, voice96}}},
      {R"({"voice_name":")" + voice96 + R"(w"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = profile_sync::read_hub_profile(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_EQ(*read, c.read) << c.body;
  }
  // These must fail rather than read as an empty profile. The last one is well formed but for the
  // byte 0xff, which cannot occur in UTF-8.
  for (const std::string bad : {"", "{", "not json", R"({"display_name":"Ada",})", "{\"display_name\":\"\xff\"}"}) {
    EXPECT_FALSE(profile_sync::read_hub_profile(bad)) << bad << " was read as JSON";
  }
}

// One user with a stored spoken name and a session, plus a second user's session that shows what
// others are told. The harness is declared first, so it is destroyed after the session pointers.
struct Synced {
  StateHarness h;
  std::uint32_t user = 0;
  std::shared_ptr<Session> own;
  std::shared_ptr<Session> other;

  Synced() {
    user = add_user(h.store(), 1);
    EXPECT_TRUE(h.store().users().set_voice_name(user, "Old voice", 1));
    own = member_session(user);
    other = member_session(add_user(h.store(), 2));
  }

  // Only the first byte of each key is set, from the id, so the keys of two test users differ as
  // long as their ids stay below 256.
  std::shared_ptr<Session> member_session(std::uint32_t id) {
    auto session = h.connect({.user = id});
    session->with([&](SessionState& s) {
      s.ed25519_key = Key32{static_cast<std::uint8_t>(id)};
      s.x25519_key = Key32{static_cast<std::uint8_t>(id)};
    });
    return session;
  }

  // Reads the store anew on each call and returns a copy, so a row taken before a change can be
  // compared with one taken after. The user must exist, as neither dereference is checked.
  UserRecord row() { return **h.store().users().user_by_id(user); }

  // Passes the key the row holds at this moment, so the change counts as meant for the current
  // holder. A test of an outdated key has to call profile_sync::apply itself.
  void apply(std::optional<std::string> name, VoiceName voice) {
    auto done = run_awaitable(profile_sync::apply(h.state(), user, row().ed25519, std::move(name), std::move(voice)));
    EXPECT_TRUE(done) << (done ? "" : done.error().report());
  }
};

TEST(ProfileSync, an_empty_spoken_name_clears_it_and_tells_everyone) {
  Synced s;
  s.apply(std::nullopt, VoiceName{VoiceName::Change::clear, ""});
  EXPECT_FALSE(s.row().voice_name);
  EXPECT_EQ(s.row().display_name, "user 1") << "the display name changed";
  EXPECT_FALSE(s.own->with([](SessionState& st) { return st.voice_name; })) << "the session keeps the old name";
  // The user's own session gets the same event as the other one, since the change came from the
  // hub and not from a device of the user.
  for (auto* session : {&s.own, &s.other}) {
    const auto events = frames_of<core::UserEvent>(drain(**session));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, 7u);
    EXPECT_EQ(events[0].user_id, std::optional<std::uint64_t>(s.user));
    ASSERT_TRUE(events[0].user);
    EXPECT_FALSE(events[0].user->voice_name);
  }
}

// A pull made for the user of one key lands once another user holds the id (the first was erased during the
// pull): it writes and announces nothing.
TEST(ProfileSync, a_profile_pulled_for_a_key_that_no_longer_holds_the_id_changes_nothing) {
  Synced s;
  const UserRecord before = s.row();
  Key32 former{};
  former.fill(0xEE);
  ASSERT_NE(former, before.ed25519);
  auto done = run_awaitable(
      profile_sync::apply(s.h.state(), s.user, former, "Former", VoiceName{VoiceName::Change::set, "For-mer"}));
  // An outdated pull is dropped as a success, not reported as an error, so the unchanged row and
  // the empty queue are what show that it was ignored.
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_EQ(s.row(), before);
  EXPECT_TRUE(drain(*s.other).frames.empty()) << "the holder was announced with another's names";
}

TEST(ProfileSync, a_blank_name_without_a_spoken_name_changes_nothing_and_an_equal_one_still_announces) {
  Synced s;
  const UserRecord before = s.row();
  // A display name of blanks counts as no name, and the default VoiceName asks for nothing, so
  // there is nothing to store or announce.
  s.apply("   ", VoiceName{});
  EXPECT_EQ(s.row(), before);
  EXPECT_TRUE(drain(*s.other).frames.empty()) << "nothing changed, yet something was sent";

  // This is the name already stored. The row stays equal, but a usable name is announced without
  // regard to that.
  s.apply("user 1", VoiceName{});
  EXPECT_EQ(frames_of<core::UserEvent>(drain(*s.other)).size(), 1u);

  s.apply("Ada", VoiceName{VoiceName::Change::set, "Ay-da"});
  EXPECT_EQ(s.row().display_name, "Ada");
  EXPECT_EQ(s.row().voice_name, std::optional<std::string>("Ay-da"));
  EXPECT_EQ(s.own->with([](SessionState& st) { return st.display_name; }), "Ada");
}

TEST(ProfileSync, a_hub_value_the_local_rules_refuse_is_ignored_and_logged_and_the_other_applies) {
  struct Case {
    std::string label;
    std::optional<std::string> name;
    VoiceName voice;
    std::string stored_name;
    std::optional<std::string> stored_voice;
    // Empty when both values are accepted, in which case no log line is expected.
    std::string refused_field;
  };
  // These rules are stricter than the reader's limits: 33 letters fit the 48 that read_hub_profile
  // lets through, and 25 fit its 96, yet both are refused here. In each of the first two cases the
  // refused value leaves its stored one in place while the other value is applied. In the last,
  // the ends are trimmed and inner runs of spaces shrink to one, so " Ay   da " becomes "Ay da".
  const Case cases[] = {
      {"33 characters", std::string(33, 'n'), VoiceName{VoiceName::Change::set, "Ay-da"}, "user 1", "Ay-da",
       "display_name"},
      {"a spoken name with a digit only", std::string("Ada"), VoiceName{VoiceName::Change::set, "42"}, "Ada",
       "Old voice", "voice_name"},
      {"a spoken name too long to say", std::nullopt, VoiceName{VoiceName::Change::set, std::string(25, 'v')},
       "user 1", "Old voice", "voice_name"},
      {"both kept, trimmed and folded", std::string("  Ada  "), VoiceName{VoiceName::Change::set, " Ay   da "}, "Ada",
       "Ay da", ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case brings back "user 1" and "Old voice", which the expected values
    // rely on. The capture starts after it, so log lines from the setup are not counted.
    Synced s;
    log::Capture capture;
    s.apply(c.name, c.voice);
    EXPECT_EQ(s.row().display_name, c.stored_name) << c.label;
    EXPECT_EQ(s.row().voice_name, c.stored_voice) << c.label;
    const std::size_t logged = capture.count("ignored a hub profile value this server's rules refuse");
    EXPECT_EQ(logged, c.refused_field.empty() ? 0u : 1u) << c.label;
    // This loop would pass with no matching record at all; the count above is what proves the line
    // was logged.
    for (const log::Record& record : capture.records()) {
      if (record.message == "ignored a hub profile value this server's rules refuse") {
        EXPECT_EQ(record.level, log::Level::info) << c.label;
        EXPECT_EQ(record.field("field"), std::optional<std::string>(c.refused_field)) << c.label;
        EXPECT_EQ(record.field("user"), std::optional<std::string>(std::to_string(s.user))) << c.label;
      }
    }
  }
  // Nothing left to apply: nothing is stored and nobody is told.
  Synced s;
  const UserRecord before = s.row();
  s.apply(std::string(33, 'n'), VoiceName{VoiceName::Change::set, "42"});
  EXPECT_EQ(s.row(), before);
  EXPECT_TRUE(drain(*s.other).frames.empty());
}

}  // namespace
}  // namespace harbek::server
