/*
 * Renders a FrameError as one line of text, choosing the wording by kind and filling in only the
 * members that kind uses.
 */
#include "frame/frame_error.h"

namespace harbek::core {

namespace {

// Joins the pieces with appends: g++ 12 warns falsely (-Wrestrict) on long chains of string operator+.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    out.append(p);
  }
  return out;
}

}  // namespace

// There is no default case, so compilers that check enum switches can point out a kind without a
// text.
std::string FrameError::to_string() const {
  const std::string op = std::to_string(opcode);
  const std::string f = std::to_string(field);
  const std::string g = std::to_string(got);
  const std::string e = std::to_string(expected);
  switch (kind) {
    case Kind::BadCbor: return join({"bad_frame: unparseable CBOR (", text, ")"});
    case Kind::NotAMap: return "bad_frame: top level value is not a CBOR map";
    case Kind::UnknownOpcode: return join({"bad_frame: unknown opcode ", op});
    case Kind::MissingField: return join({"bad_frame: opcode ", op, " is missing field ", f});
    case Kind::WrongType: return join({"bad_frame: opcode ", op, " field ", f, " is not ", text});
    case Kind::InvalidLength:
      return join({"bad_frame: opcode ", op, " field ", f, " is ", g, " bytes, expected ", e});
    case Kind::InvalidValue: return join({"bad_frame: opcode ", op, " field ", f, " ", text});
    // The size met comes before the limit, the reverse of too_large's parameters: too_large(7, 3,
    // 32, 40) gives "bad_frame: opcode 7 field 3 is 40 bytes, max 32".
    case Kind::TooLarge: return join({"bad_frame: opcode ", op, " field ", f, " is ", g, " bytes, max ", e});
    case Kind::TrailingBytes: return join({"bad_frame: ", g, " bytes after the CBOR map"});
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "bad_frame";
}

}  // namespace harbek::core
