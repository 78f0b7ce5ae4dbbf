/*
 * Describes the account, friend, profile, avatar, presence, sync, news and support frames as
 * tables, and defines the body functions that the frame dispatch calls for them. A `Fields`
 * specialisation ties struct members to numeric map keys, names and kinds, and a kind carries the
 * bound and the way a value is read or written. Most frames get their three functions from a macro
 * that hands the table to the generic code. AccountPut, AvatarPut and FriendState have theirs
 * written out, because some of their checks must run before the table is walked. The
 * specialisations stand ahead of the functions that use them.
 */
#include <initializer_list>

#include "frame/codec.h"
#include "limits/limits.h"

namespace harbek::core {

using namespace fields;

namespace fields {
namespace {

// PROFILE_SET's hidden badge ids: the writer refuses too many with its own text, the reader with TooLarge.
struct HiddenBadges {};
// A text that is always written, read as empty when missing; only the reader bounds it.
struct TextAlways {
  // Handed to TextOr on reading. The write overload leaves its kind parameter unnamed, so this
  // bound has no effect there.
  std::size_t max;
};

// The refusal text in write_kind spells out this 32 as well, so the two have to change together.
constexpr std::size_t kMaxHiddenBadges = 32;
// Compared with std::string::size(), so it counts bytes, not characters: an id with accented UTF-8
// letters reaches it sooner.
constexpr std::size_t kMaxBadgeId = 32;

// Neither constant above is passed on, so what holds on reading is whatever Texts applies. The
// Texts argument picks another overload, so this is not recursion; it is found through
// argument-dependent lookup, because the overloads in this unnamed namespace hide the outer ones
// from ordinary lookup.
FrameStatus read_kind(MapReader& r, std::uint64_t k, HiddenBadges, std::optional<std::vector<std::string>>& out) {
  return read_kind(r, k, Texts{}, out);
}
// Tests everything before the first byte goes into the map, the count ahead of the lengths. With
// 33 ids the answer is the "at most 32" error whatever their lengths; with 32 ids, one of them 33
// bytes long, it is the too_long error. An empty list passes both tests and is handed on to Texts.
// The parameter is the vector itself, not the optional that the reader fills, so the caller has to
// unwrap it first.
FrameStatus write_kind(MapOut& m, std::uint64_t op, std::uint64_t k, HiddenBadges,
                       const std::vector<std::string>& v) {
  if (v.size() > kMaxHiddenBadges) {
    return frame_fail(FrameError::invalid(op, k, "at most 32 hidden badges are accepted"));
  }
  // Stops at the first id that is too long and reports it under the key of the whole field, so the
  // error does not tell which id it was.
  for (const auto& id : v) {
    if (auto st = too_long(op, k, kMaxBadgeId, id.size(), Check::both); !st) {
      return st;
    }
  }
  return write_kind(m, op, k, Texts{}, v);
}

FrameStatus read_kind(MapReader& r, std::uint64_t k, TextAlways kind, std::string& out) {
  return read_kind(r, k, TextOr{kind.max}, out);
}
// Writes the key even when the text is empty, so a reader can count on finding the entry. It tests
// nothing and always reports success.
FrameStatus write_kind(MapOut& m, std::uint64_t, std::uint64_t k, TextAlways, const std::string& v) {
  m.key(k).text(v);
  return {};
}

}  // namespace

// The number given to each field is its key in the encoded map, so renumbering one changes the
// format for every peer. The write_body for this frame repeats keys 2 and 3 with their limits and
// must follow a change made here. A specialisation like this has to be declared before any code
// that would instantiate `Fields` for the same type.
template <>
struct Fields<AccountPut> {
  static constexpr std::string_view name = "AccountPut";
  static constexpr auto list = std::tuple{
      field<&AccountPut::username>(1, "username", Text{limits::account::max_username, Check::both}),
      field<&AccountPut::salt>(2, "salt", Blob{limits::account::max_salt, Check::both}),
      field<&AccountPut::wrapped>(3, "wrapped", Blob{limits::account::max_wrapped, Check::both}),
  };
};

template <>
struct Fields<AccountGet> {
  static constexpr std::string_view name = "AccountGet";
  static constexpr auto list = std::tuple{field<&AccountGet::username>(1, "username", Text{limits::account::max_username, Check::both})};
};

// A frame without fields still needs its specialisation: the macro below defines the same three
// functions for it, and they take the empty tuple as their table.
template <>
struct Fields<AccountDelete> {
  static constexpr std::string_view name = "AccountDelete";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountAvailable> {
  static constexpr std::string_view name = "AccountAvailable";
  static constexpr auto list = std::tuple{field<&AccountAvailable::username>(1, "username", Text{limits::account::max_username, Check::both})};
};

// The note is held as a Blob, so as bytes rather than text. Its bound of 512 is the same as in
// FriendState, so a note accepted here also fits there; the 255 for the host likewise matches the
// bound on `home`.
template <>
struct Fields<FriendRequest> {
  static constexpr std::string_view name = "FriendRequest";
  static constexpr auto list = std::tuple{
      field<&FriendRequest::fingerprint>(1, "fingerprint", Fixed{}),
      field<&FriendRequest::note>(2, "note", Blob{512, Check::both}),
      field<&FriendRequest::host>(3, "host", Text{255, Check::both}),
  };
};

template <>
struct Fields<FriendAnswer> {
  static constexpr std::string_view name = "FriendAnswer";
  static constexpr auto list = std::tuple{
      field<&FriendAnswer::fingerprint>(1, "fingerprint", Fixed{}),
      field<&FriendAnswer::accept>(2, "accept", Bool{}),
  };
};

template <>
struct Fields<FriendRemove> {
  static constexpr std::string_view name = "FriendRemove";
  static constexpr auto list = std::tuple{field<&FriendRemove::fingerprint>(1, "fingerprint", Fixed{})};
};

template <>
struct Fields<FriendList> {
  static constexpr std::string_view name = "FriendList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendBlock> {
  static constexpr std::string_view name = "FriendBlock";
  static constexpr auto list = std::tuple{
      field<&FriendBlock::fingerprint>(1, "fingerprint", Fixed{}),
      field<&FriendBlock::block>(2, "block", Bool{}),
  };
};

template <>
struct Fields<NickSet> {
  static constexpr std::string_view name = "NickSet";
  static constexpr auto list = std::tuple{field<&NickSet::nickname>(1, "nickname", Text{48, Check::both})};
};

// Allows 100 keys, the same bound as the list in GlobalProfiles, so a single frame of that type
// has room for one profile per key.
template <>
struct Fields<GlobalProfileGet> {
  static constexpr std::string_view name = "GlobalProfileGet";
  static constexpr auto list = std::tuple{field<&GlobalProfileGet::keys>(1, "keys", Keys32{100, Check::both})};
};

// The 500 here equals the bound on the entries of Presence; raising only one of them would let a
// watch list outgrow what one Presence frame can carry.
template <>
struct Fields<PresenceWatch> {
  static constexpr std::string_view name = "PresenceWatch";
  static constexpr auto list = std::tuple{field<&PresenceWatch::keys>(1, "keys", Keys32{500, Check::both})};
};

template <>
struct Fields<FriendLookup> {
  static constexpr std::string_view name = "FriendLookup";
  static constexpr auto list = std::tuple{field<&FriendLookup::username>(1, "username", Text{limits::account::max_username, Check::both})};
};

// Shares its bound of 100 with AccountKeyStates, which leaves room there for one entry per key.
template <>
struct Fields<AccountKeys> {
  static constexpr std::string_view name = "AccountKeys";
  static constexpr auto list = std::tuple{field<&AccountKeys::keys>(1, "keys", Keys32{100, Check::both})};
};

template <>
struct Fields<NewsGet> {
  static constexpr std::string_view name = "NewsGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SyncGet> {
  static constexpr std::string_view name = "SyncGet";
  static constexpr auto list = std::tuple{};
};

// The blob limit of 65536 bytes, 64 KiB, is repeated in SyncState. Keep both equal, or a blob
// accepted in one frame may not fit into the other.
template <>
struct Fields<SyncPut> {
  static constexpr std::string_view name = "SyncPut";
  static constexpr auto list = std::tuple{
      field<&SyncPut::base_version>(1, "base_version", Uint{}),
      field<&SyncPut::blob>(2, "blob", Blob{65536, Check::both}),
  };
};

template <>
struct Fields<SupportSend> {
  static constexpr std::string_view name = "SupportSend";
  static constexpr auto list = std::tuple{field<&SupportSend::message>(1, "message", Text{4000, Check::both})};
};

template <>
struct Fields<GlobalProfiles> {
  static constexpr std::string_view name = "GlobalProfiles";
  static constexpr auto list = std::tuple{field<&GlobalProfiles::profiles>(1, "profiles", List{100, Check::both})};
};

template <>
struct Fields<Presence> {
  static constexpr std::string_view name = "Presence";
  static constexpr auto list = std::tuple{field<&Presence::entries>(1, "entries", List{500, Check::both})};
};

template <>
struct Fields<News> {
  static constexpr std::string_view name = "News";
  static constexpr auto list = std::tuple{field<&News::items>(1, "items", List{20, Check::both})};
};

template <>
struct Fields<AccountKeyStates> {
  static constexpr std::string_view name = "AccountKeyStates";
  static constexpr auto list = std::tuple{field<&AccountKeyStates::entries>(1, "entries", List{100, Check::both})};
};

// Keys run from 1 to 8 and then jump to 14, so a key cannot be worked out from a field's place in
// the list. hidden_badges has a kind of its own because its count is refused with a special
// message. Its overloads live in the same unnamed namespace as the kind, which is where
// argument-dependent lookup searches for them.
template <>
struct Fields<ProfileSet> {
  static constexpr std::string_view name = "ProfileSet";
  static constexpr auto list = std::tuple{
      field<&ProfileSet::display_name>(1, "display_name", Text{48, Check::both}),
      field<&ProfileSet::status_id>(2, "status_id", Text{16, Check::both}),
      field<&ProfileSet::status_text>(3, "status_text", Text{256, Check::both}),
      field<&ProfileSet::about>(4, "about", Text{1120, Check::both}),
      field<&ProfileSet::avatar_id>(5, "avatar_id", Text{limits::avatar::max_id, Check::both}),
      field<&ProfileSet::hidden_badges>(6, "hidden_badges", HiddenBadges{}),
      field<&ProfileSet::banner_colour>(7, "banner_colour", Text{7, Check::both}),
      field<&ProfileSet::accent_colour>(8, "accent_colour", Text{7, Check::both}),
      field<&ProfileSet::findable>(14, "findable", Bool{}),
  };
};

// Bounded by the same constant as the list in Profile, so as many profiles fit into one frame as
// ids can be asked for.
template <>
struct Fields<ProfileGet> {
  static constexpr std::string_view name = "ProfileGet";
  static constexpr auto list =
      std::tuple{field<&ProfileGet::user_ids>(1, "user_ids", U64List{limits::listing::max_profiles, Check::both})};
};

template <>
struct Fields<Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto list =
      std::tuple{field<&Profile::profiles>(1, "profiles", List{limits::listing::max_profiles, Check::both})};
};

// Wrapped is given no count here; write_body for this frame adds the test against max_wraps
// itself.
template <>
struct Fields<AvatarPut> {
  static constexpr std::string_view name = "AvatarPut";
  static constexpr auto list = std::tuple{
      field<&AvatarPut::mime>(1, "mime", Text{limits::avatar::max_mime, Check::both}),
      field<&AvatarPut::blob>(2, "blob", Blob{limits::avatar::max_image, Check::both}),
      field<&AvatarPut::wraps>(3, "wraps", Wrapped{Check::both}),
  };
};

template <>
struct Fields<AvatarGet> {
  static constexpr std::string_view name = "AvatarGet";
  static constexpr auto list = std::tuple{
      field<&AvatarGet::user_id>(1, "user_id", Uint{}),
      field<&AvatarGet::from>(2, "from", Uint{}),
  };
};

// Only the image asks for Check::both. The media type and the wrapped bytes keep the default check
// of their kinds, so their bounds need not act in the same direction as the image's.
template <>
struct Fields<Avatar> {
  static constexpr std::string_view name = "Avatar";
  static constexpr auto list = std::tuple{
      field<&Avatar::user_id>(1, "user_id", Uint{}),
      field<&Avatar::mime>(2, "mime", Text{limits::avatar::max_mime}),
      field<&Avatar::blob>(3, "blob", Blob{limits::avatar::max_image, Check::both}),
      field<&Avatar::wrapped>(4, "wrapped", Blob{4096}),
  };
};

template <>
struct Fields<EmailSet> {
  static constexpr std::string_view name = "EmailSet";
  static constexpr auto list = std::tuple{field<&EmailSet::address>(1, "address", Text{254, Check::both})};
};

template <>
struct Fields<EmailState> {
  static constexpr std::string_view name = "EmailState";
  static constexpr auto list = std::tuple{
      field<&EmailState::state>(1, "state", Text{16}),
      field<&EmailState::hint>(2, "hint", Text{254}),
      field<&EmailState::detail>(3, "detail", Text{limits::max_detail}),
  };
};

template <>
struct Fields<BadgeList> {
  static constexpr std::string_view name = "BadgeList";
  static constexpr auto list =
      std::tuple{field<&BadgeList::badges>(1, "badges", List{limits::listing::max_badges, Check::both})};
};

template <>
struct Fields<AvatarWrapPut> {
  static constexpr std::string_view name = "AvatarWrapPut";
  static constexpr auto list = std::tuple{
      field<&AvatarWrapPut::user_id>(1, "user_id", Uint{}),
      field<&AvatarWrapPut::wraps>(2, "wraps", Wrapped{Check::both}),
  };
};

// The first three fields have the same keys and limits as AccountPut, so whatever that frame
// accepted can be sent back in this one.
template <>
struct Fields<AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto list = std::tuple{
      field<&AccountInfo::username>(1, "username", Text{limits::account::max_username, Check::both}),
      field<&AccountInfo::salt>(2, "salt", Blob{limits::account::max_salt, Check::both}),
      field<&AccountInfo::wrapped>(3, "wrapped", Blob{limits::account::max_wrapped, Check::both}),
      field<&AccountInfo::held_username>(4, "held_username", Text{limits::account::max_username, Check::both}),
      field<&AccountInfo::hold_remaining_ms>(5, "hold_remaining_ms", Uint{}),
  };
};

template <>
struct Fields<AccountAvailability> {
  static constexpr std::string_view name = "AccountAvailability";
  static constexpr auto list = std::tuple{
      field<&AccountAvailability::username>(1, "username", Text{limits::account::max_username, Check::both}),
      field<&AccountAvailability::available>(2, "available", Bool{}),
      field<&AccountAvailability::ed25519>(3, "ed25519", Fixed{}),
  };
};

// Key 2 is also written by hand in check_friend_state and in read_body below, so moving `state` to
// another key means changing all three places. `home` uses TextAlways: an empty value is still
// sent under key 8 and a missing one is read as empty.
template <>
struct Fields<FriendState> {
  static constexpr std::string_view name = "FriendState";
  static constexpr auto list = std::tuple{
      field<&FriendState::fingerprint>(1, "fingerprint", Fixed{}),
      field<&FriendState::state>(2, "state", Uint{}),
      field<&FriendState::user_id>(3, "user_id", Uint{}),
      field<&FriendState::note>(4, "note", Blob{512, Check::both}),
      field<&FriendState::since>(5, "since", Uint{}),
      field<&FriendState::requested_by_me>(6, "requested_by_me", Bool{}),
      field<&FriendState::peer_box>(7, "peer_box", Fixed{}),
      field<&FriendState::home>(8, "home", TextAlways{255}),
      field<&FriendState::last_seen>(9, "last_seen", Uint{}),
  };
};

template <>
struct Fields<FriendHere> {
  static constexpr std::string_view name = "FriendHere";
  static constexpr auto list = std::tuple{
      field<&FriendHere::fingerprint>(1, "fingerprint", Fixed{}),
      field<&FriendHere::user_id>(2, "user_id", Uint{}),
      field<&FriendHere::present>(3, "present", Bool{}),
  };
};

template <>
struct Fields<PlayingSet> {
  static constexpr std::string_view name = "PlayingSet";
  static constexpr auto list = std::tuple{field<&PlayingSet::game>(1, "game", Text{256, Check::both})};
};

template <>
struct Fields<SyncState> {
  static constexpr std::string_view name = "SyncState";
  static constexpr auto list = std::tuple{
      field<&SyncState::version>(1, "version", Uint{}),
      field<&SyncState::blob>(2, "blob", Blob{65536, Check::both}),
      field<&SyncState::conflict>(3, "conflict", Bool{}),
  };
};

template <>
struct Fields<SupportSent> {
  static constexpr std::string_view name = "SupportSent";
  static constexpr auto list = std::tuple{field<&SupportSent::reference>(1, "reference", Uint{})};
};

}  // namespace fields

