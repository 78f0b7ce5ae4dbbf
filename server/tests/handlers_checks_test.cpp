/*
 * Runs the handlers' permission and membership checks against a seeded server and compares each
 * boolean answer with the error frames the session was sent. A fixture fills the store and loads
 * the permission view from it; a test that then changes roles or overrides has to reload before
 * calling a check that reads that view. Most tests walk a table of cases, with a new session for
 * each row so that no row sees the errors of another. Reading the sent errors also removes them,
 * so a later read shows only what came after. Failure paths are reached by installing a failed
 * view or breaking a table.
 */
#include "handlers/checks.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using handlers::Permission;
using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_role;
using testing_support::add_user;
using testing_support::break_table;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::set_override;
using testing_support::StateHarness;

// Expected with code 3 wherever a check stops at the phase, before it looks at any permission.
const std::string kNotAuthed = "authenticate before sending this frame";

// An owner (the superadmin), three ordinary users, a text channel alice may view and bob may not, and a
// direct-message channel of alice and bob.
struct Server {
  StateHarness h;
  std::uint32_t owner = 0;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
  std::uint32_t carol = 0;
  std::uint64_t text = 0;
  std::uint64_t dm = 0;

  // The order matters: the override and the DM need the user ids, and the reload comes last so
  // that the view includes bob's override.
  explicit Server(Config config = Config::defaults()) : h(std::move(config)) {
    owner = add_owner(h);
    alice = add_user(h.store(), 1);
    bob = add_user(h.store(), 2);
    carol = add_user(h.store(), 3);
    text = add_channel(h.store(), ChannelKind::text, "general");
    // The first mask allows and the second denies, so this adds nothing for bob and takes the view
    // bit away from him in this one channel.
    set_override(h.store(), text, OverrideKind::member, bob, 0, Permission::VIEW_CHANNELS);
    // The creator is listed among the members as well, so the pair is the whole membership of the
    // DM.
    const std::uint32_t pair[] = {alice, bob};
    dm = h.store().dm().create_dm(alice, pair, 1000).value();
    reload();
  }

  // Needed after each store change that a view-based check must see. A failed reload is reported
  // by EXPECT, which lets the test run on.
  void reload() { EXPECT_TRUE(run_awaitable(h.state().permissions().reload())); }
  // Replaces the loaded view with an error of known text, which a test can look for in the log.
  // The store itself stays readable, so checks that ask it directly still work, until a reload
  // replaces the failed view.
  void fail_view() { h.state().permissions().install(PermissionView::failed(Error("tables unreadable"))); }
};

// A refusal names a permission only when the mask is exactly one known bit. Two known bits
// together, no bit at all and an unassigned bit such as 0x40000 end up with the same word,
// "unknown".
TEST(Refusals, name_a_single_known_permission_and_call_every_other_mask_unknown) {
  Server s;
  auto session = s.h.make_session({.user = s.alice});
  const struct {
    std::uint64_t bits;
    std::string text;
  } cases[] = {
      {Permission::MANAGE_CHANNELS, "you may not manage channels in this channel"},
      {Permission::VIEW_AUDIT_LOG, "you may not view the audit log in this channel"},
      {Permission::ADMINISTRATOR, "you may not administrator in this channel"},
      {Permission::MANAGE_MESSAGES | Permission::MANAGE_CHANNELS, "you may not unknown in this channel"},
      {0, "you may not unknown in this channel"},
      {0x40000, "you may not unknown in this channel"},
  };
  for (const auto& c : cases) {
    handlers::refuse_perm(*session, c.bits);
    // The expected list holds one pair of code and text. The parentheses around it keep the macro
    // from splitting the braces at their comma.
    EXPECT_EQ(sent_errors(*session), (SentErrors{{5, c.text}})) << "bits " << c.bits;
  }
  // The largest id shows that the number is printed as unsigned; a signed conversion would give
  // -1.
  handlers::not_found(*session, "message", UINT64_MAX);
  EXPECT_EQ(sent_errors(*session), (SentErrors{{6, "no message with id 18446744073709551615"}}));
}

