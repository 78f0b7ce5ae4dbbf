/*
 * Maps the records nested in frames to and from CBOR and prints them for debugging. A Fields
 * specialisation lists a record's members with their wire keys and limits; generic functions run
 * over that list, and a macro makes the three overloads for records that need nothing more.
 * Reading goes from the value through record_reader to a MapReader and into the struct; writing
 * goes through a MapOut, whose finish sets the entry count last. Messages, profiles, news, call
 * tickets and stream capabilities have hand-written overloads, some with extra checks. The colour
 * map and the checks at the end work without field lists.
 */
#include <algorithm>

#include "frame/fields.h"
#include "frame/records.h"
#include "limits/limits.h"

namespace harbek::core {

using cbor::Kind;
using cbor::Value;
using namespace fields;

namespace fields {

// Sets the map's head once the number of entries is known, so it must run after the last entry is
// written. It overwrites the byte at head_at_, which has to be a placeholder put there before the
// entries. The head is found by offset and not by pointer, because the buffer may have been
// reallocated while it grew.
void MapOut::finish() {
  auto& buf = w_.buffer();
  // CBOR packs a count below 24 into the head byte itself: 5 entries give a5, 23 give b7.
  if (count_ < 24) {
    buf[head_at_] = static_cast<std::uint8_t>(0xa0 | count_);
    return;
  }
  // Rare: a map of 24 entries or more needs a longer head.
  std::vector<std::uint8_t> head;
  // For 24 entries the head is b8 18. The first byte replaces the placeholder and the rest is
  // inserted behind it, which shifts the entries already written. An enclosing map's head lies
  // before this point, so its offset stays right.
  cbor::Writer(head).map(count_);
  buf[head_at_] = head[0];
  buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(head_at_) + 1, head.begin() + 1, head.end());
}

// Appends the text in quotes, with a backslash before each quote and backslash, so that the end of
// the string stays recognisable. Other characters, line breaks included, are copied as they are.
void debug_value(std::string& out, const std::string& v) {
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

// Appends two lower-case hex digits per byte, high half first, so the bytes 0f a0 give 0x0fa0. An
// empty span gives just 0x.
void debug_value(std::string& out, std::span<const std::uint8_t> v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "0x";
  for (auto b : v) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
}

// Each row of a list ties a struct member to its wire key, its name and the way it is coded. A
// specialisation has to stand above the first code that instantiates it, so the list of a new
// record belongs in this block, before the functions further down.
template <>
struct Fields<Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr std::string_view label = "CHANNEL";
  // A row's position and its wire key are separate things: limit has key 11 but stands before
  // perms with key 9. Changing a key changes the wire format.
  static constexpr auto list = std::tuple{
      field<&Channel::id>(1, "id", Uint{}),
      field<&Channel::kind>(2, "kind", Uint{}),
      field<&Channel::name>(3, "name", Text{64}),
      field<&Channel::parent>(4, "parent", Uint{}),
      field<&Channel::position>(5, "position", Uint{}),
      field<&Channel::epoch>(6, "epoch", Uint{}),
      field<&Channel::has_key>(7, "has_key", Bool{}),
      field<&Channel::members>(8, "members", Uint{}),
      field<&Channel::limit>(11, "limit", UintOr{0, true}),
      field<&Channel::perms>(9, "perms", UintOr{kAllPermissions, false}),
      field<&Channel::status>(10, "status", TextOr{320}),
      field<&Channel::slowmode>(12, "slowmode", UintOr{0, true}),
  };
};

template <>
struct Fields<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr std::string_view label = "MEMBER";
  static constexpr auto list = std::tuple{
      field<&Member::id>(1, "id", Uint{}),
      field<&Member::display_name>(2, "display_name", Text{48}),
      field<&Member::role>(3, "role", Uint{}),
      field<&Member::channel>(4, "channel", Uint{}),
      field<&Member::mute>(5, "mute", Bool{}),
      field<&Member::deaf>(6, "deaf", Bool{}),
      field<&Member::speaking>(7, "speaking", Bool{}),
      field<&Member::x25519>(8, "x25519", Fixed{}),
      field<&Member::ed25519>(9, "ed25519", Fixed{}),
      field<&Member::nickname>(10, "nickname", Text{48}),
      field<&Member::server_mute>(11, "server_mute", BoolOr{false}),
      field<&Member::server_deaf>(12, "server_deaf", BoolOr{false}),
      field<&Member::timeout_until>(13, "timeout_until", UintOr{0, true}),
      field<&Member::voice_name>(14, "voice_name", Text{96}),
  };
};

