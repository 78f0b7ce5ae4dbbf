// The panel's user administration on a real hub: protocol clients join over TLS, the panel is asked over
// HTTP on its own port, and the clients see what it did.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/users.h"
#include "crypto.h"
#include "fake_derive.h"
#include "live_server.h"
#include "log.h"
#include "mail_relay_support.h"
#include "mail_sink_support.h"
#include "mail/trust_roots.h"
#include "panel_wire_support.h"
#include "people/accounts.h"
#include "protocol_client_support.h"
#include "sealed_account_support.h"
#include "selftest/test_client.h"
#include "server_test_support.h"
#include "session/session.h"
#include "state/listeners.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/email.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using json = nlohmann::json;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::LiveServer;
using testing_support::run_awaitable;
using testing_support::TempDir;

// The login bodies below spell this password out as a JSON literal, so a change here has to be
// made there too, or the panel refuses the login and the tests run without a session cookie.
constexpr std::string_view kPanelPassword = "panel password";
// The longest a test waits for a frame it expects. It is a limit against hanging and not a timing
// under test, so it can be generous: a frame that arrives ends the wait early.
constexpr auto kWait = 20s;

// Stores the admin password as a `fake_derive` verifier. The panel has to check logins with the
// same derivation, which `PanelWorld` arranges through its tasks; changing one side alone makes
// the right password fail.
Config panel_hub(const TempDir& dir) {
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  // Port 0 lets the system pick a free port, so the address is not known until the server is up,
  // and the tests ask `panel_base()` for it.
  config.admin_web.port = 0;
  EXPECT_TRUE(config.set_admin_password(kPanelPassword, testing_support::fake_derive));
  return config;
}

// `status` stays 0 when the answer was too short to carry one, so a comparison with 200 or 404
// fails instead of reading garbage. `head` is the status line and headers without the blank line
// that ends them.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a connection of its own, read until the panel ends it.
HttpAnswer exchange(const std::string& host_port, std::string_view method, std::string_view target,
                    std::string_view cookie = {}, std::string_view body = {}) {
  // The calls below are blocking and use an `io_context` of their own. A test coroutine that calls
  // this holds its thread until the panel answers, so it depends on the server running on other
  // threads.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto colon = host_port.rfind(':');
  asio::ip::tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve(host_port.substr(0, colon), host_port.substr(colon + 1)));
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: panel\r\n";
  // A login has no session yet, so an empty cookie leaves the header out altogether.
  if (!cookie.empty()) {
    request += "Cookie: " + std::string(cookie) + "\r\n";
  }
  // The length is sent for an empty body too, as 0, so the panel knows that nothing follows the
  // blank line.
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             std::string(body);
  asio::write(socket, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  // Reading into a growing buffer ends only with an error, and the ordinary one is end of file
  // when the panel closes. Taking it in `ec` keeps it from being thrown; what had arrived by then
  // stays in `raw`.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  HttpAnswer answer;
  // Without a blank line `split` is npos: the whole text becomes the head and the body stays
  // empty.
  const auto split = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, split);
  answer.body = split == std::string::npos ? std::string() : raw.substr(split + 4);
  // In "HTTP/1.1 200 OK" the version and its space take places 0 to 8, so the three digits start
  // at 9. The size check keeps `substr` and `stoi` off an empty or cut answer.
  if (raw.size() > 12) {
    answer.status = std::stoi(raw.substr(9, 3));
  }
  return answer;
}

// A hub with its panel and a signed-in panel session.
class PanelWorld {
 public:
  // `adjust` changes the configuration before the server starts from it, and `tasks` lets a test
  // bring its own timings. The constructor then signs in once, and `ask` sends that cookie with
  // its requests.
  explicit PanelWorld(const std::function<void(Config&)>& adjust = {},
                      ServerTasks tasks = ServerTasks::of_this_build())
      : server_(config_of(dir_, adjust), cheap_panel_login(std::move(tasks))) {
    const auto answer = exchange(server_.panel_base(), "POST", "/api/admin/login", {},
                                 R"({"password":"panel password"})");
    // An ASSERT cannot stand in a constructor, so a failed login is reported here and the
    // construction goes on.
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto at = answer.head.find("Set-Cookie: ");
    // Keeps the name=value part and drops the attributes. "Set-Cookie: " is 12 characters: with it
    // at 40 and the semicolon at 68, the cookie is the 68 - 40 - 12 = 16 characters from 52 on,
    // such as "harbek_admin=abc".
    cookie_ = at == std::string::npos ? "" : answer.head.substr(at + 12, answer.head.find(';', at) - at - 12);
  }

  LiveServer& server() { return server_; }
  ServerState& state() { return server_.state(); }

  HttpAnswer ask(std::string_view method, std::string_view target, std::string_view body = {}) {
    return exchange(server_.panel_base(), method, target, cookie_, body);
  }
  // Opens a further panel session and hands its cookie to the caller. `cookie_` is left alone, so
  // the first session stays usable through `ask` and the new one through `ask_as`.
  std::string sign_in_again() {
    const auto answer = exchange(server_.panel_base(), "POST", "/api/admin/login", {},
                                 R"({"password":"panel password"})");
    const auto at = answer.head.find("Set-Cookie: ");
    return answer.head.substr(at + 12, answer.head.find(';', at) - at - 12);
  }
  HttpAnswer ask_as(const std::string& cookie, std::string_view method, std::string_view target) {
    return exchange(server_.panel_base(), method, target, cookie);
  }

