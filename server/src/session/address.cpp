#include "session/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace harbek::server {

std::string canonical_ip(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) {
    return std::string(text);
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    return std::string(text);
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, buffer, v6.data()) != 1) {
    return std::string(text);
  }
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::memcpy(&v4, v6.data() + 12, 4);
    inet_ntop(AF_INET, &v4, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  }
  return out;
}

}  // namespace harbek::server
