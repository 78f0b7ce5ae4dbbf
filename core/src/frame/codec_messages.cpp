/*
 * Maps the messaging, direct-message, history, pin and attachment frames to numbered keys, and
 * supplies the functions that read, write and print them. Each Fields table ties a struct member
 * to a key, a name and a rule for its value, and shared helpers work from that table, so for most
 * frames here the table is the whole codec. MsgSend and HistoryReq have bodies written by hand
 * because the order in which their keys are read matters. Msg has them because it only wraps a
 * record. A history request passes the same page check whether it is being read or written.
 */
#include "frame/codec.h"
#include "limits/limits.h"

namespace harbek::core {

using namespace fields;

namespace {

// MsgSend, MsgEdit, MsgEdited and DmRelay all bound ct with this one constant, so an edit has as
// much room as a first send, and a change here moves them together.
constexpr std::size_t kMaxCiphertext = limits::message::max_ciphertext;
// Ties three limits together: the largest limit a HistoryReq may carry, and the length of the
// messages list in History and in Pins. A request at the cap can therefore be answered with one
// full page.
constexpr std::size_t kMaxPageMessages = limits::message::max_page;
constexpr std::size_t kMaxDmMembers = 64;
constexpr std::size_t kMaxChunk = limits::attachment::max_chunk;

}  // namespace

namespace fields {

// An explicit specialisation must be declared before anything instantiates Fields for that type,
// so the tables have to stay above the macro lines and body functions that use them.
template <>
struct Fields<MsgSend> {
  static constexpr std::string_view name = "MsgSend";
  // Keys count from 1 and positions from 0, so ct is key 3 but position 2. Keys identify the
  // fields in the frame, while read_listed picks them by position. Inserting or moving an entry
  // shifts the positions and silently changes what the hand-written read_body reads, so its index
  // list must be updated too. Both ct and relay_ct have the same cap, but only ct asks for it to
  // be checked on both sides.
  static constexpr auto list = std::tuple{
      field<&MsgSend::channel>(1, "channel", Uint{}),
      field<&MsgSend::msg_id>(2, "msg_id", Fixed{}),
      field<&MsgSend::ct>(3, "ct", Blob{kMaxCiphertext, Check::both}),
      field<&MsgSend::sig>(4, "sig", Fixed{}),
      field<&MsgSend::sent_at>(5, "sent_at", Uint{}),
      field<&MsgSend::kind>(6, "kind", Uint{}),
      field<&MsgSend::reply_to>(7, "reply_to", Fixed{}),
      field<&MsgSend::route>(8, "route", Text{255}),
      field<&MsgSend::relay_ct>(9, "relay_ct", Blob{kMaxCiphertext}),
      field<&MsgSend::relay_sig>(10, "relay_sig", Sig64{}),
      field<&MsgSend::attach_ids>(11, "attach_ids", Ids16{}),
  };
};

template <>
struct Fields<HistoryReq> {
  static constexpr std::string_view name = "HistoryReq";
  // The entry for limit is a plain Uint and carries no upper bound; check_page_limit adds that
  // from the hand-written bodies.
  static constexpr auto list = std::tuple{
      field<&HistoryReq::channel>(1, "channel", Uint{}),
      field<&HistoryReq::before>(2, "before", Uint{}),
      field<&HistoryReq::limit>(3, "limit", Uint{}),
  };
};

template <>
struct Fields<Typing> {
  static constexpr std::string_view name = "Typing";
  static constexpr auto list = std::tuple{
      field<&Typing::channel>(1, "channel", Uint{}),
      field<&Typing::user>(2, "user", Uint{}),
  };
};

template <>
struct Fields<DmOpen> {
  static constexpr std::string_view name = "DmOpen";
  static constexpr auto list = std::tuple{field<&DmOpen::user_id>(1, "user_id", Uint{})};
};

template <>
struct Fields<DmClose> {
  static constexpr std::string_view name = "DmClose";
  static constexpr auto list = std::tuple{field<&DmClose::channel_id>(1, "channel_id", Uint{})};
};

template <>
struct Fields<DmList> {
  static constexpr std::string_view name = "DmList";
  // The empty tuple still gives the helpers a table to work from, for a frame that has no fields.
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RouteGrant> {
  static constexpr std::string_view name = "RouteGrant";
  static constexpr auto list = std::tuple{
      field<&RouteGrant::peer_fp>(1, "peer_fp", Fixed{}),
      field<&RouteGrant::peer_server>(2, "peer_server", Text{255}),
      field<&RouteGrant::ttl_s>(3, "ttl_s", Uint{}),
  };
};

template <>
struct Fields<MsgEdit> {
  static constexpr std::string_view name = "MsgEdit";
  // Keys 1 to 4 match MsgSend, and key 5 holds edited_at where MsgSend has sent_at.
  static constexpr auto list = std::tuple{
      field<&MsgEdit::channel>(1, "channel", Uint{}),
      field<&MsgEdit::msg_id>(2, "msg_id", Fixed{}),
      field<&MsgEdit::ct>(3, "ct", Blob{kMaxCiphertext, Check::both}),
      field<&MsgEdit::sig>(4, "sig", Fixed{}),
      field<&MsgEdit::edited_at>(5, "edited_at", Uint{}),
  };
};

template <>
struct Fields<MsgDelete> {
  static constexpr std::string_view name = "MsgDelete";
  static constexpr auto list = std::tuple{
      field<&MsgDelete::channel>(1, "channel", Uint{}),
      field<&MsgDelete::msg_id>(2, "msg_id", Fixed{}),
  };
};

template <>
struct Fields<PinSet> {
  static constexpr std::string_view name = "PinSet";
  static constexpr auto list = std::tuple{
      field<&PinSet::channel>(1, "channel", Uint{}),
      field<&PinSet::msg_id>(2, "msg_id", Fixed{}),
      field<&PinSet::on>(3, "on", Bool{}),
  };
};

template <>
struct Fields<PinsReq> {
  static constexpr std::string_view name = "PinsReq";
  static constexpr auto list = std::tuple{field<&PinsReq::channel>(1, "channel", Uint{})};
};

template <>
struct Fields<History> {
  static constexpr std::string_view name = "History";
  static constexpr auto list = std::tuple{
      field<&History::channel>(1, "channel", Uint{}),
      field<&History::messages>(2, "messages", List{kMaxPageMessages}),
      field<&History::more>(3, "more", Bool{}),
      field<&History::first_idx>(4, "first_idx", Uint{}),
  };
};

template <>
struct Fields<MsgEdited> {
  static constexpr std::string_view name = "MsgEdited";
  // The numbering differs from MsgEdit: sender takes key 3, which pushes ct to 4, sig to 5 and
  // edited_at to 6. Keys cannot be carried over from one table to the other.
  static constexpr auto list = std::tuple{
      field<&MsgEdited::channel>(1, "channel", Uint{}),
      field<&MsgEdited::msg_id>(2, "msg_id", Fixed{}),
      field<&MsgEdited::sender>(3, "sender", Uint{}),
      field<&MsgEdited::ct>(4, "ct", Blob{kMaxCiphertext, Check::both}),
      field<&MsgEdited::sig>(5, "sig", Fixed{}),
      field<&MsgEdited::edited_at>(6, "edited_at", Uint{}),
  };
};

template <>
struct Fields<MsgDeleted> {
  static constexpr std::string_view name = "MsgDeleted";
  static constexpr auto list = std::tuple{
      field<&MsgDeleted::channel>(1, "channel", Uint{}),
      field<&MsgDeleted::msg_id>(2, "msg_id", Fixed{}),
      field<&MsgDeleted::deleted_by>(3, "deleted_by", Uint{}),
      field<&MsgDeleted::deleted_at>(4, "deleted_at", Uint{}),
  };
};

template <>
struct Fields<DmState> {
  static constexpr std::string_view name = "DmState";
  // The member list is limited to 64 entries when reading and when writing, so 65 members are
  // refused on either side.
  static constexpr auto list = std::tuple{
      field<&DmState::channel_id>(1, "channel_id", Uint{}),
      field<&DmState::kind>(2, "kind", Uint{}),
      field<&DmState::members>(3, "members", U64List{kMaxDmMembers, Check::both}),
      field<&DmState::thread>(4, "thread", Fixed{}),
      field<&DmState::thread_peer>(5, "thread_peer", Fixed{}),
  };
};

template <>
struct Fields<DmRelay> {
  static constexpr std::string_view name = "DmRelay";
  // The shared fields have other keys than in MsgSend, because from_fp takes key 3: ct is 4
  // instead of 3, kind 7 instead of 6 and reply_to 8 instead of 7.
  static constexpr auto list = std::tuple{
      field<&DmRelay::channel>(1, "channel", Uint{}),
      field<&DmRelay::msg_id>(2, "msg_id", Fixed{}),
      field<&DmRelay::from_fp>(3, "from_fp", Fixed{}),
      field<&DmRelay::ct>(4, "ct", Blob{kMaxCiphertext, Check::both}),
      field<&DmRelay::sig>(5, "sig", Fixed{}),
      field<&DmRelay::sent_at>(6, "sent_at", Uint{}),
      field<&DmRelay::kind>(7, "kind", Uint{}),
      field<&DmRelay::reply_to>(8, "reply_to", Fixed{}),
      field<&DmRelay::thread>(9, "thread", Fixed{}),
  };
};

template <>
struct Fields<RelayState> {
  static constexpr std::string_view name = "RelayState";
  static constexpr auto list = std::tuple{
      field<&RelayState::msg_id>(1, "msg_id", Fixed{}),
      field<&RelayState::state>(2, "state", Uint{}),
  };
};

template <>
struct Fields<AttachBegin> {
  static constexpr std::string_view name = "AttachBegin";
  static constexpr auto list = std::tuple{
      field<&AttachBegin::channel>(1, "channel", Uint{}),
      field<&AttachBegin::size>(2, "size", Uint{}),
      field<&AttachBegin::sha256>(3, "sha256", Fixed{}),
  };
};

template <>
struct Fields<AttachOk> {
  static constexpr std::string_view name = "AttachOk";
  static constexpr auto list = std::tuple{
      field<&AttachOk::id>(1, "id", Fixed{}),
      field<&AttachOk::offset>(2, "offset", Uint{}),
  };
};

template <>
struct Fields<AttachChunk> {
  static constexpr std::string_view name = "AttachChunk";
  // The chunk limit also holds when writing: oversized data is refused, not split, so the caller
  // must cut it into pieces first.
  static constexpr auto list = std::tuple{
      field<&AttachChunk::id>(1, "id", Fixed{}),
      field<&AttachChunk::offset>(2, "offset", Uint{}),
      field<&AttachChunk::data>(3, "data", Blob{kMaxChunk, Check::both}),
  };
};

template <>
struct Fields<AttachEnd> {
  static constexpr std::string_view name = "AttachEnd";
  static constexpr auto list = std::tuple{field<&AttachEnd::id>(1, "id", Fixed{})};
};

template <>
struct Fields<AttachReady> {
  static constexpr std::string_view name = "AttachReady";
  static constexpr auto list = std::tuple{
      field<&AttachReady::id>(1, "id", Fixed{}),
      field<&AttachReady::sha256>(2, "sha256", Fixed{}),
  };
};

template <>
struct Fields<AttachGet> {
  static constexpr std::string_view name = "AttachGet";
  static constexpr auto list = std::tuple{
      field<&AttachGet::id>(1, "id", Fixed{}),
      field<&AttachGet::offset>(2, "offset", Uint{}),
  };
};

template <>
struct Fields<AttachFail> {
  static constexpr std::string_view name = "AttachFail";
  // Text limits count bytes, not characters: 200 ASCII letters fit in detail, but 100 characters
  // of three bytes each make 300 bytes and do not.
  static constexpr auto list = std::tuple{
      field<&AttachFail::id>(1, "id", Fixed{}),
      field<&AttachFail::code>(2, "code", Uint{}),
      field<&AttachFail::detail>(3, "detail", Text{200}),
  };
};

template <>
struct Fields<Pins> {
  static constexpr std::string_view name = "Pins";
  // Unlike the list in History, this one is marked for checking on both sides, so whoever builds
  // the frame must also keep within one page.
  static constexpr auto list = std::tuple{
      field<&Pins::channel>(1, "channel", Uint{}),
      field<&Pins::messages>(2, "messages", List{kMaxPageMessages, Check::both}),
  };
};

}  // namespace fields

// Covers the frames whose table says everything about them. MsgSend, HistoryReq and Msg are absent
// because their three body functions are written out below.
HARBEK_GENERIC_FRAME(Typing)
HARBEK_GENERIC_FRAME(DmOpen)
HARBEK_GENERIC_FRAME(DmClose)
HARBEK_GENERIC_FRAME(DmList)
HARBEK_GENERIC_FRAME(RouteGrant)
HARBEK_GENERIC_FRAME(MsgEdit)
HARBEK_GENERIC_FRAME(MsgDelete)
HARBEK_GENERIC_FRAME(PinSet)
HARBEK_GENERIC_FRAME(PinsReq)
HARBEK_GENERIC_FRAME(History)
HARBEK_GENERIC_FRAME(MsgEdited)
HARBEK_GENERIC_FRAME(MsgDeleted)
HARBEK_GENERIC_FRAME(DmRelay)
HARBEK_GENERIC_FRAME(RelayState)
HARBEK_GENERIC_FRAME(AttachBegin)
HARBEK_GENERIC_FRAME(AttachOk)
HARBEK_GENERIC_FRAME(AttachChunk)
HARBEK_GENERIC_FRAME(AttachEnd)
HARBEK_GENERIC_FRAME(AttachReady)
HARBEK_GENERIC_FRAME(AttachGet)
HARBEK_GENERIC_FRAME(AttachFail)
HARBEK_GENERIC_FRAME(DmState)
HARBEK_GENERIC_FRAME(Pins)

namespace {

// Only the upper end is tested: 0 passes, a limit equal to the cap passes, and the first value
// refused is the cap plus one.
FrameStatus check_page_limit(std::uint64_t opcode, std::uint64_t limit) {
  if (limit > kMaxPageMessages) {
    // The 3 is the key of limit in the HistoryReq table, not its position, which is 2. It is
    // written by hand, so it must follow any change to that table.
    return frame_fail(FrameError::invalid(opcode, 3,
                                          std::to_string(limit) + " exceeds the " +
                                              std::to_string(kMaxPageMessages) + " message limit"));
  }
  return {};
}

}  // namespace

// Peers see which fault is reported first: channel, ciphertext and kind are read before the other keys.
FrameStatus read_body(MapReader& r, MsgSend& out) {
  // These are table positions: 0 is channel, 2 is ct and 5 is kind, then the other eight follow in
  // table order. All eleven positions must appear once; one left out would not be read, and that
  // member of out would keep its earlier value.
  return read_listed<MsgSend, 0, 2, 5, 1, 3, 4, 6, 7, 8, 9, 10>(r, out);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const MsgSend& v) { return write_fields(m, opcode, v); }
void debug_body(std::string& out, const MsgSend& v) { debug_fields(out, v); }

// The page size is read, and checked, before the rest.
FrameStatus read_body(MapReader& r, HistoryReq& out) {
  // Position 2 is limit. A frame with both an oversized limit and a bad channel is therefore
  // refused for its limit.
  if (auto st = read_listed<HistoryReq, 2>(r, out); !st) {
    return st;
  }
  if (auto st = check_page_limit(r.opcode(), out.limit); !st) {
    return st;
  }
  // Reads channel and before. By now out already holds the limit, so a failure here leaves it
  // partly filled and the caller must not use it.
  return read_listed<HistoryReq, 0, 1>(r, out);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const HistoryReq& v) {
  // Runs before write_fields, so a refused request adds nothing to the map.
  if (auto st = check_page_limit(opcode, v.limit); !st) {
    return st;
  }
  return write_fields(m, opcode, v);
}
void debug_body(std::string& out, const HistoryReq& v) { debug_fields(out, v); }

// The record's keys lie directly in the frame's map instead of in a nested one, so Msg needs no
// table of its own in this file.
FrameStatus read_body(MapReader& r, Msg& out) { return read_record_fields(r, out.msg); }
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const Msg& v) { return write_record_fields(m, opcode, v.msg); }
// Prints the record as a nested msg member although its keys are not nested in the frame.
// KeyBlobMsg, by contrast, prints its record's fields as its own.
void debug_body(std::string& out, const Msg& v) {
  out += "Msg { msg: ";
  debug_value(out, v.msg);
  out += " }";
}



}  // namespace harbek::core