  // With the seed of an earlier client the join is that same user on another connection; without
  // one it is a newcomer. The name and seed are taken by value because the coroutine keeps them
  // across its suspensions.
  asio::awaitable<Result<TestClient>> join(std::string name, std::optional<crypto::Seed> seed = std::nullopt) {
    const auto bound = state().listeners().bound();
    co_return co_await testing_support::connect_and_join(bound->control, state().tls()->cert_pem, std::move(name),
                                                         seed);
  }

 private:
  // These tests are not about the panel's own login: it derives cheaply, as the hub's stored verifier was.
  static ServerTasks cheap_panel_login(ServerTasks tasks) {
    // Replaces the panel's task alone and leaves the others as the caller passed them, so a test's
    // session timings survive. The derivation has to be the one `panel_hub` stored the password
    // with.
    tasks.admin_panel = testing_support::panel_deriving_with(testing_support::fake_derive);
    return tasks;
  }
  // Static, with the directory passed in, because it runs in the initializer list while the object
  // is still being built.
  static Config config_of(const TempDir& dir, const std::function<void(Config&)>& adjust) {
    Config config = panel_hub(dir);
    // Calling an empty `std::function` throws, and most worlds here are built without an
    // adjustment.
    if (adjust) {
      adjust(config);
    }
    return config;
  }

  // Must stay declared before `server_`: the server's configuration is made from the directory,
  // and members are destroyed in reverse, so the directory outlives the server that works in it.
  TempDir dir_;
  LiveServer server_;
  std::string cookie_;
};

// `user_path(7, "/ban")` gives "/api/admin/users/7/ban"; without the second argument it names the
// user itself, for GET, PATCH and DELETE.
std::string user_path(std::uint32_t id, std::string_view rest = {}) {
  return "/api/admin/users/" + std::to_string(id) + std::string(rest);
}

// Bob is the witness: what he is sent shows that the rename and the key rotation reached other
// members. Ann holds two connections, so the deletion has more than one to close.
TEST(AdminWebUsersEndToEnd, EditsReachOtherClientsAndADeletionClosesRotatesAndFreesTheId) {
  PanelWorld world;
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto owner = co_await world.join("owner");
    auto bob = co_await world.join("bob");
    // Ann joins last, so her id is the highest and is given again after her deletion.
    auto ann = co_await world.join("ann");
    // If the join failed there is no client to read a seed from; the default one merely lets the
    // next line run before the check below ends the test.
    const crypto::Seed ann_seed = ann ? ann->seed : crypto::Seed{};
    auto ann_again = co_await world.join("ann", ann_seed);
    EXPECT_TRUE(owner && bob && ann && ann_again);
    // ASSERT macros leave with a plain `return`, which a coroutine may not contain. Hence the
    // pattern in these tests: EXPECT reports the failure, then a guard leaves with `co_return
    // false` before anything missing is dereferenced.
    if (!owner || !bob || !ann || !ann_again) {
      co_return false;
    }
    const std::uint32_t ann_id = ann->auth()->user_id;
    const std::uint64_t general = testing_support::first_text_channel(*bob->auth());

    // Two devices in the listing and the detail.
    const auto listed = json::parse(world.ask("GET", "/api/admin/users").body);
    EXPECT_EQ(listed["users"].back()["online"], true);
    const auto detail = json::parse(world.ask("GET", user_path(ann_id)).body);
    // Both connections signed in with one key, so they count as two sessions of one user and not
    // as two users.
    EXPECT_EQ(detail["sessions"].size(), 2u);

    const auto renamed = world.ask("PATCH", user_path(ann_id), R"({"display_name":"Annie","nickname":"A"})");
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    // Bob may have other user events waiting, such as those of the joins, so the predicate asks
    // for ann's id and the new name together. An event of hers with the old name is passed over.
    const auto is_ann_renamed = [ann_id](const core::Frame& f) {
      const auto* event = f.get<core::UserEvent>();
      return event && event->user && event->user->id == ann_id && event->user->display_name == "Annie";
    };
    auto seen = co_await bob->wait_for(kWait, is_ann_renamed);
    EXPECT_TRUE(seen && *seen) << "bob was not told of the new name";
    if (seen && *seen) {
      // One PATCH changed both fields, and the event that carries the new name has to carry the
      // nickname as well.
      EXPECT_EQ((*seen)->get<core::UserEvent>()->user->nickname, "A");
    }

    const auto deleted = world.ask("DELETE", user_path(ann_id));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    const json counts = json::parse(deleted.body);
    EXPECT_EQ(counts["ok"], true);
    // Checks that the counts are reported, not their values, which depend on what the store held
    // for ann.
    EXPECT_TRUE(counts.contains("removed_rows") && counts.contains("removed_dm_channels"));
    for (TestClient* device : {&*ann, &*ann_again}) {
      const auto close = co_await testing_support::until_closed(*device);
      EXPECT_TRUE(close && close->code == 1000 && close->reason == "account removed");
    }
    EXPECT_EQ(world.ask("GET", user_path(ann_id)).status, 404);
    // A blob counts as the rotation when it is for this channel and names an old epoch, so a key
    // handed out without one does not end the wait.
    const auto is_rotation = [general](const core::Frame& f) {
      const auto* blob = f.get<core::KeyBlobMsg>();
      return blob && blob->key.channel == general && blob->key.old_epoch;
    };
    auto rotated = co_await bob->wait_for(kWait, is_rotation);
    EXPECT_TRUE(rotated && *rotated) << "bob was not handed the rotated key of the channel ann could read";
    if (!rotated || !*rotated) {
      co_return false;
    }
    // Kept as the measure for the newcomer below, who must be handed this same epoch and not the
    // one ann could read.
    const std::uint64_t epoch = (*rotated)->get<core::KeyBlobMsg>()->key.epoch;

    // The id comes back for the next newcomer, who is handed the key of today.
    auto cy = co_await world.join("cy");
    EXPECT_TRUE(cy);
    if (!cy) {
      co_return false;
    }
    EXPECT_EQ(cy->auth()->user_id, ann_id);
    const auto& keys = cy->auth()->keys;
    const bool current = std::any_of(keys.begin(), keys.end(), [&](const core::KeyBlob& k) {
      return k.channel == general && k.epoch == epoch;
    });
    EXPECT_TRUE(current) << "the newcomer with the freed id was not handed epoch " << epoch;
    co_return true;
  }());
}

