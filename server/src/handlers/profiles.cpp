/*
 * Reads and changes what members show of themselves: profiles, names and the game they play. A
 * change is checked first, then written to the store or the sessions, and then told to others, as
 * a member event for names and as a profile shaped per viewer for the game. Store work runs in a
 * lambda that owns its values, because the handler is suspended meanwhile and the id may pass to
 * someone else. Connection and playing facts come from the live state, outside the store step, and
 * are joined to the stored rows when a view is shaped.
 */
#include "handlers/profiles.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "handlers/audit.h"
#include "handlers/checks.h"
#include "limits/limits.h"
#include "log.h"
#include "people/accounts.h"
#include "people/profiles.h"
#include "session/session.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice_sight.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/store.h"
#include "store/users.h"
#include "utf8.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kMemberChanged = 7;
// Bytes, not characters: 48 ASCII letters fit, while 25 letters of two bytes each make 50 and are
// refused.
constexpr std::size_t kMaxNicknameBytes = 48;
// Code points, unlike the nickname's limit, so 64 letters of two bytes each still fit.
constexpr std::size_t kMaxPlayingCharacters = 64;

// The two facts about a receiver that decide how a profile is shaped for it.
struct ProfileViewer {
  std::optional<std::uint32_t> user;
  bool understands_looking = false;
};

// Copies both facts in one `with` call, so the caller can go on without holding the session's
// state.
ProfileViewer viewer_of(Session& session) {
  return session.with([](const SessionState& s) { return ProfileViewer{s.user_id, s.understands_looking}; });
}

core::UserEvent member_changed(core::Member member, std::uint32_t user) {
  core::UserEvent event;
  event.op = kMemberChanged;
  event.user = std::move(member);
  event.user_id = user;
  return event;
}

// The ids a PROFILE_GET names: each once, in the order given, none past 32 bits; for an empty list the
// connected users, lowest ids first, as many as one answer carries.
std::vector<std::uint32_t> requested_profiles(const std::vector<std::uint64_t>& listed,
                                              const accounts::LiveFacts& live) {
  std::vector<std::uint32_t> out;
  if (listed.empty()) {
    out.assign(live.connected.begin(), live.connected.end());
    std::sort(out.begin(), out.end());
    // Cut after the sort, so that the lowest ids stay whatever order the live facts held them in;
    // the minimum keeps a short list from growing.
    out.resize(std::min(out.size(), core::limits::listing::max_profiles));
    return out;
  }
  std::unordered_set<std::uint32_t> seen;
  for (const std::uint64_t id : listed) {
    // Must come before the cast: 4294967303 would narrow to 7 and fetch another user's profile.
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      continue;
    }
    const auto user = static_cast<std::uint32_t>(id);
    // The set only answers whether an id is new, and the vector keeps the order: 7, 7, 3 gives 7,
    // 3.
    if (seen.insert(user).second) {
      out.push_back(user);
    }
  }
  return out;
}

}  // namespace

// A session with no user gets no answer and no error. Entries are shaped for the asking user, so
// the same source can look different to its owner and to others.
boost::asio::awaitable<Result<void>> handle_profile_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ProfileGet& frame) {
  const ProfileViewer viewer = viewer_of(*session);
  if (!viewer.user) {
    co_return ok();
  }
  // Taken once, before the wait: the snapshot that picks the users for an empty list also shapes
  // their entries, so a user picked as connected is shown as connected.
  accounts::LiveFacts live = accounts::live_facts(state);
  std::vector<std::uint32_t> ids = requested_profiles(frame.user_ids, live);
  // Every entry from one trip to the store, then shaped here.
  auto read = [ids = std::move(ids), hub = state.config().hub.enabled, now = now_ms()](Store& store) {
    return accounts::read_profile_sources(store, hub, ids, now);
  };
  auto sources = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(sources);
  core::Profile answer;
  answer.profiles.reserve(sources->size());
  for (const accounts::ProfileSource& source : *sources) {
    const std::uint32_t id = source.user.id;
    answer.profiles.push_back(accounts::profile_for_viewer(source, *viewer.user, live.is_connected(id),
                                                           viewer.understands_looking, live.playing_of(id)));
  }
  // The answer goes by id, whatever order the request named.
  std::stable_sort(answer.profiles.begin(), answer.profiles.end(),
                   [](const core::ProfileEntry& a, const core::ProfileEntry& b) { return a.id < b.id; });
  session->reply(answer);
  co_return ok();
}

