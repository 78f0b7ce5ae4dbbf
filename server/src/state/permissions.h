#pragma once

// The permission view every check reads, and the role colours.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "store/rows.h"
#include "sync.h"

namespace harbek::core {
struct Role;
}  // namespace harbek::core

namespace harbek::server {

class Database;
class PermissionView;
struct RoleColourRow;

// Masks resolve against the in-memory permission view, without a store call; a view that could not be
// loaded refuses: masks read 0. Every writer of roles, held roles, tiers or overrides reloads it after its
// write, so that the next mask sees the change.
class PermissionState {
 public:
  // `db` outlives this. Until a view is installed, every permission is refused.
  PermissionState(Database& db, std::vector<RoleColourRow> colours);
  ~PermissionState();
  PermissionState(const PermissionState&) = delete;
  PermissionState& operator=(const PermissionState&) = delete;

  std::uint64_t base_mask(std::uint32_t user) const;
  std::uint64_t member_mask(std::uint64_t channel, std::uint32_t user) const;
  // The same, or why the view could not be loaded: for checks that must tell a refusal from a failure.
  Result<std::uint64_t> checked_member_mask(std::uint64_t channel, std::uint32_t user) const;
  // True when the server-wide mask holds every wanted bit.
  bool user_may(std::uint32_t user, std::uint64_t bits) const;
  bool user_may_view(std::uint64_t channel, std::uint32_t user) const;

  std::shared_ptr<const PermissionView> view() const;
  // Replaces the view unless a newer one is already in place.
  void install(PermissionView view);
  // Reads the view again. False when the tables could not be read: every permission is refused until a
  // later reload succeeds.
  boost::asio::awaitable<bool> reload();
  // Reads a view from the store for `install`.
  boost::asio::awaitable<PermissionView> load();

  // The position of the user's highest role; the largest u64 for the superadmin.
  boost::asio::awaitable<std::uint64_t> highest_position(std::uint32_t user);
  // An unreadable role list reads as empty.
  boost::asio::awaitable<std::vector<core::Role>> roles();

  // Ascending by tier.
  std::vector<RoleColourRow> role_colours() const;
  // Only the memory table changes; the caller writes the store. Colour 0 clears the tier.
  void set_role_colour(std::uint64_t tier, std::uint64_t colour);

 private:
  // This thread's copy of the current view: refreshed only when the generation moved, so readers on many
  // threads share no written cache line. Valid until this thread's next call.
  const PermissionView& here() const;

  Database& db_;
  mutable Mutex view_mutex_;
  std::shared_ptr<const PermissionView> view_ HARBEK_GUARDED_BY(view_mutex_);
  std::atomic<std::uint64_t> generation_{0};
  mutable Mutex role_colours_mutex_;
  std::vector<RoleColourRow> role_colours_ HARBEK_GUARDED_BY(role_colours_mutex_);
};

class Store;

// `PermissionState::highest_position`, read in a store step.
std::uint64_t highest_position_in(Store& store, std::uint32_t user);

// The colour a member of this tier shows: the nearest set colour at or below it, down to tier 2, else
// tier 1's; none for tier 0.
std::optional<std::uint64_t> effective_role_colour(std::uint64_t tier, const std::vector<RoleColourRow>& table);

}  // namespace harbek::server