// This list serves KeyBlob both as a nested record and, through read_record_fields and
// write_record_fields, as fields in a frame's own map. A change to a key or limit therefore
// reaches both forms.
template <>
struct Fields<KeyBlob> {
  static constexpr std::string_view name = "KeyBlob";
  static constexpr std::string_view label = "KEYBLOB";
  static constexpr auto list = std::tuple{
      field<&KeyBlob::channel>(1, "channel", Uint{}),
      field<&KeyBlob::epoch>(2, "epoch", Uint{}),
      field<&KeyBlob::wrapped>(3, "wrapped", Blob{4096}),
      field<&KeyBlob::old_epoch>(4, "old_epoch", Uint{}),
      field<&KeyBlob::new_key_hash>(5, "new_key_hash", Fixed{}),
      field<&KeyBlob::proof>(6, "proof", Fixed{}),
  };
};

// One list for nested messages and for messages laid out in the frame's own map. Key 0 holds the
// opcode in that map, so the message keys have to start at 1.
template <>
struct Fields<MsgFields> {
  static constexpr std::string_view name = "MsgFields";
  // Names the array and not the single message, because an element that is no map is reported with
  // this text under the key of the array.
  static constexpr std::string_view label = "array of MSG";
  static constexpr auto list = std::tuple{
      field<&MsgFields::channel>(1, "channel", Uint{}),
      field<&MsgFields::msg_id>(2, "msg_id", Fixed{}),
      field<&MsgFields::sender>(3, "sender", Uint{}),
      field<&MsgFields::ct>(4, "ct", Blob{limits::message::max_ciphertext, Check::both}),
      field<&MsgFields::sig>(5, "sig", Fixed{}),
      field<&MsgFields::sent_at>(6, "sent_at", Uint{}),
      field<&MsgFields::kind>(7, "kind", Uint{}),
      field<&MsgFields::reply_to>(8, "reply_to", Fixed{}),
      field<&MsgFields::attach_ids>(9, "attach_ids", Ids16{}),
      field<&MsgFields::edited_at>(10, "edited_at", Uint{}),
      field<&MsgFields::deleted>(11, "deleted", Flag{}),
      field<&MsgFields::expired_ids>(12, "expired_ids", Ids16{}),
  };
};

template <>
struct Fields<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::string_view label = "ROLE";
  static constexpr auto list = std::tuple{
      field<&Role::id>(1, "id", Uint{}),
      field<&Role::name>(2, "name", Text{32}),
      field<&Role::colour>(3, "colour", Uint{}),
      field<&Role::position>(4, "position", Uint{}),
      field<&Role::hoist>(5, "hoist", Bool{}),
      field<&Role::mentionable>(6, "mentionable", Bool{}),
      field<&Role::perms>(7, "perms", Uint{}),
  };
};

template <>
struct Fields<ChannelOverride> {
  static constexpr std::string_view name = "ChannelOverride";
  static constexpr std::string_view label = "CHAN_OVERRIDE";
  static constexpr auto list = std::tuple{
      field<&ChannelOverride::kind>(1, "kind", Uint{}),
      field<&ChannelOverride::target>(2, "target", Uint{}),
      field<&ChannelOverride::allow>(3, "allow", Uint{}),
      field<&ChannelOverride::deny>(4, "deny", Uint{}),
  };
};