// Holds a user's erasure at one step until the test lets it go.
struct ErasureHold {
  // The step to stop at. `hold_erasure` is called for other steps too and lets those pass.
  admin_web::ErasureStep at = admin_web::ErasureStep::sessions_closed;
  // Tells the test that the erasure stands still. It is fulfilled after `go` is set, so a test
  // that has waited on it may read `go` from its own thread.
  std::promise<void> reached;
  // Points at a channel inside the waiting coroutine, so it is valid from `reached` until the
  // release is sent and must not be used after that.
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* go = nullptr;
};
// The hook is given a user id and a step and nothing more, so it finds the test's hold through
// this pointer. It has to be set before the hook is installed, because the hook dereferences it
// unchecked.
ErasureHold* erasure_hold = nullptr;

// Runs within the server's erasure and suspends it there. The id is ignored: whichever user's
// erasure reaches the step is held, so a test runs one erasure at a time.
asio::awaitable<void> hold_erasure(std::uint32_t, admin_web::ErasureStep step) {
  ErasureHold& hold = *erasure_hold;
  if (step != hold.at) {
    co_return;
  }
  // The release comes from the test's thread, hence the concurrent channel. Its one place of
  // buffer keeps a release sent after `reached` but before the receive below has begun; without it
  // that release could be lost and the erasure stay held.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> go(co_await asio::this_coro::executor, 1);
  hold.go = &go;
  hold.reached.set_value();
  // `as_tuple` turns an error of the receive, such as a cancellation, into a value, so it does not
  // throw into the erasure.
  co_await go.async_receive(asio::as_tuple(asio::use_awaitable));
}

