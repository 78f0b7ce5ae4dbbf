#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/manage.h"
#include "admin_web_support.h"
#include "config/identity.h"
#include "crypto.h"
#include "net/upgrade.h"
#include "net/ws_client.h"
#include "selftest_fake_peer.h"
#include "store/admin.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
namespace manage = admin_web::manage;
using nlohmann::json;
using manage::Refusal;
using testing_support::answer_text;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::run_task;
using testing_support::server_pair;

constexpr std::string_view kScriptedAdmin = "admin words";
constexpr std::string_view kScriptedJoin = "join words";

std::span<const std::uint8_t> act_body(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const admin_web::PanelIdentity& scripted_identity() {
  static const admin_web::PanelIdentity identity =
      admin_web::PanelIdentity::derive(ServerIdentity::from_seed(crypto::Seed{9}));
  return identity;
}

AdminServerRow scripted_row(std::uint16_t port) {
  AdminServerRow row;
  row.id = 7;
  row.name = "Scripted";
  row.host = "127.0.0.1";
  row.port = port;
  row.status = "ready";
  row.admin_password = std::string(kScriptedAdmin);
  return row;
}

// Accepts the upgrade as a server does: status 101 and the accept value of the key sent.
void accept_link(PeerConnection& peer) {
  const std::string head = peer.read_head();
  const std::string_view marker = "Sec-WebSocket-Key: ";
  const auto at = head.find(marker);
  const std::string key = at == std::string::npos ? "" : head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
  peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             http::websocket_accept(key) + "\r\n\r\n");
}

core::Welcome scripted_welcome(bool needs_join, std::uint64_t proto = 1) {
  core::Welcome welcome;
  welcome.server_id.fill(0x11);
  welcome.sign_pub.fill(0x22);
  welcome.proto = proto;
  welcome.salt.fill(0x33);
  welcome.nonce.fill(0x44);
  welcome.needs_join = needs_join;
  welcome.name = "Scripted server";
  welcome.voice_port = 8444;
  return welcome;
}

core::Channel scripted_channel(std::uint64_t id, std::string name) {
  core::Channel channel;
  channel.id = id;
  channel.name = std::move(name);
  return channel;
}

core::Frame auth_ok(std::uint64_t you, std::vector<core::Channel> channels) {
  core::AuthOk auth;
  auth.you = you;
  auth.channels = std::move(channels);
  return auth;
}

// The opening as a healthy server answers it, up to ROLES, with frames in between that the link skips.
void scripted_opening(PeerConnection& peer) {
  accept_link(peer);
  auto hello = peer.read_frame();
  ASSERT_TRUE(hello && hello->is<core::Hello>());
  EXPECT_EQ(hello->get<core::Hello>()->client_name, "harbek panel");
  peer.send(scripted_welcome(false));
  auto ident = peer.read_frame();
  ASSERT_TRUE(ident && ident->is<core::IdentSet>()) << "a server that asks for no join proof sees none";
  EXPECT_EQ(ident->get<core::IdentSet>()->display_name, "admin." + std::string(kDefaultPublicZone));
  EXPECT_EQ(ident->get<core::IdentSet>()->display_name.size(), 20u);
  peer.send(core::UserEvent{3, std::nullopt, 5, std::nullopt, std::nullopt});
  peer.send_message(0x9, std::vector<std::uint8_t>{1, 2});
  const auto pong = peer.read_client_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, (std::vector<std::uint8_t>{1, 2}));
  peer.send(auth_ok(42, {scripted_channel(1, "first")}));
  core::Roles early;
  early.roles.push_back(core::Role{1, "early", 0, 0, false, false, 0});
  peer.send(early);
  auto admin = peer.read_frame();
  ASSERT_TRUE(admin && admin->is<core::AdminAuth>());
  // The proof the managed server checks against the verifier of its admin password.
  const core::Welcome welcome = scripted_welcome(false);
  const auto verifier = admin_web::argon2_verifier(kScriptedAdmin, Config::admin_salt_for(welcome.salt));
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(crypto::verify_proof(*verifier, welcome.nonce, admin->get<core::AdminAuth>()->proof));
  peer.send(auth_ok(42, {scripted_channel(2, "second")}));
  core::Roles roles;
  roles.roles.push_back(core::Role{3, "admin", 2, 0, true, false, 0x3FFFF});
  roles.roles.push_back(core::Role{4, "crew", 1, 1, false, true, 0});
  peer.send(roles);
}

