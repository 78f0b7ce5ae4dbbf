/*
 * Checks the WebSocket origin rule against a second statement of it written out here, and aborts
 * when the two disagree. A request without an origin must be allowed, and one with an origin only
 * if it is a fixed desktop origin or the host's own page.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/request.h"
#include "net/upgrade.h"

using namespace harbek::server::http;

// An origin and a host, split at the first newline (no newline: no origin header).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::optional<std::string_view> origin =
      cut == std::string_view::npos ? std::nullopt : std::optional(input.substr(0, cut));
  const std::string_view host = cut == std::string_view::npos ? input : input.substr(cut + 1);

  const bool allowed = websocket_origin_allowed(origin, host);
  if (origin) {
    const bool always = equals_ignoring_ascii_case(*origin, "file://") ||
                        equals_ignoring_ascii_case(*origin, "app://harbek");
    const bool own_page = !host.empty() && (equals_ignoring_ascii_case(*origin, "https://" + std::string(host)) ||
                                            equals_ignoring_ascii_case(*origin, "http://" + std::string(host)));
    if (allowed != (always || own_page)) {
      std::abort();
    }
  } else if (!allowed) {
    std::abort();
  }
  // Base64 turns the 20-byte SHA-1 digest into 28 characters, whatever the input's length.
  if (websocket_accept(input).size() != 28) {
    std::abort();
  }
  (void)desktop_origin_cors(host, origin.value_or(""));
  (void)is_favicon(host);
  return 0;
}