// Each case runs one check on a fresh session and compares its answer and everything it sent.
TEST(Checks, answer_and_refuse_by_phase_admin_pass_and_mask) {
  Server s;
  using Check = std::function<bool(ServerState&, Session&)>;
  const Check ban = [](ServerState& st, Session& se) { return handlers::require_perm(st, se, Permission::BAN_MEMBERS); };
  // Captures the fixture by reference to read the channel id when the check runs, so the fixture
  // has to outlive the table.
  const Check manage_text = [&](ServerState& st, Session& se) {
    return handlers::may(st, se, s.text, Permission::MANAGE_CHANNELS);
  };
  const Check view_text = [&](ServerState& st, Session& se) {
    return handlers::may(st, se, s.text, Permission::VIEW_CHANNELS);
  };
  // The rows pin the order of the tests. Phase comes first: a greeted admin still gets code 3. The
  // admin pass comes next, but it needs a real user: without an id the refusal is silent, and id 0
  // is refused with code 5 like a user who lacks the bit. The mask comes last, and a mask of 0
  // asks for nothing, so it passes. The admin pass of may does not even need the channel to exist,
  // as 424242 shows.
  const struct {
    const char* name;
    SessionSetup setup;
    Check check;
    bool passes;
    // Empty together with a false answer means the check refuses silently. For may without the bit
    // this is the contract: the caller has to send the refusal.
    SentErrors sent;
  } cases[] = {
      {"require_auth before authentication", {.user = s.alice, .phase = Phase::Greeted},
       [](ServerState&, Session& se) { return handlers::require_auth(se); }, false, {{3, kNotAuthed}}},
      {"require_auth once authenticated", {.user = s.alice},
       [](ServerState&, Session& se) { return handlers::require_auth(se); }, true, {}},
      {"require_perm before authentication", {.user = s.alice, .phase = Phase::Greeted}, ban, false, {{3, kNotAuthed}}},
      {"require_perm of an admin who has not authenticated", {.user = s.alice, .phase = Phase::Greeted, .admin = true},
       ban, false, {{3, kNotAuthed}}},
      {"require_perm without the bit", {.user = s.alice}, ban, false,
       {{5, "this action needs the ban members permission"}}},
      {"require_perm of no bit", {.user = s.alice},
       [](ServerState& st, Session& se) { return handlers::require_perm(st, se, 0); }, true, {}},
      {"require_perm of a held bit", {.user = s.alice},
       [](ServerState& st, Session& se) { return handlers::require_perm(st, se, Permission::SPEAK); }, true, {}},
      {"require_perm without a user id", {.user = std::nullopt}, ban, false, {}},
      {"require_perm of an admin session", {.user = s.alice, .admin = true},
       [](ServerState& st, Session& se) { return handlers::require_perm(st, se, Permission::ADMINISTRATOR); }, true,
       {}},
      {"require_perm of an admin session without a user id", {.user = std::nullopt, .admin = true}, ban, false, {}},
      {"require_perm of an admin session with user id 0", {.user = 0, .admin = true}, ban, false,
       {{5, "this action needs the ban members permission"}}},
      {"may before authentication", {.user = s.alice, .phase = Phase::Greeted}, manage_text, false, {{3, kNotAuthed}}},
      {"may without the bit sends nothing", {.user = s.alice}, manage_text, false, {}},
      {"may with the bit", {.user = s.alice}, view_text, true, {}},
      {"may for a user an override denies", {.user = s.bob}, view_text, false, {}},
      {"may without a user id", {.user = std::nullopt}, view_text, false, {}},
      {"may of an admin session in any channel", {.user = s.alice, .admin = true},
       [](ServerState& st, Session& se) { return handlers::may(st, se, 424242, Permission::MANAGE_SERVER); }, true, {}},
  };
  for (const auto& c : cases) {
    auto session = s.h.make_session(c.setup);
    EXPECT_EQ(c.check(s.h.state(), *session), c.passes) << c.name;
    EXPECT_EQ(sent_errors(*session), c.sent) << c.name;
  }
}

