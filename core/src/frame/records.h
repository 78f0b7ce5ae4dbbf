/*
 * Defines plain value structs for the records nested in frames and declares, for each one, a
 * reader, a writer and a debug printer as overloads of three shared names. One macro list drives
 * those declarations, so the struct type alone picks the codec. The list template builds on the
 * same overloads to read whole arrays into a vector. Readers fill an output argument and report
 * failure through the returned status, so a caller has to test that status before using the
 * record.
 */
#pragma once

// Records carried inside frames as nested CBOR maps with integer keys. Fields are in declaration order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cbor.h"
#include "frame/types.h"

namespace harbek::core {

struct Channel {
  std::uint64_t id = 0;
  std::uint64_t kind = 0;
  std::string name;
  std::uint64_t parent = 0;
  std::uint64_t position = 0;
  std::uint64_t epoch = 0;
  bool has_key = false;
  std::uint64_t members = 0;
  std::uint64_t limit = 0;
  // Starts with the full mask 0x3ffff, unlike `Role::perms`, which starts at 0, so a default-built
  // channel carries every permission bit.
  std::uint64_t perms = kAllPermissions;
  std::string status;
  std::uint64_t slowmode = 0;
  // The defaulted comparison covers each member, so a field added to a record takes part in
  // equality with no further edit.
  bool operator==(const Channel&) const = default;
};

struct Member {
  std::uint64_t id = 0;
  std::string display_name;
  std::uint64_t role = 0;
  std::uint64_t channel = 0;
  bool mute = false;
  bool deaf = false;
  bool speaking = false;
  // The braces zero the array; without them a default-initialised `std::array` of bytes would hold
  // indeterminate values.
  Bytes32 x25519{};
  Bytes32 ed25519{};
  // An absent nickname and an empty one are different states and compare unequal.
  std::optional<std::string> nickname;
  bool server_mute = false;
  bool server_deaf = false;
  std::uint64_t timeout_until = 0;
  std::optional<std::string> voice_name;
  bool operator==(const Member&) const = default;
};

struct KeyBlob {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  Bytes wrapped;
  // The three optionals are independent of each other in the type: nothing here forces them to be
  // present or absent together.
  std::optional<std::uint64_t> old_epoch;
  std::optional<Bytes32> new_key_hash;
  std::optional<Bytes64> proof;
  bool operator==(const KeyBlob&) const = default;
};

struct MsgFields {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  std::uint64_t sender = 0;
  Bytes ct;
  Bytes64 sig{};
  std::uint64_t sent_at = 0;
  std::uint64_t kind = 0;
  std::optional<Bytes16> reply_to;
  // A plain vector has no absent state, so a missing list and an empty one look the same once
  // stored, unlike `reply_to`.
  std::vector<Bytes16> attach_ids;
  std::optional<std::uint64_t> edited_at;
  bool deleted = false;
  std::vector<Bytes16> expired_ids;
  bool operator==(const MsgFields&) const = default;
};

struct Role {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t colour = 0;
  std::uint64_t position = 0;
  bool hoist = false;
  bool mentionable = false;
  std::uint64_t perms = 0;
  bool operator==(const Role&) const = default;
};

struct ChannelOverride {
  std::uint64_t kind = 0;
  std::uint64_t target = 0;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  bool operator==(const ChannelOverride&) const = default;
};

struct InviteEntry {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t created_at = 0;
  // A plain integer, not an optional, so a record cannot tell an expiry that was never set from
  // one of zero; the same goes for `max_uses`.
  std::uint64_t expires_at = 0;
  std::uint64_t max_uses = 0;
  std::uint64_t uses = 0;
  bool revoked = false;
  bool operator==(const InviteEntry&) const = default;
};

struct BanEntry {
  std::uint64_t user_id = 0;
  std::string name;
  std::string reason;
  std::uint64_t until = 0;
  std::uint64_t banned_by = 0;
  std::uint64_t created_at = 0;
  bool operator==(const BanEntry&) const = default;
};

struct AuditRow {
  std::uint64_t at = 0;
  std::uint64_t actor = 0;
  std::string action;
  std::optional<std::string> detail;
  bool operator==(const AuditRow&) const = default;
};

struct BadgeEntry {
  std::string id;
  std::string label;
  std::string description;
  std::uint64_t user_id = 0;
  std::uint64_t issued_at = 0;
  bool operator==(const BadgeEntry&) const = default;
};

struct ProfileEntry {
  std::uint64_t id = 0;
  std::string display_name;
  std::string status_id;
  std::string status_text;
  std::string about;
  std::optional<std::string> playing;
  std::optional<std::string> avatar_id;
  // `BadgeEntry` is defined above because the defaulted members of this struct need its complete
  // type.
  std::vector<BadgeEntry> badges;
  std::vector<std::string> hidden_badges;
  std::string banner_colour;
  std::string accent_colour;
  // Starts true, unlike the other flags in these records, so a reader that leaves it untouched
  // yields true.
  bool global = true;
  std::uint64_t member_since = 0;
  // Has three states: absent, false and true. Testing the optional itself asks only whether a
  // value is present, so an explicit false passes such a test.
  std::optional<bool> findable;
  bool operator==(const ProfileEntry&) const = default;
};

struct PresenceEntry {
  Bytes32 ed25519{};
  std::string status_id;
  std::string status_text;
  bool operator==(const PresenceEntry&) const = default;
};

struct GlobalProfileEntry {
  Bytes32 ed25519{};
  std::uint64_t account_id = 0;
  std::string username;
  std::string display_name;
  std::string status_id;
  std::string status_text;
  std::string about;
  std::string banner_colour;
  std::string accent_colour;
  std::vector<BadgeEntry> badges;
  std::uint64_t member_since = 0;
  // Absent is distinct from a stored 0, so test for presence before reading the number.
  std::optional<std::uint64_t> last_seen;
  std::optional<std::string> voice_name;
  bool operator==(const GlobalProfileEntry&) const = default;
};

struct AccountKeyEntry {
  Bytes32 ed25519{};
  std::uint64_t account_id = 0;
  bool operator==(const AccountKeyEntry&) const = default;
};

struct NewsItem {
  std::uint64_t id = 0;
  std::string kind;  // "news" or "update"
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> version;
  std::uint64_t published_at = 0;
  bool operator==(const NewsItem&) const = default;
};

struct SoundboardClip {
  std::uint64_t id = 0;
  Bytes16 attachment{};
  std::string name;
  std::uint64_t duration_ms = 0;
  std::uint64_t added_by = 0;
  // The array types fix the lengths at 32, 24 and 32 bytes, so a value of another length cannot be
  // stored and has to be handled while reading.
  Bytes32 key{};
  Bytes24 nonce{};
  Bytes32 sha256{};
  std::uint64_t size = 0;
  bool operator==(const SoundboardClip&) const = default;
};

struct CallTicket {
  std::string url;
  std::string room;
  std::string token;
  std::uint64_t expires_in = 0;
  bool operator==(const CallTicket&) const = default;
};

struct StreamCapability {
  std::string quality_max;
  std::uint64_t max_shares = 0;
  bool operator==(const StreamCapability&) const = default;
};

struct Event {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t starts_at = 0;
  std::uint64_t channel = 0;
  std::uint64_t created_by = 0;
  bool operator==(const Event&) const = default;
};

// Record readers: `field` is the key under which the record sits in its frame; errors name the frame's opcode.
// Writers write one map; `key` is the record's key in the frame being encoded (for the errors that name it).
#define HARBEK_RECORDS(X) \
  X(Channel)              \
  X(Member)               \
  X(KeyBlob)              \
  X(MsgFields)            \
  X(Role)                 \
  X(ChannelOverride)      \
  X(InviteEntry)          \
  X(BanEntry)             \
  X(AuditRow)             \
  X(BadgeEntry)           \
  X(ProfileEntry)         \
  X(PresenceEntry)        \
  X(GlobalProfileEntry)   \
  X(AccountKeyEntry)      \
  X(NewsItem)             \
  X(SoundboardClip)       \
  X(CallTicket)           \
  X(StreamCapability)     \
  X(Event)

// Each line of the body ends in its own semicolon, which is why the list puts no separator between
// entries. A new record needs its struct above and an entry in the list; the list template can
// then use it through overload resolution.
#define HARBEK_DECLARE_RECORD_CODEC(R)                                                      \
  FrameStatus read_record(cbor::Value v, std::uint64_t opcode, std::uint64_t field, R& out); \
  FrameStatus write_record(cbor::Writer& w, const R& r, std::uint64_t opcode, std::uint64_t key); \
  void debug_record(std::string& out, const R& r);
// Expands to three declarations per record. The helper macro is dropped right after, while the
// list itself stays defined for includers.
HARBEK_RECORDS(HARBEK_DECLARE_RECORD_CODEC)
#undef HARBEK_DECLARE_RECORD_CODEC

// Reads an array of records: more than `max` elements fail before any is read.
template <class R>
FrameStatus read_record_list(cbor::Value array, std::uint64_t opcode, std::uint64_t key, std::size_t max,
                             std::vector<R>& out) {
  // The count is tested before memory is reserved, so a huge declared length cannot drive the
  // allocation. With a `max` of 200, an array of 201 fails with both numbers in the error and
  // leaves `out` as it was; 200 passes.
  if (array.size() > max) {
    return frame_fail(FrameError::too_large(opcode, key, max, array.size()));
  }
  // Drops what a reused vector held, so an empty array gives success with an empty list. The cast
  // below cannot truncate, since the size is already known to fit within `max`.
  out.clear();
  out.reserve(static_cast<std::size_t>(array.size()));
  for (cbor::Value e : array.elements()) {
    // A fresh record for each element keeps values of the previous one from leaking into fields
    // that a reader leaves alone.
    R rec;
    // Errors get the key of the list, not the index of the element. On failure `out` keeps the
    // records read so far, so callers should discard it. Repeated records are not filtered.
    if (auto st = read_record(e, opcode, key, rec); !st) {
      return st;
    }
    out.push_back(std::move(rec));
  }
  return {};
}

// The role-colour map: tiers 1 to 4 to colours 0 to 8, sorted by tier; errors name the map's own key.
FrameResult<ColourMap> read_colour_map(cbor::Value v, std::uint64_t opcode, std::uint64_t field);
// Writes the pairs sorted by tier (stably); checks nothing.
void colour_map(cbor::Writer& w, const ColourMap& pairs);

// Reads the messages of HISTORY and PINS (key 2, at most 200).
FrameResult<std::vector<MsgFields>> read_msg_array(cbor::Value array, std::uint64_t opcode);
// Reads an array of badges already taken from its map (at most 4096).
FrameResult<std::vector<BadgeEntry>> read_badge_array(cbor::Value array, std::uint64_t opcode, std::uint64_t field);

// These checks take their numbers by value, so they can only report a problem through the status
// and never correct the caller's value.
FrameStatus check_perms(std::uint64_t opcode, std::uint64_t field, std::uint64_t mask);
FrameStatus check_colour(std::uint64_t opcode, std::uint64_t field, std::uint64_t colour);
// Takes both masks together and no field key, so the caller does not choose which key an error
// names.
FrameStatus check_override(std::uint64_t opcode, std::uint64_t kind, std::uint64_t allow, std::uint64_t deny);

}  // namespace harbek::core