// Each line defines read_body, write_body and debug_body for one type, in the namespace where
// codec.h declares them. A new frame needs both a `Fields` specialisation above and a line here. A
// type whose functions are written out below must stay off this list, or they would be defined
// twice.
HARBEK_GENERIC_FRAME(AccountGet)
HARBEK_GENERIC_FRAME(AccountDelete)
HARBEK_GENERIC_FRAME(AccountAvailable)
HARBEK_GENERIC_FRAME(FriendRequest)
HARBEK_GENERIC_FRAME(FriendAnswer)
HARBEK_GENERIC_FRAME(FriendRemove)
HARBEK_GENERIC_FRAME(FriendList)
HARBEK_GENERIC_FRAME(FriendBlock)
HARBEK_GENERIC_FRAME(NickSet)
HARBEK_GENERIC_FRAME(GlobalProfileGet)
HARBEK_GENERIC_FRAME(PresenceWatch)
HARBEK_GENERIC_FRAME(FriendLookup)
HARBEK_GENERIC_FRAME(AccountKeys)
HARBEK_GENERIC_FRAME(NewsGet)
HARBEK_GENERIC_FRAME(SyncGet)
HARBEK_GENERIC_FRAME(SyncPut)
HARBEK_GENERIC_FRAME(SupportSend)
HARBEK_GENERIC_FRAME(GlobalProfiles)
HARBEK_GENERIC_FRAME(Presence)
HARBEK_GENERIC_FRAME(News)
HARBEK_GENERIC_FRAME(AccountKeyStates)
HARBEK_GENERIC_FRAME(ProfileSet)
HARBEK_GENERIC_FRAME(ProfileGet)
HARBEK_GENERIC_FRAME(Profile)
HARBEK_GENERIC_FRAME(AvatarGet)
HARBEK_GENERIC_FRAME(Avatar)
HARBEK_GENERIC_FRAME(EmailSet)
HARBEK_GENERIC_FRAME(EmailState)
HARBEK_GENERIC_FRAME(BadgeList)
HARBEK_GENERIC_FRAME(AvatarWrapPut)
HARBEK_GENERIC_FRAME(AccountInfo)
HARBEK_GENERIC_FRAME(AccountAvailability)
HARBEK_GENERIC_FRAME(FriendHere)
HARBEK_GENERIC_FRAME(PlayingSet)
HARBEK_GENERIC_FRAME(SyncState)
HARBEK_GENERIC_FRAME(SupportSent)

