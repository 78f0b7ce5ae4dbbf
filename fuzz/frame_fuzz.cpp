// Decodes arbitrary bytes as a control frame; a frame that decodes must encode (unless an encode-only
// check refuses it) and decode again to the same frame.
#include <cstdint>
#include <cstdlib>

#include "frame/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using harbek::core::Frame;
  auto frame = Frame::decode({data, size});
  if (!frame) {
    (void)frame.error().to_string();
    return 0;
  }
  (void)frame->debug();
  auto bytes = frame->encode();
  if (!bytes) {
    return 0;
  }
  auto again = Frame::decode(*bytes);
  if (!again || !(*again == *frame)) {
    std::abort();
  }
  return 0;
}