// A connection of `seed`'s key that has said HELLO and not yet claimed its identity.
asio::awaitable<std::optional<TestClient>> greeted(PanelWorld& world, const crypto::Seed& seed) {
  const auto bound = world.state().listeners().bound();
  std::string cert = world.state().tls()->cert_pem;
  const std::string host = "localhost";
  auto client = co_await TestClient::connect_tls(bound->control, std::move(cert), host);
  // The message after EXPECT is evaluated only when the check fails, so `error()` is not asked of
  // a good result.
  EXPECT_TRUE(client) << client.error().report();
  if (!client) {
    co_return std::nullopt;
  }
  // The public signing key comes from this seed, so it has to be in place before `claimed` is
  // called.
  client->seed = seed;
  const std::string name = "ursa";
  auto welcome = co_await client->handshake(name);
  EXPECT_TRUE(welcome) << welcome.error().report();
  if (!welcome) {
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

// "AUTH_OK", or the ERROR's "code: detail", that answered a claim of the client's own key.
asio::awaitable<std::string> claimed(TestClient& client) {
  const std::string name = "ursa";
  auto answer =
      co_await client.claim_identity(name, client.signing_public(), client.x25519_public(), selftest::IdentProof::sign);
  if (!answer) {
    co_return "no answer: " + answer.error().report();
  }
  if (answer->is<core::AuthOk>()) {
    co_return "AUTH_OK";
  }
  const auto* error = answer->get<core::Error>();
  // A refusal reads like "5: this account is being removed". An error without a detail ends after
  // the colon and space, and an unexpected frame is given as its debug text, so a failed check
  // shows what came.
  co_return error ? std::to_string(error->code) + ": " + error->detail.value_or("") : answer->debug();
}

// U's erasure is held at one of its steps while eight connections of U's key, ready up to IDENT_SET, claim it,
// and U's app, closed by the erasure, connects and signs in again at once. Every claim is refused while the
// erasure runs; once it has answered, no session of U's key is open, the newcomer N takes U's id and shares
// nothing with U's connections, and U's key registers as a stranger on an id of its own.
TEST(AdminWebUsersEndToEnd, WhileAUsersErasureRunsItsKeySignsInNowhereAndTheNewcomerOnTheIdSharesNothingWithIt) {
  // Clears the hook and the pointer on whatever way the test ends, an early return included, so a
  // later test's erasure does not run into a hold that is gone.
  struct Unhook {
    ~Unhook() {
      admin_web::set_erasure_gap(nullptr);
      erasure_hold = nullptr;
    }
  } unhook;
  using admin_web::ErasureStep;
  // An erasure uses up its user, so each step gets a world of its own.
  for (const ErasureStep at : {ErasureStep::sessions_closed, ErasureStep::rows_deleted}) {
    SCOPED_TRACE(at == ErasureStep::sessions_closed ? "held with the sessions closed" : "held with the rows deleted");
    PanelWorld world;
    ASSERT_TRUE(world.server().up());
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto owner = co_await world.join("owner");
      auto fay = co_await world.join("fay");
      // U joins last, so its id is the highest and is given again after its erasure.
      auto app = co_await world.join("ursa");
      EXPECT_TRUE(owner && fay && app);
      if (!owner || !fay || !app) {
        co_return false;
      }
      const std::uint32_t u_id = app->auth()->user_id;
      const crypto::Seed u_seed = app->seed;
      std::vector<TestClient> claims;
      // They connect and greet before the erasure begins, so that the claim is all that is left to
      // do while it is held.
      for (int i = 0; i < 8; ++i) {
        auto client = co_await greeted(world, u_seed);
        if (!client) {
          co_return false;
        }
        claims.push_back(std::move(*client));
      }

      // The order matters: the hold is complete and its future taken, then the pointer is set,
      // then the hook, and the erasure starts last.
      ErasureHold hold{at};
      auto reached = hold.reached.get_future();
      erasure_hold = &hold;
      admin_web::set_erasure_gap(hold_erasure);
      // `ask` blocks until the DELETE is answered, and the answer is held back, so it needs a
      // thread of its own. The future of `std::async` waits in its destructor: leaving the scope
      // before the release below would hang, so no early return may stand in between.
      auto erased = std::async(std::launch::async, [&] { return world.ask("DELETE", user_path(u_id)); });
      reached.wait();

      std::vector<std::string> answers;
      // The app comes back only after it has seen its own close, as a real client would, and this
      // too happens while the erasure is held.
      const auto app_closed = co_await testing_support::until_closed(*app);
      EXPECT_TRUE(app_closed && app_closed->reason == "account removed");
      auto app_again = co_await greeted(world, u_seed);
      if (app_again) {
        const std::string said = co_await claimed(*app_again);
        answers.push_back("app: " + said);
      }
      // The claims run one after another and are all answered before the release, so each of them
      // falls within the erasure.
      for (std::size_t i = 0; i < claims.size(); ++i) {
        const std::string said = co_await claimed(claims[i]);
        answers.push_back(std::to_string(i) + ": " + said);
      }
      hold.go->try_send(boost::system::error_code{});
      // Waits for the panel's answer. What is checked from here on is the state that the answer
      // promises.
      const HttpAnswer answer = erased.get();
      admin_web::set_erasure_gap(nullptr);
      EXPECT_EQ(answer.status, 200) << answer.body;

      for (const std::string& said : answers) {
        // The answers carry a prefix, as in "app: 5: this account is being removed" or "3: 5: this
        // account is being removed", so the end is compared. "AUTH_OK" and "no answer" both fail.
        EXPECT_TRUE(said.ends_with(": 5: this account is being removed")) << said;
      }
      const auto key = crypto::ed25519_public(u_seed);
      // The refused connections may still be open, which is allowed. What must not exist is an
      // authenticated session with the key, so phase and key are read together in one call.
      for (const auto& session : world.state().sessions().all()) {
        const bool of_u = session->with([&](const SessionState& s) {
          return s.phase == Phase::Authenticated && s.ed25519_key == key;
        });
        EXPECT_FALSE(of_u) << "session " << session->id() << " of U's key is open after the erasure answered";
      }

      auto newcomer = co_await world.join("nell");
      EXPECT_TRUE(newcomer);
      if (!newcomer) {
        co_return false;
      }
      EXPECT_EQ(newcomer->auth()->user_id, u_id) << "the newcomer did not take the erased id";
      const core::Frame open = core::DmOpen{u_id};
      EXPECT_TRUE((co_await testing_support::errors_after(*fay, open)).empty()) << "fay could not open a DM";
      // Waiting for the newcomer's copy first gives the check below its meaning: the DM has gone
      // out by then, so its absence on the old connections is not a matter of being early.
      auto dm = co_await newcomer->wait_for(kWait, testing_support::frame_is<core::DmState>());
      EXPECT_TRUE(dm && *dm) << "the newcomer was not told of fay's DM";
      // Pointers into `claims` and `app_again`, which both stay unchanged while the list is in
      // use.
      std::vector<TestClient*> old_holder;
      for (TestClient& client : claims) {
        old_holder.push_back(&client);
      }
      if (app_again) {
        old_holder.push_back(&*app_again);
      }
      for (TestClient* client : old_holder) {
        // Reading up to a pong gives the check an end without a fixed wait.
        for (const core::Frame& f : co_await testing_support::frames_before_pong(*client)) {
          EXPECT_FALSE(f.is<core::DmState>() || f.is<core::Msg>() || f.is<core::KeyBlobMsg>())
              << "a connection of U's key was sent " << f.debug();
        }
      }

      // Once answered, U's key is a stranger: it registers on an id of its own.
      auto stranger = co_await world.join("ursa", u_seed);
      EXPECT_TRUE(stranger) << (stranger ? "" : stranger.error().report());
      if (stranger) {
        // The old id belongs to the newcomer by now, so the returning key has to be given another.
        EXPECT_NE(stranger->auth()->user_id, u_id);
      }
      co_return true;
    }());
  }
}