// If may sent an error of its own for a missing bit, the client would get two refusals for one
// frame, and the list below would hold two entries.
TEST(Checks, a_caller_refusing_after_may_sends_only_its_own_refusal) {
  Server s;
  auto session = s.h.make_session({.user = s.alice});
  if (!handlers::may(s.h.state(), *session, s.text, Permission::MANAGE_CHANNELS)) {
    handlers::refuse_perm(*session, Permission::MANAGE_CHANNELS);
  }
  EXPECT_EQ(sent_errors(*session), (SentErrors{{5, "you may not manage channels in this channel"}}));
}

// An unreadable view has to count as holding no permission, never as holding all. The admin pass
// still works because it is decided without the view.
TEST(Checks, grant_only_the_empty_mask_while_the_permission_view_cannot_be_loaded) {
  Server s;
  // Has to follow the constructor, whose reload would otherwise replace the failed view with a
  // good one.
  s.fail_view();
  auto alice = s.h.make_session({.user = s.alice});
  auto admin = s.h.make_session({.user = s.bob, .admin = true});
  // Starts after the setup, so only records written by the checks below are counted.
  log::Capture capture;

  EXPECT_TRUE(handlers::require_perm(s.h.state(), *alice, 0));
  EXPECT_EQ(sent_errors(*alice), SentErrors{});
  EXPECT_FALSE(handlers::require_perm(s.h.state(), *alice, Permission::VIEW_CHANNELS));
  // The client sees the same text as for a bit it really lacks; the load failure does not show in
  // the answer.
  EXPECT_EQ(sent_errors(*alice), (SentErrors{{5, "this action needs the view channels permission"}}));
  EXPECT_EQ(capture.count("permission lookup failed; refusing"), 0u) << "require_perm logs nothing on a failure";

  // With the caller's mask taken as empty, a grant of 0 asks for nothing beyond it and passes,
  // while a single bit already exceeds it.
  EXPECT_TRUE(handlers::may_grant(s.h.state(), *alice, 0));
  EXPECT_FALSE(handlers::may_grant(s.h.state(), *alice, Permission::VIEW_CHANNELS));
  EXPECT_TRUE(handlers::require_perm(s.h.state(), *admin, Permission::ADMINISTRATOR)) << "the admin pass needs no mask";

  EXPECT_FALSE(handlers::may(s.h.state(), *alice, s.text, 0)) << "may refuses on a failure even for no bit";
  // The failure goes to the log and not to the client, so may stays as silent here as for a
  // missing bit.
  EXPECT_EQ(sent_errors(*alice), SentErrors{});
  std::vector<log::Record> warnings;
  // Filters by message so that other records cannot disturb the count.
  for (auto& r : capture.records()) {
    if (r.message == "permission lookup failed; refusing") {
      warnings.push_back(r);
    }
  }
  // One call of may gives one warning, which also shows that may_grant above logged none. This is
  // an ASSERT because the lines below index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].field("channel"), std::to_string(s.text));
  EXPECT_EQ(warnings[0].field("error"), "tables unreadable");

  // These calls come after the warnings were gathered, so anything they log cannot change the
  // count of one.
  EXPECT_FALSE(handlers::target_may_view(s.h.state(), *alice, s.text));
  EXPECT_FALSE(run_awaitable(handlers::user_may_hold_key(s.h.state(), s.text, s.alice)));
  EXPECT_TRUE(run_awaitable(handlers::user_may_hold_key(s.h.state(), s.dm, s.alice)))
      << "a DM's key does not depend on permissions";
}

