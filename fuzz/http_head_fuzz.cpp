#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/memory_stream.h"
#include "net/request.h"

using namespace harbek::server::http;

namespace {

// The head with its CR LF line ends taken out.
std::string without_line_ends(std::string_view head) {
  std::string out;
  std::size_t at = 0;
  while (at <= head.size()) {
    const auto end = head.find("\r\n", at);
    out.append(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 2;
  }
  return out;
}

}  // namespace

// Untrusted connection bytes through the head reader and, for a POST, the body reader. Whatever they
// accept, they must not have taken a byte beyond what they were entitled to.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  MemoryStream stream(io.get_executor(), input);

  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto head = co_await read_request(stream);
        if (!head || !std::holds_alternative<Request>(*head)) {
          if (stream.largest_read() > 1 || input.size() - stream.unread().size() > kMaxHeadBytes + 1) {
            std::abort();
          }
          // A refused head was complete, and the refusal is for a stray CR, LF or NUL within it.
          if (head && std::holds_alternative<RefusedHead>(*head)) {
            const auto end = input.find("\r\n\r\n");
            const std::string_view taken = std::string_view(input).substr(0, end);
            if (end == std::string::npos || stream.unread() != std::string_view(input).substr(end + 4) ||
                (taken.find('\0') == std::string_view::npos && without_line_ends(taken).find_first_of("\r\n") ==
                                                                   std::string::npos)) {
              std::abort();
            }
          }
          co_return;
        }
        const Request& request = std::get<Request>(*head);
        const auto end = input.find("\r\n\r\n");
        if (end == std::string::npos || stream.unread() != std::string_view(input).substr(end + 4) ||
            end + 4 > kMaxHeadBytes + 1 || request.method.empty() || request.target.empty()) {
          std::abort();
        }
        // What is kept can never carry a line break or a NUL on to another reader.
        std::string kept = request.method + request.target + request.version;
        for (const auto& [name, value] : request.headers) {
          kept += name + value;
        }
        if (kept.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          std::abort();
        }
        const auto path = request.path();
        if (path.find('?') != std::string_view::npos || path.find('#') != std::string_view::npos) {
          std::abort();
        }
        (void)request.query_param("a");
        (void)request.is_websocket_upgrade();
        std::optional<std::string_view> first_length;
        bool lengths_differ = false;
        for (const auto& [name, value] : request.headers) {
          if (!request.header(name) || request.header_count(name) == 0) {
            std::abort();
          }
          if (name == "content-length") {
            lengths_differ = lengths_differ || (first_length && *first_length != value);
            first_length = first_length.value_or(value);
          }
        }
        // Refused exactly when two copies differ: a reader taking another copy would cut the body elsewhere.
        if (has_conflicting_lengths(request) != lengths_differ) {
          std::abort();
        }
        const std::size_t before = stream.unread().size();
        auto body = co_await read_body(stream, request);
        const std::size_t taken = before - stream.unread().size();
        if (body ? (body->size() != taken || taken > kMaxBodyBytes) : taken > kMaxBodyBytes) {
          std::abort();
        }
      },
      boost::asio::detached);
  io.run();
  return 0;
}