template <>
struct Fields<InviteEntry> {
  static constexpr std::string_view name = "InviteEntry";
  static constexpr std::string_view label = "INVITE";
  static constexpr auto list = std::tuple{
      field<&InviteEntry::id>(1, "id", Uint{}),
      field<&InviteEntry::label>(2, "label", Text{64}),
      field<&InviteEntry::created_at>(3, "created_at", Uint{}),
      field<&InviteEntry::expires_at>(4, "expires_at", Uint{}),
      field<&InviteEntry::max_uses>(5, "max_uses", Uint{}),
      field<&InviteEntry::uses>(6, "uses", Uint{}),
      field<&InviteEntry::revoked>(7, "revoked", Bool{}),
  };
};

template <>
struct Fields<BanEntry> {
  static constexpr std::string_view name = "BanEntry";
  static constexpr std::string_view label = "BAN";
  static constexpr auto list = std::tuple{
      field<&BanEntry::user_id>(1, "user_id", Uint{}),
      field<&BanEntry::name>(2, "name", Text{256}),
      field<&BanEntry::reason>(3, "reason", Text{256}),
      field<&BanEntry::until>(4, "until", Uint{}),
      field<&BanEntry::banned_by>(5, "banned_by", UintOr{0, false}),
      field<&BanEntry::created_at>(6, "created_at", UintOr{0, false}),
  };
};

template <>
struct Fields<AuditRow> {
  static constexpr std::string_view name = "AuditRow";
  static constexpr std::string_view label = "AUDIT entry";
  static constexpr auto list = std::tuple{
      field<&AuditRow::at>(1, "at", Uint{}),
      field<&AuditRow::actor>(2, "actor", Uint{}),
      field<&AuditRow::action>(3, "action", Text{64}),
      field<&AuditRow::detail>(4, "detail", Text{limits::max_detail}),
  };
};

template <>
struct Fields<BadgeEntry> {
  static constexpr std::string_view name = "BadgeEntry";
  static constexpr std::string_view label = "BADGE";
  // As in Channel, the rows are not in key order: user_id, key 5, stands before issued_at, key 4.
  static constexpr auto list = std::tuple{
      field<&BadgeEntry::id>(1, "id", Text{32}),
      field<&BadgeEntry::label>(2, "label", Text{64}),
      field<&BadgeEntry::description>(3, "description", Text{512}),
      field<&BadgeEntry::user_id>(5, "user_id", Uint{}),
      field<&BadgeEntry::issued_at>(4, "issued_at", Uint{}),
  };
};

template <>
struct Fields<ProfileEntry> {
  static constexpr std::string_view name = "ProfileEntry";
  static constexpr std::string_view label = "PROFILE";
  // read_record for profiles picks rows by position, counted from 0, and handles badges and
  // hidden_badges itself. Those two sit at positions 7 and 8, which happen to equal their keys;
  // playing, at position 5, has key 12. Inserting, moving or removing a row means adjusting the
  // index list there.
  static constexpr auto list = std::tuple{
      field<&ProfileEntry::id>(1, "id", Uint{}),
      field<&ProfileEntry::display_name>(2, "display_name", Text{48}),
      field<&ProfileEntry::status_id>(3, "status_id", Text{16}),
      field<&ProfileEntry::status_text>(4, "status_text", Text{256}),
      field<&ProfileEntry::about>(5, "about", Text{1120}),
      field<&ProfileEntry::playing>(12, "playing", Text{256}),
      field<&ProfileEntry::avatar_id>(6, "avatar_id", Text{limits::avatar::max_id}),
      field<&ProfileEntry::badges>(7, "badges", List{4096}),
      field<&ProfileEntry::hidden_badges>(8, "hidden_badges", Texts{}),
      field<&ProfileEntry::banner_colour>(9, "banner_colour", TextOr{7}),
      field<&ProfileEntry::accent_colour>(10, "accent_colour", TextOr{7}),
      field<&ProfileEntry::global>(13, "global", BoolOr{true}),
      field<&ProfileEntry::member_since>(11, "member_since", UintOr{0, false}),
      field<&ProfileEntry::findable>(14, "findable", Bool{}),
  };
};

