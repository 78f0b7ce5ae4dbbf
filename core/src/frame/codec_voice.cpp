/*
 * Holds the tables and body functions for voice, screen-share, call, event and soundboard frames.
 * Most of them are read, written and printed from their Fields table alone. The call frames also
 * have values limited to small ranges, and those are read and checked before the remaining keys,
 * then checked again before anything is written. The two frames that carry stream data read it
 * through a helper that copies the payload straight into the message struct. EventCreate adds a
 * limit in characters when writing, on top of the table's limit in bytes.
 */
#include "frame/codec.h"

#include "utf8.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<VoiceState> {
  static constexpr std::string_view name = "VoiceState";
  static constexpr auto list = std::tuple{
      field<&VoiceState::channel>(1, "channel", Uint{}),
      field<&VoiceState::mute>(2, "mute", Bool{}),
      field<&VoiceState::deaf>(3, "deaf", Bool{}),
      field<&VoiceState::speaking>(4, "speaking", Bool{}),
  };
};

template <>
struct Fields<RtcSignal> {
  static constexpr std::string_view name = "RtcSignal";
  // The 8192 byte limit is repeated in RtcSignalOut, so a payload accepted here also fits there.
  // The kind is a plain Uint with no range check, unlike the kind in CallSignal.
  static constexpr auto list = std::tuple{
      field<&RtcSignal::to>(1, "to", Uint{}),
      field<&RtcSignal::kind>(2, "kind", Uint{}),
      field<&RtcSignal::payload>(3, "payload", Text{8192}),
  };
};

template <>
struct Fields<MediaBind> {
  static constexpr std::string_view name = "MediaBind";
  static constexpr auto list = std::tuple{field<&MediaBind::token>(1, "token", Fixed{})};
};

template <>
struct Fields<StreamSubscribe> {
  static constexpr std::string_view name = "StreamSubscribe";
  static constexpr auto list = std::tuple{
      field<&StreamSubscribe::channel>(1, "channel", Uint{}),
      field<&StreamSubscribe::user>(2, "user", Uint{}),
      field<&StreamSubscribe::on>(3, "on", Bool{}),
  };
};

template <>
struct Fields<StreamStart> {
  static constexpr std::string_view name = "StreamStart";
  static constexpr auto list = std::tuple{field<&StreamStart::channel>(1, "channel", Uint{})};
};

// Screen-share chunks: 512 KiB at most, on both sides.
inline constexpr std::size_t kStreamChunkMax = 524288;

template <>
struct Fields<StreamChunk> {
  static constexpr std::string_view name = "StreamChunk";
  // The data entry serves writing and printing, while read_body skips it and calls read_payload
  // with key 2. Both routes use kStreamChunkMax, 512 * 1024 = 524288 bytes, so what may be written
  // may also be read.
  static constexpr auto list = std::tuple{
      field<&StreamChunk::channel>(1, "channel", Uint{}),
      field<&StreamChunk::data>(2, "data", Blob{kStreamChunkMax, Check::both}),
  };
};

template <>
struct Fields<StreamStop> {
  static constexpr std::string_view name = "StreamStop";
  static constexpr auto list = std::tuple{field<&StreamStop::channel>(1, "channel", Uint{})};
};

template <>
struct Fields<StreamWatch> {
  static constexpr std::string_view name = "StreamWatch";
  static constexpr auto list = std::tuple{field<&StreamWatch::channel>(1, "channel", Uint{})};
};

template <>
struct Fields<VoiceStatus> {
  static constexpr std::string_view name = "VoiceStatus";
  static constexpr auto list = std::tuple{
      field<&VoiceStatus::channel>(1, "channel", Uint{}),
      field<&VoiceStatus::text>(2, "text", Text{320}),
  };
};

template <>
struct Fields<WhisperTarget> {
  static constexpr std::string_view name = "WhisperTarget";
  static constexpr auto list = std::tuple{
      field<&WhisperTarget::channel>(1, "channel", Uint{}),
      field<&WhisperTarget::user>(2, "user", Uint{}),
  };
};

template <>
struct Fields<EventCreate> {
  static constexpr std::string_view name = "EventCreate";
  // The 320 is in bytes and leaves room for the 80 characters the encoder allows, since a UTF-8
  // character takes at most 4 bytes: 80 * 4 = 320.
  static constexpr auto list = std::tuple{
      field<&EventCreate::title>(1, "title", Text{320}),
      field<&EventCreate::starts_at>(2, "starts_at", Uint{}),
      field<&EventCreate::channel>(3, "channel", Uint{}),
  };
};