// Replies to this one session with the user's own view, read afresh from the store. A user that is
// no longer there gets nothing, which counts as success.
boost::asio::awaitable<Result<void>> send_own_profile(ServerState& state, const std::shared_ptr<Session>& session,
                                                      std::uint32_t user) {
  const bool understands_looking = viewer_of(*session).understands_looking;
  auto source = co_await accounts::load_profile_source(state, user);
  HARBEK_CO_CHECK(source);
  if (!*source) {
    co_return ok();
  }
  // Taken after the store wait, so the connection and the game are those of the moment of the
  // reply.
  const accounts::LiveFacts live = accounts::live_facts(state);
  core::Profile answer;
  answer.profiles.push_back(
      accounts::profile_for_viewer(**source, user, live.is_connected(user), understands_looking, live.playing_of(user)));
  session->reply(answer);
  co_return ok();
}

namespace {

// What PROFILE_SET did in the store.
struct ProfileWritten {
  // The user judged by the session no longer holds the id: nothing was written.
  bool gone = false;
  // A result and not an error, because the display name and the profile texts may be stored
  // already and the handler has still to act on them.
  bool avatar_refused = false;
  std::string status_id;
};

// Writes the display name, merges the update into the stored profile (or the defaults), writes it, then
// the avatar reference and the audit row. A refused avatar id leaves what was written before it. Nothing is
// written unless `key` holds the id still: an erasure in the wait gives the id to a newcomer.
Result<ProfileWritten> write_profile(Store& store, std::uint32_t user, const std::optional<Key32>& key,
                                     const accounts::ProfileUpdate& update, std::uint64_t now) {
  if (!HARBEK_TRY(still_holds_id(store, user, key))) {
    return ProfileWritten{.gone = true};
  }
  if (update.display_name) {
    HARBEK_TRY(store.users().set_display_name(user, *update.display_name), "storing a display name");
  }
  // The upsert below writes these fields whole, so what the update leaves out has to be carried
  // over from the stored row first.
  auto row = HARBEK_TRY(store.profiles().profile(user), "reading a profile to change it");
  const ProfileRow merged = accounts::merged_profile(std::move(row), update);
  // `findable` goes in as the update gave it, while the other fields are the merged ones.
  HARBEK_TRY(store.profiles().upsert_profile(user, merged.status_id, merged.status_text, merged.about,
                                             merged.hidden_badges, merged.banner_colour, merged.accent_colour,
                                             update.findable, now),
             "storing a profile");
  using Avatar = accounts::ProfileUpdate::Avatar;
  // With neither `clear` nor `set`, the avatar shown stays as it is.
  if (update.avatar == Avatar::clear) {
    HARBEK_TRY(store.profiles().set_profile_avatar(user, std::nullopt, now), "clearing a profile's avatar");
  } else if (update.avatar == Avatar::set) {
    // Looked up by user and then compared by id, so a member can show the avatar stored for itself
    // and no one else's.
    auto avatar = HARBEK_TRY(store.profiles().avatar(user), "reading the avatar a profile names");
    if (!avatar || avatar->avatar_id != update.avatar_id) {
      return ProfileWritten{.avatar_refused = true, .status_id = merged.status_id};
    }
    HARBEK_TRY(store.profiles().set_profile_avatar(user, std::make_pair(avatar->avatar_id, avatar->mime), now),
               "showing an avatar on a profile");
  }
  std::string badges;
  // Hidden badges a and b give "a,b"; with none the detail says "none".
  for (const std::string& id : merged.hidden_badges) {
    badges += (badges.empty() ? "" : ",") + id;
  }
  const std::string detail = "status " + merged.status_id + ", hidden badges " + (badges.empty() ? "none" : badges);
  HARBEK_TRY(store.moderation().audit(user, "profile_set", fit_detail(detail), now), "recording a profile change");
  return ProfileWritten{.status_id = merged.status_id};
}

}  // namespace

