#include "handlers/dispatch.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/permissions.h"
#include "store/roles.h"

namespace harbek::server {
namespace {

using core::Opcode;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// A frame of each opcode with every field at its default: dispatch chooses by the kind alone.
core::Frame default_frame(Opcode opcode) {
  switch (opcode) {
#define HARBEK_X(n, id, name, variant, dir, family) \
  case Opcode::id:                                  \
    return core::Frame(core::variant{});
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  }
  ADD_FAILURE() << "opcode " << static_cast<int>(opcode.number()) << " has no frame";
  return core::Frame(core::Ping{});
}

std::vector<Opcode> every_opcode() {
  std::vector<Opcode> out;
  for (std::uint64_t n = 0; n < 256; ++n) {
    if (auto opcode = Opcode::from_u64(n)) {
      out.push_back(*opcode);
    }
  }
  return out;
}

const SentErrors kServed = {};
const SentErrors kAuthFirst = {{3, "authenticate before sending this frame"}};
const SentErrors kManageChannels = {{5, "you may not manage channels in this channel"}};
// `may` refuses the unauthenticated itself and dispatch then adds its own refusal.
const SentErrors kAuthFirstThenManage = {kAuthFirst[0], kManageChannels[0]};
const SentErrors kOnHubOnly = {{5, "friends and direct messages live on the hub"}};

SentErrors needs(const std::string& permission) { return {{5, "this action needs the " + permission + " permission"}}; }

// Frames whose own handlers are built: past the pre-check they answer for themselves.
const std::set<Opcode::Value> kRouted = {Opcode::HELLO,
                                         Opcode::JOIN_AUTH,
                                         Opcode::ADMIN_AUTH,
                                         Opcode::KEY_REQ,
                                         Opcode::CHAN_KEY,
                                         Opcode::IDENT_SET,
                                         Opcode::GLOBAL_TOKEN_GET,
                                         Opcode::GLOBAL_BIND,
                                         Opcode::IDENT_BACKUP_PUT,
                                         Opcode::IDENT_BACKUP_GET,
                                         Opcode::IDENT_BACKUP_DELETE,
                                         Opcode::MSG_SEND,
                                         Opcode::HISTORY_REQ,
                                         Opcode::TYPING,
                                         Opcode::PIN_SET,
                                         Opcode::PINS_REQ,
                                         Opcode::DM_OPEN,
                                         Opcode::DM_CLOSE,
                                         Opcode::DM_LIST,
                                         Opcode::ROUTE_GRANT,
                                         Opcode::ATTACH_BEGIN,
                                         Opcode::ATTACH_CHUNK,
                                         Opcode::ATTACH_END,
                                         Opcode::ATTACH_GET,
                                         Opcode::ROLE_SET,
                                         Opcode::PERM_SET,
                                         Opcode::CHAN_OVERRIDE_SET,
                                         Opcode::ROLE_CREATE,
                                         Opcode::ROLE_UPDATE,
                                         Opcode::ROLE_DELETE,
                                         Opcode::ROLE_REORDER,
                                         Opcode::MEMBER_ROLES_SET,
                                         Opcode::ROLE_COLOUR_SET,
                                         Opcode::RTC_SIGNAL,
                                         Opcode::WHISPER_TARGET,
                                         Opcode::CHAN_CREATE,
                                         Opcode::CHAN_UPDATE,
                                         Opcode::CHAN_DELETE,
                                         Opcode::SLOWMODE_SET,
                                         Opcode::PING,
                                         Opcode::MEDIA_BIND,
                                         Opcode::KEY_PUT,
                                         Opcode::ROSTER_REQ,
                                         Opcode::SUPPORT_SEND,
                                         Opcode::EMAIL_SET,
                                         Opcode::MSG_EDIT,
                                         Opcode::MSG_DELETE};

// Which configuration switches a frame answers to besides its checks.
enum class Switch { none, friends, hub, friends_and_hub };

struct Row {
  Opcode opcode;
  // A session that has only sent HELLO.
  SentErrors unauthenticated;
  // A session authenticated as a user who holds no permission, on a server that is not the hub.
  SentErrors authenticated;
  Switch answers_to;
};

// Dispatches one frame and reports what the session was sent and whether a handler was reached.
struct Outcome {
  SentErrors sent;
  // Frames other than ERROR: only a built handler answers with them.
  std::size_t answers = 0;
  bool handled = false;
  bool ignored = false;
};

Outcome dispatch_one(StateHarness& h, const std::shared_ptr<Session>& session, Opcode opcode) {
  log::Capture capture;
  auto result = run_awaitable(handlers::dispatch(h.state(), session, default_frame(opcode)));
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
    if (r.message == "no handler for this frame yet") {
      out.handled = true;
    }
    if (r.message == "ignoring a frame a client should not send" && r.level == log::Level::debug &&
        r.field("opcode") == number) {
      out.ignored = true;
    }
  }
  return out;
}

TEST(Dispatch, runs_each_frames_one_pre_check_before_its_handler_and_drops_server_frames) {
  const Row rows[] = {
      {Opcode::HELLO, kServed, kServed, Switch::none},
      {Opcode::JOIN_AUTH, kServed, kServed, Switch::none},
      {Opcode::ADMIN_AUTH, kServed, kServed, Switch::none},
      {Opcode::IDENT_SET, kServed, kServed, Switch::none},
      {Opcode::PING, kServed, kServed, Switch::none},
      {Opcode::MEDIA_BIND, kServed, kServed, Switch::none},
      {Opcode::ACCOUNT_GET, kServed, kServed, Switch::none},
      {Opcode::ACCOUNT_AVAILABLE, kServed, kServed, Switch::none},
      {Opcode::CALL_SIGNAL, kServed, kServed, Switch::none},
      {Opcode::NEWS_GET, kServed, kServed, Switch::none},
      {Opcode::BAN_LIST, kServed, kServed, Switch::none},
      {Opcode::BAN_LIFT, kServed, kServed, Switch::none},
      {Opcode::STREAM_SUBSCRIBE, kServed, kServed, Switch::none},
      {Opcode::STREAM_START, kServed, kServed, Switch::none},
      {Opcode::STREAM_CHUNK, kServed, kServed, Switch::none},
      {Opcode::STREAM_STOP, kServed, kServed, Switch::none},
      {Opcode::STREAM_WATCH, kServed, kServed, Switch::none},
      {Opcode::STREAM_TICKET_REQUEST, kServed, kServed, Switch::none},
      {Opcode::ROLE_CREATE, kServed, kServed, Switch::none},
      {Opcode::ROLE_UPDATE, kServed, kServed, Switch::none},
      {Opcode::ROLE_DELETE, kServed, kServed, Switch::none},
      {Opcode::ROLE_REORDER, kServed, kServed, Switch::none},
      {Opcode::MEMBER_ROLES_SET, kServed, kServed, Switch::none},
      {Opcode::CHAN_OVERRIDE_SET, kServed, kServed, Switch::none},
      {Opcode::MSG_SEND, kAuthFirst, kServed, Switch::none},
      {Opcode::HISTORY_REQ, kAuthFirst, kServed, Switch::none},
      {Opcode::TYPING, kAuthFirst, kServed, Switch::none},
      {Opcode::VOICE_STATE, kAuthFirst, kServed, Switch::none},
      {Opcode::KEY_REQ, kAuthFirst, kServed, Switch::none},
      {Opcode::KEY_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::CHAN_KEY, kAuthFirst, kServed, Switch::none},
      {Opcode::RTC_SIGNAL, kAuthFirst, {{6, "no user with id 0"}}, Switch::none},
      {Opcode::ROSTER_REQ, kAuthFirst, kServed, Switch::none},
      {Opcode::SETTINGS_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::ACCOUNT_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::ACCOUNT_DELETE, kAuthFirst, kServed, Switch::none},
      {Opcode::DM_CLOSE, kAuthFirst, kServed, Switch::none},
      {Opcode::DM_LIST, kAuthFirst, kServed, Switch::none},
      {Opcode::MSG_EDIT, kAuthFirst, kServed, Switch::none},
      {Opcode::MSG_DELETE, kAuthFirst, kServed, Switch::none},
      {Opcode::VOICE_STATUS, kAuthFirst, kServed, Switch::none},
      {Opcode::NICK_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::GLOBAL_PROFILE_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::PRESENCE_WATCH, kAuthFirst, kServed, Switch::none},
      {Opcode::WHISPER_TARGET, kAuthFirst, kServed, Switch::none},
      {Opcode::FRIEND_LOOKUP, kAuthFirst, kServed, Switch::none},
      {Opcode::ACCOUNT_KEYS, kAuthFirst, kServed, Switch::none},
      {Opcode::EVENT_CREATE, kAuthFirst, kServed, Switch::none},
      {Opcode::EVENT_INTEREST, kAuthFirst, kServed, Switch::none},
      {Opcode::EVENT_LIST, kAuthFirst, kServed, Switch::none},
      {Opcode::SOUNDBOARD_LIST, kAuthFirst, kServed, Switch::none},
      {Opcode::SOUNDBOARD_ADD, kAuthFirst, kServed, Switch::none},
      {Opcode::SOUNDBOARD_REMOVE, kAuthFirst, kServed, Switch::none},
      {Opcode::SOUNDBOARD_PLAY, kAuthFirst, kServed, Switch::none},
      {Opcode::PIN_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::PINS_REQ, kAuthFirst, kServed, Switch::none},
      {Opcode::GLOBAL_TOKEN_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::GLOBAL_BIND, kAuthFirst, kServed, Switch::none},
      {Opcode::AUDIT_LIST, kAuthFirst, kServed, Switch::none},
      {Opcode::SYNC_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::SYNC_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::VOICE_NAME_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::SUPPORT_SEND, kAuthFirst, kServed, Switch::none},
      {Opcode::PROFILE_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::PROFILE_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::AVATAR_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::AVATAR_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::EMAIL_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::IDENT_BACKUP_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::IDENT_BACKUP_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::AVATAR_WRAP_PUT, kAuthFirst, kServed, Switch::none},
      {Opcode::IDENT_BACKUP_DELETE, kAuthFirst, kServed, Switch::none},
      {Opcode::ATTACH_BEGIN, kAuthFirst, kServed, Switch::none},
      {Opcode::ATTACH_CHUNK, kAuthFirst, kServed, Switch::none},
      {Opcode::ATTACH_END, kAuthFirst, kServed, Switch::none},
      {Opcode::ATTACH_GET, kAuthFirst, kServed, Switch::none},
      {Opcode::PLAYING_SET, kAuthFirst, kServed, Switch::none},
      {Opcode::DM_OPEN, kAuthFirst, kOnHubOnly, Switch::hub},
      {Opcode::FRIEND_REQUEST, kAuthFirst, kOnHubOnly, Switch::friends_and_hub},
      {Opcode::FRIEND_ANSWER, kAuthFirst, kOnHubOnly, Switch::friends_and_hub},
      {Opcode::FRIEND_REMOVE, kAuthFirst, kOnHubOnly, Switch::friends_and_hub},
      {Opcode::FRIEND_LIST, kAuthFirst, kOnHubOnly, Switch::friends_and_hub},
      {Opcode::FRIEND_BLOCK, kAuthFirst, kOnHubOnly, Switch::friends_and_hub},
      {Opcode::ROUTE_GRANT, kAuthFirst, kServed, Switch::friends},
      {Opcode::CALL_END, kAuthFirst, kServed, Switch::friends},
      {Opcode::CALL_INVITE, kAuthFirst, kServed, Switch::friends},
      {Opcode::CALL_ANSWER, kAuthFirst, kServed, Switch::friends},
      {Opcode::CHAN_CREATE, kAuthFirst, needs("manage channels"), Switch::none},
      {Opcode::USER_MOVE, kAuthFirst, needs("move members"), Switch::none},
      {Opcode::USER_KICK, kAuthFirst, needs("kick members"), Switch::none},
      {Opcode::USER_BAN, kAuthFirst, needs("ban members"), Switch::none},
      {Opcode::ROLE_SET, kAuthFirst, needs("manage roles"), Switch::none},
      {Opcode::SETTINGS_SET, kAuthFirst, needs("manage server"), Switch::none},
      {Opcode::ROLE_COLOUR_SET, kAuthFirst, needs("manage roles"), Switch::none},
      {Opcode::USER_VOICE, kAuthFirst, needs("mute members"), Switch::none},
      {Opcode::USER_TIMEOUT, kAuthFirst, needs("time out members"), Switch::none},
      {Opcode::INVITE_CREATE, kAuthFirst, needs("manage server"), Switch::none},
      {Opcode::INVITE_LIST, kAuthFirst, needs("manage server"), Switch::none},
      {Opcode::INVITE_REVOKE, kAuthFirst, needs("manage server"), Switch::none},
      {Opcode::CHAN_UPDATE, kAuthFirstThenManage, kManageChannels, Switch::none},
      {Opcode::CHAN_DELETE, kAuthFirstThenManage, kManageChannels, Switch::none},
      {Opcode::SLOWMODE_SET, kAuthFirstThenManage, kManageChannels, Switch::none},
      {Opcode::PERM_SET, kAuthFirst, kManageChannels, Switch::none},
  };

  std::set<Opcode::Value> listed;
  for (const Row& row : rows) {
    EXPECT_TRUE(listed.insert(row.opcode).second) << row.opcode.name() << " is listed twice";
    EXPECT_NE(row.opcode.direction(), core::Direction::server) << row.opcode.name() << " is sent only by the server";
  }
  std::vector<Opcode> server_only;
  for (Opcode opcode : every_opcode()) {
    if (opcode.direction() == core::Direction::server) {
      server_only.push_back(opcode);
    } else {
      EXPECT_TRUE(listed.count(opcode)) << opcode.name() << " has no row";
    }
  }
  EXPECT_EQ(listed.size() + server_only.size(), core::kOpcodeCount);

  enum class Server { plain, friends_off, hub };
  for (Server kind : {Server::plain, Server::friends_off, Server::hub}) {
    Config config = Config::defaults();
    config.friends.enabled = kind != Server::friends_off;
    config.hub.enabled = kind == Server::hub;
    StateHarness h(std::move(config));
    add_owner(h);
    const std::uint32_t user = add_user(h.store(), 1);
    for (std::uint64_t role : {kEveryoneRoleId, kMemberRoleId}) {
      ASSERT_TRUE(h.store().roles().update_role(role, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0));
    }
    ASSERT_TRUE(h.store().roles().set_member_roles(user, std::vector<std::uint64_t>{}).has_value());
    ASSERT_TRUE(run_awaitable(h.state().permissions().reload()));
    const char* server = kind == Server::plain ? "plain server" : kind == Server::hub ? "hub" : "friends off";
    auto greeted = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
    auto member = h.connect({.user = user});

    for (const Row& row : rows) {
      const bool behind_friends = row.answers_to == Switch::friends || row.answers_to == Switch::friends_and_hub;
      const bool hub_only = row.answers_to == Switch::hub || row.answers_to == Switch::friends_and_hub;
      const bool silenced = kind == Server::friends_off && behind_friends;
      const SentErrors unauthenticated = silenced ? kServed : row.unauthenticated;
      const SentErrors authenticated = silenced || (kind == Server::hub && hub_only) ? kServed : row.authenticated;
      for (const auto& [session, expected, who] : {std::tuple{greeted, unauthenticated, "greeted"},
                                                   std::tuple{member, authenticated, "authenticated"}}) {
        const Outcome got = dispatch_one(h, session, row.opcode);
        if (kRouted.count(row.opcode) != 0) {
          // Its own handler answers past the pre-check; its tests say how.
          if (!expected.empty()) {
            EXPECT_EQ(got.sent, expected) << server << ", " << who << ": " << row.opcode.name();
          }
          EXPECT_FALSE(got.handled) << row.opcode.name() << " went to the stand-in";
          continue;
        }
        EXPECT_EQ(got.sent, expected) << server << ", " << who << ": " << row.opcode.name();
        EXPECT_EQ(got.answers, 0u) << server << ", " << who << ": " << row.opcode.name() << " was answered";
        EXPECT_EQ(got.handled, expected.empty() && !silenced)
            << server << ", " << who << ": " << row.opcode.name() << (got.handled ? " reached" : " did not reach")
            << " its handler";
        EXPECT_FALSE(got.ignored) << row.opcode.name();
      }
    }
    for (Opcode opcode : server_only) {
      for (const auto& session : {greeted, member}) {
        const Outcome got = dispatch_one(h, session, opcode);
        EXPECT_EQ(got.sent, kServed) << server << ": " << opcode.name() << " was answered";
        EXPECT_EQ(got.answers, 0u) << server << ": " << opcode.name() << " was answered";
        EXPECT_FALSE(got.handled) << server << ": " << opcode.name() << " reached a handler";
        EXPECT_TRUE(got.ignored) << server << ": " << opcode.name() << " was not logged as ignored";
      }
    }
    EXPECT_FALSE(greeted->closing());
    EXPECT_FALSE(member->closing());
  }
}

}  // namespace
}  // namespace harbek::server