template <>
struct Fields<EventInterest> {
  static constexpr std::string_view name = "EventInterest";
  static constexpr auto list = std::tuple{
      field<&EventInterest::event>(1, "event", Uint{}),
      field<&EventInterest::interested>(2, "interested", Bool{}),
  };
};

template <>
struct Fields<EventList> {
  static constexpr std::string_view name = "EventList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardList> {
  static constexpr std::string_view name = "SoundboardList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardAdd> {
  static constexpr std::string_view name = "SoundboardAdd";
  // The name limit is 48 bytes in both directions, not 48 characters: 16 characters of three bytes
  // each already fill it.
  static constexpr auto list = std::tuple{
      field<&SoundboardAdd::channel>(1, "channel", Uint{}),
      field<&SoundboardAdd::attachment>(2, "attachment", Fixed{}),
      field<&SoundboardAdd::name>(3, "name", Text{48, Check::both}),
      field<&SoundboardAdd::duration_ms>(4, "duration_ms", Uint{}),
      field<&SoundboardAdd::key>(5, "key", Fixed{}),
      field<&SoundboardAdd::nonce>(6, "nonce", Fixed{}),
      field<&SoundboardAdd::sha256>(7, "sha256", Fixed{}),
  };
};

template <>
struct Fields<SoundboardRemove> {
  static constexpr std::string_view name = "SoundboardRemove";
  static constexpr auto list = std::tuple{field<&SoundboardRemove::clip>(1, "clip", Uint{})};
};

template <>
struct Fields<SoundboardPlay> {
  static constexpr std::string_view name = "SoundboardPlay";
  static constexpr auto list = std::tuple{field<&SoundboardPlay::clip>(1, "clip", Uint{})};
};

template <>
struct Fields<CallEnd> {
  static constexpr std::string_view name = "CallEnd";
  static constexpr auto list = std::tuple{field<&CallEnd::call_id>(1, "call_id", Fixed{})};
};

template <>
struct Fields<CallInvite> {
  static constexpr std::string_view name = "CallInvite";
  // A frame without a mode gets 2. That default goes through check_mode like any value sent, so it
  // must stay within the accepted range or invitations that omit the key would be refused.
  static constexpr auto list = std::tuple{
      field<&CallInvite::fingerprint>(1, "fingerprint", Fixed{}),
      field<&CallInvite::channel>(2, "channel", Uint{}),
      field<&CallInvite::mode>(3, "mode", UintOr{2, false}),
  };
};

template <>
struct Fields<CallAnswer> {
  static constexpr std::string_view name = "CallAnswer";
  static constexpr auto list = std::tuple{
      field<&CallAnswer::call_id>(1, "call_id", Fixed{}),
      field<&CallAnswer::accept>(2, "accept", Bool{}),
  };
};

template <>
struct Fields<StreamTicketRequest> {
  static constexpr std::string_view name = "StreamTicketRequest";
  static constexpr auto list = std::tuple{
      field<&StreamTicketRequest::channel>(1, "channel", Uint{}),
      field<&StreamTicketRequest::publish>(2, "publish", Bool{}),
  };
};

template <>
struct Fields<CallSignal> {
  static constexpr std::string_view name = "CallSignal";
  // The data limit is 16 * 1024 = 16384 bytes in both directions. The allowed range of kind is not
  // in this table; check_signal_kind holds it.
  static constexpr auto list = std::tuple{
      field<&CallSignal::call_id>(1, "call_id", Fixed{}),
      field<&CallSignal::to>(2, "to", Uint{}),
      field<&CallSignal::kind>(3, "kind", Uint{}),
      field<&CallSignal::data>(4, "data", Blob{16384, Check::both}),
      field<&CallSignal::from>(5, "from", Uint{}),
  };
};

template <>
struct Fields<VoiceNameSet> {
  static constexpr std::string_view name = "VoiceNameSet";
  static constexpr auto list = std::tuple{field<&VoiceNameSet::name>(1, "name", Text{96, Check::both})};
};

template <>
struct Fields<RtcSignalOut> {
  static constexpr std::string_view name = "RtcSignalOut";
  static constexpr auto list = std::tuple{
      field<&RtcSignalOut::from>(1, "from", Uint{}),
      field<&RtcSignalOut::kind>(2, "kind", Uint{}),
      field<&RtcSignalOut::payload>(3, "payload", Text{8192}),
  };
};

