#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/response.h"

namespace harbek::server::http::testing {

// Runs one coroutine to its end on `io` and gives its result.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// A route's answer body as text.
inline std::string text_of(const Answer& answer) { return {answer.body.begin(), answer.body.end()}; }

// An HTTP answer taken apart: the status line, the header lines as sent and the bytes after the blank line.
struct Response {
  std::string status_line;
  std::string head;  // every line after the status line, CR LF included, without the blank line
  std::string body;

  bool has_line(std::string_view line) const {
    return ("\r\n" + head).find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
  }
};

inline std::optional<Response> split_response(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  const auto first = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  Response r;
  r.status_line = std::string(bytes.substr(0, first));
  r.head = first == end ? std::string() : std::string(bytes.substr(first + 2, end - first));
  r.body = std::string(bytes.substr(end + 4));
  return r;
}

// A request head whose request line or fields hold a CR, LF or NUL outside its CR LF line ends, and what it
// tries: every listener answers each 400 and takes nothing further from it.
struct StrayLineBreakHead {
  std::string name;
  std::string head;
};

// Those heads, each asking for `target`.
inline std::vector<StrayLineBreakHead> stray_line_break_heads(const std::string& target) {
  const std::string line = "GET " + target + " HTTP/1.1";
  using namespace std::string_literals;
  return {
      {"a bare LF adds a field", line + "\r\nHost: h\r\nX-A: v\nAuthorization: Bearer injected\r\n\r\n"},
      {"two bare LFs end the head early",
       line + "\r\nX-A: v\n\nPOST /twirp/livekit.RoomService/DeleteRoom HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a bare LF ends a value", line + "\r\nX-A: v\n\r\n\r\n"},
      {"a bare LF starts a value", line + "\r\nX-A:\nv\r\n\r\n"},
      {"a bare LF in a name", line + "\r\nX-\nA: v\r\n\r\n"},
      {"a bare LF ends the request line", line + "\nX-A: v\r\n\r\n"},
      {"a bare LF in the target", "GET " + target + "\n HTTP/1.1\r\n\r\n"},
      {"a bare CR between fields", line + "\r\nX-A: v\rX-B: w\r\n\r\n"},
      {"a CR before the line end", line + "\r\nX-A: v\r\r\n\r\n"},
      {"a bare CR in the request line", "GET\r" + target + " HTTP/1.1\r\n\r\n"},
      {"a NUL in a value", line + "\r\nX-A: v\0w\r\n\r\n"s},
      {"a NUL in a name", line + "\r\nX-\0A: v\r\n\r\n"s},
      {"a NUL in the target", "GET " + target + "\0 HTTP/1.1\r\n\r\n"s},
  };
}

}  // namespace harbek::server::http::testing
