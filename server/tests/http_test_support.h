#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace harbek::server::http::testing
