/*
 * Defines plain value types for the account side of the protocol: data members plus a defaulted
 * comparison, with no validation or behaviour of their own. Numbers, flags and fixed-size keys
 * have initialisers, so a default-constructed value has no indeterminate members. Comparison runs
 * member by member, so vectors match only with equal elements in the same order, and a newly added
 * member takes part without further edits. The structs are aggregates, which means that reordering
 * members changes what positional initialisation does.
 */
#pragma once

// Frames: accounts, profiles, friends, presence, hub directory, sync, news and support.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/records.h"

namespace harbek::core {

struct AccountPut {
  std::string username;
  Bytes salt;
  Bytes wrapped;
  bool operator==(const AccountPut&) const = default;
};

// No username and an empty username are different values: nullopt never compares equal to an
// engaged empty string.
struct AccountGet {
  std::optional<std::string> username;
  bool operator==(const AccountGet&) const = default;
};

// With no members to compare, two values are always equal; the type itself is the whole message.
struct AccountDelete {
  bool operator==(const AccountDelete&) const = default;
};

struct AccountAvailable {
  std::string username;
  bool operator==(const AccountAvailable&) const = default;
};

struct FriendRequest {
  Bytes32 fingerprint{};
  Bytes note;
  std::optional<std::string> host;
  bool operator==(const FriendRequest&) const = default;
};

struct FriendAnswer {
  Bytes32 fingerprint{};
  bool accept = false;
  bool operator==(const FriendAnswer&) const = default;
};

struct FriendRemove {
  Bytes32 fingerprint{};
  bool operator==(const FriendRemove&) const = default;
};

struct FriendList {
  bool operator==(const FriendList&) const = default;
};

// One type serves both directions, so set the flag explicitly: a value that leaves it alone reads
// as false.
struct FriendBlock {
  Bytes32 fingerprint{};
  bool block = false;
  bool operator==(const FriendBlock&) const = default;
};

struct NickSet {
  std::string nickname;
  bool operator==(const NickSet&) const = default;
};

struct GlobalProfileGet {
  std::vector<Bytes32> keys;
  bool operator==(const GlobalProfileGet&) const = default;
};

struct PresenceWatch {
  std::vector<Bytes32> keys;
  bool operator==(const PresenceWatch&) const = default;
};

struct FriendLookup {
  std::string username;
  bool operator==(const FriendLookup&) const = default;
};

struct AccountKeys {
  std::vector<Bytes32> keys;
  bool operator==(const AccountKeys&) const = default;
};

struct NewsGet {
  bool operator==(const NewsGet&) const = default;
};

struct SyncGet {
  bool operator==(const SyncGet&) const = default;
};

// base_version is a plain number, not an optional, so a sender that leaves it unset puts forward
// 0, which is also the default of SyncState::version.
struct SyncPut {
  std::uint64_t base_version = 0;
  Bytes blob;
  bool operator==(const SyncPut&) const = default;
};

struct SupportSend {
  std::string message;
  bool operator==(const SupportSend&) const = default;
};

struct GlobalProfiles {
  std::vector<GlobalProfileEntry> profiles;
  bool operator==(const GlobalProfiles&) const = default;
};

struct Presence {
  std::vector<PresenceEntry> entries;
  bool operator==(const Presence&) const = default;
};

struct News {
  std::vector<NewsItem> items;
  bool operator==(const News&) const = default;
};

struct AccountKeyStates {
  std::vector<AccountKeyEntry> entries;
  bool operator==(const AccountKeyStates&) const = default;
};

// Every member is optional so that a partial change can be expressed. A display_name holding an
// empty string is a supplied value, while nullopt means none was supplied; likewise an engaged but
// empty hidden_badges differs from no list at all.
struct ProfileSet {
  std::optional<std::string> display_name;
  std::optional<std::string> status_id;
  std::optional<std::string> status_text;
  std::optional<std::string> about;
  std::optional<std::string> avatar_id;
  std::optional<std::vector<std::string>> hidden_badges;
  std::optional<std::string> banner_colour;
  std::optional<std::string> accent_colour;
  // Three states are possible here: unset, false and true. Testing the optional itself only tells
  // whether a value is present, so an engaged false passes that test; read the inner bool
  // separately.
  std::optional<bool> findable;
  bool operator==(const ProfileSet&) const = default;
};

struct ProfileGet {
  std::vector<std::uint64_t> user_ids;
  bool operator==(const ProfileGet&) const = default;
};

struct Profile {
  std::vector<ProfileEntry> profiles;
  bool operator==(const Profile&) const = default;
};

struct AvatarPut {
  std::string mime;
  Bytes blob;
  WrappedMap wraps;
  bool operator==(const AvatarPut&) const = default;
};

struct AvatarGet {
  std::uint64_t user_id = 0;
  std::optional<std::uint64_t> from;
  bool operator==(const AvatarGet&) const = default;
};

struct Avatar {
  std::uint64_t user_id = 0;
  std::string mime;
  Bytes blob;
  std::optional<Bytes> wrapped;
  bool operator==(const Avatar&) const = default;
};

struct EmailSet {
  std::string address;
  bool operator==(const EmailSet&) const = default;
};

struct EmailState {
  std::string state;
  std::string hint;
  std::optional<std::string> detail;
  bool operator==(const EmailState&) const = default;
};

struct BadgeList {
  std::vector<BadgeEntry> badges;
  bool operator==(const BadgeList&) const = default;
};

struct AvatarWrapPut {
  std::uint64_t user_id = 0;
  WrappedMap wraps;
  bool operator==(const AvatarWrapPut&) const = default;
};

// All members are optional, so a default value states nothing about the account. An engaged
// hold_remaining_ms of 0 is still distinct from having no hold time.
struct AccountInfo {
  std::optional<std::string> username;
  std::optional<Bytes> salt;
  std::optional<Bytes> wrapped;
  std::optional<std::string> held_username;
  std::optional<std::uint64_t> hold_remaining_ms;
  bool operator==(const AccountInfo&) const = default;
};

// The key is not tied to the flag by the type, so code that needs ed25519 must test the optional
// instead of inferring it from available.
struct AccountAvailability {
  std::string username;
  bool available = false;
  std::optional<Bytes32> ed25519;
  bool operator==(const AccountAvailability&) const = default;
};

struct FriendState {
  Bytes32 fingerprint{};
  // The default 0 lies outside the listed codes, so a state that was never filled in does not pass
  // for pending.
  std::uint64_t state = 0;  // 1 pending, 2 accepted, 3 blocked
  std::uint64_t user_id = 0;
  Bytes note;
  std::uint64_t since = 0;
  bool requested_by_me = false;
  std::optional<Bytes32> peer_box;
  std::string home;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const FriendState&) const = default;
};

struct FriendHere {
  Bytes32 fingerprint{};
  std::uint64_t user_id = 0;
  bool present = false;
  bool operator==(const FriendHere&) const = default;
};

struct PlayingSet {
  std::string game;
  bool operator==(const PlayingSet&) const = default;
};

// blob and conflict can each be absent independently of version. An absent conflict and an engaged
// false compare unequal, so tests that build an expected value must choose the same form.
struct SyncState {
  std::uint64_t version = 0;
  std::optional<Bytes> blob;
  std::optional<bool> conflict;
  bool operator==(const SyncState&) const = default;
};

struct SupportSent {
  std::uint64_t reference = 0;
  bool operator==(const SupportSent&) const = default;
};

}  // namespace harbek::core