TEST(Checks, target_may_view_answers_for_the_targets_user_without_phase_or_admin_pass) {
  Server s;
  // Only the view bit of the session's user decides. The greeted viewer passes, although
  // require_perm would stop at that phase, and bob's admin session fails, although may would let
  // it through.
  const struct {
    const char* name;
    SessionSetup setup;
    bool expected;
  } cases[] = {
      {"a viewer", {.user = s.alice}, true},
      {"a viewer still greeting", {.user = s.alice, .phase = Phase::Greeted}, true},
      {"a user an override denies", {.user = s.bob}, false},
      {"an admin session of a user an override denies", {.user = s.bob, .admin = true}, false},
      {"a session without a user", {.user = std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto target = s.h.make_session(c.setup);
    EXPECT_EQ(handlers::target_may_view(s.h.state(), *target, s.text), c.expected) << c.name;
    // The target did not send the frame being handled, so it must get no error, whatever the
    // answer.
    EXPECT_EQ(sent_errors(*target), SentErrors{}) << c.name;
  }
}

// Rank is strict: equal roles do not put one user above the other, so two holders of the low role
// cannot act on each other.
TEST(Checks, above_ranks_by_the_highest_role_and_nobody_above_a_superadmin) {
  Server s;
  // Both roles carry an empty mask, so the differences in the table can come only from rank and
  // not from permissions.
  const std::uint64_t low = add_role(s.h.store(), "low", 0);
  const std::uint64_t high = add_role(s.h.store(), "high", 0);
  const std::uint32_t low1 = add_user(s.h.store(), 11);
  const std::uint32_t low2 = add_user(s.h.store(), 12);
  const std::uint32_t top = add_user(s.h.store(), 13);
  const std::uint32_t plain = add_user(s.h.store(), 14);
  ASSERT_TRUE(s.h.store().roles().set_member_roles(low1, std::vector<std::uint64_t>{low}).has_value());
  ASSERT_TRUE(s.h.store().roles().set_member_roles(low2, std::vector<std::uint64_t>{low}).has_value());
  // Holds both roles to show that the highest one counts: judged by the low role alone, this user
  // would merely equal low1.
  ASSERT_TRUE(s.h.store().roles().set_member_roles(top, std::vector<std::uint64_t>{low, high}).has_value());
  // Sets an empty list explicitly, so the rows about a user without roles do not depend on what
  // add_user assigns.
  ASSERT_TRUE(s.h.store().roles().set_member_roles(plain, std::vector<std::uint64_t>{}).has_value());
  // An admin session ranks above ordinary users even when its own user has no roles, yet not above
  // the superadmin. Without a user id it ranks above nobody, admin or not.
  const struct {
    const char* name;
    SessionSetup caller;
    std::uint32_t target;
    bool expected;
  } cases[] = {
      {"an admin session over the superadmin", {.user = plain, .admin = true}, s.owner, false},
      {"the superadmin over itself", {.user = s.owner}, s.owner, false},
      {"the superadmin over the top role", {.user = s.owner}, top, true},
      {"an admin session over the top role", {.user = plain, .admin = true}, top, true},
      {"an admin session without a user id", {.user = std::nullopt, .admin = true}, plain, false},
      {"the top role over a low role", {.user = top}, low1, true},
      {"a low role over an equal low role", {.user = low1}, low2, false},
      {"a low role over the top role", {.user = low1}, top, false},
      {"a low role over a user without roles", {.user = low1}, plain, true},
      {"no roles over no roles", {.user = plain}, s.alice, false},
      {"a session without a user id", {.user = std::nullopt}, plain, false},
  };
  for (const auto& c : cases) {
    auto caller = s.h.make_session(c.caller);
    EXPECT_EQ(run_awaitable(handlers::above(s.h.state(), *caller, c.target)), c.expected) << c.name;
  }
}

// A caller may hand out only what it holds itself, unless it is an administrator by session or by
// role.
TEST(Checks, may_grant_wants_administrator_or_every_bit_granted) {
  Server s;
  const std::uint64_t admins = add_role(s.h.store(), "admins", Permission::ADMINISTRATOR);
  const std::uint64_t mods = add_role(s.h.store(), "mods", Permission::KICK_MEMBERS | Permission::MANAGE_ROLES);
  const std::uint32_t admin_user = add_user(s.h.store(), 21);
  const std::uint32_t mod_user = add_user(s.h.store(), 22);
  ASSERT_TRUE(s.h.store().roles().set_member_roles(admin_user, std::vector<std::uint64_t>{admins}).has_value());
  ASSERT_TRUE(s.h.store().roles().set_member_roles(mod_user, std::vector<std::uint64_t>{mods}).has_value());
  // The masks come from the view, so without this the new users would be judged as if their roles
  // had not been assigned.
  s.reload();
  // The moderator holds KICK_MEMBERS and MANAGE_ROLES. Asking for KICK_MEMBERS with BAN_MEMBERS
  // leaves BAN_MEMBERS uncovered, so the whole grant fails; asking for 0 leaves nothing uncovered
  // and passes. An admin session without a user id fails even for 0.
  const struct {
    const char* name;
    SessionSetup caller;
    std::uint64_t mask;
    bool expected;
  } cases[] = {
      {"an admin session", {.user = s.alice, .admin = true}, Permission::ALL, true},
      {"an admin session without a user id", {.user = std::nullopt, .admin = true}, 0, false},
      {"a holder of administrator", {.user = admin_user}, Permission::ALL, true},
      {"a bit held", {.user = mod_user}, Permission::KICK_MEMBERS, true},
      {"no bit", {.user = mod_user}, 0, true},
      {"one bit held and one not", {.user = mod_user}, Permission::KICK_MEMBERS | Permission::BAN_MEMBERS, false},
      {"administrator itself", {.user = mod_user}, Permission::ADMINISTRATOR, false},
  };
  for (const auto& c : cases) {
    auto caller = s.h.make_session(c.caller);
    EXPECT_EQ(handlers::may_grant(s.h.state(), *caller, c.mask), c.expected) << c.name;
    // may_grant only answers; the refusal is left to its caller.
    EXPECT_EQ(sent_errors(*caller), SentErrors{}) << c.name;
  }
}

// An outsider gets the code and wording of not_found, so a DM cannot be told apart from an id that
// does not exist.
TEST(Checks, refuse_non_member_hides_a_dm_from_outsiders_as_a_missing_channel) {
  Server s;
  const struct {
    const char* name;
    SessionSetup setup;
    std::uint64_t channel;
    // False says only that nothing was refused here, not that the user may use the channel: bob's
    // hidden text channel, an unknown id and a session without a user all give false.
    bool refused;
  } cases[] = {
      {"a text channel the user may not view", {.user = s.bob}, s.text, false},
      {"a channel that does not exist", {.user = s.carol}, 424242, false},
      {"a member of the DM", {.user = s.bob}, s.dm, false},
      {"an outsider of the DM", {.user = s.carol}, s.dm, true},
      {"a session without a user id", {.user = std::nullopt}, s.dm, false},
  };
  for (const auto& c : cases) {
    auto session = s.h.make_session(c.setup);
    auto refused = run_awaitable(handlers::refuse_non_member(s.h.state(), *session, c.channel));
    // Tests whether the membership could be read at all; the answer itself is the inner value,
    // compared on the next line.
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().report();
    EXPECT_EQ(*refused, c.refused) << c.name;
    const SentErrors expected =
        c.refused ? SentErrors{{6, "no channel with id " + std::to_string(c.channel)}} : SentErrors{};
    EXPECT_EQ(sent_errors(*session), expected) << c.name;
  }
  auto outsider = s.h.make_session({.user = s.carol});
  // Comes after the table of cases because every later membership read on this server fails.
  break_table(s.h, "dm_member");
  // has_value() separates a failed read from a plain false, which a caller would take as leave to
  // go on.
  EXPECT_FALSE(run_awaitable(handlers::refuse_non_member(s.h.state(), *outsider, s.dm)).has_value())
      << "an unreadable membership passed as an answer";
  EXPECT_EQ(sent_errors(*outsider), SentErrors{});
}

TEST(Checks, user_may_hold_key_gives_a_dms_key_to_its_members_whatever_their_permissions) {
  Server s;
  // Emptying both built-in roles takes the view bit from ordinary users, so a key granted below
  // can come only from DM membership.
  for (std::uint64_t role : {kEveryoneRoleId, kMemberRoleId}) {
    ASSERT_TRUE(s.h.store().roles().update_role(role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0));
  }
  ASSERT_TRUE(s.h.store().roles().set_member_roles(s.alice, std::vector<std::uint64_t>{}).has_value());
  ASSERT_TRUE(s.h.store().roles().set_member_roles(s.bob, std::vector<std::uint64_t>{}).has_value());
  s.reload();
  // Guards the premise: if alice could still view the DM, the positive answers below would prove
  // nothing about membership.
  ASSERT_FALSE(s.h.state().permissions().user_may_view(s.dm, s.alice)) << "the arrangement left alice a view bit";
  auto holds = [&](std::uint64_t channel, std::uint32_t user) {
    return run_awaitable(handlers::user_may_hold_key(s.h.state(), channel, user));
  };
  EXPECT_TRUE(holds(s.dm, s.alice));
  EXPECT_TRUE(holds(s.dm, s.bob));
  EXPECT_FALSE(holds(s.dm, s.carol)) << "an outsider of the DM";
  EXPECT_FALSE(holds(s.dm, s.owner)) << "the superadmin is no member of the DM";
  EXPECT_FALSE(holds(s.text, s.alice)) << "a text channel's key follows the view bit";
  EXPECT_TRUE(holds(s.text, s.owner));

  // The owner's key for the text channel was granted just above. It is refused now because the
  // check asks whether the channel is a DM before it turns to permissions, and that question can
  // no longer be answered.
  break_table(s.h, "dm");
  log::Capture capture;
  EXPECT_FALSE(holds(s.text, s.owner)) << "a failed membership read still handed out a key";
  bool warned = false;
  for (auto& r : capture.records()) {
    if (r.message == "DM membership lookup failed; refusing") {
      warned = true;
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_EQ(r.field("channel"), std::to_string(s.text));
      EXPECT_EQ(r.field("user"), std::to_string(s.owner));
      EXPECT_TRUE(r.field("error").has_value());
    }
  }
  EXPECT_TRUE(warned) << "the failed lookup was not logged";
}

TEST(Checks, enforce_share_permission_ends_the_shares_of_those_who_lost_speak_only) {
  Server s;
  const std::uint64_t voice = add_channel(s.h.store(), ChannelKind::voice, "Talk");
  const std::uint64_t other = add_channel(s.h.store(), ChannelKind::voice, "Other");
  // Store ids have 64 bits and the sessions here are given 16, so the cast keeps the value only
  // below 65536.
  const auto in_voice = static_cast<std::uint16_t>(voice);
  const auto in_other = static_cast<std::uint16_t>(other);
  // Speak is denied in both channels, so carol's session in the other one would be reported too if
  // the channel were not compared.
  for (std::uint64_t channel : {voice, other}) {
    set_override(s.h.store(), channel, OverrideKind::member, s.bob, 0, Permission::SPEAK);
    set_override(s.h.store(), channel, OverrideKind::member, s.carol, 0, Permission::SPEAK);
  }
  s.reload();
  s.h.connect({.user = s.alice, .voice_channel = in_voice});            // keeps speak
  s.h.connect({.user = s.bob, .voice_channel = in_voice});              // lost speak
  s.h.connect({.user = s.carol, .voice_channel = in_voice, .admin = true});  // lost speak, admin
  s.h.connect({.user = s.carol, .voice_channel = in_other});            // lost speak elsewhere
  s.h.connect({.user = std::nullopt, .voice_channel = in_voice});

  std::vector<std::pair<std::uint64_t, std::uint32_t>> ended;
  // Takes the place of the code that ends a share and notes each call, so the test sees who is
  // picked, and how often, without any real share.
  auto record = [&](ServerState&, std::uint64_t channel, std::uint32_t user) { ended.emplace_back(channel, user); };
  handlers::enforce_share_permission(s.h.state(), voice, record);
  // Only bob is left: alice kept speak, carol's session in this channel has the admin pass, her
  // other session is elsewhere, and the last session has no user to name.
  EXPECT_EQ(ended, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{voice, s.bob}}));
}

// True means the refusal has already been sent, so a caller has only to stop.
TEST(Checks, refused_off_hub_answers_only_off_the_hub) {
  Config hub_config = Config::defaults();
  hub_config.hub.enabled = true;
  Server hub(std::move(hub_config));
  // Built from the default configuration, where the hub is off, so the two servers differ only in
  // that setting.
  Server plain;
  auto on_hub = hub.h.make_session({.user = hub.alice});
  auto elsewhere = plain.h.make_session({.user = plain.alice});
  EXPECT_FALSE(handlers::refused_off_hub(hub.h.state(), *on_hub));
  EXPECT_EQ(sent_errors(*on_hub), SentErrors{});
  EXPECT_TRUE(handlers::refused_off_hub(plain.h.state(), *elsewhere));
  EXPECT_EQ(sent_errors(*elsewhere), (SentErrors{{5, "friends and direct messages live on the hub"}}));
}

}  // namespace
}  // namespace harbek::server
