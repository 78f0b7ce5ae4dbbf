#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "utf8.h"
#include "media/rtc_proxy.h"
#include "media/tickets.h"
#include "net/memory_stream.h"
#include "net/request.h"

using namespace harbek::server;

namespace {

constexpr std::string_view kServerIdHex = "00112233445566778899aabbccddeeff";

}  // namespace

// A signalling request from anyone on the control port: its head and body, then every token the proxy finds in
// it and what each token's claims say. A multipart form is the one body judged as a whole; each bearer field
// is a token found; a token read as one of this server's rooms names a channel a session can sit in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  http::MemoryStream stream(io.get_executor(), input);

  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto head = co_await http::read_request(stream);
        if (!head || !std::holds_alternative<http::Request>(*head)) {
          co_return;
        }
        const http::Request& request = std::get<http::Request>(*head);
        auto body = co_await http::read_body(stream, request);
        if (!body) {
          co_return;
        }
        const auto tokens = rtc_proxy::presented_tokens(request, std::span<const std::uint8_t>(
                                                                     body->data(),
                                                                     body->size()));
        const std::string type = harbek::core::utf8::ascii_lowercase(request.header("content-type").value_or(""));
        if (!tokens) {
          if (type.find("multipart/form-data") == std::string::npos) {
            std::abort();
          }
          co_return;
        }
        std::size_t bearers = 0;
        for (const auto& [name, value] : request.headers) {
          bearers += name == "authorization" && value.size() >= 7 &&
                     harbek::core::utf8::ascii_lowercase(std::string_view(value).substr(0, 7)) == "bearer ";
        }
        if (tokens->size() < bearers) {
          std::abort();
        }
        for (const std::string& token : *tokens) {
          const tickets::TokenReading read = tickets::read_token(token, kServerIdHex);
          if (read.room == tickets::TokenRoom::stream && read.channel > 65535) {
            std::abort();
          }
          if (read.room != tickets::TokenRoom::elsewhere && read.signature != tickets::signature_of(token)) {
            std::abort();
          }
        }
      },
      boost::asio::detached);
  io.run();
  return 0;
}
