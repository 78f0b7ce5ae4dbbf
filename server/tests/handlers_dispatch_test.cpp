/*
 * Runs each route's opcode, and then the opcodes only a server sends, through handlers::dispatch
 * and compares the session's answers with what the route's check should refuse. expected_of turns
 * a check into two refusals, one for a session that has only greeted and one for a signed-in user
 * without permissions, and dispatch_one sends a default frame and gathers errors, other answers
 * and the "ignored" log record. The test joins them on three server configurations. Within one
 * configuration the same two sessions serve all the routes, so dispatch_one has to drain a session
 * before the next frame is judged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "handlers/dispatch.h"
#include "handlers/routes.h"
#include "log.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using core::Opcode;
using core::limits::Permission;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// A frame of each opcode with every field at its default: dispatch chooses by the kind alone.
core::Frame default_frame(Opcode opcode) {
  // The macro expands to one case per entry of HARBEK_FRAMES, so an opcode added to that list gets
  // its default frame here without an edit. Each case returns, which leaves the lines after the
  // switch to opcodes outside the list.
  switch (opcode) {
#define HARBEK_X(n, id, name, variant, dir, family) \
  case Opcode::id:                                  \
    return core::Frame(core::variant{});
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  }
  // Fails the test instead of letting an unlisted opcode pass as the Ping that is returned merely
  // to have a value.
  ADD_FAILURE() << "opcode " << static_cast<int>(opcode.number()) << " has no frame";
  return core::Frame(core::Ping{});
}

std::vector<Opcode> every_opcode() {
  std::vector<Opcode> out;
  // Tries each number that fits in one byte and keeps those from_u64 accepts. An opcode numbered
  // 256 or more would be missed here and show up as a wrong sum against kOpcodeCount.
  for (std::uint64_t n = 0; n < 256; ++n) {
    if (auto opcode = Opcode::from_u64(n)) {
      out.push_back(*opcode);
    }
  }
  return out;
}

// Empty means that no ERROR is expected. For a listed route the test then skips the comparison,
// while for a server-only frame it does compare and so demands silence.
const SentErrors kServed = {};
const SentErrors kAuthFirst = {{3, "authenticate before sending this frame"}};
const SentErrors kOnHubOnly = {{5, "friends and direct messages live on the hub"}};

// For example, needs("manage roles") is code 5 with "this action needs the manage roles
// permission".
SentErrors needs(const std::string& permission) { return {{5, "this action needs the " + permission + " permission"}}; }

// Which configuration switches a frame answers to besides its checks.
enum class Switch { none, friends, hub, friends_and_hub };

// What a route's check answers before its handler runs.
struct Expected {
  // A session that has only sent HELLO.
  SentErrors unauthenticated;
  // A session authenticated as a user who holds no permission, on a server that is not the hub.
  SentErrors authenticated;
  // Says which switch changes the two refusals above: friends being off removes both, the hub
  // being on removes the authenticated one.
  Switch answers_to;
};

// How a refusal names each permission a check may ask for.
std::string permission_text(std::uint64_t permission) {
  static const std::map<std::uint64_t, std::string> kNames = {
      {Permission::MANAGE_CHANNELS, "manage channels"}, {Permission::MOVE_MEMBERS, "move members"},
      {Permission::KICK_MEMBERS, "kick members"},       {Permission::BAN_MEMBERS, "ban members"},
      {Permission::MANAGE_ROLES, "manage roles"},       {Permission::MANAGE_SERVER, "manage server"},
      {Permission::MUTE_MEMBERS, "mute members"},       {Permission::TIME_OUT_MEMBERS, "time out members"},
  };
  // A permission missing from the map fails the test and yields an empty text, so the end iterator
  // is not dereferenced.
  const auto found = kNames.find(permission);
  EXPECT_NE(found, kNames.end()) << "no text for permission " << permission;
  return found == kNames.end() ? "" : found->second;
}

SentErrors refused_in_channel(std::uint64_t permission) {
  return {{5, "you may not " + permission_text(permission) + " in this channel"}};
}

// Fills Expected in its field order: the greeted session's refusal, the signed-in one's, then the
// switch. The values describe a server with friends on and the hub off; the test adjusts them for
// the other two configurations.
Expected expected_of(const handlers::Check& check) {
  using handlers::Gate;
  switch (check.gate) {
    case Gate::none:
      return {kServed, kServed, Switch::none};
    case Gate::auth:
      return {kAuthFirst, kServed, Switch::none};
    case Gate::auth_on_hub:
      return {kAuthFirst, kOnHubOnly, Switch::hub};
    case Gate::friends:
      return {kAuthFirst, kServed, Switch::friends};
    // Answers to both switches. On the plain server this gives kAuthFirst and kOnHubOnly, on the
    // hub kAuthFirst and nothing, and with friends off nothing for either session.
    case Gate::friends_on_hub:
      return {kAuthFirst, kOnHubOnly, Switch::friends_and_hub};
    case Gate::server_perm:
      return {kAuthFirst, needs(permission_text(check.permission)), Switch::none};
    case Gate::channel_perm:
      // `may` refuses the unauthenticated itself and dispatch then adds its own refusal.
      return {
          {kAuthFirst[0], refused_in_channel(check.permission)[0]}, refused_in_channel(check.permission), Switch::none};
    case Gate::auth_channel_perm:
      return {kAuthFirst, refused_in_channel(check.permission), Switch::none};
  }
  // Reached when a gate has no case above. The failure matters because the empty Expected returned
  // next would otherwise switch the comparison off for that route.
  ADD_FAILURE() << "a check without expectations";
  return {};
}

// What a built handler answers an authenticated session past its check when a frame of defaults is a
// refusal to it.
const std::map<Opcode::Value, SentErrors> kHandlerRefusals = {{Opcode::RTC_SIGNAL, {{6, "no user with id 0"}}}};

// Dispatches one frame and reports what the session was sent and whether it was dropped as a server frame.
struct Outcome {
  // Code and detail of each ERROR, in the order they were sent; an absent detail is kept as an
  // empty string.
  SentErrors sent;
  // Frames other than ERROR: only a built handler answers with them.
  std::size_t answers = 0;
  // Set by a debug record that carries both this session's id and this opcode's number, so a
  // record about another session or frame does not count.
  bool ignored = false;
};

Outcome dispatch_one(StateHarness& h, const std::shared_ptr<Session>& session, Opcode opcode) {
  // Has to exist before dispatch runs, since the drop of a server frame is read from the log
  // records it collects.
  log::Capture capture;
  auto result = run_awaitable(handlers::dispatch(h.state(), session, default_frame(opcode)));
  // A refusal is an ERROR frame to the session, not a failed result, so dispatch must succeed for
  // refused frames too. The error text is read only when the expectation fails.
  EXPECT_TRUE(result) << opcode.name() << ": " << result.error().report();
  Outcome out;
  for (const auto& frame : testing_support::drain(*session).frames) {
    if (const auto* error = frame.get<core::Error>()) {
      out.sent.emplace_back(error->code, error->detail.value_or(""));
    } else {
      ++out.answers;
    }
  }
  const std::string id = std::to_string(session->id());
  const std::string number = std::to_string(opcode.number());
  for (const auto& r : capture.records()) {
    if (r.field("session") != id) {
      continue;
    }
    if (r.message == "ignoring a frame a client should not send" && r.level == log::Level::debug &&
        r.field("opcode") == number) {
      out.ignored = true;
    }
  }
  return out;
}

TEST(Dispatch, runs_each_frames_one_pre_check_before_its_handler_and_drops_server_frames) {
  std::set<Opcode::Value> listed;
  // The table may hold an opcode once at most, and none that travels only from the server to the
  // client.
  for (const handlers::Route& route : handlers::kRoutes) {
    EXPECT_TRUE(listed.insert(route.opcode).second) << route.opcode.name() << " is listed twice";
    EXPECT_NE(route.opcode.direction(), core::Direction::server)
        << route.opcode.name() << " is sent only by the server";
  }
  std::vector<Opcode> server_only;
  // Splits the opcodes in two: one a client may send must have a row, and a server-only one is
  // kept for the drop checks at the end.
  for (Opcode opcode : every_opcode()) {
    if (opcode.direction() == core::Direction::server) {
      server_only.push_back(opcode);
    } else {
      EXPECT_TRUE(listed.count(opcode)) << opcode.name() << " has no row";
    }
  }
  // Rows are unique and hold no server-only opcode, so the two groups cannot overlap and their
  // sizes must add up to the number of opcodes.
  EXPECT_EQ(listed.size() + server_only.size(), core::kOpcodeCount);

  enum class Server { plain, friends_off, hub };
  for (Server kind : {Server::plain, Server::friends_off, Server::hub}) {
    Config config = Config::defaults();
    // Friends are on for the plain server and the hub, and the hub switch is on for the hub alone,
    // so friends_off is also a server that is not the hub.
    config.friends.enabled = kind != Server::friends_off;
    config.hub.enabled = kind == Server::hub;
    StateHarness h(std::move(config));
    add_owner(h);
    const std::uint32_t user = add_user(h.store(), 1);
    // Strips the two built-in roles and then the member's own, to reach the "holds no permission"
    // state that Expected assumes. The reload has to follow these store writes, because the
    // harness built its permission state before them.
    for (std::uint64_t role : {kEveryoneRoleId, kMemberRoleId}) {
      ASSERT_TRUE(h.store().roles().update_role(role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0));
    }
    ASSERT_TRUE(h.store().roles().set_member_roles(user, std::vector<std::uint64_t>{}).has_value());
    ASSERT_TRUE(run_awaitable(h.state().permissions().reload()));
    const char* server = kind == Server::plain ? "plain server" : kind == Server::hub ? "hub" : "friends off";
    auto greeted = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
    auto member = h.connect({.user = user});

    for (const handlers::Route& route : handlers::kRoutes) {
      Expected row = expected_of(route.check);
      // Replaces the authenticated expectation for a frame whose defaults the handler itself
      // refuses: a default RTC_SIGNAL names user 0. This comes before the switches are applied, so
      // they can still clear it.
      if (const auto refusal = kHandlerRefusals.find(route.opcode); refusal != kHandlerRefusals.end()) {
        row.authenticated = refusal->second;
      }
      const bool behind_friends = row.answers_to == Switch::friends || row.answers_to == Switch::friends_and_hub;
      const bool hub_only = row.answers_to == Switch::hub || row.answers_to == Switch::friends_and_hub;
      // Friends being off takes precedence over the sign-in and hub refusals, so both expectations
      // become empty for routes behind that switch.
      const bool silenced = kind == Server::friends_off && behind_friends;
      const SentErrors unauthenticated = silenced ? kServed : row.unauthenticated;
      const SentErrors authenticated = silenced || (kind == Server::hub && hub_only) ? kServed : row.authenticated;
      for (const auto& [session, expected, who] : {std::tuple{greeted, unauthenticated, "greeted"},
                                                   std::tuple{member, authenticated, "authenticated"}}) {
        const Outcome got = dispatch_one(h, session, route.opcode);
        // Past its check each handler answers as its own tests say; here only the check's refusal counts.
        if (!expected.empty()) {
          EXPECT_EQ(got.sent, expected) << server << ", " << who << ": " << route.opcode.name();
        }
        // Checked even where no refusal is expected: a frame with a row must not end up on the
        // path that drops server frames.
        EXPECT_FALSE(got.ignored) << route.opcode.name();
      }
    }
    // Server-only frames are dropped ahead of any check. That is why the greeted session must not
    // get the "authenticate before" error either, and why the log record is the one trace they
    // leave.
    for (Opcode opcode : server_only) {
      for (const auto& session : {greeted, member}) {
        const Outcome got = dispatch_one(h, session, opcode);
        EXPECT_EQ(got.sent, kServed) << server << ": " << opcode.name() << " was answered";
        EXPECT_EQ(got.answers, 0u) << server << ": " << opcode.name() << " was answered";
        EXPECT_TRUE(got.ignored) << server << ": " << opcode.name() << " was not logged as ignored";
      }
    }
    // Neither the refusals nor the dropped frames of the whole run may have begun to close a
    // session.
    EXPECT_FALSE(greeted->closing());
    EXPECT_FALSE(member->closing());
  }
}

}  // namespace
}  // namespace harbek::server