// One bad field refuses the whole frame before anything is stored. After the write come the name
// event, the avatar refusal, the status change and the member's own profile, in that order.
boost::asio::awaitable<Result<void>> handle_profile_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::ProfileSet& frame) {
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto update = accounts::validate_profile(
      accounts::ProfileFields{frame.display_name, frame.status_id, frame.status_text, frame.about, frame.avatar_id,
                              frame.hidden_badges, frame.banner_colour, frame.accent_colour, frame.findable});
  if (!update) {
    session->reply_error(ErrorCode::invalid, update.error());
    co_return ok();
  }
  // Read before the wait: the store step compares it with the key that holds the id by then.
  const auto key = session->with([](const SessionState& s) { return s.ed25519_key; });
  // `update` is copied, because the display name is needed again after the write.
  auto write = [user = *user, key, update = *update, now = now_ms()](Store& store) {
    return write_profile(store, user, key, update, now);
  };
  auto written = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(written);
  if (written->gone) {
    // Its erasure closes the session.
    co_return ok();
  }
  if (update->display_name) {
    // Only this device: the user's others keep theirs until they change it.
    session->with([&](SessionState& s) { s.display_name = *update->display_name; });
    // Built from this session, the one that has just taken the new name.
    if (auto member = member_record(state, *session)) {
      broadcast_member_event(state, member_changed(std::move(*member), *user), *user);
    }
  }
  // Checked after the name event, since a refused avatar does not undo a stored display name.
  if (written->avatar_refused) {
    session->reply_error(ErrorCode::invalid, "no avatar with that id is stored for you; send AVATAR_PUT first");
    co_return ok();
  }
  co_await presence::status_changed(state, *user);
  auto shown = co_await send_own_profile(state, session, *user);
  HARBEK_CO_CHECK(shown);
  log::debug(kTarget, "profile updated", {{"session", session->id()}, {"user", *user}, {"status", written->status_id}});
  co_return ok();
}

// Stores the nickname first and then sets it on every session of the user, so a store failure
// leaves the sessions as they were.
boost::asio::awaitable<Result<void>> handle_nick_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::NickSet& frame) {
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  std::string nickname = accounts::collapse_plain_text(frame.nickname);
  if (nickname.size() > kMaxNicknameBytes) {
    session->reply_error(ErrorCode::invalid,
                         "nickname must be at most " + std::to_string(kMaxNicknameBytes) + " bytes");
    co_return ok();
  }
  // A nickname that collapses to nothing stays unset here, which clears the stored one.
  std::optional<std::string> value;
  if (!nickname.empty()) {
    value = std::move(nickname);
  }
  auto store_nick = [user = *user, value](Store& store) {
    return with_context(store.users().set_nickname(user, value), "storing a nickname");
  };
  auto stored = co_await state.db().run(std::move(store_nick));
  HARBEK_CO_CHECK(stored);
  for (const auto& own : state.sessions().of(*user)) {
    own->set_nickname(value);
  }
  announce_member(state, *user);
  co_return ok();
}

// The game is written to the user's sessions and not to the store. An empty text clears it.
boost::asio::awaitable<Result<void>> handle_playing_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::PlayingSet& frame) {
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  std::string game = accounts::collapse_plain_text(frame.game);
  if (core::utf8::count_code_points(game) > kMaxPlayingCharacters) {
    session->reply_error(ErrorCode::invalid,
                         "playing must be at most " + std::to_string(kMaxPlayingCharacters) + " characters");
    co_return ok();
  }
  std::optional<std::string> playing;
  if (!game.empty()) {
    playing = std::move(game);
  }
  for (const auto& own : state.sessions().of(*user)) {
    own->with([&](SessionState& s) { s.playing = playing; });
  }
  auto shown = co_await broadcast_profile(state, *user);
  HARBEK_CO_CHECK(shown);
  log::debug(kTarget, "playing presence updated", {{"session", session->id()}, {"user", *user}});
  co_return ok();
}

