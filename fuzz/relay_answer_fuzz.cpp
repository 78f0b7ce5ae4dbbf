#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "workers/outbox.h"

using namespace harbek::server::workers;

// A peer's answer to a relayed copy: the first two bytes pick the status, the rest is the body, and also the
// value of a Retry-After. Only a success status can deliver, only a 4xx other than 408 and 429 drops, only a
// 2xx that did not deliver counts as a refusal of the copy, and a peer can ask for a wait of 1 to 60 seconds,
// never more nor less, or for none that can be used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const unsigned status = (static_cast<unsigned>(data[0]) << 8 | data[1]) % 1000;
  const std::span<const std::uint8_t> body(data + 2, size - 2);
  const RelayOutcome outcome = judge_relay_answer(status, body);
  const bool success = status >= 200 && status <= 299;
  const bool final_refusal = status >= 400 && status <= 499 && status != 408 && status != 429;
  if (outcome == RelayOutcome::delivered && !success) {
    std::abort();
  }
  if ((outcome == RelayOutcome::dropped) != final_refusal) {
    std::abort();
  }
  if (outcome == RelayOutcome::retry && (relay_failure(status) == RelayFailure::copy_refused) != success) {
    std::abort();
  }
  const auto wait = retry_after_ms(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                   1'000'000'000'000);
  if (wait && (*wait < 1000 || *wait > 60000)) {
    std::abort();
  }
  return 0;
}
