#pragma once

// Frames: accounts, profiles, friends, presence, hub directory, sync, news and support.

#include "frame/records.h"

namespace harbek::core {

struct AccountPut {
  bool operator==(const AccountPut&) const = default;
};

struct AccountGet {
  bool operator==(const AccountGet&) const = default;
};

struct AccountDelete {
  bool operator==(const AccountDelete&) const = default;
};

struct AccountAvailable {
  bool operator==(const AccountAvailable&) const = default;
};

struct FriendRequest {
  bool operator==(const FriendRequest&) const = default;
};

struct FriendAnswer {
  bool operator==(const FriendAnswer&) const = default;
};

struct FriendRemove {
  bool operator==(const FriendRemove&) const = default;
};

struct FriendList {
  bool operator==(const FriendList&) const = default;
};

struct FriendBlock {
  bool operator==(const FriendBlock&) const = default;
};

struct NickSet {
  bool operator==(const NickSet&) const = default;
};

struct GlobalProfileGet {
  bool operator==(const GlobalProfileGet&) const = default;
};

struct PresenceWatch {
  bool operator==(const PresenceWatch&) const = default;
};

struct FriendLookup {
  bool operator==(const FriendLookup&) const = default;
};

struct AccountKeys {
  bool operator==(const AccountKeys&) const = default;
};

struct NewsGet {
  bool operator==(const NewsGet&) const = default;
};

struct SyncGet {
  bool operator==(const SyncGet&) const = default;
};

struct SyncPut {
  bool operator==(const SyncPut&) const = default;
};

struct SupportSend {
  bool operator==(const SupportSend&) const = default;
};

struct GlobalProfiles {
  bool operator==(const GlobalProfiles&) const = default;
};

struct Presence {
  bool operator==(const Presence&) const = default;
};

struct News {
  bool operator==(const News&) const = default;
};

struct AccountKeyStates {
  bool operator==(const AccountKeyStates&) const = default;
};

struct ProfileSet {
  bool operator==(const ProfileSet&) const = default;
};

struct ProfileGet {
  bool operator==(const ProfileGet&) const = default;
};

struct Profile {
  bool operator==(const Profile&) const = default;
};

struct AvatarPut {
  bool operator==(const AvatarPut&) const = default;
};

struct AvatarGet {
  bool operator==(const AvatarGet&) const = default;
};

struct Avatar {
  bool operator==(const Avatar&) const = default;
};

struct EmailSet {
  bool operator==(const EmailSet&) const = default;
};

struct EmailState {
  bool operator==(const EmailState&) const = default;
};

struct BadgeList {
  bool operator==(const BadgeList&) const = default;
};

struct AvatarWrapPut {
  bool operator==(const AvatarWrapPut&) const = default;
};

struct AccountInfo {
  bool operator==(const AccountInfo&) const = default;
};

struct AccountAvailability {
  bool operator==(const AccountAvailability&) const = default;
};

struct FriendState {
  bool operator==(const FriendState&) const = default;
};

struct FriendHere {
  bool operator==(const FriendHere&) const = default;
};

struct PlayingSet {
  bool operator==(const PlayingSet&) const = default;
};

struct SyncState {
  bool operator==(const SyncState&) const = default;
};

struct SupportSent {
  bool operator==(const SupportSent&) const = default;
};

}  // namespace harbek::core
