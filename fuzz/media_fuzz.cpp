/*
 * Tries each input as a whole datagram, a bare control payload and an encrypted frame; only a
 * header that parses goes on to the replay tracker.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media.h"

using namespace harbek::core;

// Untrusted datagrams through every media decoder; a parsed header must rebuild to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const media::ByteView input(data, size);
  static const crypto::Key32 key = [] {
    crypto::Key32 k{};
    k.fill(0x42);
    return k;
  }();
  // Kept across inputs, so what the tracker answers can depend on earlier ones.
  static media::ReplayTracker tracker(64);

  auto parsed = media::MediaHeader::parse(input);
  if (parsed) {
    const media::Bytes rebuilt = parsed->header.build(parsed->payload);
    // Size goes first: std::equal would read past data if the rebuilt bytes were longer.
    if (rebuilt.size() != size || !std::equal(rebuilt.begin(), rebuilt.end(), data)) {
      std::abort();
    }
    (void)media::parse_control_payload(parsed->payload);
    (void)tracker.accept_stream(parsed->header.sender, parsed->header.channel, parsed->header.nonce_prefix,
                                parsed->header.seq);
    // Sequence numbers 0, 17, 34 and so on also exercise removal, right after the accept.
    if (parsed->header.seq % 17 == 0) {
      tracker.forget(parsed->header.sender, parsed->header.channel);
    }
  } else {
    (void)parsed.error().message();
  }
  (void)media::parse_control_payload(input);
  auto opened = media::open_encrypted_frame(key, input);
  if (!opened) {
    (void)opened.error().message();
  }
  return 0;
}
