/*
 * Answers directory questions on the hub: which keys have accounts, whether a username is free or
 * whose it is, what global profiles say, and which keys a session watches for presence. Each
 * handler first turns requests away off the hub. Account key lookups and profile reads draw on one
 * shared key bucket in the session, while friend lookups have their own. Handlers that read the
 * store do so in one job and build the reply afterwards; the presence watch just replaces a set in
 * SessionState.
 */
#include "handlers/hub_people.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "handlers/checks.h"
#include "limits/limits.h"
#include "log.h"
#include "people/accounts.h"
#include "people/profiles.h"
#include "session/session.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/profiles.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::hub_people";
// Used for the refusal text. The limit itself lies in account_key_bucket, so the two have to
// change together; the same goes for the next constant and friend_lookup_bucket.
constexpr int kKeysPerMinute = 600;
constexpr int kFriendLookupsPerMinute = 10;

// ERROR 5 with `text` off the hub; true there.
bool directory_on_hub(ServerState& state, Session& session, std::string_view text) {
  if (state.config().hub.enabled) {
    return true;
  }
  session.reply_error(ErrorCode::forbidden, std::string(text));
  return false;
}

// One token per key, repeats included, all or none. A refusal has been logged with `why` and answered.
bool admit_key_reads(Session& session, std::size_t keys, std::string_view why) {
  // An empty list passes even when the bucket has nothing left.
  if (keys == 0) {
    return true;
  }
  const MonoTime now = session.clock().now();
  const auto cost = static_cast<double>(keys);
  // A list of 30 keys costs 30 tokens even if just 10 are distinct, as the callers drop repeats
  // after this. With too few tokens the whole request is refused.
  if (session.with([&](SessionState& s) { return s.buckets.account_key_bucket.try_take(cost, now); })) {
    return true;
  }
  log::info(kTarget, why, {{"session", session.id()}});
  session.reply_error(ErrorCode::rate_limited,
                      "global profile keys are limited to " + std::to_string(kKeysPerMinute) + " per minute");
  return false;
}

// Each key once, in the order first sent.
std::vector<Key32> distinct_directory_keys(const std::vector<core::Bytes32>& keys) {
  std::vector<Key32> out;
  std::unordered_set<Key32, Key32Hash> seen;
  for (const core::Bytes32& key : keys) {
    // `insert` reports whether the key is new, and the vector keeps the order, which the set does
    // not: A, B, A gives A, B.
    if (seen.insert(key).second) {
      out.push_back(key);
    }
  }
  return out;
}

// What a global profile entry is built from.
struct GlobalSource {
  UserRecord user;
  std::string username;
  std::optional<ProfileRow> profile;
  std::vector<BadgeRow> badges;
};

// Shapes one stored profile for one caller. The status as shown is settled first, and the text and
// last_seen depend on it. The owner also gets what others do not: hidden badges, and the status
// text while offline.
core::GlobalProfileEntry global_profile_entry(ServerState& state, const GlobalSource& source, const SessionSnapshot& caller) {
  const ProfileRow defaults{.status_id = "online"};
  // Both possible targets outlive `p`. A user without a profile row is treated as having chosen
  // online.
  const ProfileRow& p = source.profile ? *source.profile : defaults;
  const Key32& key = source.user.ed25519;
  const bool own = caller.ed25519_key && *caller.ed25519_key == key;
  const bool online = presence::is_online(state, source.user.id, key);
  core::GlobalProfileEntry entry;
  entry.ed25519 = key;
  entry.account_id = source.user.id;
  entry.username = source.username;
  entry.display_name = source.user.display_name;
  entry.status_id = accounts::presented_status(p.status_id, online, own, caller.understands_looking);
  const bool offline = entry.status_id == "offline";
  // Leaves the text out in one case: the user is shown as offline to someone else.
  if (!(offline && !own)) {
    entry.status_text = p.status_text;
  }
  // The stored status counts here as well, so a user who chose invisible and is shown as offline
  // gets no last_seen.
  if (offline && p.status_id != "invisible") {
    entry.last_seen = source.user.last_seen;
  }
  for (const BadgeRow& badge : source.badges) {
    if (!core::limits::badge_id::is_builtin(badge.badge_id)) {
      continue;
    }
    const bool hidden =
        std::find(p.hidden_badges.begin(), p.hidden_badges.end(), badge.badge_id) != p.hidden_badges.end();
    if (own || !hidden) {
      entry.badges.push_back(accounts::badge_entry(badge));
    }
  }
  entry.about = p.about;
  entry.banner_colour = p.banner_colour;
  entry.accent_colour = p.accent_colour;
  entry.member_since = source.user.created_at;
  entry.voice_name = source.user.voice_name;
  return entry;
}

}  // namespace

// Returns one entry for each distinct key, in the order first sent, whether or not the key is
// known.
boost::asio::awaitable<Result<void>> handle_account_keys(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::AccountKeys& frame) {
  // The order matters: off the hub the request is refused before a token is taken. Whichever test
  // fails has already answered the client.
  if (!directory_on_hub(state, *session, "only the hub keeps accounts") ||
      !admit_key_reads(*session, frame.keys.size(),
                  "refused an account key lookup: the connection is at its per minute key limit")) {
    co_return ok();
  }
  auto read = [keys = distinct_directory_keys(frame.keys)](Store& store) -> Result<std::vector<core::AccountKeyEntry>> {
    std::vector<core::AccountKeyEntry> out;
    out.reserve(keys.size());
    for (const Key32& key : keys) {
      // 0 stands for no account. It remains for an unknown key and for a user without a login
      // name; otherwise the account id is the user id.
      core::AccountKeyEntry entry{key, 0};
      auto user = HARBEK_TRY(store.users().user_by_ed25519(key), "reading the user of a key");
      if (user) {
        auto account = HARBEK_TRY(store.accounts().account_for_user(user->id), "reading the account of a key");
        entry.account_id = account ? user->id : 0;
      }
      out.push_back(entry);
    }
    return out;
  };
  auto entries = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(entries);
  core::AccountKeyStates answer;
  answer.entries = std::move(*entries);
  session->reply(answer);
  co_return ok();
}

