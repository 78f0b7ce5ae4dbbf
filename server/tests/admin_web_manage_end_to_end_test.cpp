/*
 * Runs a hub's panel against a live managed server over TLS on loopback and checks that changes
 * asked of the panel arrive at the server, its members and the audit log, and that passwords show
 * up in no log or error. `ManagedPair` holds both servers, records the managed one through the
 * panel's own routes and keeps the member clients. Those clients make progress only while `drive`
 * runs their io_context, so every panel request made through the pair first pumps them. Both
 * servers and the members must share one derivation, or no proof would verify.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/manage.h"
#include "admin_web_support.h"
#include "config/identity.h"
#include "crypto.h"
#include "live_server.h"
#include "log.h"
#include "selftest/test_client.h"
#include "server_test_support.h"
#include "state/abuse.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/moderation.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
namespace manage = admin_web::manage;
using nlohmann::json;
using testing_support::answer_text;
using testing_support::TempDir;

// These two are searched for word for word in answers, log records and audit rows, so they must
// stay phrases that no ordinary message contains.
constexpr std::string_view kManagedJoin = "managed join words";
constexpr std::string_view kManagedAdmin = "managed admin words";
// The longest that one `seen` waits. It is spent in full only when the frame does not come, so it
// can be generous.
constexpr auto kEventWait = std::chrono::seconds(10);

// Runs `task` on `io`, which outlives it, until it ends: clients made here keep their connections between
// calls, and what the server sends them meanwhile waits in their sockets.
template <class T>
asio::awaitable<void> drive_into(asio::awaitable<T> task, std::optional<T>* out) {
  // The result goes out through an optional because the completion handler in `drive` receives
  // only an exception, and because `T` need not be default-constructible.
  out->emplace(co_await std::move(task));
}

// Turns a coroutine into a blocking call on the test's thread. It returns as soon as the task
// ends, even if other work is still queued on `io`; that work waits for the next call.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  // A context that ran out of work in an earlier call is stopped, and `run_one` would then return
  // 0 at once without running the new task.
  io.restart();
  asio::co_spawn(io, drive_into(std::move(task), &out), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // One handler at a time, so that `done` is looked at after each; a plain `run()` would go on for
  // as long as anything else was pending on the context.
  while (!done && io.run_one() > 0) {
  }
  // Must come before the result is read: a task that threw has not filled `out`.
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*out);
}

// The verifiers on both sides, and the members' proofs, derived cheaply: these tests are about the links, not the
// derivation. The managed server keeps the verifiers made here and the panel and the members prove with the same
// derivation.
Result<Verifier> managed_derive(std::string_view password, const Salt& salt) {
  return testing_support::fake_derive(password, salt);
}

// The awaitable form that `manage::read` and `manage::write` take. It derives on the spot without
// suspending, and takes its arguments by value so that the coroutine frame owns them until it
// runs.
asio::awaitable<manage::Derivation> derive_as_managed(std::string what, std::string password, Salt salt) {
  co_return manage::derivation(managed_derive, what, password, salt);
}

// Checks with EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one.
Config managed_config(const TempDir& dir) {
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  config.name = "Managed";
  EXPECT_TRUE(config.set_join_password(kManagedJoin, managed_derive));
  EXPECT_TRUE(config.set_admin_password(kManagedAdmin, managed_derive));
  return config;
}

// The panel must derive as the managed server did. With any other function its proofs for the join
// and admin passwords would not match the verifiers set in `managed_config`.
admin_web::AdminWeb::Options managed_links() {
  admin_web::AdminWeb::Options options = testing_support::patient_links();
  options.derive = managed_derive;
  return options;
}

// A managed server on loopback with its own certificate, a member joined to it, and a hub's panel that
// recorded it by hand.
class ManagedPair {
 public:
  // Members are built in the order they are declared, not as listed here: the directory, the
  // config in it, the server, then the panel, and only then the sign-in that needs the panel. The
  // body records the server first and sets the passwords second, since the PATCH path contains the
  // id that the POST returns.
  ManagedPair() : config_(managed_config(dir_)), server_(config_), cookie_(panel_.sign_in()) {
    const std::string base = server_.base();
    // The port is whatever follows the last colon, so a base ending in `:4433` gives 4433.
    port_ = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // Read after the server is up, and kept so that the clients can be given this server's own
    // certificate when they connect.
    std::ifstream in(config_.generated_cert_path(), std::ios::binary);
    cert_pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto added = ask("POST", "/api/admin/servers",
                           R"({"name":"Managed","host":"127.0.0.1","port":)" + std::to_string(port_) + "}");
    // An answer without an id leaves 0, and the PATCH below then fails its check and prints the
    // panel's reply.
    id_ = json::parse(answer_text(added)).value("id", std::int64_t{0});
    const auto set = ask("PATCH", path(""),
                         R"({"join_password":")" + std::string(kManagedJoin) + R"(","admin_password":")" +
                             std::string(kManagedAdmin) + R"("})");
    EXPECT_EQ(set.status, "200 OK") << answer_text(set);
  }

  admin_web::Response ask(std::string_view method, const std::string& target, std::string_view body = {}) {
    answer_members();
    return panel_.ask_signed(method, target, cookie_, body);
  }
  // A refusal by the managed server also arrives with status 200, with `ok` false in the body, so
  // callers still have to look at `ok`. The parse is told not to throw: a body that is not JSON
  // yields a discarded value.
  json ask_json(std::string_view method, const std::string& target, std::string_view body = {}) {
    const auto answer = ask(method, target, body);
    EXPECT_EQ(answer.status, "200 OK") << target << ": " << answer_text(answer);
    return json::parse(answer_text(answer), nullptr, false);
  }
  // `rest` is either empty, for the row itself, or starts with its own slash.
  std::string path(std::string_view rest) const { return "/api/admin/servers/" + std::to_string(id_) + std::string(rest); }

  // A member of the managed server, joined with its join password; the first one owns it. The pair keeps it
  // (see `answer_members`).
  selftest::TestClient& join_member(std::string name) {
    auto client = drive(member_io_, join_coroutine(port_, cert_pem_, std::move(name)));
    EXPECT_TRUE(client) << client.error().report();
    // The reference stays good while more members join, because a list never moves its nodes.
    return members_.emplace_back(std::move(*client));
  }
  // The next frame the member received that `matches`.
  std::optional<core::Frame> seen(selftest::TestClient& member, selftest::FramePredicate matches) {
    // The result has two levels: an error when the link failed, and an empty optional when no
    // matching frame came. The first fails the test here, the second is left to the caller, who
    // must check before reading the frame.
    auto frame = drive(member_io_, member.wait_for(kEventWait, std::move(matches)));
    EXPECT_TRUE(frame) << frame.error().report();
    return frame ? std::move(*frame) : std::nullopt;
  }
  template <class T>
  asio::awaitable<T> in_member_io(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  asio::io_context& member_io() { return member_io_; }

  testing_support::PanelHarness& panel() { return panel_; }
  testing_support::LiveServer& server() { return server_; }
  std::int64_t id() const { return id_; }
  std::uint16_t port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }
  // Newest row first, so `front()` is the latest action. At most 200 rows are returned, so tests
  // that compare sizes before and after hold only while the log is shorter than that.
  std::vector<AuditLogRow> audit() { return panel_.harness().store().moderation().audit_tail(200).value(); }

 private:
  // Static and with its arguments by value, so that nothing in the coroutine depends on the
  // caller's temporaries or on the pair itself.
  static asio::awaitable<Result<selftest::TestClient>> join_coroutine(std::uint16_t port, std::string cert,
                                                                      std::string name) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    auto client = co_await selftest::TestClient::connect_tls(at, std::move(cert), "localhost");
    HARBEK_CO_CHECK(client);
    // Must be set before `join`, which proves the join password with it; the server's verifier was
    // made by the same function.
    client->derive = managed_derive;
    auto joined = co_await client->join(std::move(name), std::string(kManagedJoin));
    HARBEK_CO_CHECK(joined);
    co_return std::move(*client);
  }

  // Files what the server sent each member since the last request, its pings answered: the test talks to
  // the panel for long stretches, and on a loaded machine a member silent past the server's limit is cut.
  void answer_members() {
    for (selftest::TestClient& member : members_) {
      // At most sixteen pumps of a millisecond each, so a member that keeps receiving cannot hold
      // up the request for long. A quiet member ends its turn after the first one.
      for (int message = 0; message < 16; ++message) {
        const auto open = drive(member_io_, member.pump(std::chrono::milliseconds(1)));
        if (!open || !*open) {
          break;
        }
      }
    }
  }

  // The order matters in both directions. The config and the server use the directory and so come
  // after it, and destruction runs backwards, so the server is gone before its files are.
  TempDir dir_;
  Config config_;
  testing_support::LiveServer server_;
  testing_support::PanelHarness panel_{testing_support::panel_config(), managed_links()};
  std::string cookie_;
  // Declared before `members_`, so that the clients and their sockets are destroyed while the
  // context they run on still exists.
  asio::io_context member_io_;
  std::uint16_t port_ = 0;
  std::string cert_pem_;
  std::int64_t id_ = 0;
  // Kept in place: tests hold them by reference.
  std::list<selftest::TestClient> members_;
};

// Looks only at the detail text and only for the two passwords the managed server really has; a
// row without a detail counts as empty.
bool no_password_in(const std::vector<AuditLogRow>& rows) {
  for (const AuditLogRow& row : rows) {
    const std::string detail = row.detail.value_or("");
    if (detail.find(kManagedJoin) != std::string::npos || detail.find(kManagedAdmin) != std::string::npos) {
      return false;
    }
  }
  return true;
}

TEST(AdminWebManageEndToEnd, RecordedListedDetailedAndProbedBothWays) {
  ManagedPair pair;
  // The list leaves the admin password out, while the detail of a single row gives both passwords
  // back to the signed-in admin.
  const json listed = pair.ask_json("GET", "/api/admin/servers");
  ASSERT_EQ(listed.at("servers").size(), 1u);
  EXPECT_EQ(listed.at("servers")[0].at("actions").at("manage"), true);
  EXPECT_FALSE(listed.at("servers")[0].contains("admin_password"));
  const json detail = pair.ask_json("GET", pair.path(""));
  EXPECT_EQ(detail.at("join_password"), kManagedJoin);
  EXPECT_EQ(detail.at("admin_password"), kManagedAdmin);

  // This probe names host and port in the body and needs no row. The later one goes by the row's
  // id, and its outcome is kept on the row.
  const json typed = pair.ask_json("POST", "/api/admin/servers/probe",
                                   R"({"host":"127.0.0.1","port":)" + std::to_string(pair.port()) + "}");
  EXPECT_EQ(typed.at("ok"), true) << typed.dump();
  EXPECT_EQ(typed.at("status"), 200);
  EXPECT_EQ(typed.at("name"), "Managed");
  EXPECT_EQ(typed.at("proto"), 1);
  EXPECT_EQ(typed.at("join_password"), true);
  EXPECT_TRUE(typed.at("fingerprint").is_string());

  const json saved = pair.ask_json("POST", pair.path("/probe"));
  EXPECT_EQ(saved.at("ok"), true) << saved.dump();
  // Read straight from the hub's store, to show that the answer of the saved probe was also
  // written down and not only returned.
  const auto row = pair.panel().harness().store().admin().admin_server(pair.id()).value();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->last_ok);
  EXPECT_EQ(row->last_detail, saved.at("detail"));
  EXPECT_GT(row->last_checked_at, 0u);
  EXPECT_TRUE(no_password_in(pair.audit()));
}

TEST(AdminWebManageEndToEnd, ReadsShowTheServerAndTheSameAccountEachTime) {
  ManagedPair pair;
  auto& owner = pair.join_member("owner");
  const json first = pair.ask_json("GET", pair.path("/manage"));
  ASSERT_EQ(first.at("ok"), true) << first.dump();
  std::vector<std::string> channel_names;
  for (const json& channel : first.at("channels")) {
    channel_names.push_back(channel.at("name"));
  }
  // The channels a new server starts with, in the order it lists them.
  EXPECT_EQ(channel_names, (std::vector<std::string>{"general", "Voice"}));
  ASSERT_FALSE(first.at("roles").empty());
  for (const json& role : first.at("roles")) {
    EXPECT_TRUE(role.at("bits").is_array());
  }
  EXPECT_EQ(first.at("invites"), json::array());
  const json& settings = first.at("settings");
  EXPECT_EQ(settings.at("name"), "Managed");
  EXPECT_EQ(settings.at("needs_join"), true);
  EXPECT_EQ(settings.at("join_password_set"), true);
  // The account the panel itself holds on the managed server. It must be a real one and not the
  // owner's, who joined first.
  const std::uint64_t panel_user = settings.at("panel_user");
  EXPECT_NE(panel_user, 0u);
  EXPECT_NE(panel_user, owner.auth()->user_id);

  // If the panel joined as a newcomer for each read, this id would differ from the first one.
  const json second = pair.ask_json("GET", pair.path("/manage"));
  EXPECT_EQ(second.at("settings").at("panel_user"), panel_user);

  // The panel's identity comes from the hub's own: derived again, as at a restart, it is the same account.
  const auto row = pair.panel().harness().store().admin().admin_server(pair.id()).value();
  ASSERT_TRUE(row);
  const auto again = admin_web::PanelIdentity::derive(pair.panel().state().identity());
  // Calls the read directly, past the panel's routes and whatever the panel keeps in memory, so
  // the same account can only come from the freshly derived identity.
  const auto reread = drive(pair.member_io(), manage::read(*row, again, {}, derive_as_managed));
  ASSERT_TRUE(reread) << reread.error().text;
  EXPECT_EQ(reread->at("settings").at("panel_user"), panel_user);
}

TEST(AdminWebManageEndToEnd, AWrongAdminPasswordAndTheCoolOffComeBackAsTheServerSaidThem) {
  ManagedPair pair;
  // Changes only what the hub's row holds. The managed server keeps its own password, so the
  // panel's next proof is wrong.
  ASSERT_EQ(pair.ask("PATCH", pair.path(""), R"({"admin_password":"not the one"})").status, "200 OK");
  const json refused = pair.ask_json("GET", pair.path("/manage"));
  // Compared as a whole object, so an additional field in the refusal would fail the test too.
  EXPECT_EQ(refused, (json{{"code", 4}, {"error", "admin proof did not verify"}, {"ok", false}}));

  for (std::size_t i = 0; i < kAuthFailuresForCoolOff; ++i) {
    (void)testing_support::run_awaitable(pair.server().state().abuse().note_auth_failure("127.0.0.1"));
  }
  const json cooling = pair.ask_json("GET", pair.path("/manage"));
  EXPECT_EQ(cooling.at("ok"), false);
  EXPECT_EQ(cooling.at("code"), 7);
  // Only the start is compared, because the waiting time that follows depends on how long the test
  // has taken.
  EXPECT_TRUE(cooling.at("error").get<std::string>().starts_with("too many failed attempts, retry in "))
      << cooling.dump();
  EXPECT_TRUE(no_password_in(pair.audit()));
}

// Follows one channel, one role and one invite from creation to removal. Each step is checked in
// the panel's answer, and channel and role steps also in the frame the member receives. The steps
// build on each other: ids taken from one answer form the paths of the next requests, and every
// wait takes the member's next matching frame.
TEST(AdminWebManageEndToEnd, EveryKindOfChangeReachesTheServerAndItsMembers) {
  ManagedPair pair;
  auto& member = pair.join_member("owner");
  // In this test op 1 goes with a created channel, 2 with a changed one and 3 with a removed one.
  const auto chan_event = [](std::uint64_t op) {
    return [op](const core::Frame& f) { return f.is<core::ChanEvent>() && f.get<core::ChanEvent>()->op == op; };
  };
  const auto roles_with = [](std::string name, bool present) {
    return [name, present](const core::Frame& f) {
      const auto* roles = f.get<core::Roles>();
      // Without this check a frame of another kind would count as a role list that lacks the name,
      // and a wait for `present` false would end too early.
      if (roles == nullptr) {
        return false;
      }
      const bool found = std::any_of(roles->roles.begin(), roles->roles.end(),
                                     [&](const core::Role& r) { return r.name == name; });
      return found == present;
    };
  };
  const auto find = [](const json& list, std::string_view key, const json& value) -> json {
    for (const json& entry : list) {
      if (entry.at(key) == value) {
        return entry;
      }
    }
    // A null value stands for no match, so callers test `is_object()` for found and `is_null()`
    // for gone.
    return json();
  };

  // Channels.
  const json created = pair.ask_json("POST", pair.path("/channels"), R"({"name":" planning ","kind":0})");
  const json channel = find(created.at("channels"), "name", "planning");
  ASSERT_TRUE(channel.is_object()) << created.dump();
  const auto seen_create = pair.seen(member, chan_event(1));
  ASSERT_TRUE(seen_create);
  EXPECT_EQ(seen_create->get<core::ChanEvent>()->channel->name, "planning");
  const std::string channel_path = pair.path("/channels/" + std::to_string(channel.at("id").get<std::uint64_t>()));

  const json renamed = pair.ask_json("PATCH", channel_path, R"({"name":"plans","parent":0})");
  EXPECT_TRUE(find(renamed.at("channels"), "name", "plans").is_object()) << renamed.dump();
  const auto seen_update = pair.seen(member, chan_event(2));
  ASSERT_TRUE(seen_update);
  EXPECT_EQ(seen_update->get<core::ChanEvent>()->channel->name, "plans");

  // Roles.
  const json role_made = pair.ask_json("POST", pair.path("/roles"), R"({"name":"crew","colour":2,"perms":3})");
  const json role = find(role_made.at("roles"), "name", "crew");
  ASSERT_TRUE(role.is_object()) << role_made.dump();
  // `perms` is a bit mask. 3 is 1 + 2, the two lowest bits, and the answer spells them out as
  // these two names.
  EXPECT_EQ(role.at("bits"), (json{"view channels", "send messages"}));
  EXPECT_EQ(role.at("builtin"), false);
  ASSERT_TRUE(pair.seen(member, roles_with("crew", true)));
  const std::uint64_t role_id = role.at("id");
  const std::string role_path = pair.path("/roles/" + std::to_string(role_id));

  const json recoloured = pair.ask_json("PATCH", role_path, R"({"colour":5})");
  EXPECT_EQ(find(recoloured.at("roles"), "id", role_id).at("colour"), 5);
  EXPECT_EQ(pair.audit().front().detail.value_or(""), "role update on server Managed from 127.0.0.1");
  // The role was already there before the colour changed, so this waits for the further role list
  // that the update sends out, and takes it off the queue before the next step.
  ASSERT_TRUE(pair.seen(member, roles_with("crew", true)));

  // Only roles that are not built in go into the order, in the sequence just listed. The order
  // therefore stays the same; what is checked is that the request is accepted and announced.
  json order = json::array();
  for (const json& r : recoloured.at("roles")) {
    if (!r.at("builtin").get<bool>()) {
      order.push_back(r.at("id"));
    }
  }
  const json reordered = pair.ask_json("POST", pair.path("/roles/order"), json{{"roles", order}}.dump());
  EXPECT_EQ(reordered.value("ok", false), true) << reordered.dump();
  ASSERT_TRUE(pair.seen(member, roles_with("crew", true)));

  // Invites.
  const json invited = pair.ask_json("POST", pair.path("/invites"), R"({"label":" door ","max_uses":3})");
  ASSERT_TRUE(invited.contains("token")) << invited.dump();
  // 32 bytes are 256 bits, and at six bits a character without padding that takes 43 characters.
  EXPECT_EQ(invited.at("token").get<std::string>().size(), 43u);
  const json invite = find(invited.at("invites"), "label", "door");
  ASSERT_TRUE(invite.is_object()) << invited.dump();
  EXPECT_EQ(invite.at("revoked"), false);
  const std::string invite_path = pair.path("/invites/" + std::to_string(invite.at("id").get<std::uint64_t>()));
  const json revoked = pair.ask_json("DELETE", invite_path);
  // The token is handed out in the answer that creates the invite; the answer to the revocation
  // must not repeat it.
  EXPECT_FALSE(revoked.contains("token"));
  EXPECT_EQ(find(revoked.at("invites"), "label", "door").at("revoked"), true);
  // A newcomer holding the revoked invite is turned away.
  const auto token = core::crypto::base64_any_to_vec(invited.at("token").get<std::string>());
  ASSERT_TRUE(token && token->size() == 32);
  core::Bytes32 token_bytes{};
  std::copy(token->begin(), token->end(), token_bytes.begin());
  // The lambda captures nothing and gets its inputs as parameters, because a coroutine copies
  // those into its frame, while captures would live only as long as the lambda object.
  auto newcomer = drive(pair.member_io(), [](std::uint16_t port, std::string cert, core::Bytes32 t)
                                              -> asio::awaitable<Result<selftest::AuthOk>> {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    auto client = co_await selftest::TestClient::connect_tls(at, std::move(cert), "localhost");
    HARBEK_CO_CHECK(client);
    co_return co_await client->join_with_invite("newcomer", t);
  }(pair.port(), pair.cert_pem(), token_bytes));
  EXPECT_FALSE(newcomer);

  // Removals.
  const json role_gone = pair.ask_json("DELETE", role_path);
  // Looked up by id and not by name, so a role that was merely renamed would not pass as removed.
  EXPECT_TRUE(find(role_gone.at("roles"), "id", role_id).is_null());
  ASSERT_TRUE(pair.seen(member, roles_with("crew", false)));
  const json channel_gone = pair.ask_json("DELETE", channel_path);
  EXPECT_TRUE(find(channel_gone.at("channels"), "name", "plans").is_null());
  ASSERT_TRUE(pair.seen(member, chan_event(3)));

  // The managed server's own refusal.
  const json unknown = pair.ask_json("DELETE", pair.path("/channels/999999"));
  EXPECT_EQ(unknown.at("ok"), false) << unknown.dump();
  EXPECT_TRUE(unknown.at("code").is_number_unsigned());

  // Values the codec refuses never reach the server, and each attempt is on record.
  const struct {
    std::string target;
    std::string body;
  } unencodable[] = {
      {pair.path("/roles"), R"({"name":"x","colour":9})"},
      {pair.path("/roles"), R"({"name":"x","perms":262144})"},
      {pair.path("/roles"), R"({"name":")" + std::string(33, 'r') + R"("})"},
      {pair.path("/channels"), R"({"name":")" + std::string(65, 'c') + R"("})"},
  };
  for (const auto& c : unencodable) {
    // The count grows by one although the request is answered with 400: the attempt is written
    // down even when encoding it fails.
    const auto before = pair.audit().size();
    const auto answer = pair.ask("POST", c.target, c.body);
    EXPECT_EQ(answer.status, "400 Bad Request") << c.body;
    EXPECT_TRUE(answer_text(answer).starts_with("could not encode the request: bad_frame: ")) << answer_text(answer);
    // One row for each attempt, no more and no less.
    EXPECT_EQ(pair.audit().size(), before + 1) << c.body;
  }

  const auto audit = pair.audit();
  EXPECT_TRUE(no_password_in(audit));
  std::vector<std::string> actions;
  for (const AuditLogRow& row : audit) {
    actions.push_back(row.action);
  }
  for (const char* action :
       {"admin_server_channel_create", "admin_server_channel_update", "admin_server_channel_delete",
        "admin_server_role_create", "admin_server_role_update", "admin_server_role_delete",
        "admin_server_role_reorder", "admin_server_invite_create", "admin_server_invite_revoke"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;
  }
  // The double blanks are right: the text puts one blank on each side of the name, and the name `
  // planning ` brings its own.
  EXPECT_NE(std::find_if(audit.begin(), audit.end(),
                         [](const AuditLogRow& r) {
                           // The name as the body sent it.
                           return r.detail.value_or("") == "channel create  planning  on server Managed from 127.0.0.1";
                         }),
            audit.end());
}

// While a run holds the row, every managing request has to be refused by the panel before it opens
// a link. The test shows this from three sides: the answers, the unchanged audit count, and a
// member who hears of nothing between the channel made before and the one made after.
TEST(AdminWebManageEndToEnd, AWriteToARowThatTurnedBusyIsRefusedAndReachesNoOne) {
  ManagedPair pair;
  auto& member = pair.join_member("owner");
  const auto created = [](const core::Frame& f) {
    const auto* event = f.get<core::ChanEvent>();
    return event && event->op == 1;
  };
  const json made = pair.ask_json("POST", pair.path("/channels"), R"({"name":"before"})");
  ASSERT_EQ(made.at("ok"), true) << made.dump();
  // Takes the event for `before` off the member's queue, so that the next creation it sees must be
  // a later one.
  const auto first = pair.seen(member, created);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get<core::ChanEvent>()->channel->name, "before");
  const std::uint64_t before_id = first->get<core::ChanEvent>()->channel->id;

  // A run claims the row, as a publication does.
  Store& store = pair.panel().harness().store();
  // Claims the row directly in the store, which needs no real publication to be running. The
  // result must be true, or the row was not claimed and the refusals below would prove nothing.
  ASSERT_TRUE(store.admin().admin_server_busy(pair.id(), "publishing", std::nullopt, 7).value());
  const auto audited = pair.audit().size();
  const std::string channel = "/channels/" + std::to_string(before_id);
  // One entry for each kind of write, and the read as well. Role 4 and invite 1 need not exist,
  // since the refusal comes before the managed server is asked.
  const struct {
    std::string_view method;
    std::string rest;
    std::string_view body;
  } writes[] = {
      {"POST", "/channels", R"({"name":"during"})"},
      {"PATCH", channel, R"({"name":"during"})"},
      {"DELETE", channel, ""},
      {"POST", "/roles", R"({"name":"during"})"},
      {"PATCH", "/roles/4", R"({"name":"during"})"},
      {"DELETE", "/roles/4", ""},
      {"POST", "/roles/order", R"({"roles":[4]})"},
      {"POST", "/invites", R"({"label":"during"})"},
      {"DELETE", "/invites/1", ""},
      {"GET", "/manage", ""},
  };
  for (const auto& w : writes) {
    const auto answer = pair.ask(w.method, pair.path(w.rest), w.body);
    EXPECT_EQ(answer.status, "409 Conflict") << w.method << " " << w.rest;
    EXPECT_EQ(answer_text(answer), "a run is in flight for this server; wait for it to finish") << w.rest;
  }
  EXPECT_EQ(pair.audit().size(), audited) << "a refused write was recorded as an attempt";

  // Once the run is over the server shows none of them, and its member heard of none.
  ASSERT_TRUE(store.admin().admin_server_settle(pair.id(), "ready", "", "", 8));
  const json after = pair.ask_json("POST", pair.path("/channels"), R"({"name":"after"})");
  ASSERT_EQ(after.at("ok"), true) << after.dump();
  // Frames reach a member in the order the server sends them, so a channel created by one of the
  // refused writes would show up here in place of `after`.
  const auto next = pair.seen(member, created);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get<core::ChanEvent>()->channel->name, "after") << "a refused channel reached the server";
  std::vector<std::string> names;
  for (const json& c : after.at("channels")) {
    names.push_back(c.at("name"));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "before"), names.end());
  // The answer of the managed server itself is searched too, which would also reveal a refused
  // write whose event the member had missed.
  EXPECT_EQ(std::find(names.begin(), names.end(), "during"), names.end());
  for (const json& role : after.at("roles")) {
    EXPECT_NE(role.at("name"), "during");
  }
  EXPECT_EQ(after.at("invites"), json::array());
}

// Collects every answer, log record and audit row from a run of good, mistyped, overlong and
// missing passwords, then searches all of them for each password used. The requests come in a
// fixed order because each PATCH decides what the panel sends in those after it.
TEST(AdminWebManageEndToEnd, NoPasswordReachesALogEventOrAnErrorText) {
  // Alive before the pair, so the passwords' first storing is watched too.
  log::Capture capture;
  ManagedPair pair;
  const std::string wrong_admin = "mistyped admin words";
  // Too long to be stored, so both are refused with 400. They are among the secrets because an
  // error that quoted the rejected value would give it away.
  const std::string long_join = "overlong join words " + std::string(120, 'j');
  const std::string long_admin = "overlong admin words " + std::string(120, 'a');
  std::vector<std::string> answers;
  // Keeps the body of every answer for the search at the end, so a request added to this test
  // should go through here as well.
  const auto asked = [&](std::string_view method, const std::string& target, const std::string& body,
                         std::string_view status) {
    const auto answer = pair.ask(method, target, body);
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << body << ": " << answer_text(answer);
    answers.push_back(answer_text(answer));
  };

  asked("GET", pair.path("/manage"), "", "200 OK");
  asked("POST", pair.path("/channels"), R"({"name":"quiet"})", "200 OK");
  asked("POST", pair.path("/probe"), "", "200 OK");
  asked("GET", "/api/admin/servers", "", "200 OK");
  asked("PATCH", pair.path(""), json{{"join_password", long_join}}.dump(), "400 Bad Request");
  asked("PATCH", pair.path(""), json{{"admin_password", long_admin}}.dump(), "400 Bad Request");
  asked("PATCH", pair.path(""), R"({"admin_password":"   "})", "400 Bad Request");
  // The managed server turns a wrong admin password away, for a read and for a write.
  asked("PATCH", pair.path(""), json{{"admin_password", wrong_admin}}.dump(), "200 OK");
  // Still status 200: the managed server was reached and said no, and its refusal is in the body.
  asked("GET", pair.path("/manage"), "", "200 OK");
  asked("POST", pair.path("/channels"), R"({"name":"refused"})", "200 OK");
  // The default is true, so an answer without `ok` fails the check and does not pass for a
  // refusal.
  EXPECT_EQ(json::parse(answers.back()).value("ok", true), false) << answers.back();
  // Without the join password it still asks for, the row cannot be managed.
  asked("PATCH", pair.path(""), json{{"join_password", ""}, {"admin_password", std::string(kManagedAdmin)}}.dump(),
        "200 OK");
  // Here it is the panel that refuses, with 409, because the row lacks what it needs in order to
  // join.
  asked("GET", pair.path("/manage"), "", "409 Conflict");
  asked("POST", pair.path("/channels"), R"({"name":"refused"})", "409 Conflict");
  EXPECT_EQ(answers.back(), "Managed asks for a join password and the row holds none, so the panel cannot join it");

  const std::vector<std::string> secrets = {std::string(kManagedJoin), std::string(kManagedAdmin), wrong_admin,
                                            long_join, long_admin};
  const auto holds_secret = [&](std::string_view text) {
    return std::any_of(secrets.begin(), secrets.end(),
                       [&](const std::string& secret) { return text.find(secret) != std::string_view::npos; });
  };
  for (const std::string& answer : answers) {
    EXPECT_FALSE(holds_secret(answer)) << answer;
  }
  const auto records = capture.records();
  // The field values are searched as well as the message, since a password logged as a structured
  // field would not show in the message text.
  for (const log::Record& record : records) {
    EXPECT_FALSE(holds_secret(record.message)) << record.target << ": " << record.message;
    for (const auto& [key, value] : record.fields) {
      EXPECT_FALSE(holds_secret(value)) << record.target << ": " << record.message << " " << key;
    }
  }
  // The search saw the panel's own events, not an empty log.
  EXPECT_GE(capture.count("admin panel asked a managed server to make a change"), 3u);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const log::Record& r) { return r.target.starts_with("harbek_server::admin_web"); }));
  EXPECT_TRUE(no_password_in(pair.audit()));
  // Not a repeat of the check above: that one knows only the two real passwords, this one also
  // looks for the mistyped and the overlong ones.
  for (const AuditLogRow& row : pair.audit()) {
    EXPECT_FALSE(holds_secret(row.detail.value_or(""))) << row.action;
  }
}

// Runs two channel creations against the same server at the same time, as the same panel account.
// Both must succeed, and each must return a channel list of its own.
TEST(AdminWebManageEndToEnd, TwoWritesAtOnceEachAnswerFromTheirOwnLink) {
  ManagedPair pair;
  const auto row = pair.panel().harness().store().admin().admin_server(pair.id()).value();
  ASSERT_TRUE(row);
  // The identity the panel itself uses, so both links sign in to one account at once, as two
  // requests to the panel would.
  const auto& identity = pair.panel().web().identity();
  const manage::Act first{manage::ChannelCreate{0, "left", 0, std::nullopt, std::nullopt}};
  const manage::Act second{manage::ChannelCreate{0, "right", 0, std::nullopt, std::nullopt}};
  // The references point to objects in the test body, which outlive the coroutine because `drive`
  // returns only when it has ended. The row is taken by value and shared by both writes.
  const auto both = drive(pair.member_io(), [](const admin_web::PanelIdentity& id, AdminServerRow r,
                                               const manage::Act& a, const manage::Act& b)
                                                -> asio::awaitable<std::pair<manage::Outcome<json>, manage::Outcome<json>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Lives in the coroutine's frame, so it is still there while both writes are suspended.
    const admin_web::RegistryView view;
    // With the awaitable operators `&&` starts both writes side by side and resumes when both have
    // finished, giving the two outcomes in the order written.
    auto [x, y] = co_await (manage::write(id, r, a, view, derive_as_managed) &&
                            manage::write(id, r, b, view, derive_as_managed));
    co_return std::make_pair(std::move(x), std::move(y));
  }(identity, *row, first, second));
  for (const auto* outcome : {&both.first, &both.second}) {
    ASSERT_TRUE(*outcome) << outcome->error().text;
    // Each takes the first channel event its link sees, its own change or the other's.
    bool either = false;
    for (const json& c : (*outcome)->at("channels")) {
      either = either || c.at("name") == "left" || c.at("name") == "right";
    }
    EXPECT_TRUE(either) << (*outcome)->dump();
  }
}

}  // namespace
}  // namespace harbek::server