// Reads the store once for all receivers, then shapes and sends without another wait. A user that
// is gone is not announced.
boost::asio::awaitable<Result<void>> broadcast_profile(ServerState& state, std::uint32_t user) {
  auto source = co_await accounts::load_profile_source(state, user);
  HARBEK_CO_CHECK(source);
  if (!*source) {
    co_return ok();
  }
  const accounts::LiveFacts live = accounts::live_facts(state);
  const bool user_connected = live.is_connected(user);
  const std::optional<std::string> playing = live.playing_of(user);
  // A view depends only on whether the viewer is the user and understands "looking": each of the four
  // is shaped at most once, and views that come out equal share one encoding.
  struct Shaped {
    // Kept apart from `bytes`, which can be empty after encoding: such a view is not encoded again
    // for each viewer, and its receivers are skipped.
    bool made = false;
    core::ProfileEntry entry;
    SharedBytes bytes;
  };
  std::array<Shaped, 4> views;
  auto bytes_for = [&](bool own, bool understands_looking) -> const SharedBytes& {
    // The owner adds 2 and "looking" adds 1: another viewer without it uses slot 0, the owner with
    // it slot 3.
    Shaped& view = views[(own ? 2 : 0) + (understands_looking ? 1 : 0)];
    if (!view.made) {
      view.made = true;
      // Id 0 stands for any other viewer: no user has it.
      const std::uint32_t viewer = own ? user : 0;
      view.entry = accounts::profile_for_viewer(**source, viewer, user_connected, understands_looking, playing);
      for (const Shaped& other : views) {
        // This view is marked made already, so it has to be kept from matching itself.
        if (&other != &view && other.made && other.bytes && other.entry == view.entry) {
          view.bytes = other.bytes;
          return view.bytes;
        }
      }
      core::Profile frame;
      frame.profiles.push_back(view.entry);
      view.bytes = encode_shared(frame, std::nullopt);
    }
    return view.bytes;
  };
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    const ProfileViewer viewer = viewer_of(*session);
    if (!viewer.user) {
      continue;
    }
    const SharedBytes& bytes = bytes_for(*viewer.user == user, viewer.understands_looking);
    if (bytes) {
      session->send_encoded(bytes);
    }
  }
  co_return ok();
}

// Does nothing when no member record can be made for the user.
void announce_member(ServerState& state, std::uint32_t user) {
  auto member = member_record(state, user);
  if (!member) {
    return;
  }
  broadcast_member_event(state, member_changed(std::move(*member), user), std::nullopt);
}

// The sessions take all three names before the member record is built. Unlike a PROFILE_SET, this
// puts the display name on every device of the user.
void take_names_and_announce(ServerState& state, std::uint32_t user, const UserRecord& record) {
  for (const auto& own : state.sessions().of(user)) {
    own->with([&](SessionState& s) {
      s.display_name = record.display_name;
      s.nickname = record.nickname;
      s.voice_name = record.voice_name;
    });
  }
  announce_member(state, user);
}

// With `judged`, true means that the record was announced for the holder of that key.
boost::asio::awaitable<bool> announce_user_change(ServerState& state, std::uint32_t user,
                                                  const std::optional<std::array<std::uint8_t, 32>>& judged) {
  auto read = [user](Store& store) { return store.users().user_by_id(user); };
  auto row = co_await state.db().run(std::move(read));
  // A failed read is treated like a missing user: nothing is announced, and the result is true
  // only when the caller named no key.
  if (!row || !*row) {
    co_return !judged;
  }
  const UserRecord& record = **row;
  // Both tests follow the wait, and either one keeps the names of one person off the sessions of
  // another who has the same id.
  if (judged && (record.ed25519 != *judged || handed_on(state, user, *judged))) {
    co_return false;
  }
  take_names_and_announce(state, user, record);
  co_return true;
}

}  // namespace harbek::server::handlers
