#include "frame/codec.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<MsgSend> {
  static constexpr std::string_view name = "MsgSend";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<HistoryReq> {
  static constexpr std::string_view name = "HistoryReq";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Typing> {
  static constexpr std::string_view name = "Typing";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<DmOpen> {
  static constexpr std::string_view name = "DmOpen";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<DmClose> {
  static constexpr std::string_view name = "DmClose";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<DmList> {
  static constexpr std::string_view name = "DmList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RouteGrant> {
  static constexpr std::string_view name = "RouteGrant";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MsgEdit> {
  static constexpr std::string_view name = "MsgEdit";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MsgDelete> {
  static constexpr std::string_view name = "MsgDelete";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PinSet> {
  static constexpr std::string_view name = "PinSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PinsReq> {
  static constexpr std::string_view name = "PinsReq";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Msg> {
  static constexpr std::string_view name = "Msg";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<History> {
  static constexpr std::string_view name = "History";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MsgEdited> {
  static constexpr std::string_view name = "MsgEdited";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MsgDeleted> {
  static constexpr std::string_view name = "MsgDeleted";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<DmState> {
  static constexpr std::string_view name = "DmState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<DmRelay> {
  static constexpr std::string_view name = "DmRelay";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RelayState> {
  static constexpr std::string_view name = "RelayState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachBegin> {
  static constexpr std::string_view name = "AttachBegin";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachOk> {
  static constexpr std::string_view name = "AttachOk";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachChunk> {
  static constexpr std::string_view name = "AttachChunk";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachEnd> {
  static constexpr std::string_view name = "AttachEnd";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachReady> {
  static constexpr std::string_view name = "AttachReady";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachGet> {
  static constexpr std::string_view name = "AttachGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AttachFail> {
  static constexpr std::string_view name = "AttachFail";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Pins> {
  static constexpr std::string_view name = "Pins";
  static constexpr auto list = std::tuple{};
};

}  // namespace fields

HARBEK_GENERIC_FRAME(MsgSend)
HARBEK_GENERIC_FRAME(HistoryReq)
HARBEK_GENERIC_FRAME(Typing)
HARBEK_GENERIC_FRAME(DmOpen)
HARBEK_GENERIC_FRAME(DmClose)
HARBEK_GENERIC_FRAME(DmList)
HARBEK_GENERIC_FRAME(RouteGrant)
HARBEK_GENERIC_FRAME(MsgEdit)
HARBEK_GENERIC_FRAME(MsgDelete)
HARBEK_GENERIC_FRAME(PinSet)
HARBEK_GENERIC_FRAME(PinsReq)
HARBEK_GENERIC_FRAME(Msg)
HARBEK_GENERIC_FRAME(History)
HARBEK_GENERIC_FRAME(MsgEdited)
HARBEK_GENERIC_FRAME(MsgDeleted)
HARBEK_GENERIC_FRAME(DmState)
HARBEK_GENERIC_FRAME(DmRelay)
HARBEK_GENERIC_FRAME(RelayState)
HARBEK_GENERIC_FRAME(AttachBegin)
HARBEK_GENERIC_FRAME(AttachOk)
HARBEK_GENERIC_FRAME(AttachChunk)
HARBEK_GENERIC_FRAME(AttachEnd)
HARBEK_GENERIC_FRAME(AttachReady)
HARBEK_GENERIC_FRAME(AttachGet)
HARBEK_GENERIC_FRAME(AttachFail)
HARBEK_GENERIC_FRAME(Pins)

}  // namespace harbek::core
