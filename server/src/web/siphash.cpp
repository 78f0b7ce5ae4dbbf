/*
 * Reduces a byte sequence and two 64-bit keys to one 64-bit value. The keys seed four words of
 * state, the input is absorbed eight bytes at a time, and closing rounds mix the state before it
 * is folded together.
 */
#include "web/siphash.h"

#include <bit>

namespace harbek::server::http {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Built by shifts, so the result does not depend on the machine's byte order: bytes 01 02 give
// 0x0201. `n` must be at most 8; 0 gives 0.
std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out |= std::uint64_t{p[i]} << (8 * i);
  }
  return out;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 11 bytes this is 8: one full word, then a last word with three bytes.
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    s.absorb(little_endian(data.data() + at, 8));
  }
  // The last word holds the remaining bytes and, in its top byte, the length modulo 256.
  s.absorb(little_endian(data.data() + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace harbek::server::http