template <>
struct Fields<PresenceEntry> {
  static constexpr std::string_view name = "PresenceEntry";
  static constexpr std::string_view label = "PRESENCE entry";
  static constexpr auto list = std::tuple{
      field<&PresenceEntry::ed25519>(1, "ed25519", Fixed{}),
      field<&PresenceEntry::status_id>(2, "status_id", Text{16}),
      field<&PresenceEntry::status_text>(3, "status_text", Text{256}),
  };
};

template <>
struct Fields<GlobalProfileEntry> {
  static constexpr std::string_view name = "GlobalProfileEntry";
  static constexpr std::string_view label = "GLOBAL_PROFILE";
  // Unlike in ProfileEntry, the badges here are read by the generic path together with the other
  // fields.
  static constexpr auto list = std::tuple{
      field<&GlobalProfileEntry::ed25519>(1, "ed25519", Fixed{}),
      field<&GlobalProfileEntry::account_id>(2, "account_id", Uint{}),
      field<&GlobalProfileEntry::username>(3, "username", Text{32}),
      field<&GlobalProfileEntry::display_name>(4, "display_name", Text{48}),
      field<&GlobalProfileEntry::status_id>(5, "status_id", Text{16}),
      field<&GlobalProfileEntry::status_text>(6, "status_text", Text{256}),
      field<&GlobalProfileEntry::about>(7, "about", Text{1120}),
      field<&GlobalProfileEntry::banner_colour>(8, "banner_colour", Text{7}),
      field<&GlobalProfileEntry::accent_colour>(9, "accent_colour", Text{7}),
      field<&GlobalProfileEntry::badges>(10, "badges", List{4096}),
      field<&GlobalProfileEntry::member_since>(11, "member_since", Uint{}),
      field<&GlobalProfileEntry::last_seen>(12, "last_seen", Uint{}),
      field<&GlobalProfileEntry::voice_name>(13, "voice_name", Text{96}),
  };
};

template <>
struct Fields<AccountKeyEntry> {
  static constexpr std::string_view name = "AccountKeyEntry";
  static constexpr std::string_view label = "ACCOUNT_KEY";
  static constexpr auto list = std::tuple{
      field<&AccountKeyEntry::ed25519>(1, "ed25519", Fixed{}),
      field<&AccountKeyEntry::account_id>(2, "account_id", Uint{}),
  };
};

template <>
struct Fields<NewsItem> {
  static constexpr std::string_view name = "NewsItem";
  static constexpr std::string_view label = "NEWS_ITEM";
  // read_record for news reads kind, at position 1, by hand and the other rows by position, so a
  // change in the order or number of rows, or in the 16-byte limit of kind, has to be repeated
  // there.
  static constexpr auto list = std::tuple{
      field<&NewsItem::id>(1, "id", Uint{}),
      field<&NewsItem::kind>(2, "kind", Text{16}),
      field<&NewsItem::title>(3, "title", Text{limits::news::max_title_bytes}),
      field<&NewsItem::body>(4, "body", Text{8000}),
      field<&NewsItem::link>(5, "link", Text{limits::news::max_link_bytes}),
      field<&NewsItem::version>(6, "version", Text{64}),
      field<&NewsItem::published_at>(7, "published_at", Uint{}),
  };
};

template <>
struct Fields<SoundboardClip> {
  static constexpr std::string_view name = "SoundboardClip";
  static constexpr std::string_view label = "SOUNDBOARD_CLIP";
  static constexpr auto list = std::tuple{
      field<&SoundboardClip::id>(1, "id", Uint{}),
      field<&SoundboardClip::attachment>(2, "attachment", Fixed{}),
      field<&SoundboardClip::name>(3, "name", Text{48}),
      field<&SoundboardClip::duration_ms>(4, "duration_ms", Uint{}),
      field<&SoundboardClip::added_by>(5, "added_by", Uint{}),
      field<&SoundboardClip::key>(6, "key", Fixed{}),
      field<&SoundboardClip::nonce>(7, "nonce", Fixed{}),
      field<&SoundboardClip::sha256>(8, "sha256", Fixed{}),
      field<&SoundboardClip::size>(9, "size", Uint{}),
  };
};