namespace {

// One size test to run ahead of the table, given as a plain number so that byte lengths and
// element counts can share the same loop.
struct Limit {
  // The map key that the error is reported under; it has to match the field's key in the table.
  std::uint64_t key;
  std::size_t max;
  // The actual size, taken by the caller from the value about to be written.
  std::size_t size;
};

// Tests the limits in the order given before any field is written, then writes the fields.
template <class T>
FrameStatus write_after_limits(MapOut& m, std::uint64_t op, const T& v, std::initializer_list<Limit> limits) {
  // The first limit exceeded decides the error. For an AccountPut whose salt and wrapped bytes are
  // both too long, the error names key 2, because the salt is listed first. The map is not touched
  // in this loop, so a refusal here leaves nothing half written.
  for (const auto& l : limits) {
    if (auto st = too_long(op, l.key, l.max, l.size, Check::both); !st) {
      return st;
    }
  }
  // The table's own checks still apply at this point, so a username that is too long is refused
  // here even though the listed limits passed.
  return write_fields(m, op, v);
}

// Shared by reader and writer, so both refuse the same values with the same text: 0 and 4 fail,
// while 1, 2 and 3 pass. It works on the full 64-bit value, so a huge number cannot wrap into the
// valid range.
FrameStatus check_friend_state(std::uint64_t op, std::uint64_t state) {
  if (state < 1 || state > 3) {
    return frame_fail(FrameError::invalid(
        op, 2, "state must be 1 pending, 2 accepted or 3 blocked, got " + std::to_string(state)));
  }
  return {};
}

}  // namespace

