/*
 * Maps the channel, user, role, invite, settings and audit frame structs to numbered map keys, and
 * decodes, encodes and formats them. Each struct has a Fields specialization, a compile-time tuple
 * tying members to a key, a label and a value kind. Where that table is enough,
 * HARBEK_GENERIC_FRAME takes the struct; the others have hand-written read_body, write_body and
 * debug_body functions that mix field access with checks between steps. Decoding moves data from a
 * MapReader into the struct, encoding from the struct into a MapOut, and a failure travels back as
 * a FrameStatus. The specializations must stay above the functions, since C++ requires them to be
 * declared before a use that would instantiate them.
 */
#include <limits>

#include "frame/codec.h"
#include "limits/limits.h"

namespace harbek::core {

using namespace fields;

namespace {
// The largest std::size_t, used as the cap of a list field. No container size can exceed it, so a
// length test against it cannot fail.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
}  // namespace

namespace fields {

// The number given to each field is its key in the frame's map, and read_keys selects by that
// number, not by the position in the tuple. Renumbering a field therefore changes the wire format,
// and also breaks the hand-written bodies below, which repeat these keys as literals. For this
// struct, read_body asks for the ranges 2 to 2, 1 to 1 and 3 to 6, which together must cover every
// key listed here.
template <>
struct Fields<ChanCreate> {
  static constexpr std::string_view name = "ChanCreate";
  static constexpr auto list = std::tuple{
      field<&ChanCreate::kind>(1, "kind", Uint{}),
      field<&ChanCreate::name>(2, "name", Text{64, Check::both}),
      field<&ChanCreate::parent>(3, "parent", Uint{}),
      field<&ChanCreate::position>(4, "position", Uint{}),
      field<&ChanCreate::wrapped>(5, "wrapped", Wrapped{}),
      field<&ChanCreate::limit>(6, "limit", Uint{}),
  };
};

// The numbering differs from ChanCreate: key 1 is the channel here, and limit sits at key 5, where
// ChanCreate has wrapped. Keys cannot be carried over from one table to the other.
template <>
struct Fields<ChanUpdate> {
  static constexpr std::string_view name = "ChanUpdate";
  static constexpr auto list = std::tuple{
      field<&ChanUpdate::channel>(1, "channel", Uint{}),
      field<&ChanUpdate::name>(2, "name", Text{64, Check::both}),
      field<&ChanUpdate::parent>(3, "parent", Uint{}),
      field<&ChanUpdate::position>(4, "position", Uint{}),
      field<&ChanUpdate::limit>(5, "limit", Uint{}),
  };
};

template <>
struct Fields<ChanDelete> {
  static constexpr std::string_view name = "ChanDelete";
  static constexpr auto list = std::tuple{field<&ChanDelete::channel>(1, "channel", Uint{})};
};

template <>
struct Fields<UserMove> {
  static constexpr std::string_view name = "UserMove";
  static constexpr auto list = std::tuple{
      field<&UserMove::user>(1, "user", Uint{}),
      field<&UserMove::channel>(2, "channel", Uint{}),
  };
};

template <>
struct Fields<UserKick> {
  static constexpr std::string_view name = "UserKick";
  static constexpr auto list = std::tuple{
      field<&UserKick::user>(1, "user", Uint{}),
      field<&UserKick::reason>(2, "reason", Text{48}),
  };
};

// Keys 1 and 2 match UserKick, including the reason cap of 48; the duration is added as key 3.
template <>
struct Fields<UserBan> {
  static constexpr std::string_view name = "UserBan";
  static constexpr auto list = std::tuple{
      field<&UserBan::user>(1, "user", Uint{}),
      field<&UserBan::reason>(2, "reason", Text{48}),
      field<&UserBan::duration_s>(3, "duration_s", Uint{}),
  };
};

template <>
struct Fields<RoleSet> {
  static constexpr std::string_view name = "RoleSet";
  static constexpr auto list = std::tuple{
      field<&RoleSet::user>(1, "user", Uint{}),
      field<&RoleSet::role>(2, "role", Uint{}),
  };
};

// An empty tuple declares a frame without fields. The specialization is still needed so that the
// generic code finds a name and a list for the type.
template <>
struct Fields<SettingsGet> {
  static constexpr std::string_view name = "SettingsGet";
  static constexpr auto list = std::tuple{};
};

// Provider and key have the same caps as in SettingsState, 64 and 128, but sit one key lower, at 2
// and 3 instead of 3 and 4, because SettingsState has messages_per_channel at key 2.
template <>
struct Fields<SettingsSet> {
  static constexpr std::string_view name = "SettingsSet";
  static constexpr auto list = std::tuple{
      field<&SettingsSet::retention_days>(1, "retention_days", Uint{}),
      field<&SettingsSet::gif_provider>(2, "gif_provider", Text{64, Check::both}),
      field<&SettingsSet::gif_key>(3, "gif_key", Text{128, Check::both}),
  };
};

template <>
struct Fields<BanList> {
  static constexpr std::string_view name = "BanList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<BanLift> {
  static constexpr std::string_view name = "BanLift";
  static constexpr auto list = std::tuple{field<&BanLift::user>(1, "user", Uint{})};
};

template <>
struct Fields<PermSet> {
  static constexpr std::string_view name = "PermSet";
  static constexpr auto list = std::tuple{
      field<&PermSet::channel>(1, "channel", Uint{}),
      field<&PermSet::tier>(2, "tier", Uint{}),
      field<&PermSet::perms>(3, "perms", Uint{}),
  };
};

template <>
struct Fields<RoleColourSet> {
  static constexpr std::string_view name = "RoleColourSet";
  static constexpr auto list = std::tuple{
      field<&RoleColourSet::role>(1, "role", Uint{}),
      field<&RoleColourSet::colour>(2, "colour", Uint{}),
  };
};

template <>
struct Fields<UserVoice> {
  static constexpr std::string_view name = "UserVoice";
  static constexpr auto list = std::tuple{
      field<&UserVoice::user>(1, "user", Uint{}),
      field<&UserVoice::mute>(2, "mute", Bool{}),
      field<&UserVoice::deaf>(3, "deaf", Bool{}),
  };
};

template <>
struct Fields<SlowmodeSet> {
  static constexpr std::string_view name = "SlowmodeSet";
  static constexpr auto list = std::tuple{
      field<&SlowmodeSet::channel>(1, "channel", Uint{}),
      field<&SlowmodeSet::seconds>(2, "seconds", Uint{}),
  };
};

template <>
struct Fields<UserTimeout> {
  static constexpr std::string_view name = "UserTimeout";
  static constexpr auto list = std::tuple{
      field<&UserTimeout::user>(1, "user", Uint{}),
      field<&UserTimeout::seconds>(2, "seconds", Uint{}),
  };
};

template <>
struct Fields<AuditList> {
  static constexpr std::string_view name = "AuditList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleCreate> {
  static constexpr std::string_view name = "RoleCreate";
  static constexpr auto list = std::tuple{
      field<&RoleCreate::name>(1, "name", Text{32, Check::both}),
      field<&RoleCreate::colour>(2, "colour", Uint{}),
      field<&RoleCreate::hoist>(3, "hoist", Bool{}),
      field<&RoleCreate::mentionable>(4, "mentionable", Bool{}),
      field<&RoleCreate::perms>(5, "perms", Uint{}),
  };
};

// Keys run one higher than in RoleCreate because the role id takes key 1: name is 2 instead of 1,
// colour 3 instead of 2, perms 6 instead of 5. The literals in the checks of each read_body and
// write_body follow this shift.
template <>
struct Fields<RoleUpdate> {
  static constexpr std::string_view name = "RoleUpdate";
  static constexpr auto list = std::tuple{
      field<&RoleUpdate::role>(1, "role", Uint{}),
      field<&RoleUpdate::name>(2, "name", Text{32, Check::both}),
      field<&RoleUpdate::colour>(3, "colour", Uint{}),
      field<&RoleUpdate::hoist>(4, "hoist", Bool{}),
      field<&RoleUpdate::mentionable>(5, "mentionable", Bool{}),
      field<&RoleUpdate::perms>(6, "perms", Uint{}),
  };
};

template <>
struct Fields<RoleDelete> {
  static constexpr std::string_view name = "RoleDelete";
  static constexpr auto list = std::tuple{field<&RoleDelete::role>(1, "role", Uint{})};
};

// The cap of 64 ids equals the cap of the Roles list, so one reorder can name as many roles as a
// Roles frame can hold. Change the two together.
template <>
struct Fields<RoleReorder> {
  static constexpr std::string_view name = "RoleReorder";
  static constexpr auto list = std::tuple{field<&RoleReorder::roles>(1, "roles", IdList{64, Check::both})};
};

// At most 16 role ids fit here, while MemberRoles, which also pairs a user with role ids, sets no
// effective cap.
template <>
struct Fields<MemberRolesSet> {
  static constexpr std::string_view name = "MemberRolesSet";
  static constexpr auto list = std::tuple{
      field<&MemberRolesSet::user>(1, "user", Uint{}),
      field<&MemberRolesSet::roles>(2, "roles", IdList{16, Check::both}),
  };
};

template <>
struct Fields<ChanOverrideSet> {
  static constexpr std::string_view name = "ChanOverrideSet";
  static constexpr auto list = std::tuple{
      field<&ChanOverrideSet::channel>(1, "channel", Uint{}),
      field<&ChanOverrideSet::kind>(2, "kind", Uint{}),
      field<&ChanOverrideSet::target>(3, "target", Uint{}),
      field<&ChanOverrideSet::allow>(4, "allow", Uint{}),
      field<&ChanOverrideSet::deny>(5, "deny", Uint{}),
  };
};

template <>
struct Fields<ChanEvent> {
  static constexpr std::string_view name = "ChanEvent";
  static constexpr auto list = std::tuple{
      field<&ChanEvent::op>(1, "op", Uint{}),
      field<&ChanEvent::channel>(2, "channel", One{}),
      field<&ChanEvent::channel_id>(3, "channel_id", Uint{}),
  };
};

// The reason may be up to 512 long here, against 48 in UserKick and UserBan, so a reason accepted
// by either of those also fits in this frame.
template <>
struct Fields<UserEvent> {
  static constexpr std::string_view name = "UserEvent";
  static constexpr auto list = std::tuple{
      field<&UserEvent::op>(1, "op", Uint{}),
      field<&UserEvent::user>(2, "user", One{}),
      field<&UserEvent::user_id>(3, "user_id", Uint{}),
      field<&UserEvent::channel>(4, "channel", Uint{}),
      field<&UserEvent::reason>(5, "reason", Text{512}),
  };
};

// Same keys and kinds as PermSet: channel, tier, then perms.
template <>
struct Fields<PermsChanged> {
  static constexpr std::string_view name = "PermsChanged";
  static constexpr auto list = std::tuple{
      field<&PermsChanged::channel>(1, "channel", Uint{}),
      field<&PermsChanged::tier>(2, "tier", Uint{}),
      field<&PermsChanged::perms>(3, "perms", Uint{}),
  };
};

template <>
struct Fields<Roles> {
  static constexpr std::string_view name = "Roles";
  static constexpr auto list = std::tuple{field<&Roles::roles>(1, "roles", List{64, Check::both})};
};

template <>
struct Fields<MemberRoles> {
  static constexpr std::string_view name = "MemberRoles";
  static constexpr auto list = std::tuple{
      field<&MemberRoles::user>(1, "user", Uint{}),
      field<&MemberRoles::roles>(2, "roles", IdList{kUnbounded}),
      field<&MemberRoles::tier>(3, "tier", Uint{}),
  };
};

template <>
struct Fields<ChanOverrides> {
  static constexpr std::string_view name = "ChanOverrides";
  static constexpr auto list = std::tuple{
      field<&ChanOverrides::channel>(1, "channel", Uint{}),
      field<&ChanOverrides::overrides>(2, "overrides", List{kUnbounded}),
  };
};

template <>
struct Fields<InviteCreate> {
  static constexpr std::string_view name = "InviteCreate";
  static constexpr auto list = std::tuple{
      field<&InviteCreate::label>(1, "label", Text{64, Check::both}),
      field<&InviteCreate::max_uses>(2, "max_uses", Uint{}),
      field<&InviteCreate::expires_in_s>(3, "expires_in_s", Uint{}),
  };
};

template <>
struct Fields<InviteList> {
  static constexpr std::string_view name = "InviteList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<InviteRevoke> {
  static constexpr std::string_view name = "InviteRevoke";
  static constexpr auto list = std::tuple{field<&InviteRevoke::id>(1, "id", Uint{})};
};

template <>
struct Fields<Invite> {
  static constexpr std::string_view name = "Invite";
  static constexpr auto list = std::tuple{
      field<&Invite::invite>(1, "invite", One{}),
      field<&Invite::token>(2, "token", Fixed{}),
  };
};

template <>
struct Fields<Invites> {
  static constexpr std::string_view name = "Invites";
  static constexpr auto list =
      std::tuple{field<&Invites::invites>(1, "invites", List{limits::listing::max_invites, Check::both})};
};

// Keys 5 to 10 are always written, yet a missing one reads as its default; the texts among them are read by
// hand for that reason.
template <>
struct Fields<SettingsState> {
  static constexpr std::string_view name = "SettingsState";
  static constexpr auto list = std::tuple{
      field<&SettingsState::retention_days>(1, "retention_days", Uint{}),
      field<&SettingsState::messages_per_channel>(2, "messages_per_channel", Uint{}),
      field<&SettingsState::gif_provider>(3, "gif_provider", Text{64, Check::both}),
      field<&SettingsState::gif_key>(4, "gif_key", Text{128, Check::both}),
      field<&SettingsState::dm_ttl_s>(5, "dm_ttl_s", UintOr{kDefaultDmTtlS, false}),
      field<&SettingsState::stun_url>(6, "stun_url", Text{limits::rtc::max_url, Check::both}),
      field<&SettingsState::turn_url>(7, "turn_url", Text{limits::rtc::max_url, Check::both}),
      field<&SettingsState::turn_username>(8, "turn_username", Text{limits::rtc::max_turn_username, Check::both}),
      field<&SettingsState::turn_credential>(9, "turn_credential",
                                             Text{limits::rtc::max_turn_credential, Check::both}),
      field<&SettingsState::turn_ttl_s>(10, "turn_ttl_s", UintOr{0, false}),
  };
};

template <>
struct Fields<Bans> {
  static constexpr std::string_view name = "Bans";
  static constexpr auto list = std::tuple{field<&Bans::bans>(1, "bans", List{limits::listing::max_bans, Check::both})};
};

// Only one key, but reading and writing do not go through the generic path: the hand-written
// bodies below make the map required and check its entries.
template <>
struct Fields<RoleColours> {
  static constexpr std::string_view name = "RoleColours";
  static constexpr auto list = std::tuple{field<&RoleColours::colours>(1, "colours", Colours{})};
};

// The cap of 200 is given without a Check argument, so the default of List applies, unlike Bans
// and Invites, which pass Check::both.
template <>
struct Fields<Audit> {
  static constexpr std::string_view name = "Audit";
  static constexpr auto list = std::tuple{field<&Audit::entries>(1, "entries", List{200})};
};

}  // namespace fields

namespace {

// Reads the declared fields whose keys lie in [from, to], in ascending key order.
template <class T>
FrameStatus read_keys(MapReader& r, T& out, std::uint64_t from, std::uint64_t to) {
  // Both values are compile-time constants of T, so the index sequence below has exactly one index
  // per declared field.
  constexpr auto& list = Fields<T>::list;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(list)>>;
  // The tuple elements have different types, so a run-time loop cannot index them; the index pack
  // unrolls the walk instead. kKeyOrder<T>[I] turns the I-th place in key order into a tuple
  // index, which keeps the reading order independent of the order of declaration.
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> FrameStatus {
    // Lives outside the fold because the fold itself yields only a bool. It keeps the status of
    // the last step that ran, which is the error if one failed, or success if the list is empty.
    FrameStatus st;
    // A field outside the range counts as a success, so the walk goes on past it. For RoleCreate
    // with from 3 and to 5, keys 1 and 2 are skipped without touching the reader, then 3, 4 and 5
    // are read. If key 4 fails, key 5 is not tried, and what was already stored in out stays
    // there.
    auto step = [&](const auto& f) {
      return f.key >= from && f.key <= to ? read_one(r, f, out) : FrameStatus{};
    };
    (void)((st = step(std::get<kKeyOrder<T>[I]>(list))) && ...);
    return st;
  }(std::make_index_sequence<n>{});
}

// Accepts 1 to 4 inclusive, so 0 and 5 both fail. The opcode and key only label the error; the
// caller must pass the key under which its own struct holds the tier, which is 2 for RoleSet and 1
// for RoleColourSet.
FrameStatus check_tier(std::uint64_t opcode, std::uint64_t key, std::uint64_t tier) {
  if (tier < 1 || tier > 4) {
    return frame_fail(FrameError::invalid(opcode, key, "role must be 1 guest, 2 member, 3 admin or 4 superadmin"));
  }
  return {};
}

// Checks only for emptiness; the length cap of 64 belongs to the field's Text kind. The key in the
// error is fixed at 2, so this suits only structs that hold the channel name under key 2.
FrameStatus check_channel_name(std::uint64_t opcode, const std::string& name) {
  if (name.empty()) {
    return frame_fail(FrameError::invalid(opcode, 2, "channel name is empty"));
  }
  return {};
}

}  // namespace

// The nine structs with a Fields table that are absent from this list are ChanCreate, RoleSet,
// RoleColourSet, UserVoice, RoleCreate, RoleUpdate, ChanOverrideSet, RoleColours and
// SettingsState. Each has its three body functions written out below, because it needs a check, a
// read order or a default that its table does not express. A new struct needs one treatment or the
// other.
HARBEK_GENERIC_FRAME(ChanUpdate)
HARBEK_GENERIC_FRAME(ChanDelete)
HARBEK_GENERIC_FRAME(UserMove)
HARBEK_GENERIC_FRAME(UserKick)
HARBEK_GENERIC_FRAME(UserBan)
HARBEK_GENERIC_FRAME(SettingsGet)
HARBEK_GENERIC_FRAME(SettingsSet)
HARBEK_GENERIC_FRAME(BanList)
HARBEK_GENERIC_FRAME(BanLift)
HARBEK_GENERIC_FRAME(PermSet)
HARBEK_GENERIC_FRAME(SlowmodeSet)
HARBEK_GENERIC_FRAME(UserTimeout)
HARBEK_GENERIC_FRAME(AuditList)
HARBEK_GENERIC_FRAME(RoleDelete)
HARBEK_GENERIC_FRAME(ChanEvent)
HARBEK_GENERIC_FRAME(UserEvent)
HARBEK_GENERIC_FRAME(PermsChanged)
HARBEK_GENERIC_FRAME(MemberRoles)
HARBEK_GENERIC_FRAME(ChanOverrides)
HARBEK_GENERIC_FRAME(InviteCreate)
HARBEK_GENERIC_FRAME(InviteList)
HARBEK_GENERIC_FRAME(InviteRevoke)
HARBEK_GENERIC_FRAME(Invite)
HARBEK_GENERIC_FRAME(Audit)
HARBEK_GENERIC_FRAME(RoleReorder)
HARBEK_GENERIC_FRAME(MemberRolesSet)
HARBEK_GENERIC_FRAME(Roles)
HARBEK_GENERIC_FRAME(Bans)
HARBEK_GENERIC_FRAME(Invites)

// CHAN_CREATE reads and checks its name before anything else.
FrameStatus read_body(MapReader& r, ChanCreate& out) {
  // The steps are lambdas so that a check looks at out only when its turn comes, after the read
  // that fills the value. A frame with an empty name and a bad kind thus reports the name, under
  // key 2. The three ranges leave out no key from 1 to 6.
  return in_order([&] { return read_keys(r, out, 2, 2); },
                  [&] { return check_channel_name(r.opcode(), out.name); },
                  [&] { return read_keys(r, out, 1, 1); },
                  [&] { return read_keys(r, out, 3, 6); });
}
// The name is checked before write_fields, so an empty one fails before any field of this struct
// goes into the map.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const ChanCreate& v) {
  return in_order([&] { return check_channel_name(opcode, v.name); },
                  [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const ChanCreate& v) { debug_fields(out, v); }

// ROLE_SET reads and checks the tier before the user.
FrameStatus read_body(MapReader& r, RoleSet& out) {
  // A frame with role 5 and a malformed user fails on the role, with key 2 in the error, because
  // the user has not been read yet. Swapping the steps would change which error the sender sees.
  return in_order([&] { return read_keys(r, out, 2, 2); },
                  [&] { return check_tier(r.opcode(), 2, out.role); },
                  [&] { return read_keys(r, out, 1, 1); });
}
// The same tier check as in decoding, run before anything is written, so a tier of 0 or 5 leaves
// the map without fields from this struct.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const RoleSet& v) {
  return in_order([&] { return check_tier(opcode, 2, v.role); }, [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const RoleSet& v) { debug_fields(out, v); }

// Each value is checked right after its own read, so a bad tier is reported under key 1 before the
// colour is even read. The encoder checks in the same order, and a frame with both values wrong
// names the tier on either side.
FrameStatus read_body(MapReader& r, RoleColourSet& out) {
  return in_order([&] { return read_keys(r, out, 1, 1); },
                  [&] { return check_tier(r.opcode(), 1, out.role); },
                  [&] { return read_keys(r, out, 2, 2); },
                  [&] { return check_colour(r.opcode(), 2, out.colour); });
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const RoleColourSet& v) {
  return in_order([&] { return check_tier(opcode, 1, v.role); },
                  [&] { return check_colour(opcode, 2, v.colour); },
                  [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const RoleColourSet& v) { debug_fields(out, v); }

// USER_VOICE reads its two flags first: a frame must carry at least one of them.
FrameStatus read_body(MapReader& r, UserVoice& out) {
  // Both flags must be read before the test. If it ran after key 2 alone, a frame that carries
  // only deaf would be refused. The error names key 2 although either key would satisfy the rule.
  return in_order([&] { return read_keys(r, out, 2, 3); },
                  [&]() -> FrameStatus {
                    if (!out.mute && !out.deaf) {
                      return frame_fail(FrameError::invalid(r.opcode(), 2, "USER_VOICE needs a mute or a deaf field"));
                    }
                    return {};
                  },
                  [&] { return read_keys(r, out, 1, 1); });
}
void debug_body(std::string& out, const UserVoice& v) { debug_fields(out, v); }
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const UserVoice& v) { return write_fields(m, opcode, v); }

// Decoding checks each value as soon as it is read; encoding checks the mask, then the colour, then the name.
FrameStatus read_body(MapReader& r, RoleCreate& out) {
  // The reads are split after key 2 so that the colour is checked before hoist is read. With both
  // colour and mask invalid, decoding reports key 2, while write_body reports key 5 because it
  // checks the mask first.
  return in_order([&] { return read_keys(r, out, 1, 2); },
                  [&] { return check_colour(r.opcode(), 2, out.colour); },
                  [&] { return read_keys(r, out, 3, 5); },
                  [&] { return check_perms(r.opcode(), 5, out.perms); });
}
// Both value checks come before write_fields, so a bad mask or colour stops the encoding before
// the first field is written.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const RoleCreate& v) {
  return in_order([&] { return check_perms(opcode, 5, v.perms); },
                  [&] { return check_colour(opcode, 2, v.colour); },
                  [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const RoleCreate& v) { debug_fields(out, v); }

// Colour and perms are optional: an absent one skips its check and counts as success, so a partial
// update passes. The test for presence must stay in front of the dereference, since an empty
// optional has no value to read.
FrameStatus read_body(MapReader& r, RoleUpdate& out) {
  return in_order([&] { return read_keys(r, out, 1, 3); },
                  [&] { return out.colour ? check_colour(r.opcode(), 3, *out.colour) : FrameStatus{}; },
                  [&] { return read_keys(r, out, 4, 6); },
                  [&] { return out.perms ? check_perms(r.opcode(), 6, *out.perms) : FrameStatus{}; });
}
// The checks go in key order, as the fields are written: name, colour, mask.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const RoleUpdate& v) {
  // The name length is checked by hand so that it comes ahead of the colour and mask; left to
  // write_fields, it would be found only after them. A name of size 33 together with a bad colour
  // therefore reports key 2. The literal 32 repeats the cap in the Fields table and must change
  // with it.
  return in_order([&] { return v.name ? too_long(opcode, 2, 32, v.name->size(), Check::both) : FrameStatus{}; },
                  [&] { return v.colour ? check_colour(opcode, 3, *v.colour) : FrameStatus{}; },
                  [&] { return v.perms ? check_perms(opcode, 6, *v.perms) : FrameStatus{}; },
                  [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const RoleUpdate& v) { debug_fields(out, v); }

// check_override takes the kind and both masks together, so it can run only once all the fields
// have been read. This is why the whole table is read in one go here, unlike in the role frames.
FrameStatus read_body(MapReader& r, ChanOverrideSet& out) {
  return in_order([&] { return read_fields(r, out); },
                  [&] { return check_override(r.opcode(), out.kind, out.allow, out.deny); });
}
// Applies the same check as decoding, but before the first write, so a rejected override puts no
// fields into the map.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const ChanOverrideSet& v) {
  return in_order([&] { return check_override(opcode, v.kind, v.allow, v.deny); },
                  [&] { return write_fields(m, opcode, v); });
}
void debug_body(std::string& out, const ChanOverrideSet& v) { debug_fields(out, v); }






// The colour map is required here, so an empty one is still written.
FrameStatus read_body(MapReader& r, RoleColours& out) {
  // A missing key 1 ends the decoding with the reader's own error instead of leaving an empty map
  // in out.
  auto v = r.required(1);
  if (!v) {
    return frame_fail(v.error());
  }
  // Key 1 is passed along for error reports. The outcome of the parse either ends up in
  // out.colours or comes back as the failed status.
  return assign(read_colour_map(*v, r.opcode(), 1), out.colours);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const RoleColours& v) {
  // There are four tiers, so the map may hold at most 4 entries. An empty map passes this check
  // and the loop below, and is then written as it is.
  if (auto st = check_count(opcode, 1, 4, v.colours.size()); !st) {
    return st;
  }
  // All entries are checked before the first byte of the map is written, so a bad last entry
  // cannot leave a half-written map behind.
  for (const auto& [tier, colour] : v.colours) {
    // Tiers run from 1 to 4 and colours from 0 to 8. The pair 4 and 8 passes, while tier 0 or
    // colour 9 fails; the error names key 1, not the entry at fault.
    if (tier < 1 || tier > 4 || colour > 8) {
      return frame_fail(FrameError::invalid(opcode, 1, "invalid role colour entry"));
    }
  }
  colour_map(m.key(1), v.colours);
  return {};
}
void debug_body(std::string& out, const RoleColours& v) { debug_fields(out, v); }

FrameStatus read_body(MapReader& r, SettingsState& out) {
  // Keys are still read in ascending order, but 6 to 9 bypass the table: their entries there are
  // plain Text, and only the TextOr kind given here lets a missing key fall back to a default.
  // Merging the steps into one read_keys call from 1 to 10 would lose that. Keys 5 and 10 can stay
  // with the table because UintOr carries their defaults, kDefaultDmTtlS and 0.
  return in_order([&] { return read_keys(r, out, 1, 5); },
                  [&] { return read_kind(r, 6, TextOr{256}, out.stun_url); },
                  [&] { return read_kind(r, 7, TextOr{256}, out.turn_url); },
                  [&] { return read_kind(r, 8, TextOr{128}, out.turn_username); },
                  [&] { return read_kind(r, 9, TextOr{256}, out.turn_credential); },
                  [&] { return read_keys(r, out, 10, 10); });
}
// Encoding needs no special steps, since the table already lists all ten keys with their kinds and
// caps.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const SettingsState& v) { return write_fields(m, opcode, v); }
void debug_body(std::string& out, const SettingsState& v) { debug_fields(out, v); }

}  // namespace harbek::core