template <>
struct Fields<StreamState> {
  static constexpr std::string_view name = "StreamState";
  static constexpr auto list = std::tuple{
      field<&StreamState::channel>(1, "channel", Uint{}),
      field<&StreamState::user>(2, "user", Uint{}),
      field<&StreamState::live>(3, "live", Bool{}),
  };
};

template <>
struct Fields<StreamFrame> {
  static constexpr std::string_view name = "StreamFrame";
  // An extra user entry moves data to key 3, where StreamChunk has it at key 2. This is why
  // read_payload takes the key as an argument.
  static constexpr auto list = std::tuple{
      field<&StreamFrame::channel>(1, "channel", Uint{}),
      field<&StreamFrame::user>(2, "user", Uint{}),
      field<&StreamFrame::data>(3, "data", Blob{kStreamChunkMax, Check::both}),
  };
};

template <>
struct Fields<StreamRoster> {
  static constexpr std::string_view name = "StreamRoster";
  static constexpr auto list = std::tuple{
      field<&StreamRoster::channel>(1, "channel", Uint{}),
      field<&StreamRoster::users>(2, "users", U64List{4096, Check::both}),
  };
};

template <>
struct Fields<EventState> {
  static constexpr std::string_view name = "EventState";
  static constexpr auto list = std::tuple{
      field<&EventState::event>(1, "event", One{}),
      field<&EventState::interested>(2, "interested", Bool{}),
      field<&EventState::interested_count>(3, "interested_count", Uint{}),
  };
};

template <>
struct Fields<EventReminder> {
  static constexpr std::string_view name = "EventReminder";
  static constexpr auto list = std::tuple{field<&EventReminder::event>(1, "event", One{})};
};

template <>
struct Fields<SoundboardState> {
  static constexpr std::string_view name = "SoundboardState";
  // At most 24 clips fit in the frame; a list of 25 is refused when writing as well as when
  // reading.
  static constexpr auto list = std::tuple{field<&SoundboardState::clips>(1, "clips", List{24, Check::both})};
};

template <>
struct Fields<SoundboardPlaying> {
  static constexpr std::string_view name = "SoundboardPlaying";
  static constexpr auto list = std::tuple{
      field<&SoundboardPlaying::player>(1, "player", Uint{}),
      field<&SoundboardPlaying::clip>(2, "clip", One{}),
  };
};

template <>
struct Fields<CallState> {
  static constexpr std::string_view name = "CallState";
  // Positions 1 (state) and 10 (mode) are picked out by number in read_body, so moving entries
  // here means updating its index lists. If absent, answered_elsewhere becomes false and mode
  // becomes 2, so a frame without them can still be read.
  static constexpr auto list = std::tuple{
      field<&CallState::call_id>(1, "call_id", Fixed{}),
      field<&CallState::state>(2, "state", Uint{}),
      field<&CallState::from>(3, "from", Uint{}),
      field<&CallState::from_fp>(4, "from_fp", Fixed{}),
      field<&CallState::to>(5, "to", Uint{}),
      field<&CallState::to_fp>(6, "to_fp", Fixed{}),
      field<&CallState::channel>(7, "channel", Uint{}),
      field<&CallState::silent>(8, "silent", Bool{}),
      field<&CallState::since>(9, "since", Uint{}),
      field<&CallState::answered_elsewhere>(10, "answered_elsewhere", BoolOr{false}),
      field<&CallState::mode>(11, "mode", UintOr{2, false}),
      field<&CallState::ticket>(12, "ticket", One{}),
  };
};

template <>
struct Fields<StreamTicket> {
  static constexpr std::string_view name = "StreamTicket";
  static constexpr auto list = std::tuple{
      field<&StreamTicket::channel>(1, "channel", Uint{}),
      field<&StreamTicket::ticket>(2, "ticket", One{}),
  };
};

}  // namespace fields