template <>
struct Fields<CallTicket> {
  static constexpr std::string_view name = "CallTicket";
  static constexpr std::string_view label = "CALL_TICKET";
  // The limits 512, 128 and 2048 are repeated in write_record for CallTicket, which checks them
  // first; keep the two places equal.
  static constexpr auto list = std::tuple{
      field<&CallTicket::url>(1, "url", Text{512}),
      field<&CallTicket::room>(2, "room", Text{128}),
      field<&CallTicket::token>(3, "token", Text{2048}),
      field<&CallTicket::expires_in>(4, "expires_in", Uint{}),
  };
};

template <>
struct Fields<StreamCapability> {
  static constexpr std::string_view name = "StreamCapability";
  static constexpr std::string_view label = "STREAM_CAPABILITY";
  // The limit 16 on quality_max is repeated in write_record for StreamCapability.
  static constexpr auto list = std::tuple{
      field<&StreamCapability::quality_max>(1, "quality_max", Text{16}),
      field<&StreamCapability::max_shares>(2, "max_shares", Uint{}),
  };
};

template <>
struct Fields<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view label = "EVENT";
  static constexpr auto list = std::tuple{
      field<&Event::id>(1, "id", Uint{}),
      field<&Event::title>(2, "title", Text{320}),
      field<&Event::starts_at>(3, "starts_at", Uint{}),
      field<&Event::channel>(4, "channel", Uint{}),
      field<&Event::created_by>(5, "created_by", Uint{}),
  };
};

}  // namespace fields

namespace {

// The nested reader of a record, or WrongType naming the record's key and label when the value is no map.
template <class R>
FrameResult<MapReader> record_reader(Value v, std::uint64_t opcode, std::uint64_t field) {
  if (!v.is(Kind::map)) {
    return frame_fail(FrameError::wrong_type(opcode, field, std::string(Fields<R>::label)));
  }
  // The reader is given the opcode but not the record's key in the frame, so the errors it raises
  // name keys inside the record.
  return MapReader::nested(v, opcode);
}

// A value that is not a map fails before out is touched.
template <class R>
FrameStatus read_generic(Value v, std::uint64_t opcode, std::uint64_t field, R& out) {
  auto r = record_reader<R>(v, opcode, field);
  if (!r) {
    return frame_fail(r.error());
  }
  return read_fields(*r, out);
}

// The entry count is settled only after write_fields has run, so finish comes last. On a failure
// it is skipped and the head never gets its count, so the caller must not use what was written to
// w so far.
template <class R>
FrameStatus write_generic(cbor::Writer& w, const R& rec, std::uint64_t opcode) {
  MapOut m(w);
  if (auto st = write_fields(m, opcode, rec); !st) {
    return st;
  }
  m.finish();
  return {};
}

}  // namespace

// Records read and written exactly as their field lists say.
#define HARBEK_GENERIC_RECORD(R)                                                                  \
  FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, R& out) {            \
    return read_generic(v, opcode, field, out);                                                    \
  }                                                                                                \
  FrameStatus write_record(cbor::Writer& w, const R& r, std::uint64_t opcode, std::uint64_t) {     \
    return write_generic(w, r, opcode);                                                            \
  }                                                                                                \
  void debug_record(std::string& out, const R& r) { debug_fields(out, r); }

// Each line defines read_record, write_record and debug_record for one type. The last parameter of
// write_record, the record's key in its frame, is ignored here; only CallTicket uses it. Types
// missing from this list have their overloads written out below, and adding one of them here would
// define the same functions twice.
HARBEK_GENERIC_RECORD(Channel)
HARBEK_GENERIC_RECORD(Member)
HARBEK_GENERIC_RECORD(KeyBlob)
HARBEK_GENERIC_RECORD(Role)
HARBEK_GENERIC_RECORD(ChannelOverride)
HARBEK_GENERIC_RECORD(InviteEntry)
HARBEK_GENERIC_RECORD(BanEntry)
HARBEK_GENERIC_RECORD(AuditRow)
HARBEK_GENERIC_RECORD(BadgeEntry)
HARBEK_GENERIC_RECORD(PresenceEntry)
HARBEK_GENERIC_RECORD(GlobalProfileEntry)
HARBEK_GENERIC_RECORD(AccountKeyEntry)
HARBEK_GENERIC_RECORD(SoundboardClip)
HARBEK_GENERIC_RECORD(Event)
#undef HARBEK_GENERIC_RECORD

