/*
 * Builds the panel's first page from three sources: the live session table, the store and the
 * running configuration. The connected users are copied out of the sessions first, because their
 * ids decide which user records the store job looks up. That job makes its reads in one trip, and
 * the page is put together from its result and the copied list. The two are matched by index, so
 * neither may be reordered in between.
 */
#include "admin_web/overview.h"

#include <array>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/news.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;

// The counters in the order they are read, with their keys.
constexpr std::array<std::pair<AdminCount, std::string_view>, 7> kCounters = {{
    {AdminCount::Users, "users"},
    {AdminCount::Accounts, "accounts"},
    {AdminCount::Admins, "admins"},
    {AdminCount::Bans, "bans"},
    {AdminCount::Channels, "channels"},
    {AdminCount::Messages, "messages"},
    {AdminCount::Badges, "badges"},
}};

// One connected user, as the first of its sessions in the table shows it.
struct Connected {
  std::uint32_t user = 0;
  std::string address;
  std::uint64_t seconds = 0;
};

// Results of the one store trip. counts[i] belongs to kCounters[i] and users[i] to connected[i];
// usernames are looked up by user id instead.
struct StoreView {
  std::array<std::uint64_t, kCounters.size()> counts{};
  std::map<std::uint32_t, std::string> usernames;
  std::vector<std::optional<UserRecord>> users;
  std::uint64_t news = 0;
};

std::vector<Connected> connected_users(ServerState& state) {
  std::vector<Connected> connected;
  std::unordered_set<std::uint32_t> listed;
  for (const auto& session : state.sessions().all()) {
    const auto user = session->with([](SessionState& s) { return s.user_id; });
    // Skips sessions without a user id and later sessions of a user already listed. Sessions of
    // users 4, 7, 4 give two entries, and user 4 keeps the address and time of the first.
    if (!user || !listed.insert(*user).second) {
      continue;
    }
    connected.push_back(Connected{*user, session->peer().ip, session->connected_seconds()});
  }
  return connected;
}

Result<StoreView> read_store_view(Store& store, const std::vector<Connected>& connected) {
  StoreView view;
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    // HARBEK_TRY leaves at the first failed read, so a view is either complete or an error.
    view.counts[i] = HARBEK_TRY(store.admin().admin_count(kCounters[i].first));
  }
  view.usernames = HARBEK_TRY(store.admin().admin_usernames());
  view.users.reserve(connected.size());
  for (const Connected& c : connected) {
    // A user without a record still takes a slot, an empty one, which keeps the indexes in step
    // with `connected`.
    view.users.push_back(HARBEK_TRY(store.users().user_by_id(c.user)));
  }
  // The page only tells whether there is news, so asking for one entry is enough.
  view.news = HARBEK_TRY(store.news().news(1)).size();
  return view;
}

}  // namespace

json server_summary(const AdminWeb& web) {
  const ServerState& state = web.state();
  const Config& config = state.config();
  return json{{"control_port", config.control_port},
              {"fingerprint", state.identity().fingerprint_short()},
              {"hub", config.hub.enabled},
              {"id", state.identity().server_id_hex()},
              {"media_port", config.media_port},
              {"name", config.name},
              {"version", kServerVersion}};
}

boost::asio::awaitable<Result<json>> overview(AdminWeb& web) {
  std::vector<Connected> connected = connected_users(web.state());
  // Holding the list by reference works because this coroutine keeps it in its frame and stays
  // suspended, leaving it unchanged, until the store job is done.
  auto read = [&connected](Store& store) { return read_store_view(store, connected); };
  auto view = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(view);

  json counts = json::object();
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    counts[std::string(kCounters[i].second)] = view->counts[i];
  }
  json online = json::array();
  for (std::size_t i = 0; i < connected.size(); ++i) {
    const Connected& c = connected[i];
    const auto username = view->usernames.find(c.user);
    // Missing data shows in two ways: no user record gives an empty name, no entry among the
    // usernames gives a null username.
    online.push_back(json{{"address", c.address},
                          {"name", view->users[i] ? view->users[i]->display_name : std::string()},
                          {"online_seconds", c.seconds},
                          {"user_id", c.user},
                          {"username", username == view->usernames.end() ? json(nullptr) : json(username->second)}});
  }
  const AdminWebSection& panel = web.config();
  co_return json{{"counts", std::move(counts)},
                 {"news", view->news},
                 {"ok", true},
                 {"online", std::move(online)},
                 {"panel", json{{"bind", panel.bind + ":" + std::to_string(panel.port)}, {"tls", web.secure()}}},
                 {"server", server_summary(web)},
                 {"uptime_seconds", web.state().uptime_s()}};
}

boost::asio::awaitable<Response> overview_route(const Call& call) {
  const auto page = co_await overview(call.web);
  // Takes the result whole, so a failed store read is turned into a response here too.
  co_return answer_value(page);
}

}  // namespace harbek::server::admin_web