// Six frames with tables above are missing from this list because they have bodies of their own
// further down: StreamChunk, StreamFrame, CallInvite, CallSignal, CallState and EventCreate. A new
// frame that needs an extra check or a fixed reading order belongs with those.
HARBEK_GENERIC_FRAME(VoiceState)
HARBEK_GENERIC_FRAME(RtcSignal)
HARBEK_GENERIC_FRAME(MediaBind)
HARBEK_GENERIC_FRAME(StreamSubscribe)
HARBEK_GENERIC_FRAME(StreamStart)
HARBEK_GENERIC_FRAME(StreamStop)
HARBEK_GENERIC_FRAME(StreamWatch)
HARBEK_GENERIC_FRAME(VoiceStatus)
HARBEK_GENERIC_FRAME(WhisperTarget)
HARBEK_GENERIC_FRAME(EventInterest)
HARBEK_GENERIC_FRAME(EventList)
HARBEK_GENERIC_FRAME(SoundboardList)
HARBEK_GENERIC_FRAME(SoundboardAdd)
HARBEK_GENERIC_FRAME(SoundboardRemove)
HARBEK_GENERIC_FRAME(SoundboardPlay)
HARBEK_GENERIC_FRAME(CallEnd)
HARBEK_GENERIC_FRAME(CallAnswer)
HARBEK_GENERIC_FRAME(StreamTicketRequest)
HARBEK_GENERIC_FRAME(VoiceNameSet)
HARBEK_GENERIC_FRAME(RtcSignalOut)
HARBEK_GENERIC_FRAME(StreamState)
HARBEK_GENERIC_FRAME(EventState)
HARBEK_GENERIC_FRAME(EventReminder)
HARBEK_GENERIC_FRAME(SoundboardPlaying)
HARBEK_GENERIC_FRAME(StreamTicket)
HARBEK_GENERIC_FRAME(StreamRoster)
HARBEK_GENERIC_FRAME(SoundboardState)

namespace {

// The call ranges run from 1 to `last`; a refusal names the allowed values, then the value refused.
FrameStatus check_range(std::uint64_t opcode, std::uint64_t key, std::uint64_t value, std::uint64_t last,
                        std::string_view allowed) {
  // Both ends are included, and 0 is refused, so a field left at zero does not pass as a valid
  // choice.
  if (value >= 1 && value <= last) {
    return {};
  }
  // With a mode of 3 the text reads "mode must be 1 direct or 2 harbek, got 3".
  return frame_fail(FrameError::invalid(opcode, key, std::string(allowed) + ", got " + std::to_string(value)));
}

// Takes the key from the caller because mode is key 3 in CallInvite but key 11 in CallState, and
// the error has to name the right one.
FrameStatus check_mode(std::uint64_t opcode, std::uint64_t key, std::uint64_t mode) {
  return check_range(opcode, key, mode, 2, "mode must be 1 direct or 2 harbek");
}

// The key is fixed at 3, the place of kind in CallSignal, the one frame that uses this check.
// Adding a kind means raising the 5 and extending the text together.
FrameStatus check_signal_kind(std::uint64_t opcode, std::uint64_t kind) {
  return check_range(opcode, 3, kind, 5, "kind must be 1 offer, 2 answer, 3 ice, 4 fallback or 5 screen");
}

// The 2 is the key of state in CallState and the 6 is the last accepted state. The upper bound and
// the wording must change together.
FrameStatus check_call_state(std::uint64_t opcode, std::uint64_t state) {
  return check_range(opcode, 2, state, 6,
                     "state must be 1 ringing, 2 accepted, 3 declined, 4 ended, 5 busy or 6 unavailable");
}

// Writes the frame's fields once the check that guards the whole frame has passed.
template <class T>
FrameStatus write_checked(FrameStatus check, MapOut& m, std::uint64_t opcode, const T& v) {
  // The check was already worked out when the arguments were evaluated, so a failure returns here
  // before any field reaches the map.
  if (!check) {
    return check;
  }
  return write_fields(m, opcode, v);
}

// A screen-share payload of up to 512 KiB is copied once, straight out of the message's bytes.
FrameStatus read_payload(MapReader& r, std::uint64_t key, Bytes& out) {
  // The size limit is given to the reader, so an oversized payload fails here, before any bytes
  // are copied.
  auto view = r.opt_bytes_view(key, kStreamChunkMax);
  if (!view) {
    return frame_fail(view.error());
  }
  // The result has two layers: the outer one reports a read error, the inner one says whether the
  // key was there at all. An absent key becomes an error here, while a payload that is present but
  // empty passes and gives an empty out.
  if (!*view) {
    return frame_fail(FrameError::missing_field(r.opcode(), key));
  }
  // Replaces whatever out held and gives it its own copy, so the message struct does not depend on
  // the buffer the view points into.
  out.assign((*view)->begin(), (*view)->end());
  return {};
}

}  // namespace

FrameStatus read_body(MapReader& r, StreamChunk& out) {
  // Only channel is read through the table. Position 1 is left out on purpose, since the payload
  // is read separately below.
  if (auto st = read_listed<StreamChunk, 0>(r, out); !st) {
    return st;
  }
  // The 2 is the key of data, not its position, and must match the table.
  return read_payload(r, 2, out.data);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const StreamChunk& v) { return write_fields(m, opcode, v); }