// A member override written on an id no one holds: U's after its erasure, or the next one before anyone
// registers. Each is refused as MEMBER_ROLES_SET refuses a free id, and the newcomer N who registers on the id
// reads what a fresh member reads: not the private channel, and the public one.
TEST(AdminWebUsersEndToEnd, AMemberOverrideOnAnIdNoOneHoldsIsRefusedAndTheNewcomerOnItStartsWithout) {
  using core::limits::Permission;
  struct Case {
    const char* what;
    // True aims at the id of the user just erased, false at the id after the last one given out.
    // If ursa holds 2, the target is 2 or 3, and in both cases it is the id the next newcomer
    // gets.
    bool erase;
    // On the private channel, else on the public one.
    bool on_private;
    std::uint64_t allow, deny;
  };
  // Each override, had it been kept, would turn the newcomer's view around: the allow would open
  // the private channel, the deny would close the public one. The history checks at the end would
  // then show it.
  const Case cases[] = {
      {"an allow of view on a private channel, on an erased user's id", true, true, Permission::VIEW_CHANNELS, 0},
      {"a deny of view on a public channel, on an erased user's id", true, false, 0, Permission::VIEW_CHANNELS},
      {"an allow of view on a private channel, on the next id", false, true, Permission::VIEW_CHANNELS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanelWorld world;
    ASSERT_TRUE(world.server().up());
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto owner = co_await world.join("owner");
      auto u = co_await world.join("ursa");
      EXPECT_TRUE(owner && u);
      if (!owner || !u) {
        co_return false;
      }
      const std::uint64_t open = testing_support::first_text_channel(*owner->auth());
      const std::uint64_t hidden = co_await testing_support::made_by(*owner, 0, "hidden");
      // Denying view to the everyone role is what makes the channel private: a fresh member has no
      // other role that could allow it.
      const core::Frame hide = core::ChanOverrideSet{hidden, static_cast<std::uint64_t>(OverrideKind::role),
                                                     kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
      EXPECT_TRUE((co_await testing_support::errors_after(*owner, hide)).empty());
      std::uint32_t target = u->auth()->user_id + 1;
      if (c.erase) {
        target = u->auth()->user_id;
        EXPECT_EQ(world.ask("DELETE", user_path(target)).status, 200);
      }

      const std::uint64_t channel = c.on_private ? hidden : open;
      const core::Frame write =
          core::ChanOverrideSet{channel, static_cast<std::uint64_t>(OverrideKind::member), target, c.allow, c.deny};
      // One error is expected, and its detail must name the target, so a refusal for some other
      // reason does not pass for this one.
      const auto refused = co_await testing_support::errors_after(*owner, write);
      EXPECT_EQ(refused.size(), 1u);
      if (!refused.empty()) {
        EXPECT_EQ(refused.front().code, 6u);
        EXPECT_EQ(refused.front().detail, "no user with id " + std::to_string(target));
      }

      auto newcomer = co_await world.join("nell");
      EXPECT_TRUE(newcomer);
      if (!newcomer) {
        co_return false;
      }
      EXPECT_EQ(newcomer->auth()->user_id, target) << "the newcomer did not take the id";
      // Named: g++ 12 cannot keep an initializer list across a co_await.
      const std::array<std::uint64_t, 2> asked_channels{open, hidden};
      for (const std::uint64_t asked : asked_channels) {
        const core::Frame history = core::HistoryReq{asked, 0, 50};
        const bool read = (co_await testing_support::errors_after(*newcomer, history)).empty();
        // Both channels are asked in each case, and the public one alone must be served. A
        // newcomer who could read nothing would fail here just as one who could read both.
        EXPECT_EQ(read, asked == open) << "the newcomer's history of channel " << asked
                                       << (read ? " was served" : " was refused");
      }
      co_return true;
    }());
  }
}

// U, timed out for 600 s, wrote in S (slow mode 120 s) and is erased; the newcomer who registers next takes its
// id. The newcomer's first message in S is taken, and its voice reaches W in the voice channel, 4 of 4 on
// each road, as W's reaches it.
TEST(AdminWebUsersEndToEnd, ANewcomerOnAnErasedUsersIdIsNeitherTimedOutNorSlowedByWhatTheUserLeft) {
  PanelWorld world;
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto owner = co_await world.join("owner");
    auto w = co_await world.join("wes");
    // U joins last, so its id is the highest and is given again after its erasure.
    auto u = co_await world.join("ursa");
    EXPECT_TRUE(owner && w && u);
    if (!owner || !w || !u) {
      co_return false;
    }
    const std::uint32_t u_id = u->auth()->user_id;
    const std::uint64_t s = testing_support::first_text_channel(*owner->auth());
    const std::uint64_t voice = testing_support::first_voice_channel(*owner->auth());
    const core::Frame slow = core::SlowmodeSet{s, 120};
    EXPECT_TRUE((co_await testing_support::errors_after(*owner, slow)).empty());
    // Posted before the timeout, which would refuse it. The message is what starts the 120 s wait
    // of slow mode for this user id.
    const core::Frame first = testing_support::posted_in(s, 0x61);
    EXPECT_TRUE((co_await testing_support::errors_after(*u, first)).empty()) << "U's message in S was refused";
    const core::Frame timeout = core::UserTimeout{u_id, 600};
    EXPECT_TRUE((co_await testing_support::errors_after(*owner, timeout)).empty()) << "the timeout was refused";

    EXPECT_EQ(world.ask("DELETE", user_path(u_id)).status, 200);
    // Her connection has to be gone before the newcomer joins, so that the two do not overlap on
    // the id.
    const auto closed = co_await testing_support::until_closed(*u);
    EXPECT_TRUE(closed && closed->reason == "account removed");
    auto newcomer = co_await world.join("nell");
    EXPECT_TRUE(newcomer);
    if (!newcomer) {
      co_return false;
    }
    EXPECT_EQ(newcomer->auth()->user_id, u_id) << "the newcomer did not take the erased id";

    // Sent soon after the erased user's message, so a slow mode wait or a timeout still kept under
    // the id would refuse it.
    const core::Frame hello = testing_support::posted_in(s, 0x62);
    const auto refused = co_await testing_support::errors_after(*newcomer, hello);
    EXPECT_TRUE(refused.empty()) << "the newcomer's first message in S was refused: "
                                 << (refused.empty() ? "" : refused.front().detail.value_or(""));

    const core::Frame join = core::VoiceState{voice, false, false, false};
    for (TestClient* client : {&*w, &*newcomer}) {
      EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a voice join was refused";
      // Media has a listener of its own beside the control port, so the client must be given that
      // address before it binds.
      client->media_addr = world.state().listeners().bound()->media;
      EXPECT_TRUE(co_await client->bind_media()) << "a bind went unanswered";
    }
    // One counter serves both senders and both roads, so no number repeats. Over UDP the newcomer
    // sends 1, 3, 5, 7 and wes 2, 4, 6, 8; over the WebSocket they go on with 9 and 10.
    std::uint32_t seq = 0;
    for (const testing_support::Road road : {testing_support::Road::udp, testing_support::Road::websocket}) {
      int heard = 0;
      int heard_back = 0;
      for (int i = 0; i < 4; ++i) {
        heard += co_await testing_support::heard_voice(*newcomer, *w, voice, 1, ++seq, true, road) ? 1 : 0;
        heard_back += co_await testing_support::heard_voice(*w, *newcomer, voice, 1, ++seq, true, road) ? 1 : 0;
      }
      EXPECT_EQ(heard, 4) << "of 4 frames the newcomer sent over " << testing_support::road_name(road)
                          << ", W heard this many";
      EXPECT_EQ(heard_back, 4) << "of 4 frames W sent over " << testing_support::road_name(road)
                               << ", the newcomer heard this many";
    }
    co_return true;
  }());
}

