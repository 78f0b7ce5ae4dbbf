#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "admin_web/probe.h"

// What a probed server answers, which nobody vouches for: a status and a body of any bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const unsigned status = (data[0] & 1) != 0 ? 200 : 100u + data[1];
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  const nlohmann::json result = harbek::server::admin_web::probe_answer(status, body, 7);
  const bool ok = result.at("ok").get<bool>();
  if (ok != (status == 200 && result.contains("name"))) {
    std::abort();
  }
  if (result.at("status").get<unsigned>() != status || !result.at("detail").is_string()) {
    std::abort();
  }
  (void)result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
