/*
 * Keeps the current permission view and answers permission checks from it, next to the role
 * colours and the channel lists a viewer gets. `reload` reads a view through the database and
 * hands it to `install`, which swaps the shared pointer under a lock and then publishes the
 * generation. A check goes through `here`, which compares that number with the thread's cached
 * copy and takes the lock only when they differ. The channel lists read their rows in one store
 * step and apply the permission view afterwards. Role colours have a lock of their own.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/channel_view.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::state";

constexpr std::uint64_t kViewChannel = Permission::VIEW_CHANNELS;

}  // namespace

PermissionState::PermissionState(Database& db, std::vector<RoleColourRow> colours)
    : db_(db), role_colours_(std::move(colours)) {
  // Until a view is loaded, every permission is refused.
  MutexLock lock(view_mutex_);
  // Starting with a failed view rather than a null pointer lets `here` dereference the view
  // without a check.
  view_ = std::make_shared<const PermissionView>(PermissionView::failed(Error("permissions not loaded yet")));
  generation_.store(view_->generation(), std::memory_order_release);
}

PermissionState::~PermissionState() = default;

std::shared_ptr<const PermissionView> PermissionState::view() const {
  // The copied pointer keeps this view alive for its holder after a later `install`, so one set of
  // answers can be used across a suspension.
  MutexLock lock(view_mutex_);
  return view_;
}

const PermissionView& PermissionState::here() const {
  struct Cached {
    std::uint64_t generation = 0;
    std::shared_ptr<const PermissionView> view;
  };
  // Generations are unique in the process, so an entry left by another state never matches this one's.
  thread_local Cached cached;
  if (!cached.view || cached.generation != generation_.load(std::memory_order_acquire)) {
    // The number below comes from the view just taken, not from the atomic read above: an install
    // between the two could make them differ, and the cached pair must belong together for the
    // next comparison.
    cached.view = view();
    cached.generation = cached.view->generation();
  }
  return *cached.view;
}

// Takes failed views as well: a newer failure replaces a good view, after which masks read 0 until
// a later good one is installed.
void PermissionState::install(PermissionView view) {
  auto next = std::make_shared<const PermissionView>(std::move(view));
  if (next->failure()) {
    log::error(kTarget, "permission view could not be loaded; every permission is refused",
               {{"error", next->failure()->message()}});
  }
  MutexLock lock(view_mutex_);
  // Loads run one at a time on the store's thread, but their awaiters resume in any order.
  if (view_ && view_->generation() > next->generation()) {
    // With views 5 and 6 loaded, if 6 is installed first, 5 arrives here and is dropped instead of
    // bringing back older permissions.
    return;
  }
  view_ = std::move(next);
  // Stored while the lock is held, so that two installs cannot leave the number of one beside the
  // view of the other.
  generation_.store(view_->generation(), std::memory_order_release);
}

boost::asio::awaitable<PermissionView> PermissionState::load() {
  auto read = [](Store& store) { return PermissionView::load(store); };
  co_return co_await db_.run(std::move(read));
}

boost::asio::awaitable<bool> PermissionState::reload() {
  PermissionView view = co_await load();
  // Read before the move below. It reports this load alone, even when `install` drops the view for
  // a newer one.
  const bool loaded = !view.failure();
  install(std::move(view));
  co_return loaded;
}

std::uint64_t PermissionState::base_mask(std::uint32_t user) const { return here().base_mask(user).mask; }

std::uint64_t PermissionState::member_mask(std::uint64_t channel, std::uint32_t user) const {
  return here().member_mask(channel, user);
}

bool PermissionState::user_may(std::uint32_t user, std::uint64_t bits) const {
  // Each wanted bit is needed: a mask of 6 fails a request for 3, because 6 & 3 is 2. A request
  // for no bits passes for any user, even on a failed view.
  return (base_mask(user) & bits) == bits;
}

Result<std::uint64_t> PermissionState::checked_member_mask(std::uint64_t channel, std::uint32_t user) const {
  const PermissionView& view = here();
  if (view.failure()) {
    return tl::unexpected(*view.failure());
  }
  return view.member_mask(channel, user);
}

bool PermissionState::user_may_view(std::uint64_t channel, std::uint32_t user) const {
  // A failed view and a missing bit both refuse; the checked form is used so that the failure
  // alone is logged.
  auto mask = checked_member_mask(channel, user);
  if (!mask) {
    log::warn(kTarget, "permission lookup failed; refusing",
              {{"channel", channel}, {"user", user}, {"error", mask.error().message()}});
    return false;
  }
  return (*mask & kViewChannel) != 0;
}

std::uint64_t highest_position_in(Store& store, std::uint32_t user) {
  // An unreadable user row is no superadmin; the roles still decide.
  auto record = store.users().user_by_id(user);
  if (record && *record && (*record)->role == core::limits::role::superadmin) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  auto roles = store.roles().list_roles();
  if (!roles) {
    return 0;
  }
  auto held = store.roles().member_roles(user);
  if (!held) {
    return 0;
  }
  // Roles held at positions 2 and 5 give 5. A user without roles gets 0, the same answer as when
  // either role list cannot be read.
  std::uint64_t highest = 0;
  for (const RoleRecord& r : *roles) {
    if (std::find(held->begin(), held->end(), r.id) != held->end()) {
      highest = std::max(highest, r.position);
    }
  }
  return highest;
}

boost::asio::awaitable<std::uint64_t> PermissionState::highest_position(std::uint32_t user) {
  auto rank = [user](Store& store) { return highest_position_in(store, user); };
  co_return co_await db_.run(std::move(rank));
}

boost::asio::awaitable<Result<core::Channel>> ServerState::channel_row(ChannelRecord row, ChannelViewer viewer,
                                                                       std::uint64_t members,
                                                                       std::unordered_set<std::uint64_t> categories) {
  auto read_shared = [row = std::move(row), members, status = voice_->status(row.id)](Store& store) {
    return shared_channel_row(store, row, members, status);
  };
  auto shared = co_await db_->run(std::move(read_shared));
  HARBEK_CO_CHECK(shared);
  // The view is taken after the await, so an install that happened during the store read is
  // already counted.
  co_return harbek::server::channel_row(std::move(*shared), viewer, categories, *permissions_->view());
}

boost::asio::awaitable<Result<std::vector<core::Channel>>> ServerState::channels_for(ChannelViewer viewer) {
  const bool understands_categories = viewer.understands_categories;
  const std::uint64_t everyone_count = sessions_->authenticated_count();
  // A user connected twice in one voice channel counts once.
  std::map<std::uint64_t, std::set<std::uint32_t>> voice;
  const auto list = sessions_->list();
  for (const auto& session : *list) {
    const SessionSnapshot snap = session->snapshot();
    if (snap.phase == Phase::Authenticated && snap.user_id && snap.voice_channel != 0) {
      voice[snap.voice_channel].insert(*snap.user_id);
    }
  }
  struct Listed {
    std::vector<core::Channel> rows;
    std::unordered_set<std::uint64_t> categories;
  };
  // The statuses are filled in afterwards: no lock of this state is held while the store reads.
  auto read_rows = [voice = std::move(voice), everyone_count, understands_categories](Store& store) -> Result<Listed> {
    auto all = HARBEK_TRY(store.channels().list_channels());
    // The category set is built from the full list, before categories are skipped for a viewer
    // that does not understand them.
    Listed out{{}, category_set(all)};
    for (const ChannelRecord& row : all) {
      if (row.kind == static_cast<std::uint64_t>(ChannelKind::dm) ||
          (row.kind == static_cast<std::uint64_t>(ChannelKind::category) && !understands_categories)) {
        continue;
      }
      // A voice channel shows how many distinct users are in it, 0 when nobody is; the other
      // listed kinds show the authenticated count taken at the start.
      std::uint64_t members = everyone_count;
      if (row.kind == static_cast<std::uint64_t>(ChannelKind::voice)) {
        auto found = voice.find(row.id);
        members = found == voice.end() ? 0 : found->second.size();
      }
      auto shared = HARBEK_TRY(shared_channel_row(store, row, members, std::string()));
      out.rows.push_back(std::move(shared));
    }
    return out;
  };
  auto listed = co_await db_->run(std::move(read_rows));
  HARBEK_CO_CHECK(listed);
  // One view serves the whole list, so its rows cannot disagree when permissions are reloaded
  // meanwhile.
  const auto permissions = permissions_->view();
  std::vector<core::Channel> out;
  out.reserve(listed->rows.size());
  for (core::Channel& row : listed->rows) {
    row.status = voice_->status(row.id);
    out.push_back(harbek::server::channel_row(std::move(row), viewer, listed->categories, *permissions));
  }
  hide_unseen_voice(*this, out, viewer);
  co_return out;
}

boost::asio::awaitable<Result<std::vector<core::Channel>>> ServerState::channels(std::uint64_t tier,
                                                                                 bool understands_categories) {
  co_return co_await channels_for(ChannelViewer{std::nullopt, tier, understands_categories});
}

boost::asio::awaitable<std::vector<core::Role>> PermissionState::roles() {
  auto read_roles = [](Store& store) { return store.roles().list_roles(); };
  auto records = co_await db_.run(std::move(read_roles));
  std::vector<core::Role> out;
  if (records) {
    for (const auto& r : *records) {
      out.push_back(core::Role{r.id, r.name, r.colour, r.position, r.hoist, r.mentionable, r.perms});
    }
  }
  co_return out;
}

std::vector<RoleColourRow> PermissionState::role_colours() const {
  MutexLock lock(role_colours_mutex_);
  return role_colours_;
}

void PermissionState::set_role_colour(std::uint64_t tier, std::uint64_t colour) {
  MutexLock lock(role_colours_mutex_);
  // Removing first leaves one row at most for this tier. From {2: 10, 4: 20}, setting tier 3 to 15
  // gives {2: 10, 3: 15, 4: 20}; setting tier 4 to 0 then leaves tiers 2 and 3.
  std::erase_if(role_colours_, [tier](const RoleColourRow& r) { return r.tier == tier; });
  if (colour != 0) {
    role_colours_.push_back(RoleColourRow{tier, colour});
    std::sort(role_colours_.begin(), role_colours_.end(),
              [](const RoleColourRow& a, const RoleColourRow& b) { return a.tier < b.tier; });
  }
}

std::optional<std::uint64_t> effective_role_colour(std::uint64_t tier, const std::vector<RoleColourRow>& table) {
  auto colour_of = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    for (const RoleColourRow& r : table) {
      // A row with colour 0 counts as unset, so the search goes on to the next lower tier.
      if (r.tier == t && r.colour != 0) {
        return r.colour;
      }
    }
    return std::nullopt;
  };
  if (tier == 0) {
    return std::nullopt;
  }
  // The clamp starts an oversized tier at superadmin instead of counting down from its own number.
  // With colours on tiers 2 and 5, tier 3 finds nothing at 3 and takes tier 2's; tier 1 skips the
  // loop and looks only at the guest colour.
  for (std::uint64_t t = std::min<std::uint64_t>(tier, core::limits::role::superadmin); t >= 2; --t) {
    if (auto c = colour_of(t)) {
      return c;
    }
  }
  return colour_of(core::limits::role::guest);
}

}  // namespace harbek::server
