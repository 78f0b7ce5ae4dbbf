#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "store/permission_rules.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server {

// Everything the permission masks follow from (roles, user tiers, held roles, channel overrides), read
// from the store at one moment and never changed after: fan-out and handlers resolve masks against it
// without a store call. A view that could not be read answers 0 to every question.
class PermissionView {
 public:
  // Reads the tables in one transaction, so that the view is of one moment. Runs on the store's thread.
  static PermissionView load(Store& store);
  // A view that refuses everything, carrying why.
  static PermissionView failed(Error error);

  // Unique within the process and rising in the order views are made: a newer view replaces an older.
  std::uint64_t generation() const { return generation_; }
  const std::optional<Error>& failure() const { return failure_; }

  // What may read otherwise in this view than in `earlier`: every mask when either view failed or what every
  // user brings changed; else each mask of the users whose tier or held roles changed, each mask in the
  // channels where an override of a role changed, and where only overrides of members changed, the masks of
  // those members there.
  struct Changes {
    bool everything = false;
    std::unordered_set<std::uint32_t> users;
    std::unordered_set<std::uint64_t> channels;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> members_in;

    bool none() const { return !everything && users.empty() && channels.empty() && members_in.empty(); }
  };
  Changes changes_since(const PermissionView& earlier) const;

  BaseMask base_mask(std::uint32_t user) const;
  std::uint64_t member_mask(std::uint64_t channel, std::uint32_t user) const;
  std::uint64_t tier_mask(std::uint64_t channel, std::uint64_t tier) const;

 private:
  // What a user brings to every channel.
  struct Standing {
    BaseMask base;
    std::vector<permission_rules::HeldRole> held;

    bool operator==(const Standing&) const = default;
  };

  PermissionView();
  const Standing& standing(std::uint32_t user) const;
  // A channel's overrides, those of roles first, then those of members, each kind by target; and where those
  // of members stand, so that a member's own is found by halving.
  struct ChannelOverrides {
    std::vector<OverrideRecord> list;
    std::size_t members_from = 0;
    std::size_t members_to = 0;
  };
  const ChannelOverrides& channel_overrides(std::uint64_t channel) const;
  const std::vector<OverrideRecord>& overrides(std::uint64_t channel) const { return channel_overrides(channel).list; }

  std::uint64_t generation_;
  std::optional<Error> failure_;
  // A user without a row and without roles.
  Standing stranger_;
  std::unordered_map<std::uint32_t, Standing> users_;
  std::unordered_map<std::uint64_t, ChannelOverrides> overrides_;
};

}  // namespace harbek::server