void debug_body(std::string& out, const StreamChunk& v) { debug_fields(out, v); }

FrameStatus read_body(MapReader& r, StreamFrame& out) {
  // Positions 0 and 1 are channel and user; data at position 2 is left to read_payload.
  if (auto st = read_listed<StreamFrame, 0, 1>(r, out); !st) {
    return st;
  }
  // Here data is key 3, one higher than in StreamChunk.
  return read_payload(r, 3, out.data);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const StreamFrame& v) { return write_fields(m, opcode, v); }
void debug_body(std::string& out, const StreamFrame& v) { debug_fields(out, v); }

// The mode is read, defaulted and checked before the other keys.
FrameStatus read_body(MapReader& r, CallInvite& out) {
  // Position 2 is mode, which is key 3; the check below names the key, not the position.
  if (auto st = read_listed<CallInvite, 2>(r, out); !st) {
    return st;
  }
  if (auto st = check_mode(r.opcode(), 3, out.mode); !st) {
    return st;
  }
  // Reads fingerprint and channel. If either fails, out already contains the mode, so the caller
  // must drop it.
  return read_listed<CallInvite, 0, 1>(r, out);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const CallInvite& v) {
  // Unlike the reading side, nothing is filled in here: a mode of 0 is refused and not turned into
  // 2, so the sender has to set it.
  return write_checked(check_mode(opcode, 3, v.mode), m, opcode, v);
}
void debug_body(std::string& out, const CallInvite& v) { debug_fields(out, v); }

// The kind is read and checked before the other keys.
FrameStatus read_body(MapReader& r, CallSignal& out) {
  // Position 2 is kind. A frame with an unknown kind is refused before its data, which may be up
  // to 16 KiB, is read.
  if (auto st = read_listed<CallSignal, 2>(r, out); !st) {
    return st;
  }
  if (auto st = check_signal_kind(r.opcode(), out.kind); !st) {
    return st;
  }
  // The remaining positions are call_id, to, data and from. Position 2 is not repeated because it
  // has been read and checked.
  return read_listed<CallSignal, 0, 1, 3, 4>(r, out);
}
// The kind is checked first; the data maximum is checked as key 4 is written.
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const CallSignal& v) {
  return write_checked(check_signal_kind(opcode, v.kind), m, opcode, v);
}
void debug_body(std::string& out, const CallSignal& v) { debug_fields(out, v); }

// The state, then the mode, are read and checked before the other keys.
FrameStatus read_body(MapReader& r, CallState& out) {
  // Position 1 is state, read on its own so that a bad state is reported ahead of a fault in any
  // other key.
  if (auto st = read_listed<CallState, 1>(r, out); !st) {
    return st;
  }
  if (auto st = check_call_state(r.opcode(), out.state); !st) {
    return st;
  }
  // Position 10 is mode, key 11. It is read only once the state has passed, so a frame with state
  // 7 and mode 3 is refused for its state.
  if (auto st = read_listed<CallState, 10>(r, out); !st) {
    return st;
  }
  if (auto st = check_mode(r.opcode(), 11, out.mode); !st) {
    return st;
  }
  // Positions 1 and 10 are missing because they were read above; the other ten complete the twelve
  // entries. A field added to the table must be added here too, or it would be written but not
  // read.
  return read_listed<CallState, 0, 2, 3, 4, 5, 6, 7, 8, 9, 11>(r, out);
}
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const CallState& v) {
  auto check = check_call_state(opcode, v.state);
  // The mode is checked only if the state passed, so the first error is kept and the writer
  // reports faults in the same order as the reader.
  if (check) {
    check = check_mode(opcode, 11, v.mode);
  }
  return write_checked(check, m, opcode, v);
}
void debug_body(std::string& out, const CallState& v) { debug_fields(out, v); }



// The two sides count a title differently: the decoder takes up to 320 bytes, the encoder refuses more than 80
// characters, so a long ASCII title decodes but cannot be sent.
FrameStatus read_body(MapReader& r, EventCreate& out) { return read_fields(r, out); }
FrameStatus write_body(MapOut& m, std::uint64_t opcode, const EventCreate& v) {
  // Counts code points, not bytes, and names key 1, the title. Eighty emoji of 4 bytes each pass
  // and fill the decoder's 320 bytes exactly, while 81 ASCII letters are refused although they
  // take only 81 bytes.
  return write_checked(too_long(opcode, 1, 80, utf8::count_code_points(v.title), Check::both), m, opcode, v);
}
void debug_body(std::string& out, const EventCreate& v) { debug_fields(out, v); }

}  // namespace harbek::core
