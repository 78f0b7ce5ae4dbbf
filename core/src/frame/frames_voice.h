#pragma once

// Frames: voice, calls, screen share, soundboard and events.

#include "frame/records.h"

namespace harbek::core {

struct VoiceState {
  bool operator==(const VoiceState&) const = default;
};

struct RtcSignal {
  bool operator==(const RtcSignal&) const = default;
};

struct MediaBind {
  bool operator==(const MediaBind&) const = default;
};

struct StreamSubscribe {
  bool operator==(const StreamSubscribe&) const = default;
};

struct StreamStart {
  bool operator==(const StreamStart&) const = default;
};

struct StreamChunk {
  bool operator==(const StreamChunk&) const = default;
};

struct StreamStop {
  bool operator==(const StreamStop&) const = default;
};

struct StreamWatch {
  bool operator==(const StreamWatch&) const = default;
};

struct VoiceStatus {
  bool operator==(const VoiceStatus&) const = default;
};

struct WhisperTarget {
  bool operator==(const WhisperTarget&) const = default;
};

struct EventCreate {
  bool operator==(const EventCreate&) const = default;
};

struct EventInterest {
  bool operator==(const EventInterest&) const = default;
};

struct EventList {
  bool operator==(const EventList&) const = default;
};

struct SoundboardList {
  bool operator==(const SoundboardList&) const = default;
};

struct SoundboardAdd {
  bool operator==(const SoundboardAdd&) const = default;
};

struct SoundboardRemove {
  bool operator==(const SoundboardRemove&) const = default;
};

struct SoundboardPlay {
  bool operator==(const SoundboardPlay&) const = default;
};

struct CallEnd {
  bool operator==(const CallEnd&) const = default;
};

struct CallInvite {
  bool operator==(const CallInvite&) const = default;
};

struct CallAnswer {
  bool operator==(const CallAnswer&) const = default;
};

struct StreamTicketRequest {
  bool operator==(const StreamTicketRequest&) const = default;
};

struct CallSignal {
  bool operator==(const CallSignal&) const = default;
};

struct VoiceNameSet {
  bool operator==(const VoiceNameSet&) const = default;
};

struct RtcSignalOut {
  bool operator==(const RtcSignalOut&) const = default;
};

struct StreamState {
  bool operator==(const StreamState&) const = default;
};

struct StreamFrame {
  bool operator==(const StreamFrame&) const = default;
};

struct StreamRoster {
  bool operator==(const StreamRoster&) const = default;
};

struct EventState {
  bool operator==(const EventState&) const = default;
};

struct EventReminder {
  bool operator==(const EventReminder&) const = default;
};

struct SoundboardState {
  bool operator==(const SoundboardState&) const = default;
};

struct SoundboardPlaying {
  bool operator==(const SoundboardPlaying&) const = default;
};

struct CallState {
  bool operator==(const CallState&) const = default;
};

struct StreamTicket {
  bool operator==(const StreamTicket&) const = default;
};

}  // namespace harbek::core