manage::Outcome<json> read_scripted(const std::function<void(PeerConnection&)>& script, AdminServerRow row = {}) {
  FakeTlsServer server(server_pair().server_config, script);
  if (row.name.empty()) {
    row = scripted_row(server.address().port());
  } else {
    row.port = server.address().port();
  }
  auto outcome = run_task(manage::read(row, scripted_identity(), {}));
  server.finish();
  return outcome;
}

TEST(AdminWebManage, AHealthyOpeningAndRead) {
  const auto outcome = read_scripted([](PeerConnection& peer) {
    scripted_opening(peer);
    auto list = peer.read_frame();
    ASSERT_TRUE(list && list->is<core::InviteList>());
    peer.send(core::Invites{});
    peer.idle();
  });
  ASSERT_TRUE(outcome) << outcome.error().text;
  const json& snapshot = *outcome;
  EXPECT_EQ(snapshot.at("ok"), true);
  ASSERT_EQ(snapshot.at("channels").size(), 1u);
  EXPECT_EQ(snapshot.at("channels")[0].at("name"), "first") << "channels come from the first AUTH_OK";
  ASSERT_EQ(snapshot.at("roles").size(), 2u);
  EXPECT_EQ(snapshot.at("roles")[0].at("name"), "admin") << "roles come from the ROLES after the admin proof";
  EXPECT_EQ(snapshot.at("roles")[0].at("builtin"), true);
  EXPECT_EQ(snapshot.at("roles")[1].at("builtin"), false);
  EXPECT_EQ(snapshot.at("roles")[0].at("bits").size(), 18u);
  EXPECT_EQ(snapshot.at("roles")[1].at("bits"), json::array());
  EXPECT_EQ(snapshot.at("invites"), json::array());
  const json& settings = snapshot.at("settings");
  EXPECT_EQ(settings.at("name"), "Scripted server");
  EXPECT_EQ(settings.at("panel_user"), 42);
  EXPECT_EQ(settings.at("needs_join"), false);
  EXPECT_EQ(settings.at("proto"), 1);
  EXPECT_EQ(settings.at("voice_port"), 8444);
  EXPECT_EQ(settings.at("identity"), std::string(64, '2'));
  EXPECT_EQ(settings.at("server_id"), std::string(64, '1'));
  EXPECT_EQ(settings.at("identity_fingerprint"),
            crypto::format_fingerprint(crypto::fingerprint(scripted_welcome(false).sign_pub)));
  EXPECT_EQ(settings.at("join_password_set"), false);
  EXPECT_EQ(settings.at("admin_password_set"), true);
  EXPECT_EQ(settings.at("everyone_perms"), 31);
  EXPECT_EQ(settings.at("colour_max"), 8);
  EXPECT_EQ(settings.at("builtin_roles"), 3);
  EXPECT_EQ(settings.at("perm_groups").size(), 5u);
  EXPECT_EQ(settings.at("channel_kinds"),
            (json{{{"name", "text"}, {"value", 0}}, {{"name", "voice"}, {"value", 1}}, {{"name", "category"}, {"value", 3}}}));
  EXPECT_EQ(snapshot.at("server").at("name"), "Scripted");
}

TEST(AdminWebManage, AJoinProofGoesOnlyWhereAskedFor) {
  AdminServerRow row = scripted_row(0);
  row.join_password = "  " + std::string(kScriptedJoin) + "  ";
  const auto outcome = read_scripted(
      [](PeerConnection& peer) {
        accept_link(peer);
        (void)peer.read_frame();
        peer.send(scripted_welcome(true));
        auto join = peer.read_frame();
        ASSERT_TRUE(join && join->is<core::JoinAuth>());
        auto derived = crypto::PasswordDerivation::from_password(crypto::text_bytes(kScriptedJoin),
                                                                 scripted_welcome(true).salt);
        ASSERT_TRUE(derived);
        EXPECT_EQ(join->get<core::JoinAuth>()->proof, derived->proof(scripted_welcome(true).nonce));
        EXPECT_FALSE(join->get<core::JoinAuth>()->invite);
        // A rejected join shows up as an ERROR in place of AUTH_OK.
        peer.send(core::Error{4, std::string("join password proof did not verify")});
        peer.idle();
      },
      row);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Refusal::refused(4, "join password proof did not verify"));
}

