/*
 * Builds, at compile time, a 256-slot table from the frame list, indexed by opcode number, which
 * tells whether a number is assigned, its wire name and its sender.
 */
#include "frame/opcode.h"

#include <array>

namespace harbek::core {

namespace {

struct OpcodeInfo {
  std::string_view name;
  Direction direction;
  bool assigned = false;
};

constexpr std::array<OpcodeInfo, 256> make_table() {
  std::array<OpcodeInfo, 256> t{};
#define HARBEK_X(n, id, wire_name, variant, dir, family) t[n] = {wire_name, Direction::dir, true};
  HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<Opcode> Opcode::from_u64(std::uint64_t n) {
  // The range test comes first, so 256 or more never indexes the table.
  if (n >= kTable.size() || !kTable[n].assigned) {
    return std::nullopt;
  }
  return Opcode(static_cast<Value>(n));
}

std::string_view Opcode::name() const { return kTable[value_].name; }

Direction Opcode::direction() const { return kTable[value_].direction; }

}  // namespace harbek::core
