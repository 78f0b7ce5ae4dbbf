#include "frame/frame_error.h"

namespace harbek::core {

std::string FrameError::to_string() const {
  using std::to_string;
  const std::string op = to_string(opcode);
  const std::string f = to_string(field);
  switch (kind) {
    case Kind::BadCbor: return "bad_frame: unparseable CBOR (" + text + ")";
    case Kind::NotAMap: return "bad_frame: top level value is not a CBOR map";
    case Kind::UnknownOpcode: return "bad_frame: unknown opcode " + op;
    case Kind::MissingField: return "bad_frame: opcode " + op + " is missing field " + f;
    case Kind::WrongType: return "bad_frame: opcode " + op + " field " + f + " is not " + text;
    case Kind::InvalidLength:
      return "bad_frame: opcode " + op + " field " + f + " is " + to_string(got) + " bytes, expected " +
             to_string(expected);
    case Kind::InvalidValue: return "bad_frame: opcode " + op + " field " + f + " " + text;
    case Kind::TooLarge:
      return "bad_frame: opcode " + op + " field " + f + " is " + to_string(got) + " bytes, max " +
             to_string(expected);
    case Kind::TrailingBytes: return "bad_frame: " + to_string(got) + " bytes after the CBOR map";
  }
  return "bad_frame";
}

}  // namespace harbek::core
