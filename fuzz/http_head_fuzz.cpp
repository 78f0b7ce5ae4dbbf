#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/memory_stream.h"
#include "net/request.h"

using namespace harbek::server::http;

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
        if (!head || !*head) {
          if (stream.largest_read() > 1 || input.size() - stream.unread().size() > kMaxHeadBytes + 1) {
            std::abort();
          }
          co_return;
        }
        const Request& request = **head;
        const auto end = input.find("\r\n\r\n");
        if (end == std::string::npos || stream.unread() != std::string_view(input).substr(end + 4) ||
            end + 4 > kMaxHeadBytes + 1 || request.method.empty() || request.target.empty()) {
          std::abort();
        }
        const auto path = request.path();
        if (path.find('?') != std::string_view::npos || path.find('#') != std::string_view::npos) {
          std::abort();
        }
        (void)request.query_param("a");
        (void)request.is_websocket_upgrade();
        for (const auto& [name, value] : request.headers) {
          if (!request.header(name)) {
            std::abort();
          }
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