// Messages: HISTORY and PINS nest them; MSG carries the keys in the frame's own map.
FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, MsgFields& out) {
  return read_generic(v, opcode, field, out);
}
FrameStatus write_record(cbor::Writer& w, const MsgFields& r, std::uint64_t opcode, std::uint64_t) {
  return write_generic(w, r, opcode);
}
void debug_record(std::string& out, const MsgFields& r) { debug_fields(out, r); }

// These variants work on a map the caller has already opened. They do not check for a map, and
// they do not call finish, so whoever owns the MapOut must do that after adding its own entries.
#define HARBEK_RECORD_IN_FRAME(R)                                                                \
  FrameStatus read_record_fields(MapReader& r, R& out) { return read_fields(r, out); }          \
  FrameStatus write_record_fields(MapOut& m, std::uint64_t opcode, const R& rec) {              \
    return write_fields(m, opcode, rec);                                                         \
  }                                                                                              \
  void debug_record_fields(std::string& out, const R& rec) { debug_field_list(out, rec); }
HARBEK_RECORD_IN_FRAME(MsgFields)
HARBEK_RECORD_IN_FRAME(KeyBlob)
#undef HARBEK_RECORD_IN_FRAME

FrameResult<std::vector<MsgFields>> read_msg_array(Value array, std::uint64_t opcode) {
  std::vector<MsgFields> out;
  // The caller passes no key, so errors about the array name key 2 whichever frame it came in.
  if (auto st = read_record_list(array, opcode, 2, limits::message::max_page, out); !st) {
    return frame_fail(st.error());
  }
  return out;
}

FrameResult<std::vector<BadgeEntry>> read_badge_array(Value array, std::uint64_t opcode, std::uint64_t field) {
  std::vector<BadgeEntry> out;
  // The bound 4096 is the one given for badges in the profile's field list; keep them equal.
  if (auto st = read_record_list(array, opcode, field, 4096, out); !st) {
    return frame_fail(st.error());
  }
  return out;
}

// Profiles read their badge lists first; badges that are not an array name the profile's own key.
FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, ProfileEntry& out) {
  auto r = record_reader<ProfileEntry>(v, opcode, field);
  if (!r) {
    return frame_fail(r.error());
  }
  // Takes the raw value, so that a missing key and a value of the wrong type can be told apart:
  // the first means no badges, the second is an error.
  if (auto badges = r->take(7)) {
    if (!badges->is(Kind::array)) {
      return frame_fail(FrameError::wrong_type(opcode, field, "array of BADGE"));
    }
    // From here on errors are reported under key 7, that of the badges, whereas the array check
    // above uses the key of the profile.
    auto list = read_badge_array(*badges, opcode, 7);
    if (!list) {
      return frame_fail(list.error());
    }
    out.badges = std::move(*list);
  } else {
    // The struct may be reused by the caller; without this, a profile sent without badges would
    // keep those from an earlier read.
    out.badges.clear();
  }
  auto hidden = r->opt_text_array(8);
  if (!hidden) {
    return frame_fail(hidden.error());
  }
  // A missing list and an empty one both end up as an empty vector.
  out.hidden_badges = hidden->value_or(std::vector<std::string>{});
  // Positions in the field list, not wire keys. 7 and 8 are left out because badges and
  // hidden_badges were read above, and MapReader expects no key to be read twice. By this point
  // out already holds the new lists, so after an error here it is only partly updated.
  return read_listed<ProfileEntry, 0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13>(*r, out);
}
FrameStatus write_record(cbor::Writer& w, const ProfileEntry& r, std::uint64_t opcode, std::uint64_t) {
  return write_generic(w, r, opcode);
}
void debug_record(std::string& out, const ProfileEntry& r) { debug_fields(out, r); }