// Follows a login from the panel to a device that holds none of its keys: the device fetches the
// sealed account, opens it with the password, takes over the keys and signs in with them.
TEST(AdminWebUsersEndToEnd, APanelMadeLoginOpensThroughAccountGetAndSignsTheUserIn) {
  PanelWorld world;
  ASSERT_TRUE(world.server().up());
  const std::string password = "words the panel chose";
  const auto made =
      world.ask("POST", "/api/admin/users", json{{"display_name", "Anna"}, {"password", password}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const json answer = json::parse(made.body);
  ASSERT_EQ(answer["ok"], true) << made.body;
  const auto anna_id = answer["user_id"].get<std::uint32_t>();
  run_awaitable([&]() -> asio::awaitable<bool> {
    // A new device knows only the login name and the password.
    const auto bound = world.state().listeners().bound();
    auto device = co_await TestClient::connect_tls(bound->control, world.state().tls()->cert_pem, "localhost");
    EXPECT_TRUE(device) << device.error().report();
    if (!device) {
      co_return false;
    }
    auto welcome = co_await device->handshake("Anna");
    EXPECT_TRUE(welcome) << welcome.error().report();
    const core::Frame get(core::AccountGet{"Anna"});
    EXPECT_TRUE(co_await device->send(get));
    // An error ends the wait as well, so a refusal is reported at once and not after the full
    // limit.
    auto got = co_await device->wait_for(kWait, [](const core::Frame& f) {
      return f.is<core::AccountInfo>() || f.is<core::Error>();
    });
    // Null when the wait failed, ran out or ended with an error. The pointer looks into `got`,
    // which has to stay alive as long as `info` is used.
    const auto* info = got && *got ? (*got)->get<core::AccountInfo>() : nullptr;
    EXPECT_TRUE(info && info->salt && info->wrapped) << "no sealed account came back";
    if (!info || !info->salt || !info->wrapped) {
      co_return false;
    }
    // The panel was given "Anna" and the account answers to "anna": the login name is kept in
    // lower case, and the request with the capital still found it.
    EXPECT_EQ(info->username, std::optional<std::string>("anna"));
    // Shows that the seal depends on the password; without this, a document that opened with just
    // any words would pass the next check.
    EXPECT_FALSE(testing_support::open_sealed_account("other words", *info->salt, *info->wrapped));
    const auto document = testing_support::open_sealed_account(password, *info->salt, *info->wrapped);
    EXPECT_TRUE(document) << "the sealed identity did not open with its password";
    if (!document) {
      co_return false;
    }
    const auto priv = crypto::base64_any_to_vec((*document)["ed25519_priv"].get<std::string>());
    const auto pub = crypto::base64_any_to_vec((*document)["ed25519_pub"].get<std::string>());
    const auto x_priv = crypto::base64_any_to_vec((*document)["x25519_priv"].get<std::string>());
    EXPECT_TRUE(priv && priv->size() == 64 && pub && pub->size() == 32 && x_priv && x_priv->size() == 32);
    // The copies and ranges below take 32 bytes at fixed places, so the sizes must hold first.
    if (!priv || priv->size() != 64 || !pub || pub->size() != 32 || !x_priv || x_priv->size() != 32) {
      co_return false;
    }
    // The 64 byte private key is the 32 byte seed followed by the 32 byte public key. The client
    // keeps the seed alone and derives the public key from it.
    std::copy(priv->begin(), priv->begin() + 32, device->seed.begin());
    std::copy(x_priv->begin(), x_priv->end(), device->x25519_secret.begin());
    const auto own_pub = device->signing_public();
    // Two separate checks: the public key derived from the seed is the one stored, and so is the
    // copy in the second half of the private key.
    EXPECT_EQ(std::vector<std::uint8_t>(own_pub.begin(), own_pub.end()), *pub);
    EXPECT_EQ(std::vector<std::uint8_t>(priv->begin() + 32, priv->end()), *pub);

    // With the keys it opened, the device is the user the panel made.
    auto signed_in = co_await device->identify("Anna");
    EXPECT_TRUE(signed_in) << signed_in.error().report();
    if (!signed_in) {
      co_return false;
    }
    EXPECT_EQ(signed_in->user_id, anna_id);
    co_return true;
  }());
}

// Sets a ban beside a kick: both close the connection with their own reason, but a banned key is
// refused when it returns and a kicked one is let in.
TEST(AdminWebUsersEndToEnd, ABanTearsDownEveryConnectionAndKeepsTheUserOut) {
  PanelWorld world;
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto owner = co_await world.join("owner");
    auto ann = co_await world.join("ann");
    auto bob = co_await world.join("bob");
    EXPECT_TRUE(owner && ann && bob);
    if (!owner || !ann || !bob) {
      co_return false;
    }
    const crypto::Seed ann_seed = ann->seed;
    const std::uint32_t ann_id = ann->auth()->user_id;
    auto second = co_await world.join("ann", ann_seed);
    EXPECT_TRUE(second);
    if (!second) {
      co_return false;
    }

    const auto banned = world.ask("POST", user_path(ann_id, "/ban"), R"({"reason":"spam"})");
    EXPECT_EQ(banned.status, 200) << banned.body;
    // Both connections must get the error before the close. The text they are told is the fixed
    // "banned", not the reason given to the panel.
    for (TestClient* connection : {&*ann, &*second}) {
      const auto told = co_await connection->wait_for(kWait, [](const core::Frame& f) {
        const auto* e = f.get<core::Error>();
        return e && e->code == 5 && e->detail == "banned";
      });
      EXPECT_TRUE(told && *told) << "no ERROR 5 banned";
      const auto close = co_await testing_support::until_closed(*connection);
      EXPECT_TRUE(close && close->code == 1000 && close->reason == "banned");
    }
    auto back = co_await world.join("ann", ann_seed);
    EXPECT_FALSE(back) << "a banned user came back";

    const std::uint32_t bob_id = bob->auth()->user_id;
    EXPECT_EQ(world.ask("POST", user_path(bob_id, "/kick")).status, 200);
    const auto close = co_await testing_support::until_closed(*bob);
    EXPECT_TRUE(close && close->code == 1000 && close->reason == "kicked");
    // Bob's client object still holds his seed after the close, so he returns as the same user.
    auto bob_back = co_await world.join("bob", bob->seed);
    EXPECT_TRUE(bob_back) << "a kicked user may come back at once";
    co_return true;
  }());
}

