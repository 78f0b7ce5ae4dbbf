#pragma once

// Frames: messages, history, pins, DMs, relay and attachments.

#include "frame/records.h"

namespace harbek::core {

struct MsgSend {
  bool operator==(const MsgSend&) const = default;
};

struct HistoryReq {
  bool operator==(const HistoryReq&) const = default;
};

struct Typing {
  bool operator==(const Typing&) const = default;
};

struct DmOpen {
  bool operator==(const DmOpen&) const = default;
};

struct DmClose {
  bool operator==(const DmClose&) const = default;
};

struct DmList {
  bool operator==(const DmList&) const = default;
};

struct RouteGrant {
  bool operator==(const RouteGrant&) const = default;
};

struct MsgEdit {
  bool operator==(const MsgEdit&) const = default;
};

struct MsgDelete {
  bool operator==(const MsgDelete&) const = default;
};

struct PinSet {
  bool operator==(const PinSet&) const = default;
};

struct PinsReq {
  bool operator==(const PinsReq&) const = default;
};

struct Msg {
  bool operator==(const Msg&) const = default;
};

struct History {
  bool operator==(const History&) const = default;
};

struct MsgEdited {
  bool operator==(const MsgEdited&) const = default;
};

struct MsgDeleted {
  bool operator==(const MsgDeleted&) const = default;
};

struct DmState {
  bool operator==(const DmState&) const = default;
};

struct DmRelay {
  bool operator==(const DmRelay&) const = default;
};

struct RelayState {
  bool operator==(const RelayState&) const = default;
};

struct AttachBegin {
  bool operator==(const AttachBegin&) const = default;
};

struct AttachOk {
  bool operator==(const AttachOk&) const = default;
};

struct AttachChunk {
  bool operator==(const AttachChunk&) const = default;
};

struct AttachEnd {
  bool operator==(const AttachEnd&) const = default;
};

struct AttachReady {
  bool operator==(const AttachReady&) const = default;
};

struct AttachGet {
  bool operator==(const AttachGet&) const = default;
};

struct AttachFail {
  bool operator==(const AttachFail&) const = default;
};

struct Pins {
  bool operator==(const Pins&) const = default;
};

}  // namespace harbek::core