// The kind is read first and must be one of the two words.
FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, NewsItem& out) {
  auto r = record_reader<NewsItem>(v, opcode, field);
  if (!r) {
    return frame_fail(r.error());
  }
  auto kind = r->req_text(2, 16);
  if (!kind) {
    return frame_fail(kind.error());
  }
  // The match is exact and case-sensitive, so News is refused. As this comes before the other
  // fields, an item of an unknown kind fails here even if its title or body is bad too, and out is
  // still unchanged.
  if (*kind != "news" && *kind != "update") {
    return frame_fail(FrameError::wrong_type(opcode, 1, "NEWS_ITEM kind"));
  }
  out.kind = std::move(*kind);
  // Position 1, the kind, is left out because it has been read and stored already.
  return read_listed<NewsItem, 0, 2, 3, 4, 5, 6>(*r, out);
}
FrameStatus write_record(cbor::Writer& w, const NewsItem& r, std::uint64_t opcode, std::uint64_t) {
  return write_generic(w, r, opcode);
}
void debug_record(std::string& out, const NewsItem& r) { debug_fields(out, r); }

FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, CallTicket& out) {
  return read_generic(v, opcode, field, out);
}
// The encoder's size errors name the ticket's key in its frame, not the ticket's own keys.
FrameStatus write_record(cbor::Writer& w, const CallTicket& r, std::uint64_t opcode, std::uint64_t key) {
  // Runs before anything is written. The first text over its limit, in the order url, room, token,
  // decides the error: a token of 3000 bytes gives TooLarge with 2048 and 3000 under the frame's
  // key, while one of exactly 2048 passes. The explicit std::size_t keeps the limits unsigned like
  // the sizes they are compared with.
  for (auto [size, max] : {std::pair{r.url.size(), std::size_t{512}}, std::pair{r.room.size(), std::size_t{128}},
                           std::pair{r.token.size(), std::size_t{2048}}}) {
    if (size > max) {
      return frame_fail(FrameError::too_large(opcode, key, max, size));
    }
  }
  return write_generic(w, r, opcode);
}
void debug_record(std::string& out, const CallTicket& r) { debug_fields(out, r); }

FrameStatus read_record(Value v, std::uint64_t opcode, std::uint64_t field, StreamCapability& out) {
  if (auto st = read_generic(v, opcode, field, out); !st) {
    return st;
  }
  // The generic read checks the shape of the record only; the preset has to be compared after it,
  // when quality_max is filled in. The error names key 10 and not the record's own key 1, as the
  // size check in write_record does. On this failure out already holds the refused values.
  if (!limits::stream_quality::is_known(out.quality_max)) {
    return frame_fail(
        FrameError::invalid(opcode, 10, "quality_max " + out.quality_max + " is not a documented preset"));
  }
  return {};
}
FrameStatus write_record(cbor::Writer& w, const StreamCapability& r, std::uint64_t opcode, std::uint64_t) {
  // Checked ahead of write_generic so that a text that is too long is reported under key 10,
  // before any byte is written.
  if (r.quality_max.size() > 16) {
    return frame_fail(FrameError::too_large(opcode, 10, 16, r.quality_max.size()));
  }
  return write_generic(w, r, opcode);
}
void debug_record(std::string& out, const StreamCapability& r) { debug_fields(out, r); }