// Waits until `done` holds, looking every tenth of a second; false once `guard` passed. A hang guard only.
asio::awaitable<bool> until_true(std::chrono::seconds guard, const std::function<bool()>& done) {
  // The timer waits on the coroutine's own executor, so other work there goes on between the
  // looks.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + guard;
  // The condition is looked at before the clock, so one that already holds returns at once, and
  // one that comes true during the last pause still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      co_return false;
    }
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A client that reads nothing cannot be told to go: the error and the close would queue behind
// bytes she does not take. The test fills her connection, bans her and checks that the server ends
// it by itself.
TEST(AdminWebUsersEndToEnd, ABannedClientThatStoppedReadingIsEndedByTheWriteLimit) {
  // Declared before the world, so it is there for what the server logs from its start and outlives
  // it.
  log::Capture capture;
  // The write limit of an authenticated session, set short (30 s in production).
  http::SessionTimings sessions;
  sessions.idle.limit_authenticated = 5s;
  PanelWorld world({}, ServerTasks::of_this_build({}, sessions));
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto owner = co_await world.join("owner");
    auto ann = co_await world.join("ann");
    EXPECT_TRUE(owner && ann);
    if (!owner || !ann) {
      co_return false;
    }
    const std::uint32_t ann_id = ann->auth()->user_id;
    const auto held = world.state().sessions().of(ann_id);
    EXPECT_EQ(held.size(), 1u);
    if (held.size() != 1u) {
      co_return false;
    }
    // The shared pointer keeps the session object alive after the ban has taken it out of the
    // table, so it can still be asked below.
    const std::shared_ptr<Session> session = held.front();
    const std::string session_id = std::to_string(session->id());

    // Ann stops reading. What is relayed to her piles up: first more than the sockets between hold, which
    // stalls the server's write, then a full queue. (Filled here rather than by a member's messages: the
    // per-session byte budget would take longer to fill the sockets than the write limit lasts.)
    for (int i = 0; i < 4; ++i) {
      auto blob = std::make_shared<std::vector<std::uint8_t>>(std::size_t{8} << 20, 0x42);
      // The first byte marks the blob as a media envelope; the rest is filler.
      blob->front() = TestClient::kMediaEnvelope;
      EXPECT_TRUE(session->send_encoded(std::move(blob)));
    }
    std::size_t fillers = 0;
    // `send` answers false once the queue takes no more, which ends the loop. The cap of 100000
    // ends it too if the queue should keep draining, and the check below then fails.
    while (session->send(core::Frame(core::Pong{1})) && fillers < 100000) {
      ++fillers;
    }
    EXPECT_LT(fillers, 100000u) << "the queue never filled";

    // Banned, she leaves the table at once.
    const auto banned = world.ask("POST", user_path(ann_id, "/ban"));
    EXPECT_EQ(banned.status, 200) << banned.body;
    // Looked at right after the answer, without waiting: the ban has to have removed the session
    // before the panel replies.
    EXPECT_TRUE(world.state().sessions().of(ann_id).empty());
    EXPECT_TRUE(session->retired());

    // She is served nothing more: her session takes nothing new.
    EXPECT_FALSE(session->send(core::Frame(core::Pong{2})));

    // Her connection ends by the write limit: the close waits behind bytes she never reads, so it is not
    // what ends it.
    const auto ended = [&] {
      // Empty until the disconnect of this very session is logged, then its reason, or an empty
      // string if the record has none. So "not ended yet" and "ended without a reason" stay apart.
      for (const log::Record& r : capture.records()) {
        if (r.message == "client disconnected" && r.field("session") == session_id) {
          return std::optional<std::string>(r.field("reason").value_or(""));
        }
      }
      return std::optional<std::string>();
    };
    EXPECT_TRUE(co_await until_true(60s, [&] { return ended().has_value(); }))
        << "the connection of a client that stopped reading outlived the write limit";
    // "banned" would mean that the close had got through to her, which the unread bytes should
    // have prevented.
    EXPECT_NE(ended(), std::optional<std::string>("banned"));

    // Reading again, she finds the stream cut off before the close.
    bool open = true;
    // She first reads what had already reached her side, so the end of the stream may take several
    // rounds to show. The deadline keeps a connection that stays open from looping forever.
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (open && std::chrono::steady_clock::now() < give_up) {
      auto pumped = co_await ann->pump(1s);
      open = pumped && *pumped;
    }
    EXPECT_FALSE(open) << "the connection stayed open";
    EXPECT_FALSE(ann->server_close() && ann->server_close()->reason == "banned");
    co_return true;
  }());
}

