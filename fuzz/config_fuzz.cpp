#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

// Any bytes give a configuration or a report, never a crash; a configuration read back from its own text is equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = harbek::server::parse_config(text);
  if (config) {
    (void)config->validate();
    auto again = harbek::server::parse_config(config->to_toml());
    if (!again || !(*again == *config)) {
      __builtin_trap();
    }
  } else if (config.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
