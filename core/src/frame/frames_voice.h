/*
 * Defines the value types for voice state, calls, streams, the soundboard and scheduled events.
 * Several come in pairs in which one side names the target and the other names the source, or adds
 * the user that the first side leaves out. Calls are identified by a 16-byte call_id, while
 * streams are addressed by channel and, where needed, user. Events and clips are shared records
 * wrapped by different types according to what is being said about them.
 */
#pragma once

// Frames: voice, calls, screen share, soundboard and events.

#include "frame/records.h"

namespace harbek::core {

struct VoiceState {
  std::uint64_t channel = 0;
  bool mute = false;
  bool deaf = false;
  bool speaking = false;
  bool operator==(const VoiceState&) const = default;
};

// Names the receiver in to, while RtcSignalOut names the origin in from and keeps the same kind
// and payload. Turning one into the other means replacing the user number, not just copying
// members.
struct RtcSignal {
  std::uint64_t to = 0;
  std::uint64_t kind = 0;
  std::string payload;
  bool operator==(const RtcSignal&) const = default;
};

struct MediaBind {
  Bytes32 token{};
  bool operator==(const MediaBind&) const = default;
};

struct StreamSubscribe {
  std::uint64_t channel = 0;
  std::uint64_t user = 0;
  bool on = false;
  bool operator==(const StreamSubscribe&) const = default;
};

struct StreamStart {
  std::uint64_t channel = 0;
  bool operator==(const StreamStart&) const = default;
};

// Carries no user, whereas StreamFrame has the same channel and data plus the user they belong to.
struct StreamChunk {
  std::uint64_t channel = 0;
  Bytes data;
  bool operator==(const StreamChunk&) const = default;
};

struct StreamStop {
  std::uint64_t channel = 0;
  bool operator==(const StreamStop&) const = default;
};

struct StreamWatch {
  std::uint64_t channel = 0;
  bool operator==(const StreamWatch&) const = default;
};

struct VoiceStatus {
  std::uint64_t channel = 0;
  std::string text;
  bool operator==(const VoiceStatus&) const = default;
};

struct WhisperTarget {
  std::uint64_t channel = 0;
  std::uint64_t user = 0;
  bool operator==(const WhisperTarget&) const = default;
};

struct EventCreate {
  std::string title;
  std::uint64_t starts_at = 0;
  std::uint64_t channel = 0;
  bool operator==(const EventCreate&) const = default;
};

struct EventInterest {
  std::uint64_t event = 0;
  bool interested = false;
  bool operator==(const EventInterest&) const = default;
};

struct EventList {
  bool operator==(const EventList&) const = default;
};

struct SoundboardList {
  bool operator==(const SoundboardList&) const = default;
};

// Unlike the other soundboard requests, this one carries the channel, and it has no clip number;
// SoundboardRemove and SoundboardPlay refer to a clip by number alone.
struct SoundboardAdd {
  std::uint64_t channel = 0;
  Bytes16 attachment{};
  std::string name;
  std::uint64_t duration_ms = 0;
  Bytes32 key{};
  Bytes24 nonce{};
  Bytes32 sha256{};
  bool operator==(const SoundboardAdd&) const = default;
};

struct SoundboardRemove {
  std::uint64_t clip = 0;
  bool operator==(const SoundboardRemove&) const = default;
};

struct SoundboardPlay {
  std::uint64_t clip = 0;
  bool operator==(const SoundboardPlay&) const = default;
};

struct CallEnd {
  Bytes16 call_id{};
  bool operator==(const CallEnd&) const = default;
};

struct CallInvite {
  Bytes32 fingerprint{};
  std::uint64_t channel = 0;
  // CallState::mode has the same default of 2. Change both together, or a default invite and a
  // default state will describe different modes.
  std::uint64_t mode = 2;  // 1 direct, 2 harbek
  bool operator==(const CallInvite&) const = default;
};

struct CallAnswer {
  Bytes16 call_id{};
  bool accept = false;
  bool operator==(const CallAnswer&) const = default;
};

struct StreamTicketRequest {
  std::uint64_t channel = 0;
  bool publish = false;
  bool operator==(const StreamTicketRequest&) const = default;
};

// One type covers both directions here: to is always present and from is optional. This differs
// from RtcSignal and RtcSignalOut, which are two types, and the content is raw bytes instead of
// text.
struct CallSignal {
  Bytes16 call_id{};
  std::uint64_t to = 0;
  std::uint64_t kind = 0;
  Bytes data;
  std::optional<std::uint64_t> from;
  bool operator==(const CallSignal&) const = default;
};

struct VoiceNameSet {
  std::string name;
  bool operator==(const VoiceNameSet&) const = default;
};

struct RtcSignalOut {
  std::uint64_t from = 0;
  std::uint64_t kind = 0;
  std::string payload;
  bool operator==(const RtcSignalOut&) const = default;
};

struct StreamState {
  std::uint64_t channel = 0;
  std::uint64_t user = 0;
  bool live = false;
  bool operator==(const StreamState&) const = default;
};

struct StreamFrame {
  std::uint64_t channel = 0;
  std::uint64_t user = 0;
  Bytes data;
  bool operator==(const StreamFrame&) const = default;
};

// users is an ordinary vector, so a channel without entries is an empty list, and two rosters with
// the same users in another order compare unequal.
struct StreamRoster {
  std::uint64_t channel = 0;
  std::vector<std::uint64_t> users;
  bool operator==(const StreamRoster&) const = default;
};

// Combines the event with one flag and one total. They are stored separately, so changing
// interested does not adjust interested_count.
struct EventState {
  Event event;
  bool interested = false;
  std::uint64_t interested_count = 0;
  bool operator==(const EventState&) const = default;
};

struct EventReminder {
  Event event;
  bool operator==(const EventReminder&) const = default;
};

struct SoundboardState {
  std::vector<SoundboardClip> clips;
  bool operator==(const SoundboardState&) const = default;
};

struct SoundboardPlaying {
  std::uint64_t player = 0;
  SoundboardClip clip;
  bool operator==(const SoundboardPlaying&) const = default;
};

// Both parties appear twice, as a number and as a 32-byte fingerprint, and nothing here keeps the
// two forms in step. A writer must fill both from the same user.
struct CallState {
  Bytes16 call_id{};
  std::uint64_t state = 0;
  std::uint64_t from = 0;
  Bytes32 from_fp{};
  std::uint64_t to = 0;
  Bytes32 to_fp{};
  std::uint64_t channel = 0;
  bool silent = false;
  std::uint64_t since = 0;
  bool answered_elsewhere = false;
  std::uint64_t mode = 2;  // 1 direct, 2 harbek
  // Optional here but mandatory in StreamTicket, so a call state has to be tested for a ticket
  // before it is used.
  std::optional<CallTicket> ticket;
  bool operator==(const CallState&) const = default;
};

struct StreamTicket {
  std::uint64_t channel = 0;
  CallTicket ticket;
  bool operator==(const StreamTicket&) const = default;
};

}  // namespace harbek::core