// Sends two recovery mails to one user through a local relay and looks both tokens up in the
// store: the second must have put the first out of use.
TEST(AdminWebUsersEndToEnd, ARecoveryMailReachesTheRelayWithAFreshLink) {
  testing_support::RelayPki pki;
  // Points the server's mail roots at the test's own certificates. It has to be set before the
  // world is built, and being declared earlier it also lasts until the world is gone.
  testing_support::ScopedEnv roots(std::string(mail::kRootsVariable), pki.roots_file.string());
  testing_support::RunningSink relay(pki.sink(selftest::SinkOptions::Tls::starttls));
  PanelWorld world([&](Config& c) {
    c.email.enabled = true;
    c.email.mode = "recovery";
    // The relay's port is known once it runs, so it is started before this configuration is made.
    c.email.smtp_url = "smtp://127.0.0.1:" + std::to_string(relay.sink().address.port());
    c.email.from = "server@example.org";
    c.email.link_base = "https://chat.example.org/";
  });
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto ann = co_await world.join("ann");
    EXPECT_TRUE(ann);
    if (!ann) {
      co_return false;
    }
    const std::uint32_t ann_id = ann->auth()->user_id;
    // Writes the address straight into the store, together with its masked form, so the test needs
    // no confirmation of it by mail.
    auto put = [ann_id](Store& s) {
      return s.email().put_user_email(ann_id, std::string("ann@example.org"), {}, "a*n@example.org", 1);
    };
    EXPECT_TRUE(co_await world.state().db().run(std::move(put)));
    std::vector<accounts::Token> tokens;
    // Two panel sessions, each with its own minute.
    const std::string second = world.sign_in_again();
    for (int i = 0; i < 2; ++i) {
      const auto sent = i == 0 ? world.ask("POST", user_path(ann_id, "/recovery-email"))
                               : world.ask_as(second, "POST", user_path(ann_id, "/recovery-email"));
      EXPECT_EQ(sent.status, 200) << sent.body;
      // The panel shows the masked address only, while the mail below goes to the full one.
      EXPECT_EQ(json::parse(sent.body)["address"], "a*n@example.org");
      const auto mails = relay.sink().mails->messages();
      // The relay must hold the mail by the time the panel has answered, so there is no wait here:
      // one mail after the first request, two after the second.
      EXPECT_EQ(mails.size(), static_cast<std::size_t>(i + 1));
      if (mails.size() != static_cast<std::size_t>(i + 1)) {
        co_return false;
      }
      EXPECT_EQ(mails.back().to, std::vector<std::string>{"ann@example.org"});
      const auto param = mails.back().link_param("token");
      const auto token = param ? accounts::token_from_link_part(*param) : std::nullopt;
      EXPECT_TRUE(token) << mails.back().debug();
      if (!token) {
        co_return false;
      }
      tokens.push_back(*token);
    }
    // A coroutine lambda reads its captures from the lambda object, so it is kept in a named
    // variable that outlives the calls. The store is asked for the SHA-256 of the token, not for
    // the token itself.
    const auto holder = [&](const accounts::Token& token) -> asio::awaitable<std::optional<std::uint32_t>> {
      auto read = [hash = crypto::sha256({token})](Store& s) {
        return s.email().email_token_holder(hash, "recovery", now_ms());
      };
      auto held = co_await world.state().db().run(std::move(read));
      // A failed read also gives no holder, so it is the lookup of the second token, which must
      // find ann, that shows the store can be read.
      co_return held ? *held : std::nullopt;
    };
    EXPECT_EQ(co_await holder(tokens[0]), std::nullopt) << "the earlier link still works";
    EXPECT_EQ(co_await holder(tokens[1]), ann_id);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