TEST(AdminWebManage, OpeningRefusals) {
  const auto welcome_then = [](core::Welcome welcome, std::function<void(PeerConnection&)> rest) {
    return [welcome = std::move(welcome), rest = std::move(rest)](PeerConnection& peer) {
      accept_link(peer);
      (void)peer.read_frame();
      peer.send(welcome);
      rest(peer);
      peer.idle();
    };
  };
  const auto after_ident = [&](std::function<void(PeerConnection&)> rest) {
    return welcome_then(scripted_welcome(false), [rest = std::move(rest)](PeerConnection& peer) {
      (void)peer.read_frame();
      rest(peer);
    });
  };
  const struct {
    std::string what;
    std::function<void(PeerConnection&)> script;
    Refusal::Kind kind;
    std::string text_start;
    std::uint64_t code;
  } cases[] = {
      {"protocol 2", welcome_then(scripted_welcome(false, 2), [](PeerConnection&) {}), Refusal::Kind::unreachable,
       " speaks protocol 2 and this panel speaks 1", 0},
      {"a join password asked for and none held", welcome_then(scripted_welcome(true), [](PeerConnection&) {}),
       Refusal::Kind::conflict, "Scripted asks for a join password and the row holds none, so the panel cannot join it",
       0},
      {"an undecodable frame",
       after_ident([](PeerConnection& peer) { peer.send_message(0x2, std::vector<std::uint8_t>{0xff, 0x00}); }),
       Refusal::Kind::unreachable, "the server sent a frame this panel cannot read: bad_frame: ", 0},
      {"an ERROR before ROLES",
       after_ident([](PeerConnection& peer) {
         peer.send(auth_ok(42, {}));
         (void)peer.read_frame();
         peer.send(core::Error{4, std::string("admin proof did not verify")});
       }),
       Refusal::Kind::refused, "admin proof did not verify", 4},
      {"an ERROR without a text", after_ident([](PeerConnection& peer) { peer.send(core::Error{5, std::nullopt}); }),
       Refusal::Kind::refused, "the server refused that", 5},
      {"a close in the middle", after_ident([](PeerConnection& peer) { peer.close(); }), Refusal::Kind::unreachable,
       "the server closed the link", 0},
      {"user 0", after_ident([](PeerConnection& peer) { peer.send(auth_ok(0, {})); }), Refusal::Kind::unreachable,
       "the server did not name the account it let in", 0},
      {"an upgrade without the accept value",
       [](PeerConnection& peer) {
         peer.accept_upgrade();
         peer.idle();
       },
       Refusal::Kind::unreachable, " did not accept a control link: ", 0},
  };
  for (const auto& c : cases) {
    const auto outcome = read_scripted(c.script);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
    EXPECT_NE(outcome.error().text.find(c.text_start), std::string::npos) << c.what << ": " << outcome.error().text;
    EXPECT_EQ(outcome.error().code, c.code) << c.what;
  }
}

// A server frame head with a 64-bit length, whatever the length: the peer may announce more than it sends.
std::string long_frame_head(std::uint8_t first_byte, std::uint64_t length) {
  std::string head{static_cast<char>(first_byte), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) {
    head.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return head;
}

TEST(AdminWebManage, AMessagePastSixteenMibEndsTheLink) {
  constexpr std::size_t cap = net::ws::kMaxMessage;
  ASSERT_EQ(cap, std::size_t{16} << 20);
  const std::string over = "the link failed: the server sent a websocket message over 16777216 bytes";
  const struct {
    std::string what;
    std::function<void(PeerConnection&)> send;
    std::string text;
  } cases[] = {
      // Refused on the head alone: the link does not wait for bytes it would not keep.
      {"one frame announcing a byte more", [](PeerConnection& peer) { peer.write(long_frame_head(0x82, cap + 1)); },
       over},
      {"fragments that pass the cap together",
       [](PeerConnection& peer) {
         peer.write(long_frame_head(0x02, cap / 2) + std::string(cap / 2, '\xff'));
         peer.write(long_frame_head(0x80, cap / 2 + 1));
       },
       over},
      // Exactly the cap is read whole and only then found undecodable.
      {"a message of exactly the cap",
       [](PeerConnection& peer) { peer.write(long_frame_head(0x82, cap) + std::string(cap, '\xff')); },
       "the server sent a frame this panel cannot read: "},
  };
  for (const auto& c : cases) {
    const auto outcome = read_scripted([&](PeerConnection& peer) {
      accept_link(peer);
      (void)peer.read_frame();
      peer.send(scripted_welcome(false));
      (void)peer.read_frame();
      c.send(peer);
      peer.idle();
    });
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind, Refusal::Kind::unreachable) << c.what;
    EXPECT_TRUE(outcome.error().text.starts_with(c.text)) << c.what << ": " << outcome.error().text;
  }
}

