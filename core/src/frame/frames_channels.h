/*
 * Defines the value types that carry channel, role and moderation changes, along with the states
 * and events that describe the result. Requests and results are separate types even where their
 * members coincide, so one cannot be passed for the other by accident. Members that a sender may
 * leave out are optional, while identifiers are plain numbers that start at 0. Nothing here checks
 * ranges or whether members agree with each other; that falls to the code that fills or reads the
 * values.
 */
#pragma once

// Frames: channels, roles, permissions, moderation, settings, audit and invites.

#include "frame/records.h"

namespace harbek::core {

// The optional members separate "not given" from 0: a parent of nullopt and a parent of 0 are
// different values, and so are the two forms of position and limit.
struct ChanCreate {
  std::uint64_t kind = 0;
  std::string name;
  std::optional<std::uint64_t> parent;
  std::optional<std::uint64_t> position;
  WrappedMap wrapped;
  std::optional<std::uint64_t> limit;
  bool operator==(const ChanCreate&) const = default;
};

// Only channel is mandatory. Unlike ChanCreate, there is no kind and no wrapped map, so neither
// can be expressed in an update.
struct ChanUpdate {
  std::uint64_t channel = 0;
  std::optional<std::string> name;
  std::optional<std::uint64_t> parent;
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> limit;
  bool operator==(const ChanUpdate&) const = default;
};

struct ChanDelete {
  std::uint64_t channel = 0;
  bool operator==(const ChanDelete&) const = default;
};

struct UserMove {
  std::uint64_t user = 0;
  std::uint64_t channel = 0;
  bool operator==(const UserMove&) const = default;
};

struct UserKick {
  std::uint64_t user = 0;
  std::optional<std::string> reason;
  bool operator==(const UserKick&) const = default;
};

// duration_s keeps a missing duration apart from one of 0 seconds, so a reader must decide on each
// case separately.
struct UserBan {
  std::uint64_t user = 0;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> duration_s;
  bool operator==(const UserBan&) const = default;
};

struct RoleSet {
  std::uint64_t user = 0;
  std::uint64_t role = 0;
  bool operator==(const RoleSet&) const = default;
};

struct SettingsGet {
  bool operator==(const SettingsGet&) const = default;
};

// These are three of the members of SettingsState in optional form, so one setting can be sent
// without restating the others. The remaining members of SettingsState have no counterpart here
// and cannot be set through this type.
struct SettingsSet {
  std::optional<std::uint64_t> retention_days;
  std::optional<std::string> gif_provider;
  std::optional<std::string> gif_key;
  bool operator==(const SettingsSet&) const = default;
};

struct BanList {
  bool operator==(const BanList&) const = default;
};

struct BanLift {
  std::uint64_t user = 0;
  bool operator==(const BanLift&) const = default;
};

struct PermSet {
  std::uint64_t channel = 0;
  std::uint64_t tier = 0;
  std::uint64_t perms = 0;
  bool operator==(const PermSet&) const = default;
};

struct RoleColourSet {
  std::uint64_t role = 0;
  std::uint64_t colour = 0;
  bool operator==(const RoleColourSet&) const = default;
};

// mute and deaf are independent three-way values. With mute engaged as true and deaf empty, the
// request speaks about mute only; an engaged false is a supplied value, not a missing one.
struct UserVoice {
  std::uint64_t user = 0;
  std::optional<bool> mute;
  std::optional<bool> deaf;
  bool operator==(const UserVoice&) const = default;
};

struct SlowmodeSet {
  std::uint64_t channel = 0;
  std::uint64_t seconds = 0;
  bool operator==(const SlowmodeSet&) const = default;
};

struct UserTimeout {
  std::uint64_t user = 0;
  std::uint64_t seconds = 0;
  bool operator==(const UserTimeout&) const = default;
};

struct AuditList {
  bool operator==(const AuditList&) const = default;
};

struct RoleCreate {
  std::string name;
  std::uint64_t colour = 0;
  bool hoist = false;
  bool mentionable = false;
  std::uint64_t perms = 0;
  bool operator==(const RoleCreate&) const = default;
};

// Mirrors the members of RoleCreate as optionals, plus the role they apply to. An attribute added
// to RoleCreate needs a matching optional here if it is to be changeable later.
struct RoleUpdate {
  std::uint64_t role = 0;
  std::optional<std::string> name;
  std::optional<std::uint64_t> colour;
  std::optional<bool> hoist;
  std::optional<bool> mentionable;
  std::optional<std::uint64_t> perms;
  bool operator==(const RoleUpdate&) const = default;
};

struct RoleDelete {
  std::uint64_t role = 0;
  bool operator==(const RoleDelete&) const = default;
};

// Order is part of the value: a list of 3, 1 does not equal a list of 1, 3, so do not sort or
// deduplicate it along the way.
struct RoleReorder {
  std::vector<std::uint64_t> roles;
  bool operator==(const RoleReorder&) const = default;
};

struct MemberRolesSet {
  std::uint64_t user = 0;
  std::vector<std::uint64_t> roles;
  bool operator==(const MemberRolesSet&) const = default;
};

// allow and deny are carried exactly as given. The type neither reconciles them nor gives one
// precedence over the other.
struct ChanOverrideSet {
  std::uint64_t channel = 0;
  std::uint64_t kind = 0;
  std::uint64_t target = 0;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  bool operator==(const ChanOverrideSet&) const = default;
};

struct ChanEvent {
  // The default 0 is none of the listed operations, so an event must have op set before it means
  // anything.
  std::uint64_t op = 0;  // 1 created, 2 changed, 3 deleted
  std::optional<Channel> channel;
  std::optional<std::uint64_t> channel_id;
  bool operator==(const ChanEvent&) const = default;
};

// The full member record and the bare user_id are separate optionals, and the type does not demand
// that exactly one be present. Test whichever is needed before dereferencing it.
struct UserEvent {
  std::uint64_t op = 0;
  std::optional<Member> user;
  std::optional<std::uint64_t> user_id;
  std::optional<std::uint64_t> channel;
  std::optional<std::string> reason;
  bool operator==(const UserEvent&) const = default;
};

struct PermsChanged {
  std::uint64_t channel = 0;
  std::uint64_t tier = 0;
  std::uint64_t perms = 0;
  bool operator==(const PermsChanged&) const = default;
};

struct Roles {
  std::vector<Role> roles;
  bool operator==(const Roles&) const = default;
};

// Adds tier to the members of MemberRolesSet, so the result reports a value that the request has
// no way to supply.
struct MemberRoles {
  std::uint64_t user = 0;
  std::vector<std::uint64_t> roles;
  std::uint64_t tier = 0;
  bool operator==(const MemberRoles&) const = default;
};

struct ChanOverrides {
  std::uint64_t channel = 0;
  std::vector<ChannelOverride> overrides;
  bool operator==(const ChanOverrides&) const = default;
};

struct InviteCreate {
  std::string label;
  std::optional<std::uint64_t> max_uses;
  std::optional<std::uint64_t> expires_in_s;
  bool operator==(const InviteCreate&) const = default;
};

struct InviteList {
  bool operator==(const InviteList&) const = default;
};

struct InviteRevoke {
  std::uint64_t id = 0;
  bool operator==(const InviteRevoke&) const = default;
};

// The token sits beside the entry and may be absent, whereas Invites carries a list of entries
// with no token member next to them.
struct Invite {
  InviteEntry invite;
  std::optional<Bytes32> token;
  bool operator==(const Invite&) const = default;
};

struct Invites {
  std::vector<InviteEntry> invites;
  bool operator==(const Invites&) const = default;
};

// A SETTINGS_STATE without a DM time-to-live reads as thirty days.
inline constexpr std::uint64_t kDefaultDmTtlS = 2'592'000;

struct SettingsState {
  std::uint64_t retention_days = 0;
  std::uint64_t messages_per_channel = 0;
  std::string gif_provider;
  std::string gif_key;
  // The only number in this struct with a non-zero default: 30 days of 86,400 seconds give
  // 2,592,000. A value left at its default therefore differs from one where 0 was assigned.
  std::uint64_t dm_ttl_s = kDefaultDmTtlS;
  std::string stun_url;
  std::string turn_url;
  std::string turn_username;
  std::string turn_credential;
  std::uint64_t turn_ttl_s = 0;
  bool operator==(const SettingsState&) const = default;
};

struct Bans {
  std::vector<BanEntry> bans;
  bool operator==(const Bans&) const = default;
};

// Uses the same ColourMap type as AuthOk::role_colours, so a change to that type affects both.
struct RoleColours {
  ColourMap colours;
  bool operator==(const RoleColours&) const = default;
};

struct Audit {
  std::vector<AuditRow> entries;
  bool operator==(const Audit&) const = default;
};

}  // namespace harbek::core
