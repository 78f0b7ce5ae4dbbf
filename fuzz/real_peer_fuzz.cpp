#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "limits/limits.h"
#include "net/request.h"
#include "session/address.h"

using namespace harbek::server;

// A TCP peer text and a forwarded header value, split at the first newline. The attributed address is
// one of the two, in canonical form, and keeps the peer's port.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string peer_ip(input.substr(0, cut));
  const PeerAddress peer{peer_ip, 4242};
  const std::optional<std::string_view> forwarded =
      cut == std::string_view::npos ? std::nullopt : std::optional(input.substr(cut + 1));

  const PeerAddress got = http::real_peer(peer, forwarded);
  if (got.port != peer.port) {
    std::abort();
  }
  const bool own = got.ip == canonical_ip(peer_ip);
  const bool claimed =
      forwarded && got.ip == canonical_ip(harbek::core::limits::trim_unicode_whitespace(*forwarded));
  if (!own && !claimed) {
    std::abort();
  }
  if (canonical_ip(got.ip) != got.ip) {
    std::abort();
  }
  (void)http::peer_text(got);
  return 0;
}
