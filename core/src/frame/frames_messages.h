/*
 * Defines the value types for sending, editing, deleting and fetching messages, for direct
 * conversations and for moving attachments. Message identifiers are fixed 16-byte values, while
 * channels and users are numbers. A stored message is described once, by MsgFields, and that
 * record is reused singly and in lists. The attachment types are tied together by id: AttachBegin
 * has none, AttachOk carries one, and the chunk, end, ready, get and fail types refer to it.
 */
#pragma once

// Frames: messages, history, pins, DMs, relay and attachments.

#include "frame/records.h"

namespace harbek::core {

// relay_ct and relay_sig are separate optionals, so the type permits one without the other and a
// reader must test both. attach_ids is a plain vector, which leaves no difference between a
// missing list and an empty one.
struct MsgSend {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  Bytes ct;
  Bytes64 sig{};
  std::uint64_t sent_at = 0;
  std::uint64_t kind = 0;
  std::optional<Bytes16> reply_to;
  std::optional<std::string> route;
  std::optional<Bytes> relay_ct;
  std::optional<Bytes64> relay_sig;
  std::vector<Bytes16> attach_ids;
  bool operator==(const MsgSend&) const = default;
};

// before and limit are not optional, so a request that leaves them alone carries 0 in both and the
// receiver cannot tell that from a chosen 0.
struct HistoryReq {
  std::uint64_t channel = 0;
  std::uint64_t before = 0;
  std::uint64_t limit = 0;
  bool operator==(const HistoryReq&) const = default;
};

// user is optional so that the same type works with and without a named user.
struct Typing {
  std::uint64_t channel = 0;
  std::optional<std::uint64_t> user;
  bool operator==(const Typing&) const = default;
};

struct DmOpen {
  std::uint64_t user_id = 0;
  bool operator==(const DmOpen&) const = default;
};

struct DmClose {
  std::uint64_t channel_id = 0;
  bool operator==(const DmClose&) const = default;
};

struct DmList {
  bool operator==(const DmList&) const = default;
};

struct RouteGrant {
  Bytes32 peer_fp{};
  std::string peer_server;
  std::uint64_t ttl_s = 0;
  bool operator==(const RouteGrant&) const = default;
};

struct MsgEdit {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  Bytes ct;
  Bytes64 sig{};
  std::uint64_t edited_at = 0;
  bool operator==(const MsgEdit&) const = default;
};

struct MsgDelete {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  bool operator==(const MsgDelete&) const = default;
};

struct PinSet {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  bool on = false;
  bool operator==(const PinSet&) const = default;
};

struct PinsReq {
  std::uint64_t channel = 0;
  bool operator==(const PinsReq&) const = default;
};

// The message's keys sit in the frame's own map, beside key 0.
struct Msg {
  // Kept as a member instead of a base or an alias, so Msg stays a distinct type while the same
  // MsgFields also serves as the list element in History and Pins.
  MsgFields msg;
  bool operator==(const Msg&) const = default;
};

struct History {
  std::uint64_t channel = 0;
  std::vector<MsgFields> messages;
  bool more = false;
  std::optional<std::uint64_t> first_idx;
  bool operator==(const History&) const = default;
};

// Repeats the members of MsgEdit and adds sender, so a signature or ciphertext change in one type
// needs the same change in the other.
struct MsgEdited {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  std::uint64_t sender = 0;
  Bytes ct;
  Bytes64 sig{};
  std::uint64_t edited_at = 0;
  bool operator==(const MsgEdited&) const = default;
};

struct MsgDeleted {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  std::uint64_t deleted_by = 0;
  std::uint64_t deleted_at = 0;
  bool operator==(const MsgDeleted&) const = default;
};

struct DmState {
  std::uint64_t channel_id = 0;
  std::uint64_t kind = 0;
  std::vector<std::uint64_t> members;
  std::optional<Bytes32> thread;
  std::optional<Bytes32> thread_peer;
  bool operator==(const DmState&) const = default;
};

// The author is given by from_fp, and there is no numeric sender as in MsgEdited. thread is
// mandatory here although it is optional in DmState.
struct DmRelay {
  std::uint64_t channel = 0;
  Bytes16 msg_id{};
  Bytes32 from_fp{};
  Bytes ct;
  Bytes64 sig{};
  std::uint64_t sent_at = 0;
  std::uint64_t kind = 0;
  std::optional<Bytes16> reply_to;
  Bytes32 thread{};
  bool operator==(const DmRelay&) const = default;
};

struct RelayState {
  Bytes16 msg_id{};
  // A default of 0 matches none of the listed outcomes, so an unset state is not mistaken for a
  // queued one.
  std::uint64_t state = 0;  // 1 queued, 2 delivered, 3 not delivered
  bool operator==(const RelayState&) const = default;
};

struct AttachBegin {
  std::uint64_t channel = 0;
  std::uint64_t size = 0;
  Bytes32 sha256{};
  bool operator==(const AttachBegin&) const = default;
};

struct AttachOk {
  Bytes16 id{};
  std::uint64_t offset = 0;
  bool operator==(const AttachOk&) const = default;
};

struct AttachChunk {
  Bytes16 id{};
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const AttachChunk&) const = default;
};

struct AttachEnd {
  Bytes16 id{};
  bool operator==(const AttachEnd&) const = default;
};

struct AttachReady {
  Bytes16 id{};
  Bytes32 sha256{};
  bool operator==(const AttachReady&) const = default;
};

struct AttachGet {
  Bytes16 id{};
  std::uint64_t offset = 0;
  bool operator==(const AttachGet&) const = default;
};

struct AttachFail {
  Bytes16 id{};
  std::uint64_t code = 0;
  std::string detail;
  bool operator==(const AttachFail&) const = default;
};

struct Pins {
  std::uint64_t channel = 0;
  std::vector<MsgFields> messages;
  bool operator==(const Pins&) const = default;
};

}  // namespace harbek::core
