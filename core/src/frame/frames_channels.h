#pragma once

// Frames: channels, roles, permissions, moderation, settings, audit and invites.

#include "frame/records.h"

namespace harbek::core {

struct ChanCreate {
  bool operator==(const ChanCreate&) const = default;
};

struct ChanUpdate {
  bool operator==(const ChanUpdate&) const = default;
};

struct ChanDelete {
  bool operator==(const ChanDelete&) const = default;
};

struct UserMove {
  bool operator==(const UserMove&) const = default;
};

struct UserKick {
  bool operator==(const UserKick&) const = default;
};

struct UserBan {
  bool operator==(const UserBan&) const = default;
};

struct RoleSet {
  bool operator==(const RoleSet&) const = default;
};

struct SettingsGet {
  bool operator==(const SettingsGet&) const = default;
};

struct SettingsSet {
  bool operator==(const SettingsSet&) const = default;
};

struct BanList {
  bool operator==(const BanList&) const = default;
};

struct BanLift {
  bool operator==(const BanLift&) const = default;
};

struct PermSet {
  bool operator==(const PermSet&) const = default;
};

struct RoleColourSet {
  bool operator==(const RoleColourSet&) const = default;
};

struct UserVoice {
  bool operator==(const UserVoice&) const = default;
};

struct SlowmodeSet {
  bool operator==(const SlowmodeSet&) const = default;
};

struct UserTimeout {
  bool operator==(const UserTimeout&) const = default;
};

struct AuditList {
  bool operator==(const AuditList&) const = default;
};

struct RoleCreate {
  bool operator==(const RoleCreate&) const = default;
};

struct RoleUpdate {
  bool operator==(const RoleUpdate&) const = default;
};

struct RoleDelete {
  bool operator==(const RoleDelete&) const = default;
};

struct RoleReorder {
  bool operator==(const RoleReorder&) const = default;
};

struct MemberRolesSet {
  bool operator==(const MemberRolesSet&) const = default;
};

struct ChanOverrideSet {
  bool operator==(const ChanOverrideSet&) const = default;
};

struct ChanEvent {
  bool operator==(const ChanEvent&) const = default;
};

struct UserEvent {
  bool operator==(const UserEvent&) const = default;
};

struct PermsChanged {
  bool operator==(const PermsChanged&) const = default;
};

struct Roles {
  bool operator==(const Roles&) const = default;
};

struct MemberRoles {
  bool operator==(const MemberRoles&) const = default;
};

struct ChanOverrides {
  bool operator==(const ChanOverrides&) const = default;
};

struct InviteCreate {
  bool operator==(const InviteCreate&) const = default;
};

struct InviteList {
  bool operator==(const InviteList&) const = default;
};

struct InviteRevoke {
  bool operator==(const InviteRevoke&) const = default;
};

struct Invite {
  bool operator==(const Invite&) const = default;
};

struct Invites {
  bool operator==(const Invites&) const = default;
};

struct SettingsState {
  bool operator==(const SettingsState&) const = default;
};

struct Bans {
  bool operator==(const Bans&) const = default;
};

struct RoleColours {
  bool operator==(const RoleColours&) const = default;
};

struct Audit {
  bool operator==(const Audit&) const = default;
};

}  // namespace harbek::core