TEST(AdminWebManage, RowsWithoutAnAddressOrAdminPasswordAreRefusedBeforeConnecting) {
  const auto row_with = [](auto change) {
    AdminServerRow row = scripted_row(1);
    change(row);
    return row;
  };
  const struct {
    AdminServerRow row;
    Refusal expected;
  } cases[] = {
      {row_with([](AdminServerRow& r) { r.host = "  "; }),
       Refusal::unreachable("Scripted has no address yet, so there is nothing to manage")},
      {row_with([](AdminServerRow& r) { r.port = 0; }),
       Refusal::unreachable("Scripted has no address yet, so there is nothing to manage")},
      {row_with([](AdminServerRow& r) { r.admin_password = " "; }),
       Refusal::conflict("Scripted has no admin password stored, so the panel cannot manage it")},
  };
  for (const auto& c : cases) {
    const auto outcome = run_task(manage::read(c.row, scripted_identity(), {}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
  EXPECT_EQ(manage::address_text("fd00::5", 8443), "[fd00::5]:8443");
  EXPECT_EQ(manage::address_text("[fd00::5]", 8443), "[fd00::5]:8443");
  EXPECT_EQ(manage::address_text("a.test", 1), "a.test:1");
}

TEST(AdminWebManage, PermissionNamesFollowTheGroups) {
  const auto all = manage::perm_names(0x3FFFF);
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(std::vector<std::string_view>(all.begin(), all.begin() + 6),
            (std::vector<std::string_view>{"view channels", "manage channels", "manage roles", "manage server",
                                           "view the audit log", "kick members"}));
  EXPECT_TRUE(manage::perm_names(0).empty());
  EXPECT_EQ(manage::perm_names(0x1F), (std::vector<std::string_view>{"view channels", "send messages",
                                                                     "add reactions", "attach files", "speak"}));
  EXPECT_EQ(manage::perm_names(0x40000), std::vector<std::string_view>{});
  EXPECT_EQ(manage::perm_name(0x3), "unknown");
  EXPECT_EQ(manage::perm_name(0x40000), "unknown");
  for (const auto& [kind, name] : std::vector<std::pair<std::uint64_t, std::string_view>>{
           {0, "text"}, {1, "voice"}, {2, "other"}, {3, "category"}, {7, "other"}}) {
    EXPECT_EQ(manage::kind_name(kind), name) << kind;
  }
}

TEST(AdminWebManage, ChannelEventsUpdateTheList) {
  manage::Link link;
  link.channels = {scripted_channel(1, "a"), scripted_channel(2, "b")};
  const auto names = [&] {
    std::string out;
    for (const auto& c : link.channels) {
      out += std::to_string(c.id) + c.name + " ";
    }
    return out;
  };
  const struct {
    core::ChanEvent event;
    std::string after;
  } steps[] = {
      {{2, scripted_channel(9, "new"), std::nullopt}, "1a 2b 9new "},
      {{1, scripted_channel(1, "again"), std::nullopt}, "2b 9new 1again "},
      {{2, scripted_channel(2, "renamed"), std::nullopt}, "2renamed 9new 1again "},
      {{3, std::nullopt, 9}, "2renamed 1again "},
      {{3, scripted_channel(1, "x"), std::nullopt}, "2renamed 1again "},
      {{4, scripted_channel(5, "x"), 5}, "2renamed 1again "},
  };
  for (const auto& step : steps) {
    link.apply_channel_event(core::Frame(core::ChanEvent(step.event)));
    EXPECT_EQ(names(), step.after);
  }
  link.apply_channel_event(core::Frame(core::Invites{}));
  EXPECT_EQ(names(), "2renamed 1again ");
}

TEST(AdminWebManage, SnapshotReadsTheRow) {
  manage::Link link;
  AdminServerRow row = scripted_row(8443);
  row.join_password = " \t ";
  row.fingerprint = "recorded";
  const json snapshot = link.snapshot(row, {}, {});
  EXPECT_EQ(snapshot.at("settings").at("join_password_set"), false);
  EXPECT_EQ(snapshot.at("settings").at("fingerprint"), "recorded");
  EXPECT_EQ(snapshot.at("invites"), json::array());
  core::InviteEntry invite{5, "door", 1, 2, 3, 1, true};
  EXPECT_EQ(manage::invite_json(invite), (json{{"created_at", 1}, {"expires_at", 2}, {"id", 5}, {"label", "door"},
                                               {"max_uses", 3}, {"revoked", true}, {"uses", 1}}));
}

TEST(AdminWebManage, BodyReadersAndFrames) {
  const struct {
    std::string what;
    manage::ActRead act;
    std::string expected;  // the frame's debug form, or the refusal
  } cases[] = {
      {"channel name of spaces", manage::channel_create_body(act_body(R"({"name":"   "})")), "a channel needs a name"},
      {"channel without a name", manage::channel_create_body(act_body("{}")), "a channel needs a name"},
      {"voice channel without a parent", manage::channel_create_body(act_body(R"({"name":" talk ","kind":1})")),
       core::Frame(core::ChanCreate{1, "talk", std::nullopt, std::nullopt, {}, std::nullopt}).debug()},
      {"channel kind as text", manage::channel_create_body(act_body(R"({"kind":"1","name":"x"})")),
       "kind must be a whole number"},
      {"update with parent 0", manage::channel_update_body(act_body(R"({"parent":0,"position":2})"), 4),
       core::Frame(core::ChanUpdate{4, std::nullopt, std::nullopt, 2, std::nullopt}).debug()},
      {"update with an empty name", manage::channel_update_body(act_body(R"({"name":" "})"), 4),
       "a channel name cannot be empty"},
      {"role with only a name", manage::role_create_body(act_body(R"({"name":"crew"})")),
       core::Frame(core::RoleCreate{"crew", 0, false, false, 31}).debug()},
      {"role without a name", manage::role_create_body(act_body(R"({"colour":2})")), "a role needs a name"},
      {"role hoist as a number", manage::role_create_body(act_body(R"({"name":"x","hoist":1})")),
       "hoist must be true or false"},
      {"role update with only a colour", manage::role_update_body(act_body(R"({"colour":3})"), 6),
       core::Frame(core::RoleUpdate{6, std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}).debug()},
      {"role update with an empty name", manage::role_update_body(act_body(R"({"name":""})"), 6),
       "a role name cannot be empty"},
      {"order from an empty body", manage::role_order_body(act_body("")), "the request is not JSON"},
      {"order of nothing", manage::role_order_body(act_body(R"({"roles":[]})")), "the role order cannot be empty"},
      {"order with a text", manage::role_order_body(act_body(R"({"roles":[4,"5"]})")),
       "every entry in the order must be a role id"},
      {"order without roles", manage::role_order_body(act_body(R"({"order":[4]})")), "send the whole role order"},
      {"order with duplicates", manage::role_order_body(act_body(R"({"roles":[5,4,5]})")),
       core::Frame(core::RoleReorder{{5, 4, 5}}).debug()},
      {"invite with a blank label", manage::invite_create_body(act_body(R"({"label":"  ","max_uses":3})")),
       core::Frame(core::InviteCreate{"", 3, std::nullopt}).debug()},
      {"invite from a broken body", manage::invite_create_body(act_body("{")), "the body is not JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.act ? c.act->frame().debug() : c.act.error(), c.expected) << c.what;
  }
  EXPECT_EQ(manage::Act{manage::ChannelDelete{3}}.frame().debug(), core::Frame(core::ChanDelete{3}).debug());
  EXPECT_EQ(manage::Act{manage::InviteRevoke{8}}.frame().debug(), core::Frame(core::InviteRevoke{8}).debug());
  EXPECT_EQ(manage::Act{manage::RoleDelete{9}}.frame().debug(), core::Frame(core::RoleDelete{9}).debug());
}

TEST(AdminWebManage, AnswersByRefusalKind) {
  const struct {
    manage::Outcome<json> outcome;
    std::string_view read_status;
    std::string read_body;
    std::string_view write_status;
    std::string write_body;
  } cases[] = {
      {json{{"ok", true}}, "200 OK", R"({"ok":true})", "200 OK", R"({"ok":true})"},
      {tl::unexpected(Refusal::conflict("c")), "409 Conflict", "c", "409 Conflict", "c"},
      {tl::unexpected(Refusal::unreachable("u")), "200 OK", R"({"error":"u","ok":false})", "400 Bad Request", "u"},
      {tl::unexpected(Refusal::refused(5, "r")), "200 OK", R"({"code":5,"error":"r","ok":false})", "200 OK",
       R"({"code":5,"error":"r","ok":false})"},
  };
  for (const auto& c : cases) {
    const auto read = manage::read_response(c.outcome);
    EXPECT_EQ(read.status, c.read_status);
    EXPECT_EQ(answer_text(read), c.read_body);
    const auto write = manage::write_response(c.outcome);
    EXPECT_EQ(write.status, c.write_status);
    EXPECT_EQ(answer_text(write), c.write_body);
  }
}

// Through the routes: a server that never greets, within a shortened limit.
TEST(AdminWebManage, ASilentServerRunsOutTheLimit) {
  admin_web::AdminWeb::Options options;
  options.limits.manage = std::chrono::seconds(2);
  testing_support::PanelHarness panel(testing_support::panel_config(), std::move(options));
  const std::string cookie = panel.sign_in();
  FakeTlsServer silent(
      server_pair().server_config,
      [](PeerConnection& peer) {
        accept_link(peer);
        peer.idle();
      },
      2);
  const std::uint16_t port = silent.address().port();
  Store& store = panel.harness().store();
  const std::int64_t id = store.admin().admin_server_add("Quiet", "127.0.0.1", port, "", 5).value();
  ASSERT_TRUE(store.admin().admin_server_credentials(id, "", "admin words", 6).value());
  const std::string base = "/api/admin/servers/" + std::to_string(id);

  const auto read = panel.ask_signed("GET", base + "/manage", cookie);
  EXPECT_EQ(read.status, "200 OK");
  EXPECT_EQ(answer_text(read), R"({"error":"Quiet did not answer within 2 seconds","ok":false})");

  const auto write = panel.ask_signed("POST", base + "/channels", cookie, R"({"name":"new one"})");
  EXPECT_EQ(write.status, "400 Bad Request");
  EXPECT_EQ(answer_text(write), "Quiet did not answer within 2 seconds");
  const auto audit = store.moderation().audit_tail(1).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "admin_server_channel_create");
  EXPECT_EQ(audit[0].detail.value_or(""), "channel create new one on server Quiet from 127.0.0.1");

  silent.finish();
}

TEST(AdminWebManage, RouteRefusalsComeBeforeTheLink) {
  testing_support::PanelHarness panel;
  const std::string cookie = panel.sign_in();
  Store& store = panel.harness().store();
  const std::int64_t id = store.admin().admin_server_add("Bare", "127.0.0.1", 1, "", 5).value();
  const std::string base = "/api/admin/servers/" + std::to_string(id);
  const struct {
    std::string_view method;
    std::string target;
    std::string_view body;
    std::string_view status;
    std::string answer;
  } cases[] = {
      {"GET", base + "/manage", "", "409 Conflict", "Bare has no admin password stored, so the panel cannot manage it"},
      {"POST", base + "/channels", R"({"name":"n"})", "409 Conflict",
       "Bare has no admin password stored, so the panel cannot manage it"},
      {"POST", base + "/roles/order", "", "400 Bad Request", "the request is not JSON"},
      {"POST", "/api/admin/servers/999/roles/order", "", "404 Not Found", "no such server"},
      {"GET", "/api/admin/servers/x/manage", "", "400 Bad Request", "id must be a number"},
      {"PATCH", base + "/roles/y", "{}", "400 Bad Request", "id and role must be numbers"},
      {"DELETE", base + "/invites/y", "", "400 Bad Request", "id and invite must be numbers"},
  };
  for (const auto& c : cases) {
    const auto answer = panel.ask_signed(c.method, c.target, cookie, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer_text(answer), c.answer) << c.target;
  }
  ASSERT_TRUE(store.admin().admin_server_settle(id, "restarting", "", "", 7));
  const auto busy = panel.ask_signed("POST", base + "/roles/order", cookie, "");
  EXPECT_EQ(busy.status, "409 Conflict");
  EXPECT_EQ(answer_text(busy), "a run is in flight for this server; wait for it to finish");
}

}  // namespace
}  // namespace harbek::server
