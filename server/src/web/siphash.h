#pragma once

#include <cstdint>
#include <span>

namespace harbek::server::http {

// SipHash with one compression round and three finalization rounds (SipHash-1-3), keyed by `k0` and `k1`.
// Not a cryptographic commitment here: it keeps apart cache names that would otherwise collide.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace harbek::server::http
