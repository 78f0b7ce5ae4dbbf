/*
 * Turns a frame into CBOR bytes or debug text and builds one back from bytes, by expanding
 * HARBEK_FRAMES into one switch case per frame type. Decoding checks the outer map, reads the
 * opcode and lets it choose the body type to fill. Encoding and debug text go the other way: the
 * index of the held alternative gives the opcode, which selects the matching helper.
 */
#include "frame/frame.h"

#include "frame/codec.h"

namespace harbek::core {

namespace {

// Indexed by the variant's index: FrameVariant expands the same list, so entry i is the opcode of
// alternative i.
constexpr std::uint8_t kOpcodeOfIndex[] = {
#define HARBEK_X(n, id, name, variant, dir, family) n,
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
};
static_assert(std::size(kOpcodeOfIndex) == kOpcodeCount);
static_assert(std::variant_size_v<FrameVariant> == kOpcodeCount);

// One small function per variant keeps the dispatch switch cheap to optimise; inlined, the 158 bodies made
// this file the slowest in the build.
template <class T>
[[gnu::noinline]] FrameResult<Frame> decode_as(MapReader& r) {
  T f;
  if (auto st = read_body(r, f); !st) {
    return frame_fail(st.error());
  }
  // In place: a Frame temporary would be moved and destroyed through the variant's 158-way visitors.
  return FrameResult<Frame>(tl::in_place, std::move(f));
}

// The get_if result is dereferenced unchecked, so T must be the alternative `v` holds; the
// callers' switch on opcode() ensures that.
template <class T>
[[gnu::noinline]] FrameStatus encode_as(fields::MapOut& m, std::uint64_t opcode, const FrameVariant& v) {
  return write_body(m, opcode, *std::get_if<T>(&v));
}

template <class T>
[[gnu::noinline]] void debug_as(std::string& out, const FrameVariant& v) {
  debug_body(out, *std::get_if<T>(&v));
}

}  // namespace

bool Frame::operator==(const Frame& other) const { return value_ == other.value_; }

Opcode Frame::opcode() const { return static_cast<Opcode::Value>(kOpcodeOfIndex[value_.index()]); }

FrameResult<Frame> Frame::from_value(cbor::Value map) {
  auto reader = MapReader::without_opcode(map);
  if (!reader) {
    return frame_fail(reader.error());
  }
  auto& [r, number] = *reader;
  if (number == 0) {
    return frame_fail(FrameError::missing_field(0, 0));
  }
  const auto op = Opcode::from_u64(number);
  if (!op) {
    return frame_fail(FrameError::unknown_opcode(number));
  }
  // Set before dispatch because the field readers put r.opcode() into their errors.
  r.set_opcode(number);
  switch (*op) {
#define HARBEK_X(n, id, name, variant, dir, family) \
  case Opcode::id:                                  \
    return decode_as<variant>(r);
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  }
  return frame_fail(FrameError::unknown_opcode(number));
}

FrameResult<Frame> Frame::decode(std::span<const std::uint8_t> bytes) {
  auto parsed = cbor::parse(bytes);
  if (!parsed) {
    return frame_fail(FrameError::bad_cbor(parsed.error()));
  }
  const cbor::Value root = parsed->document.root();
  // Tested before the leftover count, so input with both faults reports not_a_map.
  if (!root.is(cbor::Kind::map)) {
    return frame_fail(FrameError::not_a_map());
  }
  if (parsed->remaining != 0) {
    return frame_fail(FrameError::trailing_bytes(parsed->remaining));
  }
  return from_value(root);
}

FrameStatus Frame::encode_into(std::vector<std::uint8_t>& out) const {
  // `out` may already hold bytes, so a failed encode cuts back to this length and drops the
  // partial map.
  const std::size_t start = out.size();
  cbor::Writer w(out);
  fields::MapOut m(w);
  const Opcode op = opcode();
  // Goes through key() so that the opcode counts as an entry: a frame with two written fields ends
  // with a head count of 3.
  m.key(0).uint(op.number());
  FrameStatus st;
  switch (op) {
#define HARBEK_X(n, id, name, variant, dir, family) \
  case Opcode::id:                                  \
    st = encode_as<variant>(m, n, value_);          \
    break;
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  }
  if (!st) {
    out.resize(start);
    return st;
  }
  // The entry count is known only now, since absent fields write nothing.
  m.finish();
  return {};
}

FrameResult<std::vector<std::uint8_t>> Frame::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  if (auto st = encode_into(out); !st) {
    return frame_fail(st.error());
  }
  return out;
}

std::string Frame::debug() const {
  std::string out;
  switch (opcode()) {
#define HARBEK_X(n, id, name, variant, dir, family) \
  case Opcode::id:                                  \
    debug_as<variant>(out, value_);                 \
    break;
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  }
  return out;
}

}  // namespace harbek::core
