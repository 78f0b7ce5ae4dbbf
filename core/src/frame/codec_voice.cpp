#include "frame/codec.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<VoiceState> {
  static constexpr std::string_view name = "VoiceState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RtcSignal> {
  static constexpr std::string_view name = "RtcSignal";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MediaBind> {
  static constexpr std::string_view name = "MediaBind";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamSubscribe> {
  static constexpr std::string_view name = "StreamSubscribe";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamStart> {
  static constexpr std::string_view name = "StreamStart";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamChunk> {
  static constexpr std::string_view name = "StreamChunk";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamStop> {
  static constexpr std::string_view name = "StreamStop";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamWatch> {
  static constexpr std::string_view name = "StreamWatch";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<VoiceStatus> {
  static constexpr std::string_view name = "VoiceStatus";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<WhisperTarget> {
  static constexpr std::string_view name = "WhisperTarget";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EventCreate> {
  static constexpr std::string_view name = "EventCreate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EventInterest> {
  static constexpr std::string_view name = "EventInterest";
  static constexpr auto list = std::tuple{};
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
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardRemove> {
  static constexpr std::string_view name = "SoundboardRemove";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardPlay> {
  static constexpr std::string_view name = "SoundboardPlay";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<CallEnd> {
  static constexpr std::string_view name = "CallEnd";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<CallInvite> {
  static constexpr std::string_view name = "CallInvite";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<CallAnswer> {
  static constexpr std::string_view name = "CallAnswer";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamTicketRequest> {
  static constexpr std::string_view name = "StreamTicketRequest";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<CallSignal> {
  static constexpr std::string_view name = "CallSignal";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<VoiceNameSet> {
  static constexpr std::string_view name = "VoiceNameSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RtcSignalOut> {
  static constexpr std::string_view name = "RtcSignalOut";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamState> {
  static constexpr std::string_view name = "StreamState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamFrame> {
  static constexpr std::string_view name = "StreamFrame";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamRoster> {
  static constexpr std::string_view name = "StreamRoster";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EventState> {
  static constexpr std::string_view name = "EventState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EventReminder> {
  static constexpr std::string_view name = "EventReminder";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardState> {
  static constexpr std::string_view name = "SoundboardState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SoundboardPlaying> {
  static constexpr std::string_view name = "SoundboardPlaying";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<CallState> {
  static constexpr std::string_view name = "CallState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<StreamTicket> {
  static constexpr std::string_view name = "StreamTicket";
  static constexpr auto list = std::tuple{};
};

}  // namespace fields

HARBEK_GENERIC_FRAME(VoiceState)
HARBEK_GENERIC_FRAME(RtcSignal)
HARBEK_GENERIC_FRAME(MediaBind)
HARBEK_GENERIC_FRAME(StreamSubscribe)
HARBEK_GENERIC_FRAME(StreamStart)
HARBEK_GENERIC_FRAME(StreamChunk)
HARBEK_GENERIC_FRAME(StreamStop)
HARBEK_GENERIC_FRAME(StreamWatch)
HARBEK_GENERIC_FRAME(VoiceStatus)
HARBEK_GENERIC_FRAME(WhisperTarget)
HARBEK_GENERIC_FRAME(EventCreate)
HARBEK_GENERIC_FRAME(EventInterest)
HARBEK_GENERIC_FRAME(EventList)
HARBEK_GENERIC_FRAME(SoundboardList)
HARBEK_GENERIC_FRAME(SoundboardAdd)
HARBEK_GENERIC_FRAME(SoundboardRemove)
HARBEK_GENERIC_FRAME(SoundboardPlay)
HARBEK_GENERIC_FRAME(CallEnd)
HARBEK_GENERIC_FRAME(CallInvite)
HARBEK_GENERIC_FRAME(CallAnswer)
HARBEK_GENERIC_FRAME(StreamTicketRequest)
HARBEK_GENERIC_FRAME(CallSignal)
HARBEK_GENERIC_FRAME(VoiceNameSet)
HARBEK_GENERIC_FRAME(RtcSignalOut)
HARBEK_GENERIC_FRAME(StreamState)
HARBEK_GENERIC_FRAME(StreamFrame)
HARBEK_GENERIC_FRAME(StreamRoster)
HARBEK_GENERIC_FRAME(EventState)
HARBEK_GENERIC_FRAME(EventReminder)
HARBEK_GENERIC_FRAME(SoundboardState)
HARBEK_GENERIC_FRAME(SoundboardPlaying)
HARBEK_GENERIC_FRAME(CallState)
HARBEK_GENERIC_FRAME(StreamTicket)

}  // namespace harbek::core
