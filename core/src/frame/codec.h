#pragma once

// The per-frame body codec that the dispatch in frame.cpp calls: one overload set over every variant,
// defined in the family sources (codec_*.cpp).

#include "frame/fields.h"
#include "frame/frame.h"

namespace harbek::core {

#define HARBEK_X(n, id, name, variant, dir, family)                                         \
  FrameStatus read_body(MapReader& r, variant& out);                                       \
  FrameStatus write_body(fields::MapOut& m, std::uint64_t opcode, const variant& v);       \
  void debug_body(std::string& out, const variant& v);
HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X

// A frame read and written exactly as its field list says.
#define HARBEK_GENERIC_FRAME(T)                                                                              \
  FrameStatus read_body(MapReader& r, T& out) { return fields::read_fields(r, out); }                        \
  FrameStatus write_body(fields::MapOut& m, std::uint64_t opcode, const T& v) {                              \
    return fields::write_fields(m, opcode, v);                                                               \
  }                                                                                                          \
  void debug_body(std::string& out, const T& v) { fields::debug_fields(out, v); }

}  // namespace harbek::core