// Answers two questions about one name: whether the caller could take it, and the key of its owner
// when that account is findable.
boost::asio::awaitable<Result<void>> handle_friend_lookup(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendLookup& frame) {
  if (!directory_on_hub(state, *session, "only the hub looks up accounts")) {
    co_return ok();
  }
  const MonoTime now_mono = session->clock().now();
  if (!session->with([&](SessionState& s) { return s.buckets.friend_lookup_bucket.try_take(1, now_mono); })) {
    log::info(kTarget, "refused a friend lookup: the connection is at its per minute limit",
              {{"session", session->id()}});
    session->reply_error(ErrorCode::rate_limited, "friend lookups are limited to " +
                                                      std::to_string(kFriendLookupsPerMinute) + " per minute");
    co_return ok();
  }
  // Folded once, so the store reads, the reserved name test and the reply all use the same
  // spelling.
  std::string name = accounts::fold_username(frame.username);
  struct Found {
    std::optional<Key32> owner;
    bool held_by_another = false;
  };
  // The job gets its own copy of `name`, since the original is still needed after the await.
  auto read = [name, caller = session->user_id(), now = now_ms()](Store& store) -> Result<Found> {
    Found found;
    auto login = HARBEK_TRY(store.accounts().account_by_username(name), "looking a friend's account up");
    if (login) {
      auto profile = HARBEK_TRY(store.profiles().profile(login->user_id), "reading a friend's profile");
      // A missing profile row counts as findable. For an account that is not findable `owner`
      // stays empty.
      if (!profile || profile->findable) {
        auto user = HARBEK_TRY(store.users().user_by_id(login->user_id), "reading a friend's user");
        if (user) {
          found.owner = user->ed25519;
        }
      }
    }
    auto hold = HARBEK_TRY(store.accounts().username_hold(name, now), "reading a name hold");
    // The caller's own hold does not stand in the way: with a hold by user 7, user 7 gets false
    // here and user 9 gets true.
    found.held_by_another = hold && hold->user_id != caller;
    return found;
  };
  auto found = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(found);
  core::AccountAvailability answer;
  // Has to come before `name` is moved into the answer, because reserved_username still reads it.
  answer.available = !found->held_by_another && !found->owner && !accounts::reserved_username(name);
  answer.username = std::move(name);
  if (found->owner) {
    answer.ed25519 = *found->owner;
  }
  session->reply(answer);
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_presence_watch(ServerState& state,
                                                           const std::shared_ptr<Session>& session,
                                                           const core::PresenceWatch& frame) {
  if (!directory_on_hub(state, *session, "only the hub tracks presence")) {
    co_return ok();
  }
  // The frame carries the whole new set: it replaces the earlier one, repeats collapse, and an
  // empty list ends the watch.
  std::unordered_set<Key32, Key32Hash> watched(frame.keys.begin(), frame.keys.end());
  session->with([&](SessionState& s) { s.presence_watch = std::move(watched); });
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_global_profile_get(ServerState& state,
                                                               const std::shared_ptr<Session>& session,
                                                               const core::GlobalProfileGet& frame) {
  if (!directory_on_hub(state, *session, "only the hub keeps global profiles")) {
    co_return ok();
  }
  // Taken before the await and used for the whole answer, so each entry is judged for the same
  // caller state.
  const SessionSnapshot caller = session->snapshot();
  if (!admit_key_reads(*session, frame.keys.size(),
                  "refused a global profile read: the connection is at its per minute key limit")) {
    co_return ok();
  }
  // Every profile from one trip to the store.
  auto read = [keys = distinct_directory_keys(frame.keys)](Store& store) -> Result<std::vector<GlobalSource>> {
    std::vector<GlobalSource> out;
    // Keys without a user or a login name are skipped, so the answer can be shorter than the
    // request and entries must be matched by key, not by position. handle_account_keys reports
    // such keys with 0 instead.
    for (const Key32& key : keys) {
      auto user = HARBEK_TRY(store.users().user_by_ed25519(key), "reading the user of a key");
      if (!user) {
        continue;
      }
      auto username = HARBEK_TRY(store.accounts().account_for_user(user->id), "reading the account of a key");
      if (!username) {
        continue;
      }
      auto profile = HARBEK_TRY(store.profiles().profile(user->id), "reading a global profile");
      auto badges = HARBEK_TRY(store.profiles().badges_for_user(user->id), "reading a global profile's badges");
      out.push_back(GlobalSource{std::move(*user), std::move(*username), std::move(profile), std::move(badges)});
    }
    return out;
  };
  auto sources = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(sources);
  core::GlobalProfiles answer;
  answer.profiles.reserve(sources->size());
  // Presence is looked up here, after the store read, so the entries show who is online as the
  // reply is built.
  for (const GlobalSource& source : *sources) {
    answer.profiles.push_back(global_profile_entry(state, source, caller));
  }
  session->reply(answer);
  co_return ok();
}

}  // namespace harbek::server::handlers
