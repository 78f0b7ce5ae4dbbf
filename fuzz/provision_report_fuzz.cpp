#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin_web/provision.h"
#include "admin_web/runner.h"
#include "utf8.h"

using namespace harbek::server::admin_web;

// Whatever a provisioning command prints: the report found is an object, a creation's reading gives a
// container id, a port and an address, or a failure text; the tails stay within their bound and are UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::string tail = tail_of(output, kOutputTail);
  if (tail.size() > kOutputTail || !harbek::core::utf8::valid(tail)) {
    std::abort();
  }
  auto report = parse_report(output);
  if (!report) {
    if (report.error() != kNoReport) {
      std::abort();
    }
    return 0;
  }
  if (!report->is_object()) {
    std::abort();
  }
  if (auto built = read_built(*report)) {
    if (built->ctid == 0 || built->control_port == 0 || built->ip.empty() || built->fingerprint.size() > 800 ||
        built->server_id.size() > 800) {
      std::abort();
    }
  }
  const auto ctid = static_cast<std::uint32_t>(size);
  (void)read_done(*report, ctid);
  Ran ran;
  ran.stdout_tail = std::string(output);
  ran.code = 3;
  if (failure_sentence(ran).empty() && !report_failure(*report)) {
    std::abort();
  }
  (void)failure_sentence(ran, ctid);
  return 0;
}