// Reads pairs of role tier, 1 to 4, and colour, 0 to 8, and returns them sorted by tier. An empty
// map gives an empty result. The first bad item ends the read, and every error names the map's key
// in the frame.
FrameResult<ColourMap> read_colour_map(Value v, std::uint64_t opcode, std::uint64_t field) {
  if (!v.is(Kind::map)) {
    return frame_fail(FrameError::wrong_type(opcode, field, "map of role to colour"));
  }
  // Only four tiers exist and none may repeat, so a larger map cannot be valid and is refused
  // before its items are looked at.
  if (v.size() > 4) {
    return frame_fail(FrameError::too_large(opcode, field, 4, v.size()));
  }
  ColourMap out;
  // map_items gives keys and values in turn, so this flag tells which one the current item is, and
  // tier carries a key over to the next round, where its colour arrives. The items 2, 5, 1, 0 give
  // the pairs (2, 5) and (1, 0), and after sorting (1, 0) and (2, 5).
  bool is_key = true;
  std::uint64_t tier = 0;
  for (Value item : v.map_items()) {
    if (is_key) {
      if (!item.is(Kind::uint)) {
        return frame_fail(FrameError::wrong_type(opcode, field, "role"));
      }
      tier = item.as_uint();
      if (tier < 1 || tier > 4) {
        return frame_fail(FrameError::invalid(opcode, field, "unknown role"));
      }
    } else {
      if (!item.is(Kind::uint)) {
        return frame_fail(FrameError::wrong_type(opcode, field, "colour"));
      }
      // 0 is accepted and stands for no colour, in line with check_colour.
      if (item.as_uint() > 8) {
        return frame_fail(FrameError::invalid(opcode, field, "unknown colour"));
      }
      // Tested when the value arrives, after the colour checks, so a repeated tier with a bad
      // colour is reported for its colour. A linear search is enough for at most four entries.
      if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == tier; })) {
        return frame_fail(FrameError::invalid(opcode, field, "duplicate role"));
      }
      out.emplace_back(tier, item.as_uint());
    }
    is_key = !is_key;
  }
  // Pairs compare by tier first, and since tiers are unique the colour never decides.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the pairs by ascending tier whatever order they come in, working on a copy so the
// caller's list stays as it is. The pairs (3, 1) and (1, 8) become a2 01 08 03 01. Nothing is
// merged or checked: the caller must give each tier once, because read_colour_map refuses a
// repeat.
void colour_map(cbor::Writer& w, const ColourMap& pairs) {
  ColourMap sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.map(sorted.size());
  for (const auto& [tier, colour] : sorted) {
    w.uint(tier);
    w.uint(colour);
  }
}

FrameStatus check_perms(std::uint64_t opcode, std::uint64_t field, std::uint64_t mask) {
  // Comparing sizes finds unknown bits only while kAllPermissions is an unbroken run of ones from
  // bit 0. With a mask of 0b111, for instance, 0b1000 is refused and 0b101 passes. If a bit in the
  // middle were ever dropped, this would have to become a test against the inverted mask.
  if (mask > kAllPermissions) {
    return frame_fail(FrameError::invalid(opcode, field, "permissions carry a bit this build does not know"));
  }
  return {};
}

FrameStatus check_colour(std::uint64_t opcode, std::uint64_t field, std::uint64_t colour) {
  // The same upper bound as in read_colour_map; a new colour has to raise both.
  if (colour > 8) {
    return frame_fail(FrameError::invalid(opcode, field, "colour must be 0 (none) or 1 to 8"));
  }
  return {};
}

// Checks an override given as loose values. The keys in its errors are 2, 4 and 5, not the 1, 3
// and 4 that kind, allow and deny have in the nested ChannelOverride record.
FrameStatus check_override(std::uint64_t opcode, std::uint64_t kind, std::uint64_t allow, std::uint64_t deny) {
  if (kind > 1) {
    return frame_fail(FrameError::invalid(opcode, 2, "override kind must be 0 (role) or 1 (member)"));
  }
  // Allow 0b0110 with deny 0b0100 share a bit and are refused; a bit set in neither is fine, so
  // two zero masks pass. This comes before the checks for unknown bits, so an unknown bit set in
  // both masks is reported as a conflict.
  if ((allow & deny) != 0) {
    return frame_fail(FrameError::invalid(opcode, 4, "an override cannot allow and deny the same bit"));
  }
  if (auto st = check_perms(opcode, 4, allow); !st) {
    return st;
  }
  return check_perms(opcode, 5, deny);
}

}  // namespace harbek::core
