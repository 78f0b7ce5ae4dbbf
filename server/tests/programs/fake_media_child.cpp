// The media server as the supervisor runs it, faked: `fake_media_child --config PATH` reads the port and
// the key pair from the file the server wrote and serves them with the fake media server. How it behaves
// comes from HARBEK_FAKE_MEDIA_MODE:
//   (unset)            serve
//   ignore-term        serve, ignoring SIGTERM
//   noisy              a 20 KiB line, bytes that are not UTF-8, more lines, then serve
//   no-bind            fail to bind its port and exit 1
//   rtc:MODE           serve, with /rtc answered in MODE: refuse-upgrade, no-content-length, oversize-head,
//                      slow-head, oversize-body, short-body
//   no-accept          listen with a full backlog and accept nothing
//   health-404         serve, the health probe answered 404 (and "health asked" printed for each)
//   health-slow        the same, answered 200 after 2 s
//   flood:N            N bytes of 100-byte lines on standard output as fast as it can, 4000 bytes a write as
//                      stdio would; then how long its writes waited, one line on standard error; exit 0

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "selftest/fake_media_server.h"

namespace {

using harbek::server::selftest::FakeMediaOptions;
using harbek::server::selftest::FakeMediaServer;
using harbek::server::selftest::RtcMode;

struct Written {
  std::uint16_t port = 0;
  std::string key;
  std::string secret;
};

// One YAML scalar at the start of `text`: plain up to ": " (or the end), or double-quoted with its escapes.
// Moves `text` past it.
std::optional<std::string> scalar(std::string_view& text) {
  if (!text.starts_with('"')) {
    const std::size_t end = text.find(": ");
    std::string out(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    return out;
  }
  std::string out;
  std::size_t at = 1;
  while (at < text.size() && text[at] != '"') {
    char c = text[at++];
    if (c == '\\') {
      if (at >= text.size()) {
        return std::nullopt;
      }
      const char e = text[at++];
      switch (e) {
        case '\\': c = '\\'; break;
        case '"': c = '"'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case '0': c = '\0'; break;
        case 'x': {
          if (at + 2 > text.size()) {
            return std::nullopt;
          }
          c = static_cast<char>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16));
          at += 2;
          break;
        }
        default: return std::nullopt;
      }
    }
    out.push_back(c);
  }
  if (at >= text.size()) {
    return std::nullopt;
  }
  text = text.substr(at + 1);
  return out;
}

std::optional<Written> read_config(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  Written out;
  bool keys = false;
  bool have_key = false;
  while (std::getline(in, line)) {
    if (line.starts_with("port: ")) {
      out.port = static_cast<std::uint16_t>(std::stoul(line.substr(6)));
    } else if (line == "keys:") {
      keys = true;
    } else if (keys && line.starts_with("  ")) {
      std::string_view rest = std::string_view(line).substr(2);
      auto key = scalar(rest);
      if (!key || !rest.starts_with(": ")) {
        return std::nullopt;
      }
      rest.remove_prefix(2);
      auto secret = scalar(rest);
      if (!secret || !rest.empty()) {
        return std::nullopt;
      }
      out.key = *key;
      out.secret = *secret;
      have_key = true;
      keys = false;
    }
  }
  if (out.port == 0 || !have_key) {
    return std::nullopt;
  }
  return out;
}

// The configured port bound twice: the second bind fails, as when another program holds it.
int fail_to_bind(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  const int second = ::socket(AF_INET, SOCK_STREAM, 0);
  ::bind(first, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(first, 1);
  if (::bind(second, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("could not bind the http port");
  }
  return 1;
}

// Listens, never accepts, and fills the backlog itself, so a further connect is never answered.
[[noreturn]] void accept_nothing(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 0) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    held.push_back(c);
  }
  std::cout << "accepting nothing" << std::endl;
  while (true) {
    ::pause();
  }
}

// The writes' times are how long the reader of the pipe kept this program waiting.
int flood(std::size_t total) {
  std::string chunk;
  for (int line = 0; line < 40; ++line) {
    chunk += "flood line " + std::to_string(line) + " ";
    chunk.resize(chunk.size() + 99 - chunk.size() % 100, 'x');
    chunk += '\n';
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> took;
  took.reserve(total / chunk.size() + 1);
  const auto began = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    const auto before = Clock::now();
    const ssize_t n = ::write(STDOUT_FILENO, chunk.data(), std::min(chunk.size(), total - sent));
    took.push_back(Clock::now() - before);
    if (n <= 0) {
      std::perror("write");
      return 1;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto elapsed = Clock::now() - began;
  Clock::duration waited{};
  for (const auto t : took) {
    waited += t;
  }
  std::sort(took.begin(), took.end());
  const auto us = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  std::cerr << "flood writes=" << took.size() << " longest_us=" << us(took.back())
            << " p99_us=" << us(took[took.size() * 99 / 100]) << " waited_us=" << us(waited)
            << " elapsed_us=" << us(elapsed) << std::endl;
  return 0;
}

std::optional<RtcMode> rtc_mode(std::string_view name) {
  if (name == "refuse-upgrade") return RtcMode::refuse_upgrade;
  if (name == "no-content-length") return RtcMode::no_content_length;
  if (name == "oversize-head") return RtcMode::oversize_head;
  if (name == "slow-head") return RtcMode::slow_head;
  if (name == "oversize-body") return RtcMode::oversize_body;
  if (name == "short-body") return RtcMode::short_body;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--config") {
    std::cerr << "usage: fake_media_child --config PATH\n";
    return 2;
  }
  const char* env = std::getenv("HARBEK_FAKE_MEDIA_MODE");
  const std::string mode = env ? env : "";
  const auto written = read_config(argv[2]);
  if (!written) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  FakeMediaOptions options;
  options.port = written->port;
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (mode == "noisy") {
    std::cout << std::string(20 * 1024, 'x') << "\n";
    std::cout << "bad \xff\xfe bytes\n";
    std::cout << "after the noise" << std::endl;
    std::cerr << "a line on standard error" << std::endl;
  } else if (mode.starts_with("flood:")) {
    return flood(std::stoull(mode.substr(6)));
  } else if (mode == "no-bind") {
    return fail_to_bind(written->port);
  } else if (mode == "no-accept") {
    accept_nothing(written->port);
  } else if (mode == "health-404" || mode == "health-slow") {
    options.health = mode == "health-404" ? harbek::server::selftest::HealthMode::not_found
                                          : harbek::server::selftest::HealthMode::slow;
    options.on_health = [] { std::cout << "health asked" << std::endl; };
  } else if (mode.starts_with("rtc:")) {
    const auto rtc = rtc_mode(std::string_view(mode).substr(4));
    if (!rtc) {
      std::cerr << "unknown mode " << mode << "\n";
      return 2;
    }
    options.rtc = *rtc;
  }
  boost::asio::io_context io;
  auto server = FakeMediaServer::start(io.get_executor(), written->key, written->secret, options);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  std::cout << "listening on " << server->address().port() << std::endl;
  io.run();
  return 0;
}