// The byte strings are checked before the username, which is tested as it is written.
FrameStatus read_body(MapReader& r, AccountPut& out) { return read_fields(r, out); }
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const AccountPut& v) {
  return write_after_limits(m, opcode, v, {{2, limits::account::max_salt, v.salt.size()}, {3, limits::account::max_wrapped, v.wrapped.size()}});
}
void debug_body(std::string& out, const AccountPut& v) { debug_fields(out, v); }

// The image and the wrap count are checked before the media type, which is tested as it is written.
FrameStatus read_body(MapReader& r, AvatarPut& out) { return read_fields(r, out); }
// The two sizes differ in unit: v.blob.size() is a number of bytes, v.wraps.size() a number of
// wraps.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const AvatarPut& v) {
  return write_after_limits(
      m, opcode, v,
      {{2, limits::avatar::max_image, v.blob.size()}, {3, limits::avatar::max_wraps, v.wraps.size()}});
}
void debug_body(std::string& out, const AvatarPut& v) { debug_fields(out, v); }

// FRIEND_STATE's state is read, and checked, before any other key.
FrameStatus read_body(MapReader& r, FriendState& out) {
  // Fetches the value by key, wherever it stands in the frame. It serves only for the check and is
  // not stored: read_fields goes through the whole table afterwards, `state` included, and fills
  // `out`. Up to that call `out` is unchanged, so a refused state leaves no partly filled frame
  // behind.
  auto state = r.req_u64(2);
  if (!state) {
    return frame_fail(state.error());
  }
  if (auto st = check_friend_state(r.opcode(), *state); !st) {
    return st;
  }
  return read_fields(r, out);
}
// The state is tested before the first field is written, so an invalid one is reported ahead of
// any other fault, such as a note that is too long, and adds nothing to the map.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const FriendState& v) {
  if (auto st = check_friend_state(opcode, v.state); !st) {
    return st;
  }
  return write_fields(m, opcode, v);
}
void debug_body(std::string& out, const FriendState& v) { debug_fields(out, v); }

}  // namespace harbek::core
