#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "global.h"

using namespace harbek::core;

// Untrusted token bytes through split, decode and verify. Whatever decodes must encode again and
// decode to the same record, since the decoder checks everything the encoder does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const global::ByteView input(data, size);
  static const crypto::PublicKey hub_public = crypto::ed25519_public([] {
    crypto::Seed s{};
    s.fill(0x48);
    return s;
  }());
  static const std::string hub_id(64, 'a');

  auto decoded = global::GlobalToken::decode(input);
  if (decoded) {
    auto body = decoded->encode();
    if (!body) {
      std::abort();
    }
    auto again = global::GlobalToken::decode(*body);
    if (!again || !(*again == *decoded)) {
      std::abort();
    }
  } else {
    (void)decoded.error().name();
  }
  if (auto parts = global::split(input)) {
    (void)global::GlobalToken::decode(parts->signed_part.subspan(global::TOKEN_PREFIX.size()));
  }
  (void)global::GlobalToken::verify(input, 1700000000000ull, hub_public, hub_id);
  return 0;
}
