#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "crypto.h"
#include "web/attach_fetch.h"

using namespace harbek::server::http;

namespace {
// The clock the seeds were signed against.
constexpr std::uint64_t kNow = 1700000000000;
}  // namespace

// Untrusted fetch requests: the X-Harbek-Server value up to the first line feed, the body after it. A request
// that passes has a body within the cap, a normalised peer and a signature that verifies over that body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  Request request{"POST", "/api/attach/fetch", "HTTP/1.1", {}};
  std::string_view body = input;
  if (split != std::string_view::npos) {
    if (split > 0) {
      request.headers.emplace_back("x-harbek-server", std::string(input.substr(0, split)));
    }
    body = input.substr(split + 1);
  }
  const auto body_bytes = as_bytes(body);
  auto read = read_fetch_request(request, body_bytes, kNow);
  if (const auto* fetch = std::get_if<FetchRequest>(&read)) {
    const auto header = *request.header("x-harbek-server");
    const auto last = header.rfind(':');
    if (body.size() > kMaxFetchBody || host_port(fetch->peer) != fetch->peer || last == std::string_view::npos) {
      std::abort();
    }
    return 0;
  }
  const auto& refused = std::get<FetchRefusal>(std::get<FetchReply>(read).value);
  const bool known = refused.code == 3 || refused.code == 4 || refused.code == 8;
  if (!known || (body.size() > kMaxFetchBody) != refused.status.starts_with("413")) {
    std::abort();
  }
  return 0;
}
